// EFI_FIRMWARE_VOLUME2_PROTOCOL: the firmware-volume reader through which a reset to
// defaults finds the defaults file. Only ReadSection is used; the members before it keep
// the published slot order.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

using EFI_SECTION_TYPE = UINT8;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

// Reads section `SectionInstance` of type `SectionType` of file `NameGuid`. With *Buffer
// null the volume allocates the buffer from the boot-services pool (FreePool releases it).
using EFI_FV_READ_SECTION = EFI_STATUS (*)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                           const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                           UINTN SectionInstance, void **Buffer, UINTN *BufferSize,
                                           UINT32 *AuthenticationStatus);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  void *GetVolumeAttributes;
  void *SetVolumeAttributes;
  void *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  void *WriteFile;
  void *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  void *GetInfo;
  void *SetInfo;
};
