// The buffer-validation protocol of the platform: tells the SMI handler whether a
// communication buffer may be used (for example, it must not overlap SMRAM). Found in the SMM
// protocol database; the handler relies on nothing but its first member.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID BUFFER_VALIDATION_PROTOCOL_GUID = {
    0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};

// An error status when [Buffer, Buffer + Size) is not an acceptable communication buffer.
using BUFFER_VALIDATION_CHECK = EFI_STATUS (*)(const void *Buffer, UINTN Size);

struct BUFFER_VALIDATION_PROTOCOL {
  BUFFER_VALIDATION_CHECK ValidateBuffer;
};
