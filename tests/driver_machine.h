// The emulated machine booted through the driver's entry point (machine/driver_machine.h), under
// the names the tests use, with the store image and the read request the tests boot and ask
// it with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/smi_buffer.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "machine/driver_machine.h"
#include "store/record.h"
#include "tests/smi_requests.h"
#include "tests/store_image_builder.h"

namespace testkit {

using ::DriverBoot;
using ::DriverMachine;

// A committed store area of DriverMachine::kArea bytes holding `vars` (with runtime access)
// and, when given, a "StdDefaults" image holding `defaults`.
inline Bytes AreaImage(const std::vector<TestVariable> &vars,
                       const std::vector<TestVariable> &defaults = {}, UINT8 stateByte = 0xF0) {
  std::vector<TestVariable> all = vars;
  for (TestVariable &v : all) {
    v.flags |= NVAR_RUNTIME;
  }
  if (!defaults.empty()) {
    const Bytes nested = ImageOf(defaults, 0x400).bytes();
    all.push_back(
        {u"StdDefaults", std::string(nested.begin(), nested.end()), 0, DefaultsImageGuid});
  }
  StoreImage image = ImageOf(all, DriverMachine::kArea, kAreaHeaderSize);
  WriteAreaHeader(image.bytes(), DriverMachine::kArea, stateByte);
  return image.bytes();
}

// What a GetVariable request through the SMI interface answered.
struct SmiReply {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Attributes = 0;
  UINT64 Size = 0; // the size the reply gives (also with EFI_BUFFER_TOO_SMALL)
  Bytes Data;      // the data on success
};
inline SmiReply SmiGet(DriverMachine &machine, std::u16string_view name,
                       const EFI_GUID &guid = kTestVendor, UINT64 room = 0x400) {
  const Bytes reply =
      machine.Send(smi::VariableRequest(SMI_GET_VARIABLE, smi::Name(name), 0, {}, room, guid));
  SmiReply r;
  r.Status = smi::StatusOf(reply);
  r.Attributes = ReadU32(reply.data() + VARIABLE_REQUEST_ATTRIBUTES);
  r.Size = ReadU64(reply.data() + VARIABLE_REQUEST_DATA_SIZE);
  if (r.Status == EFI_SUCCESS) {
    const auto data =
        static_cast<std::ptrdiff_t>(VARIABLE_REQUEST_HEADER_SIZE + 2 * name.size() + 2);
    r.Data.assign(reply.begin() + data, reply.begin() + data + static_cast<std::ptrdiff_t>(r.Size));
  }
  return r;
}
// A SetVariable request through the SMI interface: its status.
inline EFI_STATUS SmiSet(DriverMachine &machine, std::u16string_view name, const EFI_GUID &guid,
                         UINT32 attributes, const Bytes &data) {
  return machine.SendStatus(
      smi::VariableRequest(SMI_SET_VARIABLE, smi::Name(name), attributes, data, data.size(), guid));
}

} // namespace testkit
