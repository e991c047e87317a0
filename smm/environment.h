// The firmware environment: everything the driver needs from the firmware around it, found
// once at start-up and held in the EnvironmentRecord, plus the small services built on it
// (configuration-table lookups, the HOB list, status-code reporting).
//
// Every field starts null and a lookup that fails leaves its field null; the users of each
// field decide what null means. EnvironmentFirstStage runs first (it also creates the block
// pool); EnvironmentSecondStage completes the record and never changes a field already set,
// except that an SMM runtime services table found in the SMM configuration table replaces the
// system table's runtime services. A host without these firmware services may fill the record
// directly, with the same null-means-absent rules.
#pragma once

#include "efi/types.h"
#include "platform/buffer_validation.h"
#include "platform/dxe_services.h"
#include "platform/runtime_services.h"
#include "platform/smm_access2.h"
#include "platform/smm_base2.h"
#include "platform/smst.h"
#include "platform/status_code.h"
#include "platform/system_table.h"
#include "smm/bound_state.h"

struct EnvironmentRecord {
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  EFI_BOOT_SERVICES *BootServices = nullptr;
  // The SMM runtime services table when the SMM configuration table lists one with a
  // non-null pointer, otherwise the system table's runtime services.
  EFI_RUNTIME_SERVICES *RuntimeServicesInUse = nullptr;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  EFI_SMRAM_DESCRIPTOR *SmramRanges = nullptr; // SMRAM buffer from SmramAllocate
  UINTN SmramRangeCount = 0;
  BUFFER_VALIDATION_PROTOCOL *BufferValidation = nullptr;
  EFI_DXE_SERVICES *DxeServices = nullptr;
  EFI_SMM_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
};

// The environment record of the bound driver state.
inline EnvironmentRecord &Environment() {
  return BoundState<EnvironmentRecord>::Get();
}

// Records the system and boot services tables, finds the SMST and the SMRAM map, creates the
// block pool, and looks up the buffer-validation protocol and the DXE services table.
void EnvironmentFirstStage(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
// Fills the fields still null: runtime services in use, EFI_SMM_BASE2_PROTOCOL, SMST, the SMM
// runtime services table and the status-code protocol. Outside SMM it stops after
// EFI_SMM_BASE2_PROTOCOL with EFI_SUCCESS. Errors of locating EFI_SMM_BASE2_PROTOCOL and of
// GetSmstLocation are returned.
EFI_STATUS EnvironmentSecondStage(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// The first entry of the system table's configuration table with that GUID: EFI_SUCCESS and
// its pointer, or EFI_NOT_FOUND and null.
EFI_STATUS FindSystemConfigurationTable(const EFI_GUID &guid, void **table);
// The first entry of the SMM configuration table with that GUID, or null (also without SMST).
void *FindSmmConfigurationTable(const EFI_GUID &guid);
// Start of the HOB list, or null when the system table lists none.
const UINT8 *GetHobList();
// Reports (type, value) through the status-code protocol, with instance 0, no caller id and
// no data; EFI_NOT_FOUND, with nothing reported, when the protocol was not found.
EFI_STATUS ReportStatusCode(UINT32 type, UINT32 value);
