// Secure Boot with real keys, through the tool run as a program: the certificates of Debian's
// ovmf package (Microsoft's 2011 CAs and Debian's key, enrolled under a test PK of our own,
// since their keys are not ours), keys made by openssl, and the real clients: sign-efi-sig-list
// to cross-check the descriptors enroll writes, efi-updatevar and mokutil over the mount.
// Covers secureboot's certificate facts and --check, enroll and its rotations, apply, and
// records --history.
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "efi/guids.h"
#include "host/edk2_varstore.h"
#include "host/text.h"
#include "secureboot/known_certificates.h"
#include "secureboot/report.h"
#include "tests/crypto_kit.h"
#include "tests/smmvars_mount_fixture.h"

namespace cli_test {
namespace {

constexpr const char *kDatabase = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr const char *kDeploymentMode = "97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6";
constexpr const char *kOwner = "5E1D1CA3-77A9-4E5B-9C3D-1F2A8B6C0D4E";
const fs::path kOvmfStore = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
const fs::path kSnakeoilStore = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd";

const std::initializer_list<Tool> kTools = {{"openssl", "openssl"},
                                            {"sign-efi-sig-list", "efitools"},
                                            {"cert-to-efi-sig-list", "efitools"},
                                            {"efi-updatevar", "efitools"},
                                            {"mokutil", "mokutil"},
                                            {"fusermount3", "fuse3"}};

class SmmvarsEnroll : public SmmvarsMount {
protected:
  void SetUp() override {
    SmmvarsMount::SetUp();
    RequireTools(kTools);
    ASSERT_TRUE(fs::exists(kOvmfStore))
        << "the ovmf package is not installed (apt-get install ovmf)";
  }

  // The tool run in the test directory, where the keys and files are.
  Result Run(const std::vector<std::string> &args) const {
    return SmmvarsMount::Run(args, std::nullopt, "cd " + ShellQuote(dir_.string()));
  }
  Result Ok(const std::vector<std::string> &args) const {
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 0) << Shown(args) << "\n" << r.out << r.err;
    return r;
  }

  // An image in Setup Mode.
  fs::path SetupModeImage(const std::string &name) const {
    const fs::path image = Path(name);
    Ok({"create", image.string()});
    Ok({"set", image.string(), "DeploymentModeNv", "--guid", kDeploymentMode, "--attributes",
        "NV,BS,RT", "--data", "01"});
    return image;
  }

  // NAME.key and NAME.crt (PEM), a CA certificate self-signed with subject CN=<cn>, valid
  // from 2020 to 2100 (so that it is valid at every date the tests judge at), of a key of its
  // own for each name.
  void MakeKey(const std::string &name, const std::string &cn) {
    using namespace testkit::crypto;
    const unsigned index =
        static_cast<unsigned>(keyIndex_.emplace(name, keyIndex_.size()).first->second);
    const Key key = CachedKey(KeyType::Rsa2048, index);
    CertificateOptions options;
    options.Subject = {{"CN", cn}};
    options.Basic = CaBasic();
    const Certificate cert = SelfSigned(key, options);
    FILE *crt = std::fopen(Path(name + ".crt").c_str(), "w");
    ASSERT_NE(crt, nullptr);
    PEM_write_X509(crt, cert.Native());
    std::fclose(crt);
    FILE *pem = std::fopen(Path(name + ".key").c_str(), "w");
    ASSERT_NE(pem, nullptr);
    PEM_write_PrivateKey(pem, key.Native(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(pem);
  }
  std::map<std::string, size_t> keyIndex_;

  // The SHA-256 of NAME.crt's DER, as openssl computes it.
  std::string Fingerprint(const std::string &name) const {
    return Must("openssl x509 -in " + name + ".crt -outform DER | openssl dgst -sha256 -r")
        .substr(0, 64);
  }

  // The X.509 entries of `variable` in an ovmf store, written as PREFIX.N.der; their paths.
  std::vector<std::string> OvmfCertificates(const fs::path &store, const std::u16string &variable,
                                            const EFI_GUID &guid, const std::string &prefix) const {
    std::string error;
    const auto read = ReadEdk2VarStore(ReadBytes(store), &error);
    EXPECT_TRUE(read) << error;
    std::vector<std::string> paths;
    const Edk2Variable *found = read ? read->Find(variable, guid) : nullptr;
    if (found == nullptr) {
      ADD_FAILURE() << "no " << Ucs2ToUtf8(variable) << " in " << store;
      return paths;
    }
    UINT64 unread = 0;
    for (const SignatureListInfo &list : ReadSignatureLists(found->data, &unread)) {
      for (const SignatureEntry &entry : list.entries) {
        if (entry.certificate) {
          const fs::path path = Path(prefix + "." + std::to_string(paths.size()) + ".der");
          WriteBytes(path, entry.data);
          paths.push_back(path.string());
        }
      }
    }
    return paths;
  }

  // The tool's JSON answer to `args`, which must end with `exit`.
  Json JsonOf(const std::vector<std::string> &args, int exit = 0) const {
    const Result r = Run(args);
    EXPECT_EQ(r.exit, exit) << Shown(args) << "\n" << r.out << r.err;
    return ParseJson(r.out);
  }

  // The subjects (RFC 2253) of a key variable's X.509 entries in secureboot --json.
  static std::vector<std::string> Subjects(const Json &key) {
    std::vector<std::string> out;
    for (const Json &list : key.at("lists")) {
      for (const Json &entry : list.at("entries")) {
        out.push_back(entry.at("subject").get<std::string>());
      }
    }
    return out;
  }

  // The finding codes of secureboot --check --json, as "code:variable".
  static std::multiset<std::string> Codes(const Json &check) {
    std::multiset<std::string> out;
    for (const Json &f : check.at("findings")) {
      const Json &variable = f.at("variable");
      out.insert(f.at("code").get<std::string>() +
                 (variable.is_null() ? "" : ":" + variable.get<std::string>()));
    }
    return out;
  }

  // The statuses of enroll's or apply's writes, as "NAME status".
  static std::vector<std::string> Statuses(const Json &writes) {
    std::vector<std::string> out;
    for (const Json &w : writes.at("writes")) {
      const Json &status = w.at("status");
      out.push_back(w.at("name").get<std::string>() + " " +
                    (status.is_null() ? "-" : status.get<std::string>()));
    }
    return out;
  }

  // A `mount` first on PATH that lists the mount point as efivarfs, for efitools.
  std::string EfitoolsOnMount() const {
    Must("mkdir -p wrapper && printf '%s\\n' '#!/bin/sh' "
         "\"/bin/mount \\\"\\$@\\\" | sed 's| on " +
         mnt_.string() + " type fuse.smmvars | on " + mnt_.string() +
         " type efivarfs |'\" > wrapper/mount && chmod +x wrapper/mount");
    return "PATH=" + Path("wrapper").string() + ":$PATH ";
  }
};

// Microsoft's 2011 CAs from the package, enrolled under our own PK and KEK: the driver takes
// every write enroll builds, secureboot names them, --check judges them at two dates, the
// descriptors are the bytes sign-efi-sig-list makes, and efi-updatevar writing the same files
// through the mount gives the same keys.
TEST_F(SmmvarsEnroll, TheOvmfCertificatesAreEnrolledCheckedAndCrossChecked) {
  MakeKey("PK", "Test PK");
  MakeKey("KEK", "Test KEK");
  MakeKey("Stranger", "Stranger");
  const auto msKek = OvmfCertificates(kOvmfStore, u"KEK", EFI_GLOBAL_VARIABLE, "kek");
  const auto msDb = OvmfCertificates(kOvmfStore, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, "db");
  ASSERT_EQ(msKek.size(), 2u); // Debian's key and Microsoft's KEK CA
  ASSERT_EQ(msDb.size(), 2u);
  image_ = SetupModeImage("vars.img");

  // Nothing enrolled: every fault of an empty image, exit 1.
  EXPECT_EQ(
      Codes(JsonOf({"secureboot", image_.string(), "--check", "--json"}, 1)),
      (std::multiset<std::string>{"no-pk:PK", "empty-kek:KEK", "empty-db:db", "empty-dbx:dbx"}));

  const std::string revoked(64, 'e');
  const Json enrolled =
      JsonOf({"enroll",  image_.string(), "--pk",   "PK.crt", "--pk-key", "PK.key",    "--kek",
              "KEK.crt", "--kek",         msKek[0], "--kek",  msKek[1],   "--kek-key", "KEK.key",
              "--db",    msDb[0],         "--db",   msDb[1],  "--dbx",    revoked,     "--owner",
              kOwner,    "--output-dir",  "out",    "--json"});
  EXPECT_EQ(Statuses(enrolled),
            (std::vector<std::string>{"db Success", "dbx Success", "KEK Success", "PK Success"}));
  EXPECT_TRUE(enrolled.at("saved").get<bool>());

  const Json state = JsonOf({"secureboot", image_.string(), "--json", "--at", "2025-06-01"});
  EXPECT_EQ(state.at("mode").get<std::string>(), "User");
  EXPECT_EQ(state.at("state").at("SecureBoot").get<std::uint64_t>(), 1u);
  const Json &keys = state.at("keys");
  ASSERT_EQ(Subjects(keys.at("KEK")).size(), 3u);
  ASSERT_EQ(Subjects(keys.at("db")).size(), 2u);
  std::set<std::string> known;
  for (const char *name : {"KEK", "db"}) {
    for (const Json &list : keys.at(name).at("lists")) {
      for (const Json &entry : list.at("entries")) {
        if (entry.contains("known") && !entry.at("known").is_null()) {
          const std::string label = entry.at("known").get<std::string>();
          known.insert(label);
          EXPECT_EQ(entry.at("validity").get<std::string>(), "valid") << "at 2025-06-01";
          EXPECT_EQ(entry.at("key_type").get<std::string>(), "RSA");
          EXPECT_EQ(entry.at("key_bits").get<std::uint64_t>(), 2048u);
          EXPECT_TRUE(entry.at("ca").get<bool>());
          if (label.rfind("Microsoft", 0) == 0) {
            EXPECT_EQ(entry.at("not_after").get<std::string>().substr(0, 4), "2026") << label;
          }
        }
      }
    }
    // The stamp the driver keeps is the one enroll gave the write.
    for (const Json &w : enrolled.at("writes")) {
      if (w.at("name").get<std::string>() == name) {
        EXPECT_EQ(keys.at(name).at("stamp").get<std::string>(), w.at("stamp").get<std::string>());
      }
    }
  }
  EXPECT_EQ(known.size(), 4u); // Debian's, the KEK CA, the Production PCA, the UEFI CA

  // Ready in 2025; in 2027 the 2011 CAs have expired and their successors are missing.
  EXPECT_EQ(
      Codes(JsonOf({"secureboot", image_.string(), "--check", "--at", "2025-06-01", "--json"})),
      std::multiset<std::string>{});
  EXPECT_EQ(
      Codes(JsonOf({"secureboot", image_.string(), "--check", "--at", "2027-01-01", "--json"}, 1)),
      (std::multiset<std::string>{"expired:KEK", "successor-missing:KEK", "expired:db",
                                  "expired:db", "successor-missing:db", "successor-missing:db"}));
  // Within --warn-days of the end: noted, not yet expired.
  EXPECT_EQ(Codes(JsonOf({"secureboot", image_.string(), "--check", "--at", "2026-06-01",
                          "--warn-days", "30", "--json"},
                         1)),
            (std::multiset<std::string>{"expiring:KEK", "successor-missing:KEK", "expiring:db",
                                        "successor-missing:db"}));
  const std::string uefiCa =
      Must("openssl x509 -inform DER -in " + msDb[1] + " -outform DER | openssl dgst -sha256 -r")
          .substr(0, 64);
  EXPECT_EQ(Run({"secureboot", image_.string(), "--check", "--at", "2025-06-01", "--require",
                 uefiCa, "--require", msKek[1]})
                .exit,
            0);
  EXPECT_EQ(Codes(JsonOf({"secureboot", image_.string(), "--check", "--at", "2025-06-01",
                          "--require", "Stranger.crt", "--json"},
                         1)),
            std::multiset<std::string>{"required-missing"});

  // Each descriptor is what sign-efi-sig-list makes of the same list, key and stamp.
  for (const Json &w : enrolled.at("writes")) {
    const std::string name = w.at("name").get<std::string>();
    std::string stamp = w.at("stamp").get<std::string>(); // 2027-01-04T02:52:43Z
    stamp[10] = ' ';
    stamp.pop_back();
    const std::string signer = name == "db" || name == "dbx" ? "KEK" : "PK";
    Must("sign-efi-sig-list -t " + ShellQuote(stamp) + " -k " + signer + ".key -c " + signer +
         ".crt " + name + " out/" + name + ".esl " + name + ".efitools.auth >/dev/null");
    EXPECT_EQ(ReadBytes(Path(name + ".efitools.auth")), ReadBytes(Path("out/" + name + ".auth")))
        << name;
  }

  // mokutil over the mount lists what was enrolled.
  if (!Mount()) {
    return;
  }
  const std::string kek =
      Must("EFIVARFS_PATH=" + ShellQuote(mnt_.string() + "/") + " mokutil --kek");
  EXPECT_NE(kek.find("CN=Microsoft Corporation KEK CA 2011"), std::string::npos) << kek;
  const std::string db = Must("EFIVARFS_PATH=" + ShellQuote(mnt_.string() + "/") + " mokutil --db");
  EXPECT_NE(db.find("CN=Microsoft Windows Production PCA 2011"), std::string::npos) << db;
  EXPECT_NE(db.find("CN=Microsoft Corporation UEFI CA 2011"), std::string::npos) << db;
  Unmount();

  // The same files through the mount with efi-updatevar, in enroll's order: the same keys.
  const fs::path first = image_;
  image_ = SetupModeImage("second.img");
  ASSERT_TRUE(Mount());
  const std::string efitools = EfitoolsOnMount();
  for (const char *name : {"db", "dbx", "KEK", "PK"}) {
    Must(efitools + "efi-updatevar -f out/" + name + ".auth " + name);
  }
  Unmount();
  for (const char *name : {"PK", "KEK", "db", "dbx"}) {
    const std::vector<std::string> guid = {
        "--guid", std::string(name) == "db" || std::string(name) == "dbx" ? kDatabase : "global"};
    std::vector<std::string> get1 = {"get", first.string(), name, "--raw"};
    std::vector<std::string> get2 = {"get", image_.string(), name, "--raw"};
    get1.insert(get1.end(), guid.begin(), guid.end());
    get2.insert(get2.end(), guid.begin(), guid.end());
    EXPECT_EQ(Ok(get1).out, Ok(get2).out) << name;
  }
}

// Rotation with enroll: PK replaced (signed by the current PK's key, and only by it), a KEK
// and a db entry appended; a write the driver refuses stops the run and saves nothing; the
// replaced values stay readable in the superseded records.
TEST_F(SmmvarsEnroll, KeysRotateAndTheirEarlierValuesStayInTheRecords) {
  for (const char *name : {"PK", "PK2", "PK3", "KEK", "KEK2", "DB", "DB2", "Rogue"}) {
    MakeKey(name, std::string("Test ") + name);
  }
  image_ = SetupModeImage("vars.img");
  Ok({"enroll", image_.string(), "--pk", "PK.crt", "--pk-key", "PK.key", "--kek", "KEK.crt",
      "--kek-key", "KEK.key", "--db", "DB.crt"});

  struct Step {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> statuses; // empty: refused before any write
    int exit;
    std::string reason; // what the refused write's reason begins with (empty: none refused)
  };
  const Step steps[] = {
      {"PK rotated with the current PK's key",
       {"--pk", "PK2.crt", "--pk-key", "PK.key"},
       {"PK Success"},
       0,
       ""},
      {"the old PK's key no longer signs", {"--pk", "PK3.crt", "--pk-key", "PK.key"}, {}, 1, ""},
      {"a new PK cannot sign a KEK before it is enrolled",
       {"--pk", "Rogue.crt", "--pk-key", "Rogue.key", "--kek", "KEK2.crt"},
       {"KEK Security Violation", "PK -"},
       1,
       "signed by CN=Test Rogue (sha256 " + Fingerprint("Rogue") +
           "), but KEK must be signed by PK: PK holds CN=Test PK2 (sha256 " + Fingerprint("PK2") +
           ")"},
      {"PK rotated again", {"--pk", "PK3.crt", "--pk-key", "PK2.key"}, {"PK Success"}, 0, ""},
      {"a KEK appended",
       {"--kek", "KEK2.crt", "--pk-key", "PK3.key", "--append"},
       {"KEK Success"},
       0,
       ""},
      {"a db entry appended with the new KEK",
       {"--db", "DB2.crt", "--kek-key", "KEK2.key", "--append"},
       {"db Success"},
       0,
       ""},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    const std::vector<UINT8> before = ReadBytes(image_);
    std::vector<std::string> args = {"enroll", image_.string(), "--json"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    const Result r = Run(args);
    EXPECT_EQ(r.exit, step.exit) << r.out << r.err;
    if (step.statuses.empty()) {
      EXPECT_TRUE(r.out.empty()) << r.out; // refused while planning
      EXPECT_NE(r.err.find("matches no certificate"), std::string::npos) << r.err;
    } else {
      const Json result = ParseJson(r.out);
      ASSERT_TRUE(result.is_object()) << r.out;
      EXPECT_EQ(Statuses(result), step.statuses);
      EXPECT_EQ(result.at("saved").get<bool>(), step.exit == 0);
      for (const Json &w : result.at("writes")) {
        if (!w.at("reason").is_null()) {
          EXPECT_FALSE(step.reason.empty()) << w;
          EXPECT_EQ(w.at("reason").get<std::string>().rfind(step.reason, 0), 0u) << w;
        }
      }
    }
    if (step.exit != 0) {
      EXPECT_EQ(ReadBytes(image_), before) << "a refused enrolment changes no byte";
    }
  }
  const Json keys = JsonOf({"secureboot", image_.string(), "--json"}).at("keys");
  EXPECT_EQ(Subjects(keys.at("PK")), std::vector<std::string>{"CN=Test PK3"});
  EXPECT_EQ(Subjects(keys.at("KEK")), (std::vector<std::string>{"CN=Test KEK", "CN=Test KEK2"}));
  EXPECT_EQ(Subjects(keys.at("db")), (std::vector<std::string>{"CN=Test DB", "CN=Test DB2"}));

  // The PKs before, newest first, with their stamps; db before the append.
  const Json pk = JsonOf({"records", image_.string(), "--history", "PK", "--json"});
  const Json &pkValues = pk.at("values");
  ASSERT_EQ(pkValues.size(), 2u);
  EXPECT_EQ(Subjects(pkValues.at(0)), std::vector<std::string>{"CN=Test PK2"});
  EXPECT_EQ(Subjects(pkValues.at(1)), std::vector<std::string>{"CN=Test PK"});
  EXPECT_GT(pkValues.at(0).at("stamp").get<std::string>(),
            pkValues.at(1).at("stamp").get<std::string>());
  EXPECT_LT(pkValues.at(0).at("stamp").get<std::string>(),
            keys.at("PK").at("stamp").get<std::string>());
  for (const Json &value : pkValues) {
    EXPECT_EQ(value.at("state").get<std::string>(), "superseded");
  }
  const Json db = JsonOf({"records", image_.string(), "--history", "db", "--json"});
  EXPECT_EQ(db.at("guid").get<std::string>(), kDatabase);
  ASSERT_EQ(db.at("values").size(), 1u);
  EXPECT_EQ(Subjects(db.at("values").at(0)), std::vector<std::string>{"CN=Test DB"});
  const std::string text = Ok({"records", image_.string(), "--history", "PK"}).out;
  EXPECT_NE(text.find("PK 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: 2 earlier values"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("CN = Test PK2"), text.find("CN = Test PK\n")) << text;
  // A variable never written has no history.
  EXPECT_TRUE(
      JsonOf({"records", image_.string(), "--history", "dbx", "--json"}).at("values").empty());
}

// Update files that efitools makes, applied by variable in the order PK, KEK, db whatever
// order they are given in, each reported; the first refusal stops the run with its reason and
// nothing is saved; the same files through the mount with efi-updatevar give the same keys.
TEST_F(SmmvarsEnroll, ApplyTakesUpdateFilesInOrderAndStopsAtTheFirstRefusal) {
  for (const char *name : {"PK", "KEK", "DB", "Stranger"}) {
    MakeKey(name, std::string("My ") + name);
    Must(std::string("cert-to-efi-sig-list -g ") + kOwner + " " + name + ".crt " + name + ".esl");
  }
  Must("mkdir updates bad");
  Must("sign-efi-sig-list -t '2025-01-01 00:00:01' -k PK.key -c PK.crt PK PK.esl updates/PK.auth");
  Must("sign-efi-sig-list -t '2025-01-01 00:00:02' -k PK.key -c PK.crt KEK KEK.esl "
       "updates/KEK.auth");
  Must("sign-efi-sig-list -t '2025-01-01 00:00:03' -k KEK.key -c KEK.crt db DB.esl "
       "updates/db.auth");
  Must("cp updates/PK.auth bad/PK.auth && sign-efi-sig-list -t '2025-01-01 00:00:04' "
       "-k Stranger.key -c Stranger.crt db DB.esl bad/db.auth");
  image_ = SetupModeImage("vars.img");

  // A dry run reports every write and leaves the image as it was.
  const std::vector<UINT8> setup = ReadBytes(image_);
  const Json dry = JsonOf({"apply", image_.string(), "updates/db.auth", "updates/KEK.auth",
                           "updates/PK.auth", "--dry-run", "--json"});
  EXPECT_EQ(Statuses(dry), (std::vector<std::string>{"PK Success", "KEK Success", "db Success"}));
  EXPECT_FALSE(dry.at("saved").get<bool>());
  EXPECT_EQ(ReadBytes(image_), setup);

  // A stranger's db: PK goes in, db is refused with its reason, nothing is saved.
  const Json refused = JsonOf({"apply", image_.string(), "bad", "--json"}, 1);
  EXPECT_EQ(Statuses(refused), (std::vector<std::string>{"PK Success", "db Security Violation"}));
  // The refusal in words, as set gives it: the signer against the keys that could have signed.
  const std::string because = "signed by CN=My Stranger (sha256 " + Fingerprint("Stranger") + ")";
  const std::string reason = refused.at("writes").at(1).at("reason").get<std::string>();
  EXPECT_EQ(reason.rfind(because, 0), 0u) << reason;
  EXPECT_NE(reason.find("PK holds CN=My PK"), std::string::npos) << reason;
  EXPECT_TRUE(refused.at("writes").at(0).at("reason").is_null());
  EXPECT_EQ(refused.at("writes").at(0).at("stamp").get<std::string>(), "2025-01-01T00:00:01Z");
  const Result refusedText = Run({"apply", image_.string(), "bad"});
  EXPECT_EQ(refusedText.exit, 1);
  EXPECT_NE(refusedText.out.find("refused: Security Violation (" + because), std::string::npos)
      << refusedText.out;
  EXPECT_NE(refusedText.out.find("nothing saved: the driver refused a write\n"), std::string::npos)
      << refusedText.out;
  EXPECT_EQ(ReadBytes(image_), setup);

  const Result applied = Run({"apply", image_.string(), "updates"});
  EXPECT_EQ(applied.exit, 0) << applied.out << applied.err;
  EXPECT_NE(applied.out.find("saved "), std::string::npos) << applied.out;
  EXPECT_LT(applied.out.find("PK "), applied.out.find("KEK ")) << applied.out;
  const Json keys = JsonOf({"secureboot", image_.string(), "--json"}).at("keys");
  EXPECT_EQ(Subjects(keys.at("PK")), std::vector<std::string>{"CN=My PK"});
  EXPECT_EQ(Subjects(keys.at("db")), std::vector<std::string>{"CN=My DB"});

  // The same files with efi-updatevar through the mount of a second image.
  const fs::path first = image_;
  image_ = SetupModeImage("second.img");
  if (!Mount()) {
    return;
  }
  const std::string efitools = EfitoolsOnMount();
  for (const char *name : {"PK", "KEK", "db"}) {
    Must(efitools + "efi-updatevar -f updates/" + name + ".auth " + name);
  }
  Unmount();
  EXPECT_EQ(JsonOf({"secureboot", image_.string(), "--json"}).at("keys").size(), keys.size());
  for (const char *name : {"PK", "KEK"}) {
    EXPECT_EQ(Ok({"get", first.string(), name, "--raw"}).out,
              Ok({"get", image_.string(), name, "--raw"}).out)
        << name;
  }
  EXPECT_EQ(Ok({"get", first.string(), "db", "--guid", kDatabase, "--raw"}).out,
            Ok({"get", image_.string(), "db", "--guid", kDatabase, "--raw"}).out);
}

// The known-certificate table holds only certificates the package's stores hold, and a PK
// whose private key is public is flagged.
TEST_F(SmmvarsEnroll, KnownCertificatesComeFromThePackageAndItsTestKeyIsFlagged) {
  std::set<std::string> held;
  for (const auto &[store, variable, guid] :
       {std::tuple{kOvmfStore, u"KEK", EFI_GLOBAL_VARIABLE},
        std::tuple{kOvmfStore, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID},
        std::tuple{kSnakeoilStore, u"PK", EFI_GLOBAL_VARIABLE}}) {
    for (const std::string &path : OvmfCertificates(store, variable, guid, "held")) {
      const auto facts = ReadCertificateFacts(ReadBytes(path));
      ASSERT_TRUE(facts);
      held.insert(HexString(facts->sha256.data(), 32));
      if (const KnownCertificate *known = FindKnownCertificate(facts->sha256)) {
        // The label begins with a word of the certificate's subject.
        const std::string label = known->label;
        EXPECT_NE(facts->subject.rfc2253.find(label.substr(0, label.find(' '))), std::string::npos)
            << label << " / " << facts->subject.rfc2253;
      }
    }
  }
  for (const KnownCertificate &known : KnownCertificates()) {
    EXPECT_EQ(held.count(HexString(known.sha256, 32)), 1u) << known.label;
  }
  // The snakeoil certificate enrolled as PK (in Setup Mode the first PK needs no signature of
  // its own, and the package's key is sealed): a test key whose private half is public.
  MakeKey("PK", "Test PK");
  image_ = SetupModeImage("vars.img");
  Must("cert-to-efi-sig-list -g " + std::string(kOwner) +
       " /usr/share/ovmf/PkKek-1-snakeoil.pem snakeoil.esl && sign-efi-sig-list -t "
       "'2025-01-01 00:00:01' -k PK.key -c PK.crt PK snakeoil.esl snakeoil.auth >/dev/null");
  Ok({"set", image_.string(), "PK", "--attributes", "NV,BS,RT,AT", "--data-file", "snakeoil.auth"});
  const Json check = JsonOf({"secureboot", image_.string(), "--check", "--json"}, 1);
  EXPECT_EQ(Codes(check).count("test-key:PK"), 1u);
}

} // namespace
} // namespace cli_test
