// EFI_SMM_STATUS_CODE_PROTOCOL: how SMM code reports progress and error codes to the
// platform. Found in the SMM protocol database.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_SMM_STATUS_CODE_PROTOCOL_GUID = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Code types and severities.
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// Optional extended data that follows a report.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

struct EFI_SMM_STATUS_CODE_PROTOCOL;

using EFI_SMM_REPORT_STATUS_CODE = EFI_STATUS (*)(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                  EFI_STATUS_CODE_TYPE CodeType,
                                                  EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                  const EFI_GUID *CallerId,
                                                  const EFI_STATUS_CODE_DATA *Data);

struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};
