// The firmware environment: the two start-up stages and the lookups built on the record.
#include "smm/environment.h"

#include "platform/hob.h"
#include "smm/memory.h"

namespace {

// The first entry whose GUID matches wins, so a later duplicate is never reached. The found flag
// is kept apart from the returned pointer because a matching entry may itself hold a null table.
void *FindInTable(const EFI_CONFIGURATION_TABLE *table, UINTN count, const EFI_GUID &guid,
                  bool *found) {
  *found = false;
  // A null table ends the loop before the first access, whatever the count says.
  for (UINTN i = 0; table != nullptr && i < count; ++i) {
    if (GuidEqual(&table[i].VendorGuid, &guid)) {
      *found = true;
      return table[i].VendorTable;
    }
  }
  return nullptr;
}

// Reads the SMRAM map: one call to learn its size, an SMRAM buffer of that size, a second
// call to fill it. A map that cannot be read leaves no ranges and no buffer behind, so that
// RoutedFree never routes by a half-filled map.
void ReadSmramMap(EnvironmentRecord &env) {
  if (env.BootServices == nullptr) {
    return;
  }
  void *interface = nullptr;
  if (EFI_ERROR(
          env.BootServices->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return;
  }
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(interface);
  UINTN size = 0;
  // The status is ignored on purpose: with a null buffer this call only serves to store the needed
  // byte count in size.
  access->GetCapabilities(access, &size, nullptr);
  auto *ranges = static_cast<EFI_SMRAM_DESCRIPTOR *>(SmramAllocate(size));
  if (ranges == nullptr) {
    return;
  }
  if (EFI_ERROR(access->GetCapabilities(access, &size, ranges))) {
    // Not RoutedFree: with no map yet it would send the buffer to the boot-services pool.
    env.Smst->SmmFreePool(ranges);
    return;
  }
  env.SmramRanges = ranges;
  // The second call may have updated size, so the count comes from what was actually filled in.
  // With 32-byte descriptors, 96 bytes give 3 ranges.
  env.SmramRangeCount = size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

} // namespace

// Nothing is reported from here: a failed lookup leaves its field unset and the stage goes on. The
// steps build on each other, from boot services to the SMM base protocol, then to the SMM system
// table, which the later SMM lookups go through.
void EnvironmentFirstStage(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  static_cast<void>(imageHandle);
  EnvironmentRecord &env = Environment();
  env.SystemTable = systemTable;
  env.BootServices = systemTable != nullptr ? systemTable->BootServices : nullptr;

  if (env.BootServices != nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(
            env.BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface))) {
      env.SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(interface);
    }
  }
  if (env.SmmBase2 != nullptr) {
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    if (!EFI_ERROR(env.SmmBase2->GetSmstLocation(env.SmmBase2, &smst))) {
      env.Smst = smst;
    }
  }

  // Must follow the SMM system table lookup, because the failure path in ReadSmramMap frees its
  // buffer through env.Smst.
  ReadSmramMap(env);
  PoolCreate();

  if (env.Smst != nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(
            env.Smst->SmmLocateProtocol(&BUFFER_VALIDATION_PROTOCOL_GUID, nullptr, &interface))) {
      env.BufferValidation = static_cast<BUFFER_VALIDATION_PROTOCOL *>(interface);
    }
  }

  void *dxeServices = nullptr;
  // The status can be dropped because a miss stores null, which then becomes the value of
  // DxeServices.
  FindSystemConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, &dxeServices);
  env.DxeServices = static_cast<EFI_DXE_SERVICES *>(dxeServices);
}

// Fills the gaps the first stage left and keeps the pointers already found, except that runtime
// services are replaced when the SMM table offers its own. Unlike the first stage, it returns an
// error when the SMM base protocol or, inside SMM, the SMM system table cannot be obtained.
EFI_STATUS EnvironmentSecondStage(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  static_cast<void>(imageHandle);
  EnvironmentRecord &env = Environment();
  if (env.SystemTable == nullptr) {
    env.SystemTable = systemTable;
  }
  if (env.BootServices == nullptr && env.SystemTable != nullptr) {
    env.BootServices = env.SystemTable->BootServices;
  }
  if (env.RuntimeServicesInUse == nullptr && env.SystemTable != nullptr) {
    env.RuntimeServicesInUse = env.SystemTable->RuntimeServices;
  }

  if (env.SmmBase2 == nullptr) {
    if (env.BootServices == nullptr) {
      return EFI_NOT_FOUND;
    }
    void *interface = nullptr;
    const EFI_STATUS status =
        env.BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface);
    if (EFI_ERROR(status)) {
      return status;
    }
    env.SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(interface);
  }

  // A failing InSmm counts as outside SMM.
  BOOLEAN inSmm = false;
  env.SmmBase2->InSmm(env.SmmBase2, &inSmm);
  if (!inSmm) {
    // Outside SMM this is a normal end: runtime services stay those of the system table, and no
    // status code protocol is looked up.
    return EFI_SUCCESS;
  }

  if (env.Smst == nullptr) {
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    const EFI_STATUS status = env.SmmBase2->GetSmstLocation(env.SmmBase2, &smst);
    if (EFI_ERROR(status)) {
      return status;
    }
    env.Smst = smst;
  }

  // Runs after the system table's runtime services were taken, so the SMM ones override them; if
  // the lookup gives null, the earlier pointer stays in use.
  if (void *smmRuntime = FindSmmConfigurationTable(SmmRuntimeServicesTableGuid);
      smmRuntime != nullptr) {
    env.RuntimeServicesInUse = static_cast<EFI_RUNTIME_SERVICES *>(smmRuntime);
  }

  // Optional: a failed lookup does not fail the stage, and ReportStatusCode then answers
  // EFI_NOT_FOUND.
  if (env.StatusCode == nullptr && env.Smst != nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(
            env.Smst->SmmLocateProtocol(&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, nullptr, &interface))) {
      env.StatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(interface);
    }
  }
  return EFI_SUCCESS;
}

// Success means that an entry matched, even if its pointer is null. A caller that needs only the
// status may pass a null table.
EFI_STATUS FindSystemConfigurationTable(const EFI_GUID &guid, void **table) {
  const EFI_SYSTEM_TABLE *systemTable = Environment().SystemTable;
  bool found = false;
  void *pointer = systemTable == nullptr
                      ? nullptr
                      : FindInTable(systemTable->ConfigurationTable,
                                    systemTable->NumberOfTableEntries, guid, &found);
  // Written on a miss too, so the caller gets null rather than a stale pointer.
  if (table != nullptr) {
    *table = pointer;
  }
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void *FindSmmConfigurationTable(const EFI_GUID &guid) {
  const EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  if (smst == nullptr) {
    return nullptr;
  }
  bool found = false;
  // The flag is discarded, so callers cannot tell a missing entry from one holding null.
  return FindInTable(smst->SmmConfigurationTable, smst->NumberOfTableEntries, guid, &found);
}

// Returns null when the system table is unset or has no HOB list entry.
const UINT8 *GetHobList() {
  void *hobList = nullptr;
  FindSystemConfigurationTable(EFI_HOB_LIST_GUID, &hobList);
  return static_cast<const UINT8 *>(hobList);
}

EFI_STATUS ReportStatusCode(UINT32 type, UINT32 value) {
  EFI_SMM_STATUS_CODE_PROTOCOL *statusCode = Environment().StatusCode;
  if (statusCode == nullptr) {
    return EFI_NOT_FOUND;
  }
  return statusCode->ReportStatusCode(statusCode, type, value, 0, nullptr, nullptr);
}
