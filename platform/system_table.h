// EFI_SYSTEM_TABLE: what the driver's entry point is handed. The driver reads the boot and
// runtime services from it and looks tables up in its configuration table (the HOB list,
// the DXE services table).
#pragma once

#include "efi/types.h"
#include "platform/boot_services.h"
#include "platform/runtime_services.h"
#include "platform/table_header.h"

inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL; // "IBI SYST"

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  const CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
