// The pieces every UEFI and PI firmware table shares: the common table header and the
// configuration-table entry. A configuration table is an array of (GUID, pointer) entries
// through which drivers publish tables by GUID; the system table and the SMM system table
// each carry one.
#pragma once

#include "efi/types.h"

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize; // size of the whole table in bytes
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
