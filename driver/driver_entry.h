// Start-up of the driver: the image entry point that the SMM core calls once, inside SMM.
//
// ModuleEntry, in this order: the second environment stage; the store set (InitStores, with
// the flash window looked up); the memory-overwrite key cleared; the sibling's mailbox read,
// its mirror targets recorded and the mailbox deleted; the sibling's volatile store imported
// (and its main store, when the main store lives in memory only, with the store set built
// again around it so that its defaults stores are served), each copy of the store's length
// and the main copy with the store's HeaderSize; the name index rebuilt; the Secure Boot
// start-up, on the stores as imported; the lock list allocated; the variable SMI handler
// registered; the sibling's ready function called; the ready-to-lock notification registered; the
// variable slots of the SMM runtime services table filled (never the system table's, which code
// outside SMM calls); the SMM variable protocol, the private variable protocol and the store
// maintenance protocol installed on one new handle; the runtime-access override published in
// the SMM configuration table.
//
// The mailbox must hold exactly its 24 bytes, and every address it leads to must be non-null
// and lie outside SMRAM (EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION). Start-up needs the
// SMRAM map (EFI_NOT_FOUND without it). A step that fails ends start-up with its status.
// Before the SMI handler is registered nothing is published, and the SMRAM taken so far (store
// images, ScratchPool, index pool, lock list) is returned; from the registration on, what was
// done stays in place, as the sibling may already be sending requests. Failures of deleting
// the mailbox, of the notification registration and of the protocol installations are not
// looked at; a failure of the configuration table is the driver's status with everything
// else published.
#pragma once

#include "efi/types.h"
#include "platform/system_table.h"

// The image entry point: the first environment stage, then ModuleEntry. On an error before the
// SMI handler is registered the SMRAM map buffer is freed; after it, the handler still routes
// its frees by the map, which is kept. Returns ModuleEntry's status.
EFI_STATUS DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// The start-up steps after the first environment stage.
EFI_STATUS ModuleEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
