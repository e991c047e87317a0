// EFI_SMM_SYSTEM_TABLE2 (the SMST): the services of the SMM core to drivers inside SMRAM.
// Only the members the driver uses are present: the SMRAM pool and page allocators, the SMM
// protocol database with its notifications, SMI handler registration, and the SMM
// configuration table.
#pragma once

#include "efi/types.h"
#include "platform/memory_types.h"
#include "platform/table_header.h"

inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL; // "SMST"

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

struct EFI_SMM_SYSTEM_TABLE2;

// Called when a protocol registered for with SmmRegisterProtocolNotify is installed.
using EFI_SMM_NOTIFY_FN = EFI_STATUS (*)(const EFI_GUID *Protocol, void *Interface,
                                         EFI_HANDLE Handle);
// An SMI handler; CommBuffer and CommBufferSize describe the communication buffer, if any.
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS (*)(EFI_HANDLE DispatchHandle, const void *Context,
                                                    void *CommBuffer, UINTN *CommBufferSize);

// Adds, replaces (same GUID) or, with a null Table, removes an SMM configuration-table entry.
using EFI_SMM_INSTALL_CONFIGURATION_TABLE2 = EFI_STATUS (*)(
    const EFI_SMM_SYSTEM_TABLE2 *SystemTable, const EFI_GUID *Guid, void *Table, UINTN TableSize);
using EFI_SMM_ALLOCATE_POOL = EFI_STATUS (*)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
using EFI_SMM_FREE_POOL = EFI_STATUS (*)(void *Buffer);
using EFI_SMM_ALLOCATE_PAGES = EFI_STATUS (*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                              UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
using EFI_SMM_FREE_PAGES = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// A null *Handle asks for a new handle, which is written back.
using EFI_SMM_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS (*)(EFI_HANDLE *Handle,
                                                          const EFI_GUID *Protocol,
                                                          EFI_INTERFACE_TYPE InterfaceType,
                                                          void *Interface);
using EFI_SMM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS (*)(const EFI_GUID *Protocol,
                                                        EFI_SMM_NOTIFY_FN Function,
                                                        void **Registration);
using EFI_SMM_LOCATE_PROTOCOL = EFI_STATUS (*)(const EFI_GUID *Protocol, void *Registration,
                                               void **Interface);
// A null HandlerType registers a root handler, called for every SMI.
using EFI_SMM_INTERRUPT_REGISTER = EFI_STATUS (*)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                  const EFI_GUID *HandlerType,
                                                  EFI_HANDLE *DispatchHandle);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  const CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
};
