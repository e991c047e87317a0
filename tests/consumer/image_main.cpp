// Uses the installed host side the way a program that edits image files would, with the call
// the smmvars tool opens images with: makes a fresh image file, opens it for writing (the
// driver booted over it in an image session), writes a variable through the SMI interface and
// saves the file, sees a second open answered as busy; then opens the file again for reading
// (its layout told from its bytes, booted without repair) and reads the variable back, and plays
// the boot to the operating system over that session to see the variable as an efivarfs file. Exits
// non-zero when anything differs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "image/image_check.h"
#include "image/image_file.h"
#include "image/image_open.h"
#include "machine/image_store.h"
#include "osview/efivarfs_tree.h"
#include "osview/os_view.h"

namespace {

constexpr UINT64 kAreaSize = 0x10000;
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const UINT8 kTimeout[] = {0x07, 0x00};

int Fail(const std::string &what) {
  std::fprintf(stderr, "image consumer: %s\n", what.c_str());
  return 1;
}

// Opens the image file as the tool does: locked, its layout told from its bytes, the driver
// booted (with repair for writing, without for reading).
Status Open(const std::string &path, OpenPurpose purpose, OpenedImage *image) {
  OpenOptions options;
  options.path = path;
  options.purpose = purpose;
  return OpenImageFile(options, image);
}

int Run(const std::string &path) {
  std::string error;
  if (!CreateImageFile(path, FreshImage(kAreaSize, true), false, &error)) {
    return Fail("create: " + error);
  }

  auto image = std::make_unique<OpenedImage>();
  Status status = Open(path, OpenPurpose::Write, image.get());
  if (!status.ok()) {
    return Fail("open for writing: " + status.message());
  }
  ImageSession *session = image->session.get();
  if (session->Layout().AreaSize != kAreaSize || !session->Layout().Backup) {
    return Fail("the layout of the fresh image is not told from its bytes");
  }
  EFI_STATUS efi =
      session->SetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, kNvBsRt, sizeof kTimeout, kTimeout);
  if (EFI_ERROR(efi)) {
    return Fail("SetVariable Timeout: status " + HexNumber(efi));
  }
  if (!session->Changed()) {
    return Fail("save: nothing changed");
  }
  if (status = image->Save(); !status.ok()) {
    return Fail("save: " + status.message());
  }
  // A second open while the first holds the image is answered at once, as busy.
  OpenedImage second;
  OpenOptions waitless;
  waitless.path = path;
  waitless.wait = LockWait{0.0};
  if (!OpenImageFile(waitless, &second).IsBusy()) {
    return Fail("a held image was not answered as busy");
  }
  image.reset();

  image = std::make_unique<OpenedImage>();
  if (status = Open(path, OpenPurpose::Read, image.get()); !status.ok()) {
    return Fail("open for reading: " + status.message());
  }
  session = image->session.get();
  UINT8 data[8] = {};
  UINT64 size = sizeof data;
  UINT32 attributes = 0;
  efi = session->GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, &attributes, &size, data);
  if (EFI_ERROR(efi)) {
    return Fail("GetVariable Timeout: status " + HexNumber(efi));
  }
  if (size != sizeof kTimeout || std::memcmp(data, kTimeout, size) != 0 || attributes != kNvBsRt) {
    return Fail("Timeout reads back wrong from the saved file");
  }
  if (session->Changed()) {
    return Fail("a boot without repair changed the image");
  }
  // What an operating system sees: the file efivarfs would show, and the platform's
  // SecureBoot (0: no PK).
  OsView view(*session);
  efi = view.EnterOs();
  if (EFI_ERROR(efi)) {
    return Fail("the boot to the operating system failed: status " + HexNumber(efi));
  }
  EfivarfsTree tree(view, {true, nullptr});
  std::vector<UINT8> contents;
  if (tree.Read("Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c", &contents) != 0 ||
      contents != std::vector<UINT8>{0x07, 0, 0, 0, 0x07, 0x00}) {
    return Fail("the OS view's Timeout file is not the attribute word and the data");
  }
  if (tree.Read("SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", &contents) != 0 ||
      contents != std::vector<UINT8>{0x06, 0, 0, 0, 0x00}) {
    return Fail("the platform did not publish SecureBoot = 0");
  }
  std::printf("image consumer: Timeout = %u, read back from %s\n", data[0] | data[1] << 8,
              path.c_str());
  return 0;
}

} // namespace

int main() {
  char directory[] = "/tmp/smmvars-consumer-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    return Fail("no temporary directory");
  }
  const std::string path = std::string(directory) + "/store.img";
  const int result = Run(path);
  std::remove(path.c_str());
  rmdir(directory);
  return result;
}
