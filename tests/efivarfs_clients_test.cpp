// The operating system's own tools on an image, run as programs: efibootmgr, efivar, mokutil,
// efitools' efi-readvar and efi-updatevar, fwupd's fwupdtool, and the shell's stat, df, cat
// and redirections over `smmvars mount` (FUSE 3, with
// EFIVARFS_PATH=MOUNTPOINT/ as libefivar takes it, and the mount listing wrapper that
// docs/smmvars.md gives for efitools), and over a directory that `smmvars export` wrote and
// `smmvars import` reads back. The image holds two load options with HD()/File() device
// paths, BootOrder, Timeout, a boot-services-only variable and PK, KEK and db enrolled from
// efitools descriptors. A client that is missing fails the test, naming its package; only a
// machine whose /dev/fuse cannot be used skips the mount tests, saying so.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "efi/le.h"
#include "efi/types.h"
#include "tests/smmvars_mount_fixture.h"

namespace cli_test {
namespace {

// Each test starts from an image that SetUp builds with the smmvars command line, lets client
// programs read or change it through a directory, and then checks what the clients print or what
// the image holds. Shell runs a command line and captures its result, Must and ClientOk expect it
// to succeed, and Client adds the directory to the environment. Mount notes the mount point in
// mounts_ so that TearDown can detach it. A mount holds the image's lock, so the tests that read
// values back with smmvars unmount first, except beside a read-only mount or after the server was
// killed.
constexpr const char *kDatabase = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr const char *kDeploymentMode = "97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6";
// These suffixes include the hyphen between name and GUID, so a file name is built by appending
// one: "Fan" + kVendorFile. The GUID is in lower case, as the mount and the export write it.
const std::string kGlobalFile = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendorFile = "-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";
const std::string kDatabaseFile = "-d719b2cb-3d3a-4596-a3bc-dad00e67656f";

const std::initializer_list<Tool> kTools = {{"efibootmgr", "efibootmgr"},
                                            {"efivar", "efivar"},
                                            {"mokutil", "mokutil"},
                                            {"efi-readvar", "efitools"},
                                            {"efi-updatevar", "efitools"},
                                            {"sign-efi-sig-list", "efitools"},
                                            {"cert-to-efi-sig-list", "efitools"},
                                            {"openssl", "openssl"},
                                            {"chattr", "e2fsprogs"},
                                            {"fwupdtool", "fwupd"},
                                            {"fusermount3", "fuse3"}};

// Writes each code unit low byte first and ends with a two-byte NUL: u"PK" becomes 50 00 4B 00 00
// 00. The terminator counts in the size, which LoadOption relies on when it computes the file
// node's length.
std::vector<UINT8> Ucs2(const std::u16string &text) {
  std::vector<UINT8> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UINT8>(c));
    bytes.push_back(static_cast<UINT8>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// An EFI_LOAD_OPTION: active, `description`, HD(1,GPT,...,0x800,0x100000)/File(path)/End.
std::vector<UINT8> LoadOption(const std::u16string &description, const std::u16string &path) {
  // The node is 42 bytes in all: a 4-byte header, the partition number at 4, the start at 8, the
  // size at 16, the signature at 24 and the two format bytes at 40 and 41.
  std::vector<UINT8> hd(42, 0);
  hd[0] = 4; // media device path
  hd[1] = 1; // hard drive
  // A device path node's length counts its own 4-byte header, so this is the full 42.
  WriteU16(hd.data() + 2, 42);
  WriteU32(hd.data() + 4, 1);
  WriteU64(hd.data() + 8, 0x800);
  WriteU64(hd.data() + 16, 0x100000);
  // The first three GUID fields are stored low byte first, so 78 56 34 12 reads as 12345678. The
  // whole prints as 12345678-1234-1234-1234-123456789abc, the text the efibootmgr test looks for.
  const UINT8 signature[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12,
                               0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  std::memcpy(hd.data() + 24, signature, sizeof signature);
  hd[40] = 2; // GPT
  hd[41] = 2; // GUID signature
  const std::vector<UINT8> name = Ucs2(path);
  // A file path node (type 4, subtype 4) whose length is filled in once the name's size is known.
  // For \EFI\debian\shimx64.efi that is 23 characters and a NUL, 48 bytes, plus 4 for the header:
  // 52.
  std::vector<UINT8> file = {4, 4, 0, 0};
  WriteU16(file.data() + 2, static_cast<UINT16>(4 + name.size()));
  file.insert(file.end(), name.begin(), name.end());
  std::vector<UINT8> paths = hd;
  paths.insert(paths.end(), file.begin(), file.end());
  // The end node closes the list; a parser that steps from node to node by length would otherwise
  // run past the last one.
  paths.insert(paths.end(), {0x7F, 0xFF, 0x04, 0x00});
  std::vector<UINT8> option(6, 0);
  WriteU32(option.data(), 1); // LOAD_OPTION_ACTIVE
  // Counts the device paths only, not the description before them: 42 + 52 + 4 = 98 for the debian
  // entry. A reader finds where the paths start by skipping the description up to its NUL, so the
  // description has to go in first.
  WriteU16(option.data() + 4, static_cast<UINT16>(paths.size()));
  const std::vector<UINT8> text = Ucs2(description);
  option.insert(option.end(), text.begin(), text.end());
  option.insert(option.end(), paths.begin(), paths.end());
  return option;
}

class EfivarfsClients : public SmmvarsMount {
protected:
  void SetUp() override {
    SmmvarsMount::SetUp();
    RequireTools(kTools);
    if (HasFailure()) {
      return;
    }
    image_ = Path("vars.img");
    BuildImage();
  }

  void BuildImage() {
    Ok({"create", image_.string()});
    // The data is "quiet" with its NUL, six bytes; the size, print and append checks count on
    // that.
    Set(image_, "Fan", "717569657400", "NV,BS,RT");
    Set(image_, "PlatformSetup", "01", "NV,BS"); // boot services only
    // Values are 16-bit and low byte first: 0500 is a timeout of 5 seconds, and 00000100 below is
    // the order 0000, 0001.
    Ok({"set", image_.string(), "Timeout", "--attributes", "NV,BS,RT", "--data", "0500"});
    Ok({"set", image_.string(), "BootOrder", "--attributes", "NV,BS,RT", "--data", "00000100"});
    WriteBytes(Path("boot0.bin"), LoadOption(u"debian", u"\\EFI\\debian\\shimx64.efi"));
    WriteBytes(Path("boot1.bin"), LoadOption(u"Other", u"\\EFI\\other\\grubx64.efi"));
    Ok({"set", image_.string(), "Boot0000", "--attributes", "NV,BS,RT", "--data-file",
        Path("boot0.bin").string()});
    Ok({"set", image_.string(), "Boot0001", "--attributes", "NV,BS,RT", "--data-file",
        Path("boot1.bin").string()});
    // Setup Mode, then PK, KEK and db from efitools descriptors: User Mode.
    Ok({"set", image_.string(), "DeploymentModeNv", "--guid", kDeploymentMode, "--attributes",
        "NV,BS,RT", "--data", "01"});
    // Every name gets a key, a self-signed certificate and a signature list. The subject "CN=My
    // <name>" is what the tests search for in the clients' output. Only PK, KEK and db are
    // enrolled here; the other three wait for the efi-updatevar test.
    for (const char *key : {"PK", "KEK", "db", "db2", "db3", "stranger"}) {
      Must(std::string("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 ") +
           "-subj '/CN=My " + key + "/' -keyout " + key + ".key -out " + key + ".crt 2>/dev/null");
      Must(std::string("cert-to-efi-sig-list -g 5E1D1CA3-77A9-4E5B-9C3D-1F2A8B6C0D4E ") + key +
           ".crt " + key + ".esl");
    }
    // PK signs itself and KEK, and KEK signs the db updates. The times rise from file to file
    // because an authenticated write that replaces a variable must carry a later time than the
    // stored one: db2.auth (second 04) can replace db.auth (second 03).
    Must("sign-efi-sig-list -t '2025-01-01 00:00:01' -k PK.key -c PK.crt PK PK.esl PK.auth");
    Must("sign-efi-sig-list -t '2025-01-01 00:00:02' -k PK.key -c PK.crt KEK KEK.esl KEK.auth");
    Must("sign-efi-sig-list -t '2025-01-01 00:00:03' -k KEK.key -c KEK.crt db db.esl db.auth");
    Must("sign-efi-sig-list -t '2025-01-01 00:00:04' -k KEK.key -c KEK.crt db db2.esl db2.auth");
    // The signature also covers the attributes, so an update made with -a is valid only as an
    // append; the test has to pass -a to efi-updatevar for this file as well.
    Must("sign-efi-sig-list -a -t '2025-01-01 00:00:05' -k KEK.key -c KEK.crt db db3.esl "
         "db3.auth");
    // Carries the latest time of all, so an old timestamp can't be why it is refused; what sets it
    // apart is a signing key that was never enrolled.
    Must("sign-efi-sig-list -t '2025-01-01 00:00:06' -k stranger.key -c stranger.crt db "
         "stranger.esl stranger.auth");
    // The order follows the signatures: once PK is in place, KEK is checked against PK and db
    // against KEK, so neither could be verified before the key that signed it is there.
    Ok({"set", image_.string(), "PK", "--attributes", "NV,BS,RT,AT", "--data-file",
        Path("PK.auth").string()});
    Ok({"set", image_.string(), "KEK", "--attributes", "NV,BS,RT,AT", "--data-file",
        Path("KEK.auth").string()});
    Ok({"set", image_.string(), "db", "--guid", kDatabase, "--attributes", "NV,BS,RT,AT",
        "--data-file", Path("db.auth").string()});
  }

  // A client with EFIVARFS_PATH at the mount (or `dir`).
  Result Client(const std::string &command, const fs::path &dir = {}) const {
    const fs::path at = dir.empty() ? mnt_ : dir;
    return Shell("EFIVARFS_PATH=" + ShellQuote(at.string() + "/") + " " + command);
  }
  std::string ClientOk(const std::string &command, const fs::path &dir = {}) const {
    const Result r = Client(command, dir);
    EXPECT_EQ(r.exit, 0) << command << "\n" << r.out << r.err;
    return r.out;
  }
  // The data of a variable in the image, as hex, or the status text.
  std::string Global(const std::string &name) const { return ValueOf(image_, name, kGlobal); }
};

// The steps build on each other: the order becomes 0001,0000, entry 0001 is switched off and on
// again, and deleting 0000 also takes it out of BootOrder, which leaves 0001 alone.
TEST_F(EfivarfsClients, EfibootmgrListsTheEntriesAndChangesThemAsOnAMachine) {
  if (!Mount()) {
    return;
  }
  const std::string listing = ClientOk("efibootmgr -v");
  EXPECT_NE(listing.find("Timeout: 5 seconds"), std::string::npos) << listing;
  EXPECT_NE(listing.find("BootOrder: 0000,0001"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Boot0000* debian\tHD(1,GPT,12345678-1234-1234-1234-123456789abc,0x800,"
                         "0x100000)/File(\\EFI\\debian\\shimx64.efi)"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("Boot0001* Other\tHD(1,GPT,"), std::string::npos) << listing;
  ClientOk("efibootmgr -o 0001,0000");
  ClientOk("efibootmgr -t 7");
  ClientOk("efibootmgr -n 0001");
  ClientOk("efibootmgr -b 0001 -A");
  // An active entry shows a star after its number and an inactive one a blank, hence the two
  // spaces.
  EXPECT_NE(ClientOk("efibootmgr").find("Boot0001  Other"), std::string::npos);
  ClientOk("efibootmgr -b 0001 -a");
  ClientOk("efibootmgr -b 0000 -B");
  const std::string after = ClientOk("efibootmgr -v");
  EXPECT_NE(after.find("BootNext: 0001"), std::string::npos) << after;
  // The newline in the pattern proves that no second entry follows 0001.
  EXPECT_NE(after.find("BootOrder: 0001\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("Boot0000"), std::string::npos) << after;
  Unmount();
  // Every change is in the image.
  EXPECT_EQ(Global("Timeout"), "0700");
  // One entry is left, 0x0001 with its low byte first. BootNext has the same form.
  EXPECT_EQ(Global("BootOrder"), "0100");
  EXPECT_EQ(Global("BootNext"), "0100");
  EXPECT_EQ(Global("Boot0000"), "Not Found");
  // A load option begins with its 32-bit attributes; 01000000 is the active bit alone.
  EXPECT_EQ(Global("Boot0001").substr(0, 8), "01000000") << "active again";
}

// Entries shaped like a real firmware's, written by `smmvars boot add` from their text: what
// `smmvars boot` lists is what efibootmgr -v lists over the mount, line for line, except for
// the nodes efivar writes in a form of its own (FvVol(), its IPv4() and IPv6() without the
// protocol words, UartFlowControl(), its USB class forms), where the entry's number, mark
// and description still agree. Changes efibootmgr makes are then what `smmvars boot` lists.
TEST_F(EfivarfsClients, BootListsWhatEfibootmgrListsOnFirmwareShapedEntries) {
  const std::string hd = "HD(1,GPT,12345678-1234-1234-1234-123456789abc,0x800,0x100000)";
  const std::string nic = "PciRoot(0x0)/Pci(0x1c,0x0)/Pci(0x0,0x0)/MAC(001b210a0b0c,1)";
  const struct {
    const char *label;
    std::string path;
    bool efibootmgrAgrees;
  } entries[] = {
      {"SATA disk",
       "PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)/" + hd + "/File(\\EFI\\debian\\shimx64.efi)",
       true},
      {"NVMe disk",
       "PciRoot(0x0)/Pci(0x1d,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-25-38-5B-71-B0-21-A7)/" + hd +
           "/File(\\EFI\\BOOT\\BOOTX64.EFI)",
       true},
      {"HTTP boot", nic + "/Uri(https://boot.example/grubx64.efi)", true},
      {"Serial console", "PciRoot(0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi()", true},
      {"USB key", "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)/USB(1,0)", true},
      {"PXE IPv4", nic + "/IPv4(0.0.0.0,TCP,DHCP,0.0.0.0)", false},
      {"PXE IPv6", nic + "/IPv6(0:0:0:0:0:0:0:0,TCP,StatefulAutoConfigure,0:0:0:0:0:0:0:0)", false},
      {"HTTP over IPv4", nic + "/IPv4(0.0.0.0,TCP,DHCP,0.0.0.0)/Uri(http://10.0.0.1/x.efi)", false},
      {"UEFI Shell",
       "Fv(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(7c04a583-9e3e-4f1c-ad65-e05268d0b4d1)",
       false},
      {"Terminal",
       "PciRoot(0x0)/Serial(0x1)/Uart(9600,8,N,1)/UartFlowCtrl(Hardware)/VenVt100Plus()", false},
      {"USB class", "PciRoot(0x0)/Pci(0x14,0x0)/UsbMassStorage(0xffff,0xffff,0x6,0x50)", false},
  };
  for (const auto &entry : entries) {
    Ok({"boot", image_.string(), "add", "--label", entry.label, "--path", entry.path});
  }
  const auto lineOf = [](const std::string &listing, const std::string &start) {
    const size_t at = listing.find("\n" + start);
    return at == std::string::npos ? std::string()
                                   : listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
  };
  const auto compare = [&](const std::string &ours, const std::string &theirs) {
    for (const char *header : {"BootNext:", "Timeout:", "BootOrder:"}) {
      EXPECT_EQ(lineOf("\n" + ours, header), lineOf("\n" + theirs, header)) << header;
    }
    for (size_t i = 0; i < std::size(entries); ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "Boot%04zX", i + 2);
      const std::string mine = lineOf("\n" + ours, number);
      const std::string other = lineOf("\n" + theirs, number);
      EXPECT_EQ(mine.substr(mine.find('\t') + 1), entries[i].path) << entries[i].label;
      if (entries[i].efibootmgrAgrees) {
        EXPECT_EQ(mine, other) << entries[i].label;
      } else {
        EXPECT_EQ(mine.substr(0, mine.find('\t')), other.substr(0, other.find('\t')))
            << entries[i].label;
      }
    }
  };
  const std::string ours = Ok({"boot", image_.string()}).out;
  if (!Mount()) {
    return;
  }
  compare(ours, ClientOk("efibootmgr -v"));
  ClientOk("efibootmgr -o 0004,0000,0002");
  ClientOk("efibootmgr -n 0005");
  ClientOk("efibootmgr -t 9");
  ClientOk("efibootmgr -b 0003 -A");
  const std::string theirs = ClientOk("efibootmgr -v");
  Unmount();
  const std::string after = Ok({"boot", image_.string(), "list"}).out;
  compare(after, theirs);
  EXPECT_NE(after.find("BootOrder: 0004,0000,0002\n"), std::string::npos) << after;
  EXPECT_NE(after.find("Boot0003  NVMe disk\t"), std::string::npos) << after;
}

TEST_F(EfivarfsClients, EfivarListsPrintsWritesAndAppends) {
  if (!Mount()) {
    return;
  }
  const std::string list = ClientOk("efivar -l");
  EXPECT_NE(list.find("8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout\n"), std::string::npos);
  EXPECT_NE(list.find("8be4df61-93ca-11d2-aa0d-00e098032b8c-SecureBoot\n"), std::string::npos);
  EXPECT_NE(list.find("3c1a5e0d-7b2f-4e91-8a46-215d90c37e12-Fan\n"), std::string::npos);
  EXPECT_EQ(list.find("PlatformSetup"), std::string::npos) << "boot services only";
  const std::string fan = ClientOk("efivar -p -n 3c1a5e0d-7b2f-4e91-8a46-215d90c37e12-Fan");
  EXPECT_NE(fan.find("Runtime Service Access"), std::string::npos) << fan;
  EXPECT_NE(fan.find("71 75 69 65 74 00"), std::string::npos) << fan;
  // The shell's printf takes octal, so this writes the bytes 09 00, a timeout of 9; the second
  // file holds the two letters without a NUL.
  Must("printf '\\011\\000' > nine.bin && printf 'er' > er.bin");
  ClientOk("efivar -w -n 8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout -f nine.bin");
  ClientOk("efivar -a -n 3c1a5e0d-7b2f-4e91-8a46-215d90c37e12-Fan -f er.bin");
  const std::string appended = ClientOk("efivar -p -n 3c1a5e0d-7b2f-4e91-8a46-215d90c37e12-Fan");
  // An append joins the new bytes to the stored ones and does not treat the old NUL as an end, so
  // the text is 6 + 2 = 8 bytes with the zero in the middle.
  EXPECT_NE(appended.find("71 75 69 65 74 00 65 72"), std::string::npos) << appended;
  Unmount();
  EXPECT_EQ(Global("Timeout"), "0900");
  EXPECT_EQ(ValueOf(image_, "Fan"), "7175696574006572");
}

TEST_F(EfivarfsClients, MokutilShowsTheSecureBootStateAndTheCertificates) {
  if (!Mount()) {
    return;
  }
  const Result state = Client("mokutil --sb-state");
  EXPECT_EQ(state.exit, 0) << state.out << state.err;
  EXPECT_NE(state.out.find("SecureBoot enabled"), std::string::npos) << state.out << state.err;
  for (const char *key : {"pk", "kek", "db"}) {
    // mokutil's options are in lower case, while the certificate subjects follow the variable
    // names, where only db is in lower case.
    const std::string upper = std::string(key) == "db"   ? "db"
                              : key == std::string("pk") ? "PK"
                                                         : "KEK";
    const std::string shown = ClientOk(std::string("mokutil --") + key);
    EXPECT_NE(shown.find("CN=My " + upper + "\n"), std::string::npos) << key << ":\n" << shown;
  }
}

TEST_F(EfivarfsClients, EfitoolsReadAndUpdateTheKeysThroughTheMountListingWrapper) {
  if (!Mount()) {
    return;
  }
  // The recipe of docs/smmvars.md: a `mount` first on PATH that lists the mount point as
  // efivarfs, for efitools, which finds efivarfs in that listing.
  Must("mkdir wrapper && printf '%s\\n' '#!/bin/sh' "
       "\"/bin/mount \\\"\\$@\\\" | sed 's| on " +
       mnt_.string() + " type fuse.smmvars | on " + mnt_.string() +
       " type efivarfs |'\" > wrapper/mount && chmod +x wrapper/mount");
  // The wrapper calls /bin/mount by its full path, so it doesn't find itself although its
  // directory comes first. The prefix applies to the one command it precedes; other commands see
  // the normal mount.
  const std::string efitools = "PATH=" + Path("wrapper").string() + ":$PATH ";
  const std::string keys = Must(efitools + "efi-readvar");
  for (const char *line : {"Variable PK, length 8", "Variable KEK, length 8",
                           "Variable db, length 8", "CN=My PK", "CN=My KEK", "CN=My db"}) {
    EXPECT_NE(keys.find(line), std::string::npos) << line << "\n" << keys;
  }
  // db, like every file but the boot manager's, is immutable until chattr -i, as on efivarfs.
  const std::string db = (mnt_ / ("db" + kDatabaseFile)).string();
  // db2.auth is a valid update, as the same command shows further down, so it is the immutable
  // flag that stops it here.
  EXPECT_NE(Shell(efitools + "efi-updatevar -f db2.auth db").exit, 0);
  Must("chattr -i " + ShellQuote(db));
  // Taken after chattr, so the comparison covers the refused write alone.
  const std::vector<std::uint8_t> before = ReadBytes(image_);
  const Result stranger = Shell(efitools + "efi-updatevar -f stranger.auth db");
  EXPECT_NE(stranger.exit, 0) << stranger.out;
  EXPECT_FALSE(stranger.err.empty());
  EXPECT_EQ(ReadBytes(image_), before) << "a refused write changes no byte";
  // The first update replaces the list and the second appends to it, so db2 and db3 are left and
  // the original db certificate is gone.
  Must(efitools + "efi-updatevar -f db2.auth db");
  Must(efitools + "efi-updatevar -a -f db3.auth db");
  const std::string updated = Must(efitools + "efi-readvar -v db");
  // Without the newline this would also match "CN=My db2" and "CN=My db3".
  EXPECT_EQ(updated.find("CN=My db\n"), std::string::npos) << updated;
  EXPECT_NE(updated.find("CN=My db2"), std::string::npos) << updated;
  EXPECT_NE(updated.find("CN=My db3"), std::string::npos) << updated;
}

TEST_F(EfivarfsClients, TheMountShowsOnlyTheOsViewAndKeepsPk) {
  if (!Mount()) {
    return;
  }
  EXPECT_FALSE(fs::exists(mnt_ / ("PlatformSetup" + kVendorFile)));
  EXPECT_TRUE(fs::exists(mnt_ / ("Fan" + kVendorFile)));
  // The file holds the 4 attribute bytes and then the 6 bytes of data.
  EXPECT_EQ(fs::file_size(mnt_ / ("Fan" + kVendorFile)), 4u + 6u);
  const std::string pk = ShellQuote((mnt_ / ("PK" + kGlobalFile)).string());
  const std::vector<std::uint8_t> before = ReadBytes(image_);
  // Removing PK is refused twice for different reasons. The immutable flag gives "Operation not
  // permitted"; once chattr has cleared it, the removal itself is turned down with "Invalid
  // argument".
  const Result immutable = Shell("rm " + pk);
  EXPECT_NE(immutable.exit, 0);
  EXPECT_NE(immutable.err.find("Operation not permitted"), std::string::npos) << immutable.err;
  Must("chattr -i " + pk);
  const Result refused = Shell("rm " + pk);
  EXPECT_NE(refused.exit, 0);
  EXPECT_NE(refused.err.find("Invalid argument"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(mnt_ / ("PK" + kGlobalFile)));
  EXPECT_EQ(ReadBytes(image_), before);
  // Read-only: the image is locked shared, every change is EROFS.
  Unmount();
  // The rest makes sense only on a mount, so a failure ends the test here.
  ASSERT_TRUE(Mount({"--read-only"}));
  const Result write = Client("efibootmgr -t 3");
  EXPECT_NE(write.exit, 0) << write.out;
  EXPECT_EQ(Global("Timeout"), "0500") << "a reader runs beside a read-only mount";
  Unmount();
  // `before` dates from the first mount, so this covers the refused removals and the read-only
  // mount together.
  EXPECT_EQ(ReadBytes(image_), before);
}

// statfs as efivarfs answers it since Linux 6.6: 1-byte blocks, the store's maximum and
// remaining storage, and the remaining storage less the 5120 bytes Linux keeps in reserve
// as available.
TEST_F(EfivarfsClients, StatAndDfShowTheStoresSpace) {
  if (!Mount()) {
    return;
  }
  const auto space = [&] {
    std::istringstream fields(Must("stat -f -c '%S %b %f %a %l' " + ShellQuote(mnt_.string())));
    std::vector<std::uint64_t> values(5);
    for (std::uint64_t &value : values) {
      fields >> value;
    }
    return values;
  };
  const std::vector<std::uint64_t> before = space();
  EXPECT_EQ(before[0], 1u) << "block size";
  EXPECT_GT(before[1], 0u) << "total";
  EXPECT_GT(before[2], 5120u) << "free";
  EXPECT_LT(before[2], before[1]) << "the variables take some of it";
  EXPECT_EQ(before[3], before[2] - 5120) << "available: free less the reserve";
  EXPECT_EQ(before[4], 255u) << "the longest name";
  const std::string df = Must("df -B1 --output=size,avail " + ShellQuote(mnt_.string()));
  EXPECT_NE(df.find(std::to_string(before[1])), std::string::npos) << df;
  EXPECT_NE(df.find(std::to_string(before[3])), std::string::npos) << df;
  // A new variable of 1000 bytes takes at least that from the free space.
  std::vector<UINT8> big(4 + 1000, 'b');
  WriteU32(big.data(), 0x07);
  WriteBytes(Path("big.bin"), big);
  Must("cat big.bin > " + ShellQuote((mnt_ / ("Big" + kVendorFile)).string()));
  const std::vector<std::uint64_t> after = space();
  EXPECT_EQ(after[1], before[1]);
  EXPECT_LE(after[2] + 1000, before[2]);
}

// fwupd reads the Secure Boot keys and the free space of efivars (it refuses key updates
// without it) from FWUPD_SYSFSFWDIR/efi/efivars.
TEST_F(EfivarfsClients, FwupdReadsTheKeysAndTheFreeSpaceOfTheMount) {
  if (!Mount()) {
    return;
  }
  fs::create_directories(Path("sys/efi"));
  fs::create_symlink(mnt_, Path("sys/efi/efivars"));
  const std::string fwupd = "FWUPD_SYSFSFWDIR=" + ShellQuote(Path("sys").string()) +
                            " FWUPD_LOCALSTATEDIR=" + ShellQuote(Path("state").string()) +
                            " fwupdtool --force --json ";
  const std::string devices = Must(fwupd + "get-devices 2>/dev/null");
  for (const char *name : {"\"My PK\"", "\"My KEK\"", "\"My db\"", "\"UEFI Platform Key\""}) {
    EXPECT_NE(devices.find(name), std::string::npos) << name << "\n" << devices;
  }
  EXPECT_EQ(devices.find("free space"), std::string::npos) << devices;
  const std::string security = Must(fwupd + "security 2>/dev/null");
  for (const char *attribute : {"org.fwupd.hsi.Uefi.SecureBoot", "org.fwupd.hsi.Uefi.Pk"}) {
    const std::size_t at = security.find(attribute);
    ASSERT_NE(at, std::string::npos) << attribute << "\n" << security;
    const std::size_t result = security.find("\"HsiResult\"", at);
    ASSERT_NE(result, std::string::npos) << attribute;
    const std::string shown = security.substr(result, security.find('\n', result) - result);
    EXPECT_NE(shown.find(std::string(attribute).ends_with("SecureBoot") ? "enabled" : "valid"),
              std::string::npos)
        << attribute << ": " << shown;
  }
}

// What a shell sees of efivarfs today: file names whose GUID is in either case, the checks of
// the standard variables (EINVAL), EIO for a write that finds nothing to delete, and a file
// deleted by a write while another program holds it, which goes at the last close.
TEST_F(EfivarfsClients, TheShellSeesTheMountAsTodaysEfivarfs) {
  if (!Mount()) {
    return;
  }
  const std::string timeout = ShellQuote((mnt_ / ("Timeout" + kGlobalFile)).string());
  const std::string upper =
      ShellQuote((mnt_ / "Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C").string());
  EXPECT_EQ(Must("od -An -tx1 " + upper), Must("od -An -tx1 " + timeout));
  EXPECT_EQ(Must("ls " + ShellQuote(mnt_.string()) + " | grep -ci '^timeout-'"), "1\n");

  // Each file's bytes in one write, as dd writes them, which reports the errno.
  int files = 0;
  const auto put = [&](const std::string &target, std::vector<UINT8> bytes) {
    const fs::path from = Path("put." + std::to_string(files++) + ".bin");
    WriteBytes(from, bytes);
    return Shell("dd status=none bs=65536 if=" + ShellQuote(from.string()) + " of=" + target);
  };
  const std::vector<UINT8> nv = {0x07, 0x00, 0x00, 0x00};
  const auto file = [&](std::vector<UINT8> data) {
    data.insert(data.begin(), nv.begin(), nv.end());
    return data;
  };
  const std::vector<std::uint8_t> image = ReadBytes(image_);
  const std::string order = ShellQuote((mnt_ / ("BootOrder" + kGlobalFile)).string());
  struct Case {
    const char *what;
    std::string target;
    std::vector<UINT8> bytes;
  };
  const Case refused[] = {
      {"an odd-length BootOrder", order, file({0x01, 0x00, 0x02})},
      {"a 3-byte Timeout", upper, file({0x01, 0x00, 0x00})},
      {"a Boot#### that is no load option",
       ShellQuote((mnt_ / ("Boot0001" + kGlobalFile)).string()), file({'b', 'a', 'd'})},
  };
  for (const Case &c : refused) {
    const Result r = put(c.target, c.bytes);
    EXPECT_NE(r.exit, 0) << c.what;
    EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << c.what << ": " << r.err;
  }
  EXPECT_EQ(ReadBytes(image_), image) << "nothing refused reaches the image";
  const Result gone = put(ShellQuote((mnt_ / ("Gone" + kVendorFile)).string()), nv);
  EXPECT_NE(gone.exit, 0);
  EXPECT_NE(gone.err.find("Input/output error"), std::string::npos) << gone.err;

  // Held open by descriptor 3, BootOrder deleted by a write stays, empty, until 3 is closed.
  WriteBytes(Path("delete.bin"), nv);
  const std::string held = Must("exec 3<" + order + "; dd status=none if=delete.bin of=" + order +
                                "; stat -c 'held %s' " + order + "; exec 3<&-; ls " + order +
                                " 2>/dev/null || echo closed gone");
  EXPECT_EQ(held, "held 0\nclosed gone\n");
  Unmount();
  EXPECT_EQ(Global("BootOrder"), "Not Found");
  EXPECT_EQ(Global("Timeout"), "0500");
}

// Works on plain files and calls no Mount, so it also runs where /dev/fuse can't be used.
TEST_F(EfivarfsClients, ExportThenTheClientsThenImportRoundTrips) {
  const fs::path dir = Path("efivars");
  const Result exported = Run({"export", image_.string(), dir.string()});
  ASSERT_EQ(exported.exit, 0) << exported.out << exported.err;
  EXPECT_FALSE(fs::exists(dir / ("PlatformSetup" + kVendorFile)));
  // On plain files libefivar writes without truncating (efivarfs takes each write whole), so
  // only changes that keep a variable's size, and new or removed files, are made here.
  ClientOk("efibootmgr -t 3", dir);
  ClientOk("efibootmgr -o 0001,0000", dir);
  ClientOk("efibootmgr -n 0001", dir);
  ClientOk("efibootmgr -b 0000 -A", dir);
  // With --delete, a variable that import finds no file for is removed from the image.
  fs::remove(dir / ("Fan" + kVendorFile));
  const Result dry = Run({"import", image_.string(), dir.string(), "--delete", "--dry-run"});
  EXPECT_EQ(dry.exit, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("would be deleted  Fan" + kVendorFile), std::string::npos) << dry.out;
  EXPECT_EQ(Global("Timeout"), "0500") << "a dry run saves nothing";
  const Result imported = Run({"import", image_.string(), dir.string(), "--delete"});
  EXPECT_EQ(imported.exit, 0) << imported.out << imported.err;
  // Created is BootNext; updated are Timeout, BootOrder and Boot0000; deleted is Fan. The number
  // of unchanged files is left open.
  EXPECT_NE(imported.out.find("created 1, updated 3, deleted 1, unchanged "), std::string::npos)
      << imported.out;
  EXPECT_EQ(Global("Timeout"), "0300");
  EXPECT_EQ(Global("BootOrder"), "01000000");
  EXPECT_EQ(Global("BootNext"), "0100");
  EXPECT_EQ(Global("Boot0000").substr(0, 8), "00000000") << "inactive";
  EXPECT_EQ(ValueOf(image_, "Fan"), "Not Found");
  EXPECT_EQ(ValueOf(image_, "PlatformSetup"), "01") << "not in the OS view: kept";
  // A second export of the image holds what the clients left.
  const fs::path again = Path("again");
  ASSERT_EQ(Run({"export", image_.string(), again.string()}).exit, 0);
  // Whole files are compared, so the attributes in front of the data have to survive the round
  // trip as well.
  for (const auto &entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(ReadBytes(again / entry.path().filename()), ReadBytes(entry.path())) << entry.path();
  }
}

// The first mount only checks that FUSE works and creates the mount point. The server is then
// started from the shell in the foreground, which gives the test its process ID.
TEST_F(EfivarfsClients, AMountKilledRightAfterAWriteKeepsIt) {
  if (!Mount()) {
    return;
  }
  Unmount();
  // The server runs in the background of the script, and the loop waits until the mount is listed,
  // at most 100 times 0.05 seconds, so that the client doesn't write into the bare directory.
  Must("{ smmvars mount --foreground " + ShellQuote(image_.string()) + " " +
       ShellQuote(mnt_.string()) +
       " & echo $! > server.pid; } ; for i in $(seq 100); do "
       "grep -q ' " +
       mnt_.string() + " fuse.smmvars ' /proc/mounts && break; sleep 0.05; done");
  // Mount didn't start this server, so the test registers the mount point for TearDown itself.
  mounts_.push_back(mnt_);
  ClientOk("efibootmgr -t 12");
  // SIGKILL leaves the server no chance to save on its way out, so the value must have reached the
  // image by the time efibootmgr returned.
  Must("kill -KILL $(cat server.pid)");
  EXPECT_EQ(Global("Timeout"), "0c00");
}

TEST_F(EfivarfsClients, AForegroundMountEndsCleanlyOnSigterm) {
  if (!Mount()) {
    return;
  }
  Unmount();
  // Used both to wait for the mount and to check that it is there before the signal and gone after
  // it.
  const std::string listed = "grep -q ' " + mnt_.string() + " fuse.smmvars ' /proc/mounts";
  Must("{ smmvars mount --foreground " + ShellQuote(image_.string()) + " " +
       ShellQuote(mnt_.string()) + " & echo $! > server.pid; } ; for i in $(seq 100); do " +
       listed + " && break; sleep 0.05; done");
  mounts_.push_back(mnt_);
  EXPECT_EQ(Shell(listed).exit, 0);
  // kill returns before the server has ended. The loop probes with signal 0, which only asks
  // whether the process exists, and goes on once it is gone.
  Must("kill -TERM $(cat server.pid); while kill -0 $(cat server.pid) 2>/dev/null; do sleep 0.05; "
       "done");
  EXPECT_NE(Shell(listed).exit, 0) << "unmounted";
  // The server has detached the mount itself, so TearDown has nothing left to do for it.
  mounts_.clear();
}

} // namespace
} // namespace cli_test
