// smmvars and Secure Boot, run as programs with the common Linux tools: keys and self-signed
// certificates from openssl, signature lists and descriptors from efitools
// (cert-to-efi-sig-list, sign-efi-sig-list) and sbsigntool (sbvarsign), written with
// `smmvars set --data-file`, and what `smmvars secureboot` then shows, as text and as JSON
// held to its documented shape. The tools are installed by .ci/run; a test that lacks one
// fails and names the package.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/text.h"
#include "store/record.h"
#include "tests/crypto_kit.h"
#include "tests/signature_list_builder.h"
#include "tests/smmvars_cli_fixture.h"
#include "tests/store_image_builder.h"

namespace cli_test {
namespace {

// The tests bring an image into some state of its keys and compare what the tool reports with
// values obtained another way. MakeKey and SignList build keys and descriptors through Shell, and
// Enrol hands a descriptor to `set`. Order matters: PK signs itself and KEK, then KEK signs db and
// dbx. State reads the result and holds it to ExpectShape before a test looks at single fields;
// Certificates flattens a key variable into rows to compare. States the driver would not produce
// are written as raw store bytes with StoreImage and RecordBuilder.
constexpr const char *kDatabase = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr const char *kDeploymentMode = "97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6";
constexpr const char *kX509 = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072";
constexpr const char *kSha256 = "C1C41626-504C-4092-ACA9-41F936934328";
// The sum 0x01 + 0x02 + 0x04 + 0x20. AP, 0x40, is missing because it belongs to the write and is
// not stored: db still reports 0x27 after its appends.
constexpr UINT32 kAuthenticated = 0x27; // NV,BS,RT,AT

// Compared with the reported names as a sequence, so the order counts as well as the names.
const std::vector<std::string> kKeyNames = {"PK", "KEK", "db", "dbx", "dbt", "dbr"};

// Pairs of a command and the package that provides it.
const std::initializer_list<Tool> kTools = {{"openssl", "openssl"},
                                            {"cert-to-efi-sig-list", "efitools"},
                                            {"sign-efi-sig-list", "efitools"},
                                            {"sbvarsign", "sbsigntool"}};

// The commands name their files without a directory, as in PK.key, since Shell changes to dir_
// first; Path() leads the tool and the test code to the same files. A name used twice in one test
// overwrites the earlier file.
class SmmvarsSecureBoot : public SmmvarsCli {
protected:
  void SetUp() override {
    SmmvarsCli::SetUp();
    RequireTools(kTools);
    if (HasFailure()) {
      return;
    }
  }

  // Runs `command` with sh in the test directory; it must succeed. Its standard output.
  std::string Shell(const std::string &command) const {
    // A number for each call keeps the script, output and error text of earlier commands from
    // being overwritten.
    const std::string run = std::to_string(runs_++);
    const fs::path script = Path("shell." + run + ".sh");
    const fs::path out = Path("shell." + run + ".out");
    const fs::path err = Path("shell." + run + ".err");
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // complete on disk before sh reads it. As the command sits in a file, it needs no quoting for
    // the outer shell; the paths below do.
    std::ofstream(script) << command << "\n";
    const int status =
        std::system(("cd " + ShellQuote(dir_.string()) + " && sh " + ShellQuote(script.string()) +
                     " >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string()))
                        .c_str());
    // sh returns the status of the last command it ran, so a failure further up goes unnoticed
    // unless the script says `set -e`. EXPECT is used since ASSERT cannot stand in a function that
    // returns a value.
    EXPECT_EQ(status, 0) << command << "\n" << ReadText(err);
    return ReadText(out);
  }

  // A key and a self-signed certificate with `subject`, and a signature list of it whose
  // entry `owner` owns: NAME.key, NAME.crt, NAME.esl.
  void MakeKey(const std::string &name, const std::string &subject,
               const std::string &owner) const {
    // -nodes leaves the key unencrypted, so the signing tools do not stop to ask for a passphrase.
    // -utf8 makes openssl read the subject as UTF-8, which the name of db2 needs.
    Shell("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -utf8 -subj " +
          ShellQuote(subject) + " -keyout " + name + ".key -out " + name + ".crt");
    // Needs the certificate of the line above.
    Shell("cert-to-efi-sig-list -g " + owner + " " + name + ".crt " + name + ".esl");
  }

  // A descriptor of sign-efi-sig-list for `variable` over `list`, signed by `signer`, with
  // the time stamp `time` and, with `append`, for an append.
  fs::path SignList(const std::string &variable, const std::string &list, const std::string &signer,
                    const std::string &time, bool append, const std::string &output) const {
    // The time is passed in because the driver compares it with the stored one: tests that replace
    // a variable need a later time, and a replay is made by using the same one again. `append` has
    // to match the attributes of the later write, since they are part of what is signed.
    Shell("sign-efi-sig-list " + std::string(append ? "-a " : "") + "-t " + ShellQuote(time) +
          " -k " + signer + ".key -c " + signer + ".crt " + variable + " " + list + " " + output);
    return Path(output);
  }

  // The SHA-256 of a certificate's DER, as openssl computes it.
  std::string Fingerprint(const std::string &name) const {
    // With -r openssl prints the digest first and a file name after it; the 32 bytes take 64
    // hexadecimal digits.
    return Shell("openssl x509 -in " + name + ".crt -outform DER | openssl dgst -sha256 -r")
        .substr(0, 64);
  }

  // Passes the descriptor file unchanged as the data of the write and judges nothing, so that
  // tests of refused writes can use it too. Enrol is the form for writes that must succeed.
  Result SetAuth(const fs::path &image, const std::string &variable, const std::string &guid,
                 const std::string &attributes, const fs::path &descriptor) const {
    return Run({"set", image.string(), variable, "--guid", guid, "--attributes", attributes,
                "--data-file", descriptor.string(), "--json"});
  }
  void Enrol(const fs::path &image, const std::string &variable, const std::string &guid,
             const std::string &attributes, const fs::path &descriptor) const {
    const Result r = SetAuth(image, variable, guid, attributes, descriptor);
    // Checks both the exit status and the JSON, and goes on after a failure, so that the messages
    // of later steps are seen as well.
    EXPECT_EQ(r.exit, 0) << variable << ": " << r.out << r.err;
    EXPECT_EQ(JsonValue(r.out, "status"), "Success") << variable << ": " << r.out << r.err;
  }

  // secureboot --json, parsed and held to the documented shape.
  Json State(const fs::path &image) const {
    const Result r = Ok({"secureboot", image.string(), "--json"});
    const Json state = ParseJson(r.out);
    // A wrong shape is recorded as a failure, but the state is still returned and the caller's own
    // checks run.
    ExpectShape(state);
    return state;
  }

  // The field names are compared as whole lists, so a field that is added, dropped or moved fails
  // here until the list is changed to match.
  static void ExpectShape(const Json &state) {
    EXPECT_EQ(Keys(state),
              (std::vector<std::string>{"mode", "mode_value", "pk_enrolled", "vendor_keys_state",
                                        "state", "keys", "secure_boot_published", "at"}));
    EXPECT_TRUE(state.at("mode").is_string());
    EXPECT_TRUE(state.at("mode_value").is_number_integer());
    EXPECT_TRUE(state.at("pk_enrolled").is_boolean());
    EXPECT_TRUE(state.at("vendor_keys_state").is_number_integer());
    EXPECT_EQ(Keys(state.at("state")),
              (std::vector<std::string>{"DeploymentModeNv", "VendorKeysNv", "SetupMode",
                                        "SecureBoot", "VendorKeys"}));
    // null means that the variable does not exist, as VendorKeysNv does not before keys are
    // enrolled.
    for (const auto &[name, value] : state.at("state").items()) {
      EXPECT_TRUE(value.is_null() || value.is_number_integer()) << name;
    }
    EXPECT_EQ(Keys(state.at("keys")), kKeyNames);
    for (const auto &[name, key] : state.at("keys").items()) {
      SCOPED_TRACE(name);
      // A key variable that is not set is null and has no fields to check.
      if (key.is_null()) {
        continue;
      }
      EXPECT_EQ(Keys(key), (std::vector<std::string>{"guid", "attributes", "size", "lists",
                                                     "unread_bytes", "stamp"}));
      // PK and KEK belong to the global GUID, the other four to that of the image security
      // database.
      EXPECT_EQ(key.at("guid").get<std::string>(),
                name == "PK" || name == "KEK" ? kGlobal : kDatabase);
      for (const Json &list : key.at("lists")) {
        EXPECT_EQ(Keys(list),
                  (std::vector<std::string>{"type", "type_guid", "list_size", "header_size",
                                            "signature_size", "entries"}));
        // null for a type the tool has no name for; type_guid is there in either case.
        EXPECT_TRUE(list.at("type").is_null() || list.at("type").is_string());
        for (const Json &entry : list.at("entries")) {
          const std::string &type = list.at("type_guid").get<std::string>();
          // The fields depend on the type. An X.509 entry that can be read has twelve; one that
          // cannot has the first four, with subject null and the SHA-256 of its bytes still given.
          // A SHA-256 entry has its hash, and other types show their raw data.
          const std::vector<std::string> fields =
              type == kX509
                  ? (entry.at("subject").is_null()
                         ? std::vector<std::string>{"owner", "subject", "issuer", "sha256"}
                         : std::vector<std::string>{"owner", "subject", "issuer", "sha256", "known",
                                                    "not_before", "not_after", "validity",
                                                    "key_type", "key_bits", "signature_algorithm",
                                                    "ca"})
              : type == kSha256 ? std::vector<std::string>{"owner", "hash"}
                                : std::vector<std::string>{"owner", "data"};
          EXPECT_EQ(Keys(entry), fields) << type;
        }
      }
    }
  }

  // The X.509 entries of a key variable, list by list: (owner, subject, issuer, sha256).
  static std::vector<std::vector<std::string>> Certificates(const Json &key) {
    // Rows follow the stored order across lists: a db with two lists of one certificate each gives
    // two rows, the first list's entry first.
    std::vector<std::vector<std::string>> out;
    for (const Json &list : key.at("lists")) {
      // Meant for variables that hold X.509 lists alone; the hash list of dbx would fail here.
      EXPECT_EQ(list.at("type").get<std::string>(), "EFI_CERT_X509_GUID");
      EXPECT_EQ(list.at("type_guid").get<std::string>(), kX509);
      EXPECT_EQ(list.at("header_size").get<std::uint64_t>(), 0u);
      for (const Json &entry : list.at("entries")) {
        // Taking a null as a string throws, so the entries must be certificates the tool could
        // read.
        out.push_back({entry.at("owner").get<std::string>(), entry.at("subject").get<std::string>(),
                       entry.at("issuer").get<std::string>(),
                       entry.at("sha256").get<std::string>()});
      }
    }
    return out;
  }

  // Nothing enrolled: Setup Mode, which start-up shows in SetupMode, and the vendor keys.
  static void ExpectNothingEnrolled(const Json &state) {
    EXPECT_FALSE(state.at("pk_enrolled").get<bool>());
    EXPECT_EQ(state.at("mode").get<std::string>(), "Setup");
    // Reported as 1 although VendorKeysNv, checked below, does not exist: the value does not come
    // from a stored variable.
    EXPECT_EQ(state.at("vendor_keys_state").get<std::uint64_t>(), 1u);
    for (const auto &[name, key] : state.at("keys").items()) {
      EXPECT_TRUE(key.is_null()) << name;
    }
    EXPECT_TRUE(state.at("state").at("VendorKeysNv").is_null());
    // SecureBoot is not stored: the platform publishes 0 at boot, as an OS reads it.
    EXPECT_EQ(state.at("state").at("SecureBoot").get<std::uint64_t>(), 0u);
    EXPECT_TRUE(state.at("secure_boot_published").get<bool>());
    EXPECT_EQ(state.at("state").at("SetupMode").get<std::uint64_t>(), 1u);
    EXPECT_EQ(state.at("state").at("VendorKeys").get<std::uint64_t>(), 1u);
  }

  // An image in Setup Mode: DeploymentModeNv = 1, created before any key.
  fs::path SetupModeImage() const {
    const fs::path image = Path("sb.img");
    Ok({"create", image.string()});
    Ok({"set", image.string(), "DeploymentModeNv", "--guid", kDeploymentMode, "--attributes",
        "NV,BS,RT", "--data", "01"});
    return image;
  }
};

// The example the usage ends with, run line by line as a shell script with this build's tool
// as `smmvars`: it takes a new image from Setup Mode to User Mode.
TEST_F(SmmvarsSecureBoot, TheUsageExampleRunsAsWritten) {
  // The test is tied to the wording of the help text: the example lies between its heading and the
  // sentence that follows it. Should either be reworded, the search gives npos and an ASSERT below
  // stops the test before the text is cut.
  const std::string usage = Ok({"--help"}).out;
  const size_t begin = usage.find("Enrolling keys with openssl, efitools and sbsigntool:\n");
  const size_t end = usage.find("\nThe driver takes a write only", begin);
  ASSERT_NE(begin, std::string::npos) << usage;
  ASSERT_NE(end, std::string::npos) << usage;
  std::istringstream lines(usage.substr(begin, end - begin));
  // Without it sh would report the last line's status alone, and a failing step in the middle
  // would go unseen.
  std::string script = "set -e\n";
  std::string line;
  std::getline(lines, line); // the heading
  while (std::getline(lines, line)) {
    // Finds the indent at position 0 or not at all. An empty line inside the example would fail
    // here as well.
    ASSERT_EQ(line.rfind("  ", 0), 0u) << "an example line is indented by two: " << line;
    script += line.substr(2) + "\n";
  }
  fs::create_directories(Path("bin"));
  // The link gives this build's tool the name the example uses, and putting bin first in PATH
  // makes it win over an installed smmvars.
  fs::create_symlink(SMMVARS_TOOL, Path("bin/smmvars"));
  const std::string out = Shell("PATH=\"$PWD/bin:$PATH\"\n" + script);

  // Both secureboot lines printed the state: before and after the keys.
  const size_t setup = out.find("Mode          Setup Mode (DeploymentModeNv 1)\n"
                                "PK            not enrolled\n");
  const size_t user = out.find("Mode          User Mode (DeploymentModeNv 0)\n"
                               "PK            enrolled\n");
  EXPECT_NE(setup, std::string::npos) << out;
  EXPECT_NE(user, std::string::npos) << out;
  // Finding both is not enough: the state before the keys has to be printed first.
  EXPECT_LT(setup, user);

  // sb.img is the name the example itself gives its image.
  const Json state = State(Path("sb.img"));
  EXPECT_EQ(state.at("mode").get<std::string>(), "User");
  EXPECT_EQ(state.at("state").at("DeploymentModeNv").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(state.at("pk_enrolled").get<bool>());
  // The owner GUID the example passes to cert-to-efi-sig-list; a change in the usage text has to
  // be repeated here, as with the subjects below.
  const std::string owner = "5E1D1CA3-77A9-4E5B-9C3D-1F2A8B6C0D4E";
  // The certificates are self-signed, so subject and issuer are equal. The fingerprint is computed
  // from the NAME.crt the example left in the test directory.
  const auto entry = [&](const std::string &name) {
    return std::vector<std::string>{owner, "CN=My " + name, "CN=My " + name, Fingerprint(name)};
  };
  EXPECT_EQ(Certificates(state.at("keys").at("PK")),
            (std::vector<std::vector<std::string>>{entry("PK")}));
  EXPECT_EQ(Certificates(state.at("keys").at("KEK")),
            (std::vector<std::vector<std::string>>{entry("KEK")}));
  // db2 was appended, so it comes after db.
  EXPECT_EQ(Certificates(state.at("keys").at("db")),
            (std::vector<std::vector<std::string>>{entry("db"), entry("db2")}));
  for (const char *name : {"dbx", "dbt", "dbr"}) {
    EXPECT_TRUE(state.at("keys").at(name).is_null()) << name;
  }
}

// Every descriptor shape of the two tools is taken: sign-efi-sig-list signs without signed
// attributes, sbvarsign with them; both for a replacement and for an append. What was
// enrolled is shown entry by entry, as text and as JSON.
TEST_F(SmmvarsSecureBoot, DescriptorsOfBothToolsAreTakenAndEveryEntryIsShown) {
  // Three different owners, so that an entry shown with the wrong owner is noticed.
  const std::string ownerPk = "11111111-1111-4111-8111-111111111111";
  const std::string ownerKek = "22222222-2222-4222-8222-222222222222";
  const std::string ownerDb = "33333333-3333-4333-8333-333333333333";
  MakeKey("PK", "/CN=Test PK/", ownerPk);
  MakeKey("KEK", "/CN=Test KEK/", ownerKek);
  MakeKey("db", "/CN=Test db/", ownerDb);
  // A comma and a letter outside ASCII, to see how each output form quotes them.
  MakeKey("db2", "/C=DE/O=Beispiel, GmbH/CN=Zo\xc3\xab db2/", ownerDb);
  MakeKey("db3", "/CN=Test db3/", ownerDb);

  // A new image holds neither DeploymentModeNv nor PK: the driver starts in Setup Mode, and
  // the image is left as it was.
  const fs::path fresh = Path("fresh.img");
  Ok({"create", fresh.string()});
  // Not const: the same variable takes a new reading after each stage.
  Json state = State(fresh);
  EXPECT_EQ(state.at("mode_value").get<std::uint64_t>(), 1u);
  EXPECT_TRUE(state.at("state").at("DeploymentModeNv").is_null());
  ExpectNothingEnrolled(state);
  std::string text = Ok({"secureboot", fresh.string()}).out;
  // rfind with position 0 tests a prefix: these lines have to open the output.
  EXPECT_EQ(text.rfind("Mode          Setup Mode (DeploymentModeNv not set: a store without it "
                       "starts in Setup Mode)\nPK            not enrolled\n"
                       "SetupMode     1\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\ndb   " + std::string(kDatabase) + "  not set\n"), std::string::npos)
      << text;

  // Unlike the fresh image this one stores DeploymentModeNv as 1, and both have to report the same
  // mode.
  const fs::path image = SetupModeImage();
  state = State(image);
  EXPECT_EQ(state.at("mode").get<std::string>(), "Setup");
  EXPECT_EQ(state.at("mode_value").get<std::uint64_t>(), 1u);
  EXPECT_EQ(state.at("state").at("DeploymentModeNv").get<std::uint64_t>(), 1u);
  ExpectNothingEnrolled(state);

  // PK signed by itself: User Mode.
  Enrol(image, "PK", kGlobal, "NV,BS,RT,AT",
        SignList("PK", "PK.esl", "PK", "2025-06-01 10:00:00", false, "PK.auth"));
  state = State(image);
  EXPECT_EQ(state.at("mode").get<std::string>(), "User");
  // Nothing here wrote DeploymentModeNv: enrolling PK took it from 1 to 0, and SetupMode with it.
  EXPECT_EQ(state.at("state").at("DeploymentModeNv").get<std::uint64_t>(), 0u);
  EXPECT_EQ(state.at("state").at("SetupMode").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(state.at("pk_enrolled").get<bool>());

  // KEK signed by PK, db by KEK; db2 appended by sign-efi-sig-list -a, db3 by sbvarsign
  // (which signs for an append by default), each signed by KEK.
  Enrol(image, "KEK", kGlobal, "NV,BS,RT,AT",
        SignList("KEK", "KEK.esl", "PK", "2025-06-01 10:00:01", false, "KEK.auth"));
  Enrol(image, "db", kDatabase, "NV,BS,RT,AT",
        SignList("db", "db.esl", "KEK", "2025-06-01 10:00:02", false, "db.auth"));
  // AP in the write and `true` for the signature go together. The attributes are part of what is
  // signed, 0x67 here against 0x27 for a replacement, and a mismatch is refused.
  Enrol(image, "db", kDatabase, "NV,BS,RT,AT,AP",
        SignList("db", "db2.esl", "KEK", "2025-06-01 10:00:03", true, "db2.auth"));
  Shell("sbvarsign --key KEK.key --cert KEK.crt --output db3.auth db db3.esl");
  Enrol(image, "db", kDatabase, "NV,BS,RT,AT,AP", Path("db3.auth"));

  // dbx: a list of two SHA-256 hashes, signed by KEK.
  testkit::Bytes first(32), second(32);
  // The hashes run from 00 to 1f and from e0 to ff. They share no byte, so a mixed-up or shifted
  // entry cannot match.
  for (size_t i = 0; i < 32; ++i) {
    first[i] = static_cast<std::uint8_t>(i);
    second[i] = static_cast<std::uint8_t>(0xE0 + i);
  }
  const testkit::Bytes hashes =
      testkit::SignatureList({EFI_CERT_SHA256_GUID, {first, second}, *ParseGuid(ownerKek)});
  // Written into the test directory, where SignList finds it by its bare name.
  WriteBytes(Path("dbx.esl"), hashes);
  Enrol(image, "dbx", kDatabase, "NV,BS,RT,AT",
        SignList("dbx", "dbx.esl", "KEK", "2025-06-01 10:00:04", false, "dbx.auth"));

  state = State(image);
  EXPECT_EQ(state.at("mode").get<std::string>(), "User");
  EXPECT_EQ(state.at("mode_value").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(state.at("pk_enrolled").get<bool>());
  EXPECT_EQ(state.at("state").at("DeploymentModeNv").get<std::uint64_t>(), 0u);
  // A reference into `state`, which must not be assigned again from here on.
  const Json &keys = state.at("keys");
  using Entries = std::vector<std::vector<std::string>>;
  EXPECT_EQ(Certificates(keys.at("PK")),
            (Entries{{ownerPk, "CN=Test PK", "CN=Test PK", Fingerprint("PK")}}));
  EXPECT_EQ(Certificates(keys.at("KEK")),
            (Entries{{ownerKek, "CN=Test KEK", "CN=Test KEK", Fingerprint("KEK")}}));
  // JSON gives the parts in the reverse of the order used in MakeKey and escapes the comma with a
  // backslash. The text form further down keeps the order and puts the value in quotes.
  const std::string utf8Name = "CN=Zo\xc3\xab db2,O=Beispiel\\, GmbH,C=DE";
  EXPECT_EQ(Certificates(keys.at("db")),
            (Entries{{ownerDb, "CN=Test db", "CN=Test db", Fingerprint("db")},
                     {ownerDb, utf8Name, utf8Name, Fingerprint("db2")},
                     {ownerDb, "CN=Test db3", "CN=Test db3", Fingerprint("db3")}}));
  for (const char *name : {"PK", "KEK", "db", "dbx"}) {
    SCOPED_TRACE(name);
    const Json &key = keys.at(name);
    // Holds for db too, whose last write carried AP.
    EXPECT_EQ(key.at("attributes").get<std::uint64_t>(), kAuthenticated);
    EXPECT_EQ(key.at("unread_bytes").get<std::uint64_t>(), 0u);
    std::uint64_t total = 0;
    for (const Json &list : key.at("lists")) {
      total += list.at("list_size").get<std::uint64_t>();
      // A list starts with 28 bytes, a type GUID of 16 and three sizes of 4. For dbx that makes 28
      // + 48 * 2 = 124. The formula leaves no room for a signature header, which is empty in these
      // lists.
      EXPECT_EQ(list.at("list_size").get<std::uint64_t>(),
                28 + list.at("signature_size").get<std::uint64_t>() * list.at("entries").size());
    }
    // With no unread bytes the lists fill the data completely, so their sizes add up to that of
    // the variable.
    EXPECT_EQ(key.at("size").get<std::uint64_t>(), total);
  }
  ASSERT_EQ(keys.at("dbx").at("lists").size(), 1u);
  const Json &hashList = keys.at("dbx").at("lists").at(0);
  EXPECT_EQ(hashList.at("type").get<std::string>(), "EFI_CERT_SHA256_GUID");
  EXPECT_EQ(hashList.at("type_guid").get<std::string>(), kSha256);
  // An owner GUID of 16 bytes and a hash of 32.
  EXPECT_EQ(hashList.at("signature_size").get<std::uint64_t>(), 48u);
  ASSERT_EQ(hashList.at("entries").size(), 2u);
  EXPECT_EQ(hashList.at("entries").at(0).at("owner").get<std::string>(), ownerKek);
  EXPECT_EQ(hashList.at("entries").at(0).at("hash").get<std::string>(),
            HexString(first.data(), first.size()));
  EXPECT_EQ(hashList.at("entries").at(1).at("hash").get<std::string>(),
            HexString(second.data(), second.size()));
  EXPECT_TRUE(keys.at("dbt").is_null());
  EXPECT_TRUE(keys.at("dbr").is_null());

  text = Ok({"secureboot", image.string()}).out;
  // The sizes are taken from the JSON, as the length of a certificate is not fixed here. The text
  // is cut before the time stamp's value.
  const std::string kekLine = "KEK  " + std::string(kGlobal) + "  NV,BS,RT,AT, " +
                              std::to_string(keys.at("KEK").at("size").get<std::uint64_t>()) +
                              " bytes, 1 list, stamped ";
  // Begins and ends in the middle of the output: from the line break before the list up to the
  // validity dates, which depend on the day the test runs.
  const std::string kekEntry =
      "\n  list 1: EFI_CERT_X509_GUID, 1 entry "
      "(SignatureSize " +
      std::to_string(keys.at("KEK").at("lists").at(0).at("signature_size").get<std::uint64_t>()) +
      ")\n    [1] owner    " + ownerKek +
      "\n        subject  CN = Test KEK\n        issuer   CN = Test "
      "KEK\n        sha256   " +
      Fingerprint("KEK") + "\n        valid    ";
  // A braced list in a range-for needs elements of one type, hence the std::string around the
  // literals. The pieces are looked up one by one, so their order in the output is not checked.
  for (const std::string &expected :
       {std::string("Mode          User Mode (DeploymentModeNv 0)\nPK            enrolled\n"),
        kekLine, kekEntry, std::string("db   ") + kDatabase + "  NV,BS,RT,AT, ",
        std::string("  list 2: EFI_CERT_X509_GUID"),
        std::string("        subject  C = DE, O = \"Beispiel, GmbH\", CN = Zo\xc3\xab db2\n"),
        "  list 1: EFI_CERT_SHA256_GUID, 2 entries (SignatureSize 48)\n    [1] owner    " +
            ownerKek + "\n        hash     " + HexString(first.data(), first.size()) +
            "\n    [2] owner    " + ownerKek + "\n        hash     " +
            HexString(second.data(), second.size()) + "\n",
        std::string("dbt  ") + kDatabase + "  not set\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nnot in\n" << text;
  }
}

// A descriptor the driver refuses leaves the image byte for byte as it was, and the status
// is printed as for any other write.
TEST_F(SmmvarsSecureBoot, ARefusedDescriptorLeavesTheImageUnchanged) {
  MakeKey("PK", "/CN=Test PK/", "11111111-1111-4111-8111-111111111111");
  MakeKey("KEK", "/CN=Test KEK/", "22222222-2222-4222-8222-222222222222");
  MakeKey("db", "/CN=Test db/", "33333333-3333-4333-8333-333333333333");
  // Has the subject of PK but a key of its own: a check that went by the signer's name would let
  // it through.
  MakeKey("Other", "/CN=Test PK/", "44444444-4444-4444-8444-444444444444");
  const fs::path image = SetupModeImage();
  // Kept in a variable because the replay case below sends the same file again.
  const fs::path pk = SignList("PK", "PK.esl", "PK", "2025-06-01 10:00:00", false, "PK.auth");
  Enrol(image, "PK", kGlobal, "NV,BS,RT,AT", pk);
  Enrol(image, "KEK", kGlobal, "NV,BS,RT,AT",
        SignList("KEK", "KEK.esl", "PK", "2025-06-01 10:00:01", false, "KEK.auth"));
  // A garbage file, and a descriptor whose month is 0 (as sbvarsign writes January).
  WriteBytes(Path("garbage.auth"), std::vector<std::uint8_t>(64, 0x41));
  std::vector<std::uint8_t> january =
      ReadBytes(SignList("KEK", "KEK.esl", "PK", "2025-06-01 10:00:06", false, "jan.auth"));
  // The descriptor begins with its time stamp, a year of two bytes and then the month at byte 2.
  // The change makes the signature wrong as well, but the expected reason names the date, which is
  // therefore checked first.
  january[2] = 0;
  WriteBytes(Path("jan.auth"), january);
  // Computed ahead of the table, whose expected reasons contain them.
  const std::string pkFingerprint = Fingerprint("PK");
  const std::string otherFingerprint = Fingerprint("Other");
  // Each case is a complete write and a part of the reason expected for it. The replay shows that
  // an equal time stamp is not enough, it has to be newer. In the garbage file dwLength follows
  // the 16 bytes of the time stamp and reads 0x41414141, which is 1094795585; its month of 0x41
  // would be invalid too, so the length is looked at before the date.
  const struct {
    const char *label;
    std::string variable;
    std::string guid;
    std::string attributes;
    fs::path descriptor;
    std::string reason; // what the reason says, in part
  } cases[] = {
      {"KEK signed by a key of the same name that is not PK", "KEK", kGlobal, "NV,BS,RT,AT",
       SignList("KEK", "KEK.esl", "Other", "2025-06-01 10:00:05", false, "kek-other.auth"),
       "signed by CN=Test PK (sha256 " + otherFingerprint +
           "), but KEK must be signed by PK: PK holds CN=Test PK (sha256 " + pkFingerprint + ")"},
      {"db signed by a key that is neither in KEK nor PK", "db", kDatabase, "NV,BS,RT,AT",
       SignList("db", "db.esl", "db", "2025-06-01 10:00:05", false, "db-self.auth"),
       "the signers that could sign it are KEK (CN=Test KEK) and PK"},
      {"PK replayed: its time stamp is not newer", "PK", kGlobal, "NV,BS,RT,AT", pk,
       "the time stamp 2025-06-01 10:00:00 UTC is not newer than the stored one, 2025-06-01 "
       "10:00:00 UTC"},
      {"an append signed for a replacement", "db", kDatabase, "NV,BS,RT,AT,AP",
       SignList("db", "db.esl", "KEK", "2025-06-01 10:00:05", false, "db-replace.auth"),
       "the descriptor was signed for attributes 0x27 (NV,BS,RT,AT), the write carries 0x67 "
       "(NV,BS,RT,AT,AP)"},
      {"sbvarsign's append written as a replacement", "db", kDatabase, "NV,BS,RT,AT",
       [&] {
         // The initializers of a braced list are evaluated from left to right, so the file exists
         // by the time the expected reason reads its byte 2.
         Shell("sbvarsign --key KEK.key --cert KEK.crt --output db-append.auth db db.esl");
         return Path("db-append.auth");
       }(),
       // sbvarsign stamps the file with the time it runs, its month counted from 0: in
       // January the driver refuses the stamp before it looks at the signature.
       ReadBytes(Path("db-append.auth"))[2] == 0
           ? std::string("is no valid date: Month 0")
           : std::string("it was signed for an append, so write it with AP")},
      {"a garbage file", "KEK", kGlobal, "NV,BS,RT,AT", Path("garbage.auth"),
       "the descriptor is malformed: dwLength at byte 16 is 1094795585"},
      {"a time stamp of month 0", "KEK", kGlobal, "NV,BS,RT,AT", Path("jan.auth"),
       "the time stamp 2025-00-01 10:00:06 is no valid date: Month 0"},
  };
  // Taken once PK and KEK are enrolled and the descriptors are made; the refused writes are
  // compared with this state.
  const std::vector<std::uint8_t> before = ReadBytes(image);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Every case is sent twice, for JSON and for text. The second write meets the same image as
    // the first only because a refusal changes nothing.
    const Result json = SetAuth(image, c.variable, c.guid, c.attributes, c.descriptor);
    EXPECT_EQ(json.exit, 1) << json.err;
    EXPECT_EQ(JsonValue(json.out, "status"), "Security Violation") << json.out << json.err;
    // The reason is optional; an absent one becomes an empty string, which fails the search with a
    // message.
    EXPECT_NE(JsonValue(json.out, "reason").value_or("").find(c.reason), std::string::npos)
        << c.reason << "\nnot in " << json.out;
    EXPECT_EQ(JsonNumber(json.out, "program_ops"), 0u) << "a refused write programs nothing";
    const Result text = Run({"set", image.string(), c.variable, "--guid", c.guid, "--attributes",
                             c.attributes, "--data-file", c.descriptor.string()});
    EXPECT_EQ(text.exit, 1);
    EXPECT_EQ(
        text.err.rfind("smmvars: set: " + c.variable + " " + c.guid + ": Security Violation (", 0),
        0u)
        << text.err;
    EXPECT_NE(text.err.find(c.reason), std::string::npos) << text.err;
    // An ASSERT, since the remaining cases assume the image as it was before the loop.
    ASSERT_TRUE(ReadBytes(image) == before) << "the image changed";
  }
  // Beyond the equal bytes, the image still reads as it did: KEK with its one certificate, and no
  // db although several cases tried to write one.
  const Json state = State(image);
  EXPECT_EQ(state.at("mode").get<std::string>(), "User");
  EXPECT_EQ(Certificates(state.at("keys").at("KEK")).size(), 1u);
  EXPECT_TRUE(state.at("keys").at("db").is_null());
}

// A well-known name chooses its GUID when none is given (db the image security one, PK and
// KEK the global one), and the text says which; list keeps what --guid, --name and
// --attributes select.
TEST_F(SmmvarsSecureBoot, WellKnownNamesTakeTheirGuidAndListSelects) {
  MakeKey("PK", "/CN=Test PK/", "11111111-1111-4111-8111-111111111111");
  MakeKey("KEK", "/CN=Test KEK/", "22222222-2222-4222-8222-222222222222");
  MakeKey("db", "/CN=Test db/", "33333333-3333-4333-8333-333333333333");
  const fs::path image = SetupModeImage();
  const std::string img = image.string();
  // Called directly and not through Enrol, which passes --guid; here the tool has to find the GUID
  // from the name.
  Ok({"set", img, "PK", "--attributes", "NV,BS,RT,AT", "--data-file",
      SignList("PK", "PK.esl", "PK", "2025-06-01 10:00:00", false, "PK.auth").string()});
  Ok({"set", img, "KEK", "--attributes", "NV,BS,RT,AT", "--data-file",
      SignList("KEK", "KEK.esl", "PK", "2025-06-01 10:00:01", false, "KEK.auth").string()});
  const Result db =
      Ok({"set", img, "db", "--attributes", "NV,BS,RT,AT", "--data-file",
          SignList("db", "db.esl", "KEK", "2025-06-01 10:00:02", false, "db.auth").string()});
  // The note goes to stderr, which leaves stdout to the result.
  EXPECT_NE(db.err.find("db is an image security database, taken under "
                        "EFI_IMAGE_SECURITY_DATABASE_GUID " +
                        std::string(kDatabase)),
            std::string::npos)
      << db.err;
  // `get` picks the GUID by the same rule, or it would not find the variable.
  EXPECT_EQ(JsonValue(Ok({"get", img, "db", "--json"}).out, "status"), "Success");
  // Under the global GUID, named on purpose, db is no variable the driver takes.
  const Result global = Run({"set", img, "db", "--guid", "global", "--attributes", "NV,BS,RT,AT",
                             "--data-file", Path("db.auth").string()});
  EXPECT_EQ(global.exit, 1);
  EXPECT_NE(global.err.find("Invalid Parameter (db is an image security database, kept under "
                            "EFI_IMAGE_SECURITY_DATABASE_GUID"),
            std::string::npos)
      << global.err;

  // Takes the filter options by value, puts the command in front of them and returns the names in
  // the order listed.
  const auto names = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"list", img, "--json"});
    const Json list = ParseJson(Ok(args).out);
    std::vector<std::string> out;
    for (const Json &entry : list) {
      out.push_back(entry.at("name").get<std::string>());
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names({"--guid", "image-security"}), Names{"db"});
  // DeploymentModeNv has no AT and drops out.
  EXPECT_EQ(names({"--attributes", "AT"}), (Names{"PK", "KEK", "db"}));
  // A pattern matched against the whole name, with a set for its first letter: P or K.
  EXPECT_EQ(names({"--name", "[PK]*"}), (Names{"PK", "KEK"}));
  // Given together, the two filters both have to hold.
  EXPECT_EQ(names({"--name", "Deploy*", "--guid", kDeploymentMode}), Names{"DeploymentModeNv"});
  // AP is not stored with a variable, so nothing matches. An empty result still counts as success,
  // which Ok requires.
  EXPECT_EQ(names({"--name", "*", "--attributes", "AP"}), Names{});
}

// What the lists of an image hold is shown as it is stored, also where the driver would not
// accept it: a type it does not know, an X.509 entry that is no certificate, a list with no
// usable entry, bytes after the last whole list.
// An image whose PK was written but whose mode write was cut (DeploymentModeNv still 1): the
// tool shows the mode start-up completes, User Mode with SetupMode 0, and reading changes no
// byte of the image.
TEST_F(SmmvarsSecureBoot, AnImageCutAfterItsPkWriteIsShownInTheModeStartUpCompletes) {
  using namespace testkit;
  // Built from records, not with the tool, because a write through the driver would finish the
  // change of mode.
  StoreImage store = MainStoreImage(0x10000);
  // AddGuid returns the number by which a record refers to its GUID.
  const std::uint8_t g = store.AddGuid(EFI_GLOBAL_VARIABLE);
  // The entry is 16 filler bytes and no certificate. That PK exists is enough for User Mode here.
  store.Append(RecordBuilder::Full(u"PK", g)
                   .Flags(NVAR_RUNTIME)
                   .Auth(0x20, 1)
                   .Data(SignatureList({EFI_CERT_X509_GUID, {Filled(16, 0x50)}})));
  const std::uint8_t d = store.AddGuid(*ParseGuid(kDeploymentMode));
  // Placed after PK with the old value 1, as the store stands when PK is written and the new mode
  // is not.
  store.Append(RecordBuilder::Full(u"DeploymentModeNv", d).Flags(NVAR_RUNTIME).Data(Bytes{1}));
  const fs::path image = Path("cut.img");
  WriteBytes(image, store.bytes());
  const std::vector<std::uint8_t> before = ReadBytes(image);

  const Json state = State(image);
  EXPECT_EQ(state.at("mode").get<std::string>(), "User");
  EXPECT_TRUE(state.at("pk_enrolled").get<bool>());
  // The image still stores 1; what is shown is the value after start-up has corrected it.
  EXPECT_EQ(state.at("state").at("DeploymentModeNv").get<std::uint64_t>(), 0u);
  EXPECT_EQ(state.at("state").at("SetupMode").get<std::uint64_t>(), 0u);
  // Reads SetupMode by a second route, through the handler and not the secureboot report.
  // Attributes 6 are BS and RT without NV, so the variable is not kept in the store.
  const Result smi = Run({"smi", image.string(), "--read-only"},
                         "smm-get SetupMode " + std::string(kGlobal) + " 1\n");
  EXPECT_EQ(smi.exit, 0) << smi.err;
  EXPECT_NE(smi.out.find("{\"status\": \"Success\", \"attributes\": 6, \"size\": 1, "
                         "\"data\": \"00\"}"),
            std::string::npos)
      << smi.out;
  // Covers both commands above. The start-up they went through would have had a change to save.
  EXPECT_TRUE(ReadBytes(image) == before) << "reading wrote the image";
}

// diff shows a key variable's change entry by entry: each certificate added or removed by its
// subject and fingerprint, hashes counted by type.
TEST_F(SmmvarsSecureBoot, DiffShowsTheKeysEntryByEntry) {
  using namespace testkit;
  const crypto::Signer first = crypto::SelfSignedSigner(0, "Diff One");
  const crypto::Signer second = crypto::SelfSignedSigner(1, "Diff Two");
  std::vector<Bytes> hashes;
  // Twelve hashes filled with the bytes 0x40 to 0x4B, all different, so none can be taken for a
  // duplicate of another.
  for (std::uint8_t i = 0; i < 12; ++i) {
    hashes.push_back(Filled(32, static_cast<std::uint8_t>(0x40 + i)));
  }
  // Writes a store with db and, unless its data is empty, dbx. The empty case leaves the variable
  // out altogether; it does not store one of size 0.
  const auto image = [&](const std::string &name, const Bytes &db, const Bytes &dbx) {
    StoreImage store = MainStoreImage(0x10000);
    const std::uint8_t g = store.AddGuid(EFI_IMAGE_SECURITY_DATABASE_GUID);
    store.Append(RecordBuilder::Full(u"db", g).Data(db));
    if (!dbx.empty()) {
      store.Append(RecordBuilder::Full(u"dbx", g).Data(dbx));
    }
    WriteBytes(Path(name), store.bytes());
    return Path(name).string();
  };
  const std::string before =
      image("before.img", SignatureList({EFI_CERT_X509_GUID, {first.Cert.Der()}}), {});
  // The shared certificate moves from the first list to the second. A comparison by position would
  // report it as changed, so entries have to be matched by their content.
  const std::string after = image("after.img",
                                  Concat({SignatureList({EFI_CERT_X509_GUID, {second.Cert.Der()}}),
                                          SignatureList({EFI_CERT_X509_GUID, {first.Cert.Der()}})}),
                                  SignatureList({EFI_CERT_SHA256_GUID, hashes}));
  const Result diff = Run({"diff", before, after});
  // Exit status 1 says that the images differ; it is no error here.
  EXPECT_EQ(diff.exit, 1) << diff.err;
  // openssl works out the fingerprint from the bare certificate, independently of the tool.
  WriteBytes(Path("two.der"), second.Cert.Der());
  const std::string fingerprint =
      Shell("openssl dgst -sha256 -r " + ShellQuote(Path("two.der").string())).substr(0, 64);
  EXPECT_NE(diff.out.find("    db: +1 X.509 CN=Diff Two, sha256 " + fingerprint + "\n"),
            std::string::npos)
      << diff.out;
  EXPECT_EQ(diff.out.find("Diff One"), std::string::npos) << "an entry both hold is not shown";
  EXPECT_NE(diff.out.find("    dbx: +12 SHA-256\n"), std::string::npos) << diff.out;
  // The other way round: what after holds and before lacks is removed.
  const Result back = Run({"diff", after, before});
  EXPECT_NE(back.out.find("    db: -1 X.509 CN=Diff Two"), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("    dbx: -12 SHA-256\n"), std::string::npos) << back.out;
}

TEST_F(SmmvarsSecureBoot, ListsAreShownAsStoredWhereTheDriverWouldRefuseThem) {
  using namespace testkit;
  // A GUID that belongs to no signature type the tool has a name for.
  const EFI_GUID unknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The unknown type's two entries have different owners: the second is kOwnerB.
  Bytes unknownList = SignatureList({unknown, {Filled(4, 0xAA), Filled(4, 0xBB)}});
  // The second entry starts after the header of 28 bytes and a first entry of 16 + 4 = 20 bytes;
  // its owner GUID comes first and is overwritten in place.
  std::memcpy(unknownList.data() + 28 + 20, &kOwnerB, sizeof kOwnerB);
  // Three whole lists and then three bytes, too few to be a list header.
  const Bytes db =
      Concat({unknownList, SignatureList({EFI_CERT_X509_GUID, {Bytes{'n', 'o', 't', 'a'}}}),
              SignatureList({EFI_CERT_RSA2048_GUID, {Filled(8, 0x5C)}, kOwnerB}), Bytes{1, 2, 3}});
  // SignatureSize 8: below an owner GUID, so no entry can be read.
  const Bytes dbt = SignatureList({EFI_CERT_SHA256_GUID, {Filled(32, 0x11)}, kOwnerA, {}, 8});
  // The store is put together by hand, as the driver would not accept these lists as a write.
  StoreImage store = MainStoreImage(0x10000);
  const std::uint8_t g = store.AddGuid(EFI_IMAGE_SECURITY_DATABASE_GUID);
  store.Append(RecordBuilder::Full(u"db", g).Data(db));
  store.Append(RecordBuilder::Full(u"dbt", g).Data(dbt));
  const fs::path image = Path("stored.img");
  WriteBytes(image, store.bytes());

  // State also runs ExpectShape, which covers the null type and the null subject.
  const Json state = State(image);
  const Json &lists = state.at("keys").at("db").at("lists");
  // The trailing bytes do not count as a list; they appear as unread_bytes below.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(lists.at(0).at("type").is_null());
  EXPECT_EQ(lists.at(0).at("type_guid").get<std::string>(), GuidToString(unknown));
  ASSERT_EQ(lists.at(0).at("entries").size(), 2u);
  EXPECT_EQ(lists.at(0).at("entries").at(0).at("owner").get<std::string>(), GuidToString(kOwnerA));
  // Raw data is printed as hexadecimal: the four bytes 0xAA become eight digits.
  EXPECT_EQ(lists.at(0).at("entries").at(0).at("data").get<std::string>(), "aaaaaaaa");
  EXPECT_EQ(lists.at(0).at("entries").at(1).at("owner").get<std::string>(), GuidToString(kOwnerB));
  EXPECT_EQ(lists.at(0).at("entries").at(1).at("data").get<std::string>(), "bbbbbbbb");
  ASSERT_EQ(lists.at(1).at("entries").size(), 1u);
  EXPECT_TRUE(lists.at(1).at("entries").at(0).at("subject").is_null());
  EXPECT_TRUE(lists.at(1).at("entries").at(0).at("issuer").is_null());
  // The digest is taken over the entry's bytes whether or not they form a certificate. printf adds
  // no line break, so openssl hashes the same four bytes.
  EXPECT_EQ(lists.at(1).at("entries").at(0).at("sha256").get<std::string>(),
            Shell("printf nota | openssl dgst -sha256 -r").substr(0, 64));
  EXPECT_EQ(lists.at(2).at("type").get<std::string>(), "EFI_CERT_RSA2048_GUID");
  EXPECT_EQ(lists.at(2).at("entries").at(0).at("owner").get<std::string>(), GuidToString(kOwnerB));
  EXPECT_EQ(lists.at(2).at("entries").at(0).at("data").get<std::string>(), "5c5c5c5c5c5c5c5c");
  EXPECT_EQ(state.at("keys").at("db").at("unread_bytes").get<std::uint64_t>(), 3u);
  const Json &unusable = state.at("keys").at("dbt").at("lists");
  ASSERT_EQ(unusable.size(), 1u);
  // The size is reported as stored, even though no entry can be cut out with it.
  EXPECT_EQ(unusable.at(0).at("signature_size").get<std::uint64_t>(), 8u);
  EXPECT_TRUE(unusable.at(0).at("entries").empty());

  const std::string text = Ok({"secureboot", image.string()}).out;
  // A type without a name is shown by its GUID, and SignatureSize 20 is the owner's 16 bytes and 4
  // of data.
  for (const std::string &expected :
       {"  list 1: " + GuidToString(unknown) + ", 2 entries (SignatureSize 20)\n",
        std::string("        (not a certificate OpenSSL reads)\n"),
        std::string("  3 bytes after the last whole list\n"),
        std::string("  list 1: EFI_CERT_SHA256_GUID, 0 entries (SignatureSize 8)\n")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nnot in\n" << text;
  }
}

} // namespace
} // namespace cli_test
