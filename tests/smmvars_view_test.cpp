// The tool as an engineer reaches for it first: raw data in and out, the efivarfs name form,
// GUID names, attribute names in JSON, the usage breakdown of info, and decoded variables.
#include <fstream>

#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

class SmmvarsView : public SmmvarsCli {};

TEST_F(SmmvarsView, DataGoesOutRawAndComesInFromStandardInput) {
  const fs::path image = Path("a.img");
  Ok({"create", image.string()});
  // Every byte value, through stdin and back out through --raw and --output.
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  const Result set = Run({"set", image.string(), "Blob", "--guid", kVendor, "--attributes", "NV,BS",
                          "--data-file", "-"},
                         bytes);
  ASSERT_EQ(set.exit, 0) << set.err;
  const Result raw = Ok({"get", image.string(), "Blob", "--guid", kVendor, "--raw"});
  EXPECT_EQ(raw.out, bytes);
  const fs::path out = Path("blob.bin");
  Ok({"get", image.string(), "Blob", "--guid", kVendor, "-o", out.string()});
  EXPECT_EQ(ReadText(out), bytes);
  // A failed get writes nothing: the file keeps what it held.
  const Result missing =
      Run({"get", image.string(), "Nope", "--guid", kVendor, "--output", out.string()});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(ReadText(out), bytes);
  EXPECT_EQ(Run({"get", image.string(), "Blob", "--raw", "--json"}).exit, 2);
}

// get and map hold IMAGE's lock while they run: an output that is IMAGE under any name would
// wait for that lock for ever, and would replace the image with the output.
TEST_F(SmmvarsView, AnOutputThatIsTheImageIsRefused) {
  const fs::path image = Path("a.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  Set(image, "Blob", "0102");
  fs::create_symlink(image, Path("link.img"));
  fs::create_hard_link(image, Path("hard.img"));
  const std::vector<std::uint8_t> before = ReadBytes(image);
  const std::vector<std::string> get = {"get", image.string(), "Blob", "--guid", kVendor, "-o"};
  const std::vector<std::string> map = {"map", image.string(), "-o"};
  const struct {
    const std::vector<std::string> &command;
    std::string output;
  } cases[] = {
      {get, image.string()},
      {get, Path("link.img").string()},
      {get, Path("hard.img").string()},
      {get, (Path(".") / "a.img").string()},
      {map, image.string()},
      {map, Path("link.img").string()},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.command;
    args.push_back(c.output);
    SCOPED_TRACE(Shown(args));
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("names the image"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(image) == before) << "the image changed";
    EXPECT_TRUE(fs::is_symlink(Path("link.img")));
  }
  // Any other file is written as before.
  Ok({"get", image.string(), "Blob", "--guid", kVendor, "-o", Path("blob.bin").string()});
  EXPECT_EQ(ReadBytes(Path("blob.bin")), (std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST_F(SmmvarsView, NamesTakeTheEfivarfsFormAndGuidsTheirWellKnownNames) {
  const fs::path image = Path("a.img");
  Ok({"create", image.string()});
  Ok({"set", image.string(), std::string("Thing-") + kVendor, "--attributes", "NV,BS", "--data",
      "0102"});
  EXPECT_EQ(ValueOf(image, "Thing"), "0102");
  Ok({"set", image.string(), "Timeout", "--guid", "global", "--attributes", "NV,BS,RT", "--data",
      "0500"});
  EXPECT_EQ(ValueOf(image, "Timeout", kGlobal), "0500");
  const Result db = Run({"get", image.string(), "db", "--guid", "image-security"});
  EXPECT_EQ(db.exit, 1);
  EXPECT_NE(db.err.find("db D719B2CB-3D3A-4596-A3BC-DAD00E67656F: Not Found"), std::string::npos)
      << db.err;
  // A Name-GUID whose GUID --guid contradicts is a usage error.
  EXPECT_EQ(Run({"get", image.string(), std::string("Thing-") + kVendor, "--guid", "global"}).exit,
            2);
  EXPECT_EQ(Run({"get", image.string(), "Thing", "--guid", "no-such-name"}).exit, 2);
  // -h works where --help does, and the usage lists the GUID names.
  const Result help = Ok({"get", "-h"});
  EXPECT_NE(help.out.find("image-security"), std::string::npos);
  EXPECT_EQ(Ok({"-h"}).out, Ok({"--help"}).out);
}

TEST_F(SmmvarsView, JsonCarriesAttributeNamesAndInfoItsUsage) {
  const fs::path image = Path("a.img");
  Ok({"create", image.string()});
  Set(image, "A", "01", "NV,BS,RT");
  Set(image, "A", "02", "NV,BS,RT");
  const Result get = Ok({"get", image.string(), "A", "--guid", kVendor, "--json"});
  EXPECT_NE(get.out.find("\"attribute_names\": [\"NV\", \"BS\", \"RT\"]"), std::string::npos)
      << get.out;
  const Result info = Ok({"info", image.string(), "--json"});
  const Result text = Ok({"info", image.string()});
  // The JSON figures are those of the text.
  for (const char *figure : {"header", "live", "superseded", "damaged", "free"}) {
    const std::string line = text.out.substr(text.out.find(std::string("  ") + figure + " "));
    const std::uint64_t shown = std::stoull(line.substr(14, 10));
    EXPECT_EQ(JsonNumber(info.out, figure), shown) << figure;
  }
  EXPECT_EQ(JsonNumber(info.out, "guid_entries"), 1u);
  EXPECT_EQ(JsonNumber(info.out, "live_variables"), 1u);
  EXPECT_EQ(JsonNumber(info.out, "store_size"), 0x30000u);
}

TEST_F(SmmvarsView, ListAndGetDecodeTheEverydayVariables) {
  const fs::path image = Path("a.img");
  Ok({"create", image.string()});
  // Boot0001: active, "Disk", PciRoot(0x0)/Pci(0x1f,0x2), no optional data.
  const std::string boot = "01000000"
                           "1600"
                           "4400690073006b000000"
                           "02010c00d041030a00000000"
                           "01010600021f"
                           "7fff0400";
  Ok({"set", image.string(), "Boot0001", "--guid", "global", "--attributes", "NV,BS,RT", "--data",
      boot});
  Ok({"set", image.string(), "BootOrder", "--guid", "global", "--attributes", "NV,BS,RT", "--data",
      "0100"});
  // A load option whose path list runs past the data.
  Ok({"set", image.string(), "Boot0002", "--guid", "global", "--attributes", "NV,BS,RT", "--data",
      "01000000"
      "4000"
      "41000000"
      "7fff0400"});
  const std::string decodedBoot = "load option: active, shown, category boot, \"Disk\", "
                                  "PciRoot(0x0)/Pci(0x1f,0x2), optional data 0 bytes";
  const Result list = Ok({"list", image.string()});
  EXPECT_NE(list.out.find(std::string(63, ' ') + decodedBoot + "\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("option order: Boot0001\n"), std::string::npos);
  EXPECT_NE(list.out.find("malformed at byte 4: FilePathListLength 64 runs past"),
            std::string::npos)
      << list.out;
  const Result get = Ok({"get", image.string(), "Boot0001"});
  EXPECT_NE(get.out.find("Decoded:    " + decodedBoot + "\n"), std::string::npos) << get.out;
  const Result json = Ok({"get", image.string(), "Boot0001", "--json"});
  EXPECT_NE(json.out.find("\"decoded\": {\"kind\": \"load option\", \"active\": true"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"device_path\": \"PciRoot(0x0)/Pci(0x1f,0x2)\""), std::string::npos);
  const Result listJson = Ok({"list", image.string(), "--json"});
  EXPECT_NE(listJson.out.find("\"decoded\": {\"kind\": \"option order\", \"options\": "
                              "[\"Boot0001\"]}"),
            std::string::npos)
      << listJson.out;
  // A vendor variable is not decoded.
  Set(image, "Timeout", "0500");
  EXPECT_EQ(Ok({"get", image.string(), "Timeout", "--guid", kVendor}).out.find("Decoded"),
            std::string::npos);
}

} // namespace
} // namespace cli_test
