// Reading and writing variables the way a caller of the services does, with every failure
// turned into text a test can compare and print: a read gives the data, or "<" and the
// status text ">" ("<Not Found>") when GetVariable fails.
#pragma once

#include <string>
#include <string_view>

#include "efi/types.h"
#include "store/variable_store.h"
#include "tests/status_check.h"
#include "tests/store_image_builder.h"

namespace testkit {

// Non-volatile, boot-service and runtime access: what WriteVariable writes unless told.
inline constexpr UINT32 kNvBsRt = 0x07;

// What a read that fails with `status` gives: "<" + StatusText(status) + ">".
std::string ReadFailure(EFI_STATUS status);

// ReadFailure(EFI_NOT_FOUND): what reading a variable that does not exist gives.
std::string Missing();

// The data of `name` through GetVariable, or ReadFailure of its status; `attributes`, when
// given, receives the variable's attributes.
std::string ReadVariable(const char16_t *name, const EFI_GUID &guid = kTestVendor);
std::string ReadVariable(const char16_t *name, UINT32 *attributes,
                         const EFI_GUID &guid = kTestVendor);

// The data of `name` in `store` alone (FindAndRead), whatever store a lookup meets first.
std::string ReadFromStore(const VariableStore &store, const char16_t *name,
                          const EFI_GUID &guid = kTestVendor);

// Writes `data` to `name` through SetVariablePipeline, as every outside caller does; empty
// data is passed as a null buffer of size 0.
EFI_STATUS WriteVariable(const char16_t *name, std::string_view data, UINT32 attributes = kNvBsRt,
                         const EFI_GUID &guid = kTestVendor);

// Deletes `name` through SetVariablePipeline (attributes 0, no data).
EFI_STATUS DeleteVariable(const char16_t *name, const EFI_GUID &guid = kTestVendor);

} // namespace testkit
