#!/bin/bash -eu
# Builds the fuzz targets that fuzz/targets lists for a fuzzing service of the libFuzzer kind,
# run from the top of the source tree: the service's compiler and flags ($CXX, $CXXFLAGS; $CC and $CFLAGS reach
# CMake through the environment, for C the project does not have), linked with
# $LIB_FUZZING_ENGINE, into $OUT, each with its seed corpus as $OUT/<target>_seed_corpus.zip.
# The build tree goes to $WORK/smmvars. .ci/run runs this on the CI machine with the variables
# set as a service sets them.
src=$PWD
build=$WORK/smmvars
seeds=$WORK/smmvars-seeds
# The targets: the first word of each line of fuzz/targets that is not a comment.
mapfile -t fuzzers < <(sed -n 's/^\([a-z_]*\) [0-9]*$/\1/p' "$src/fuzz/targets")
# The programs that make seeds, built with the same flags (they are not fuzz targets, so
# they keep their own main).
seed_makers=(make_sample_store write_path_replay make_certificate_seeds make_signature_seeds)

# No build type: the service's flags alone decide optimisation and debug information. OpenSSL
# is linked statically, since the fuzzers run where it is not installed.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$CXX" \
  -DSMMVARS_FUZZ=ON -DSMMVARS_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DSMMVARS_TESTS=OFF \
  -DSMMVARS_BENCH=OFF -DSMMVARS_INSTALL=OFF -DOPENSSL_USE_STATIC_LIBS=ON
cmake --build "$build" --parallel "$(nproc)" --target "${fuzzers[@]}" "${seed_makers[@]}"

rm -rf "$seeds"
mkdir -p "$seeds" "$OUT"
for fuzzer in "${fuzzers[@]}"; do
  cp "$build/fuzz/$fuzzer" "$OUT/"
  mkdir "$seeds/$fuzzer"
done

# Store images: the sample image behind each StoreConfig byte the fuzzer tells apart.
"$build/fuzz/make_sample_store" "$seeds/sample-store.img"
for config in 0 1 4 5; do
  { printf "\\x0$config"; cat "$seeds/sample-store.img"; } >"$seeds/store_image_fuzz/sample-$config"
done
# The inputs kept from earlier findings (a header that ends past a short file, say).
cp "$src"/fuzz/store_image_regressions/* "$seeds/store_image_fuzz/"
# The image views start from the sample image too.
cp "$seeds/sample-store.img" "$seeds/image_view_fuzz/"
# Write sequences: the kept inputs, as they are and on the sample image.
"$build/fuzz/write_path_replay" --image "$seeds/sample-store.img" \
  --emit "$seeds/write_path_fuzz" "$src/fuzz/regressions" >/dev/null
# Communication buffers and signature lists kept in the tree.
cp "$src"/fuzz/smi_seeds/* "$seeds/smi_fuzz/"
cp "$src"/fuzz/signature_list_seeds/* "$seeds/signature_lists_fuzz/"
# Device-path texts of real firmware's boot entries and consoles.
cp "$src"/fuzz/device_path_seeds/* "$seeds/device_path_text_fuzz/"
# Certificates and signature service calls made with fresh keys.
"$build/fuzz/make_certificate_seeds" "$seeds/certificate_reader_fuzz"
"$build/fuzz/make_signature_seeds" "$seeds/signature_service_fuzz"

for fuzzer in "${fuzzers[@]}"; do
  rm -f "$OUT/${fuzzer}_seed_corpus.zip"
  (cd "$seeds/$fuzzer" && zip -q -r "$OUT/${fuzzer}_seed_corpus.zip" .)
  echo "$fuzzer: $(find "$seeds/$fuzzer" -type f | wc -l) seeds"
done
