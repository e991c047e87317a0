// Uses the installed driver core the way an embedding tool would: formats a store area in
// memory, opens it as the main store on the memory back-end, writes two variables through
// SetVariableCore and reads them back through GetVariable and GetNextVariableName. Prints
// what it read; exits non-zero when anything differs.
#include <cstdio>
#include <cstring>
#include <vector>

#include "efi/guids.h"
#include "format/format.h"
#include "platform/port_access.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"

// The core reaches the I/O ports through two functions that the platform links in. This
// program runs on a machine without the Super I/O chip the write path brackets, so it gives
// the answers of an empty bus, as an integrator without the chip would: reads 0xFF, writes go
// nowhere.
UINT8 PortRead8(UINT16) {
  return 0xFF;
}
void PortWrite8(UINT16, UINT8) {}

namespace {

constexpr UINT64 kAreaSize = 0x10000;
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

int Fail(const char *what, EFI_STATUS status) {
  char text[128];
  AsciiFormat(text, sizeof text, 0, "consumer: %a: %r\n", what, status);
  std::fputs(text, stderr);
  return 1;
}

} // namespace

int main() {
  // An erased area with a fresh store area header, as `smmvars create` makes.
  std::vector<UINT8> area(kAreaSize, 0xFF);
  WriteStoreAreaHeader(area.data(), area.size());
  VariableStore main;
  main.Begin = area.data();
  main.Length = area.size();
  main.HeaderSize = AreaHeaderSize(area.data());
  main.StoreFlags = STORE_NV;
  main.Ops = &MemoryStoreOps;
  OpenStoreView(&main);
  BuildStoreSet(main);

  // Writes take their working memory from the scratch pool.
  std::vector<UINT8> scratch(SCRATCH_SLICES * kAreaSize);
  Scratch().ScratchBase = scratch.data();
  Scratch().ScratchSize = scratch.size();

  const UINT8 timeout[] = {0x05, 0x00};
  const char lang[] = "eng";
  EFI_STATUS status =
      SetVariableCore(u"Timeout", &EFI_GLOBAL_VARIABLE, kNvBsRt, sizeof timeout, timeout);
  if (EFI_ERROR(status)) {
    return Fail("SetVariableCore Timeout", status);
  }
  status = SetVariableCore(u"PlatformLang", &EFI_GLOBAL_VARIABLE, kNvBsRt, sizeof lang, lang);
  if (EFI_ERROR(status)) {
    return Fail("SetVariableCore PlatformLang", status);
  }

  UINT8 data[16] = {};
  UINT64 size = sizeof data;
  UINT32 attributes = 0;
  status = GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, &attributes, &size, data);
  if (EFI_ERROR(status)) {
    return Fail("GetVariable Timeout", status);
  }
  if (size != sizeof timeout || std::memcmp(data, timeout, size) != 0 || attributes != kNvBsRt) {
    std::fputs("consumer: Timeout reads back wrong\n", stderr);
    return 1;
  }

  // Every name once, in the order they were written.
  const CHAR16 *expected[] = {u"Timeout", u"PlatformLang"};
  unsigned count = 0;
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  for (;;) {
    UINT64 nameSize = sizeof name;
    status = GetNextVariableName(&nameSize, name, &guid);
    if (status == EFI_NOT_FOUND) {
      break;
    }
    if (EFI_ERROR(status)) {
      return Fail("GetNextVariableName", status);
    }
    if (count == 2 || std::memcmp(name, expected[count], nameSize) != 0 ||
        !(guid == EFI_GLOBAL_VARIABLE)) {
      std::fputs("consumer: enumeration lists an unexpected name\n", stderr);
      return 1;
    }
    char line[128];
    AsciiFormat(line, sizeof line, 0, "%s %g\n", name, &guid);
    std::fputs(line, stdout);
    ++count;
  }
  if (count != 2) {
    std::fputs("consumer: enumeration missed a variable\n", stderr);
    return 1;
  }
  std::printf("consumer: Timeout = %u, %u variables\n", data[0] | data[1] << 8, count);
  return 0;
}
