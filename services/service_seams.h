// What the variable services ask of the layers above them, as a table that start-up fills
// (DriverEntry) and the services only call: the authenticated-write check SetVariableCore runs
// before it writes (defined by the authenticated-variable layer, which reads keys through
// the services), and the hook chains of GetVariable and of the SetVariable pipeline (whose
// hooks belong to the Secure Boot and board code). A services layer built alone runs with
// the table empty.
#pragma once

#include "efi/types.h"
#include "store/record_writer.h"

// A Get hook takes the five request arguments unchanged; EFI_UNSUPPORTED declines.
using GetHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 *attributes, UINT64 *dataSize, void *data);
// A Set hook takes the five request arguments; EFI_UNSUPPORTED declines.
using SetHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
// A result hook also gets the status of the write; its own status is never the caller's.
using SetResultHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                     UINT32 attributes, UINT64 dataSize, const void *data,
                                     EFI_STATUS result);

// The authenticated-write check: it decides whether a request that touches an authenticated
// variable may proceed and turns it into the plain data the record writer stores, updating
// the AuthInfo that goes into the record. EFI_SUCCESS: the write may go ahead with the
// (possibly adjusted) data and AuthInfo; EFI_ALREADY_STARTED: accepted, nothing to store; any
// error: the write is refused.
using VerifyAuthenticatedWriteFunction = EFI_STATUS (*)(const CHAR16 *variableName,
                                                        const EFI_GUID *vendorGuid,
                                                        UINT32 *attributes, const void **data,
                                                        UINT64 *dataSize, const void *storedData,
                                                        UINT64 storedDataSize, AuthInfo *authInfo);

struct ServiceSeams {
  // The check, and the release of what it kept for the current request (*data may point
  // into it until the write is done), called once the request's write is over, on every
  // path. Without a check no authenticated variable is written: a request that carries an
  // authenticated-write attribute, or that touches a variable stored with one, answers
  // EFI_UNSUPPORTED, as when the signature service is missing.
  VerifyAuthenticatedWriteFunction VerifyAuthenticatedWrite = nullptr;
  void (*EndAuthenticatedWrite)() = nullptr;
  // The fixed, null-terminated chains, each offered every request in table order; null: no
  // hooks.
  const GetHook *GetHooks = nullptr;
  const SetHook *SetHooks = nullptr;
  const SetResultHook *SetResultHooks = nullptr;
};
