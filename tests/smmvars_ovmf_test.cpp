// The stores of Debian's ovmf package through an NVAR image and back: every variable the
// firmware's store holds comes back with its name, GUID, attributes, data and time stamp,
// the keys enrolled through custom key management (the store's private authenticated
// variables excepted: they answer only to a signer the store does not name).
#include <cstring>

#include "host/edk2_varstore.h"
#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

const fs::path kOvmf = "/usr/share/OVMF";

class SmmvarsOvmf : public SmmvarsCli {};

TEST_F(SmmvarsOvmf, EveryVariableOfThePackagesStoresSurvivesAnImageAndBack) {
  for (const char *name : {"OVMF_VARS_4M.ms.fd", "OVMF_VARS_4M.fd"}) {
    SCOPED_TRACE(name);
    const fs::path source = kOvmf / name;
    ASSERT_TRUE(fs::exists(source)) << "the ovmf package is not installed (apt-get install ovmf)";
    std::string error;
    const auto original = ReadEdk2VarStore(ReadBytes(source), &error);
    ASSERT_TRUE(original) << error;
    const fs::path image = Path("a.img");
    fs::remove(image);
    Ok({"create", image.string(), "--size", "0x40000", "--backup"});
    const Result imported = Run({"import", image.string(), "--from-edk2", source.string()});
    const fs::path back = Path("back.fd");
    Ok({"export", image.string(), back.string(), "--format", "edk2"});
    const auto exported = ReadEdk2VarStore(ReadBytes(back), &error);
    ASSERT_TRUE(exported) << error;
    EXPECT_EQ(exported->fvLength, original->fvLength);
    size_t privateOnes = 0;
    for (const Edk2Variable *variable : original->Variables()) {
      const std::string shown(variable->name.begin(), variable->name.end());
      SCOPED_TRACE(shown);
      const Edk2Variable *after = exported->Find(variable->name, variable->guid);
      const bool key = shown == "PK" || shown == "KEK" || shown == "db" || shown == "dbx";
      if ((variable->attributes & 0x20) != 0 && !key) {
        ++privateOnes;
        EXPECT_EQ(after, nullptr);
        EXPECT_NE(imported.out.find("skipped  " + shown + "-"), std::string::npos) << imported.out;
        continue;
      }
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->attributes, variable->attributes);
      EXPECT_EQ(after->data, variable->data);
      EXPECT_EQ(std::memcmp(&after->timeStamp, &variable->timeStamp, sizeof(EFI_TIME)), 0);
    }
    // The keyed store holds two private ones (certdb and its VendorKeysNv); an import that
    // skips them says so with its exit status, one that skips none succeeds.
    EXPECT_EQ(imported.exit, privateOnes == 0 ? 0 : 1) << imported.out << imported.err;
    if (std::string(name) == "OVMF_VARS_4M.ms.fd") {
      EXPECT_EQ(privateOnes, 2u);
      const Result secureBoot = Ok({"secureboot", image.string()});
      EXPECT_NE(secureBoot.out.find("User Mode"), std::string::npos) << secureBoot.out;
      EXPECT_NE(secureBoot.out.find("Microsoft Corporation KEK CA 2011"), std::string::npos);
    }
  }
}

} // namespace
} // namespace cli_test
