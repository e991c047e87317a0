// EFI_RUNTIME_SERVICES: the variable services and ConvertPointer. The driver meets two such
// tables: the system table's, served by the non-SMM sibling while the driver starts, and the
// SMM runtime services table that SMM callers use, published in the SMM configuration table
// under SmmRuntimeServicesTableGuid, whose variable slots the driver fills with its own
// services.
#pragma once

#include "efi/types.h"
#include "platform/table_header.h"

inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ULL; // "RUNTSERV"

// SMM configuration table whose pointer is an EFI_RUNTIME_SERVICES table for SMM callers.
inline constexpr EFI_GUID SmmRuntimeServicesTableGuid = {
    0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};

// DebugDisposition bit of ConvertPointer: the pointer may be null.
inline constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;

using EFI_GET_VARIABLE = EFI_STATUS (*)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                        UINT32 *Attributes, UINTN *DataSize, void *Data);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS (*)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                  EFI_GUID *VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS (*)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                        UINT32 Attributes, UINTN DataSize, const void *Data);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS (*)(UINT32 Attributes,
                                               UINT64 *MaximumVariableStorageSize,
                                               UINT64 *RemainingVariableStorageSize,
                                               UINT64 *MaximumVariableSize);
using EFI_CONVERT_POINTER = EFI_STATUS (*)(UINTN DebugDisposition, void **Address);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
