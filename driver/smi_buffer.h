// The SMI communication buffer: the requests that code outside SMM hands to the variable SMI
// handler. All fields are little-endian. A request starts at the first address at or after
// the buffer's start that is a multiple of SMI_REQUEST_ALIGNMENT; its size is the buffer's
// size less the bytes skipped to get there. Its first 8 bytes hold the command code on entry
// and the command's EFI_STATUS on return.
//
// GetVariable and SetVariable (48-byte header; size exactly 48 + NameSize + DataSize):
//   0   UINT64  command code / status
//   8   GUID    VendorGuid
//   24  UINT32  Attributes (GetVariable: out; SetVariable: in); bytes 28-31 are ignored
//   32  UINT64  NameSize: bytes of the name, terminator included; even, at least 2
//   40  UINT64  DataSize (GetVariable: room in, size of the data out; SetVariable: in)
//   48          VariableName (UCS-2, last character 0), then DataSize bytes of Data
//
// GetNextVariableName (32-byte header; size exactly 32 + NameSize):
//   0   UINT64  command code / status
//   8   UINT64  NameSize: room for the name, at least 2; out: size of the next name
//   16  GUID    VendorGuid (in / out)
//   32          VariableName, terminated within NameSize bytes (in / out)
//
// QueryVariableInfo (exactly 40 bytes):
//   0   UINT64  command code / status
//   8   UINT32  Attributes; bytes 12-15 are ignored
//   16  UINT64  MaximumVariableStorageSize (out)
//   24  UINT64  RemainingVariableStorageSize (out)
//   32  UINT64  MaximumVariableSize (out)
//
// Variable lock request (32-byte header; size exactly 32 + NameSize):
//   0   UINT64  command code / status
//   8   UINT64  NameSize: bytes of the name, terminator included; even, at least 2
//   16  GUID    VendorGuid
//   32          VariableName (UCS-2, last character 0)
//
// Enter runtime: the 8-byte command code alone.
#pragma once

#include "efi/types.h"
#include "platform/smm_variable.h"

// The variable SMI handler is registered under the handler type
// PRIVATE_VARIABLE_PROTOCOL_GUID, the GUID of the driver's private variable protocol.

inline constexpr UINT64 SMI_REQUEST_ALIGNMENT = 8;

// Command codes.
inline constexpr UINT64 SMI_GET_VARIABLE = 0xC000000000000000ULL;
inline constexpr UINT64 SMI_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ULL;
inline constexpr UINT64 SMI_SET_VARIABLE = 0xC000000000000002ULL;
inline constexpr UINT64 SMI_QUERY_VARIABLE_INFO = 0xC000000000000003ULL;
inline constexpr UINT64 SMI_LOCK_VARIABLE = 0xC000000000000004ULL;
inline constexpr UINT64 SMI_ENTER_RUNTIME = 0xC000000000000005ULL;

// Every request: the command code on entry, the status on return.
inline constexpr UINT64 SMI_STATUS = 0;
inline constexpr UINT64 SMI_CODE_SIZE = 8;

// GetVariable and SetVariable.
inline constexpr UINT64 VARIABLE_REQUEST_GUID = 8;
inline constexpr UINT64 VARIABLE_REQUEST_ATTRIBUTES = 24;
inline constexpr UINT64 VARIABLE_REQUEST_NAME_SIZE = 32;
inline constexpr UINT64 VARIABLE_REQUEST_DATA_SIZE = 40;
inline constexpr UINT64 VARIABLE_REQUEST_HEADER_SIZE = 48; // the name follows

// GetNextVariableName and the variable lock request share one header layout.
inline constexpr UINT64 NAME_REQUEST_NAME_SIZE = 8;
inline constexpr UINT64 NAME_REQUEST_GUID = 16;
inline constexpr UINT64 NAME_REQUEST_HEADER_SIZE = 32; // the name follows

// QueryVariableInfo.
inline constexpr UINT64 QUERY_REQUEST_ATTRIBUTES = 8;
inline constexpr UINT64 QUERY_REQUEST_MAXIMUM_STORAGE_SIZE = 16;
inline constexpr UINT64 QUERY_REQUEST_REMAINING_STORAGE_SIZE = 24;
inline constexpr UINT64 QUERY_REQUEST_MAXIMUM_VARIABLE_SIZE = 32;
inline constexpr UINT64 QUERY_REQUEST_SIZE = 40;

// Enter runtime.
inline constexpr UINT64 ENTER_RUNTIME_REQUEST_SIZE = 8;
