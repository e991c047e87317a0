// Uses the installed host side the way a program that edits image files would, with the code
// the smmvars tool uses: makes a fresh image file, opens it for writing, boots the driver over
// it in an image session, writes a variable through the SMI interface and saves the file;
// then opens the file again for reading, tells its layout from its bytes, boots without
// repair and reads the variable back, and plays the boot to the operating system over that
// session to see the variable as an efivarfs file. Exits non-zero when anything differs.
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

// Opens the image file and boots a session over it.
std::unique_ptr<ImageSession> Open(const std::string &path, ImageAccess access,
                                   std::unique_ptr<ImageFile> *file, std::string *error) {
  *file = ImageFile::Open(path, access, IMAGE_MAX_FILE_SIZE, error);
  if (*file == nullptr) {
    return nullptr;
  }
  const std::vector<UINT8> &bytes = (*file)->Bytes();
  const std::optional<ImageLayout> layout = DetectLayout(bytes);
  if (!layout) {
    *error = "no layout: " + DescribeImage(bytes, layout);
    return nullptr;
  }
  std::unique_ptr<ImageSession> session = ImageSession::FromBytes(bytes, *layout);
  const EFI_STATUS status = session->Boot(SessionOptions{0, access == ImageAccess::Write});
  if (EFI_ERROR(status)) {
    *error = "the driver does not boot: status " + HexNumber(status);
    return nullptr;
  }
  return session;
}

int Run(const std::string &path) {
  std::string error;
  if (!CreateImageFile(path, FreshImage(kAreaSize, true), false, &error)) {
    return Fail("create: " + error);
  }

  std::unique_ptr<ImageFile> file;
  std::unique_ptr<ImageSession> session = Open(path, ImageAccess::Write, &file, &error);
  if (session == nullptr) {
    return Fail("open for writing: " + error);
  }
  if (session->Layout().AreaSize != kAreaSize || !session->Layout().Backup) {
    return Fail("the layout of the fresh image is not told from its bytes");
  }
  EFI_STATUS status =
      session->SetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, kNvBsRt, sizeof kTimeout, kTimeout);
  if (EFI_ERROR(status)) {
    return Fail("SetVariable Timeout: status " + HexNumber(status));
  }
  if (!session->Changed() || !file->Replace(session->Part().Contents(), &error)) {
    return Fail("save: " + (error.empty() ? std::string("nothing changed") : error));
  }
  session.reset();
  file.reset();

  session = Open(path, ImageAccess::Read, &file, &error);
  if (session == nullptr) {
    return Fail("open for reading: " + error);
  }
  UINT8 data[8] = {};
  UINT64 size = sizeof data;
  UINT32 attributes = 0;
  status = session->GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, &attributes, &size, data);
  if (EFI_ERROR(status)) {
    return Fail("GetVariable Timeout: status " + HexNumber(status));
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
  status = view.EnterOs();
  if (EFI_ERROR(status)) {
    return Fail("the boot to the operating system failed: status " + HexNumber(status));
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
