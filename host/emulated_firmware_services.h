// What the files of the emulated firmware share, and no other file uses: the functions the
// firmware's tables point to (each acts on the firmware bound at the time of the call, as
// UEFI tables carry no instance argument), and small address helpers. Each group of
// services is defined in the file of the part it serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/emulated_firmware.h"

namespace emulated {

inline std::size_t RoundUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

inline std::uintptr_t AddressOf(const void *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

} // namespace emulated

struct EmulatedFirmwareServices {
  // The bound firmware; a service called with none bound stops the program.
  static EmulatedFirmware &Fw();

  // Runtime services, SMST, SMM base, status codes, DXE services (emulated_firmware.cpp).
  static EFI_STATUS ConvertPointer(UINTN debugDisposition, void **address);
  static EFI_STATUS GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *);
  static EFI_STATUS GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *);
  static EFI_STATUS SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *);
  static EFI_STATUS QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *);
  static EFI_STATUS SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *systemTable,
                                                 const EFI_GUID *guid, void *table,
                                                 UINTN tableSize);
  static EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                       const EFI_GUID *handlerType, EFI_HANDLE *dispatchHandle);
  static EFI_STATUS InSmm(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram);
  static EFI_STATUS GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *self,
                                    EFI_SMM_SYSTEM_TABLE2 **smst);
  static EFI_STATUS ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *self,
                                     EFI_STATUS_CODE_TYPE codeType, EFI_STATUS_CODE_VALUE value,
                                     UINT32 instance, const EFI_GUID *callerId,
                                     const EFI_STATUS_CODE_DATA *data);
  static EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS baseAddress,
                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);

  // Boot-services pool, SMRAM allocators, SMRAM map, buffer validation
  // (emulated_firmware_memory.cpp).
  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  static EFI_STATUS FreePool(void *buffer);
  static EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  static EFI_STATUS SmmFreePool(void *buffer);
  static EFI_STATUS SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *self, UINTN *smramMapSize,
                                    EFI_SMRAM_DESCRIPTOR *smramMap);
  static EFI_STATUS ValidateBuffer(const void *buffer, UINTN size);

  // Protocol databases (emulated_firmware_protocols.cpp).
  static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  static EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol,
                                       void *searchKey, UINTN *noHandles, EFI_HANDLE **buffer);
  static EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  static EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                EFI_INTERFACE_TYPE interfaceType, void *interface);
  static EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                              void **registration);
  static EFI_STATUS SmmLocateProtocol(const EFI_GUID *protocol, void *registration,
                                      void **interface);

  // Firmware volumes (emulated_firmware_volumes.cpp).
  static EFI_STATUS ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *nameGuid,
                                EFI_SECTION_TYPE sectionType, UINTN sectionInstance, void **buffer,
                                UINTN *bufferSize, UINT32 *authenticationStatus);
};
