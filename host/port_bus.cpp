// The emulated I/O port bus, its device models, and the platform's two port functions.
#include "host/port_bus.h"

#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/port_access.h"

namespace {

constexpr UINT8 kFloating = 0xFF; // what a read answers when nothing drives the bus

} // namespace

std::ostream &operator<<(std::ostream &out, const PortAccess &access) {
  // %02X sets a minimum width, so a port above 0xFF prints up to four digits; "W 1234 87" with its
  // terminator still fits.
  char text[16];
  std::snprintf(text, sizeof text, "%c %02X %02X",
                access.Direction == PortAccess::Kind::Read ? 'R' : 'W', access.Port, access.Value);
  return out << text;
}

// ---- Super I/O chip ----------------------------------------------------------------------

UINT8 SuperIoChip::Read(UINT16 port) {
  if (!present_ || !configuring_ || port != kDataPort) {
    return kFloating;
  }
  return Register(device_, index_);
}

void SuperIoChip::Write(UINT16 port, UINT8 value) {
  if (!present_) {
    return;
  }
  if (port == kIndexPort) {
    if (!configuring_) {
      // Any other value restarts the count: 87 00 87 does not enter, 87 87 does. Writes to the
      // data port in between leave the count alone.
      enterKeys_ = value == kEnterKey ? enterKeys_ + 1 : 0;
      if (enterKeys_ == 2) {
        SetConfigurationMode(true);
      }
    } else if (value == kExitKey) {
      SetConfigurationMode(false);
    } else {
      // The exit key is tested first, so 0xAA can never be selected as an index through the port,
      // while 0x87 is an ordinary index here.
      index_ = value;
    }
    return;
  }
  if (port == kDataPort && configuring_) {
    SetRegister(device_, index_, value);
  }
}

void SuperIoChip::SetConfigurationMode(bool on) {
  configuring_ = on;
  // Clearing the count on both transitions means that re-entry takes two fresh keys. The selected
  // index and device survive.
  enterKeys_ = 0;
}

UINT8 SuperIoChip::Register(UINT8 device, UINT8 index) const {
  if (index == kDeviceSelect) {
    return device_;
  }
  if (index < kFirstDeviceRegister) {
    return global_[index];
  }
  // Device 1, index 0x30 lands at 256 + 48 = 304; the largest pair, 255 and 255, gives 65535, the
  // last element, so no range check is needed.
  return devices_[device * 256u + index];
}

void SuperIoChip::SetRegister(UINT8 device, UINT8 index, UINT8 value) {
  if (index == kDeviceSelect) {
    device_ = value;
  } else if (index < kFirstDeviceRegister) {
    global_[index] = value;
  } else {
    devices_[device * 256u + index] = value;
  }
}

// ---- RTC CMOS ----------------------------------------------------------------------------

UINT8 RtcCmos::Read(UINT16 port) {
  return port == kDataPort ? registers_[index_] : kFloating;
}

void RtcCmos::Write(UINT16 port, UINT8 value) {
  if (port == kIndexPort) {
    // Writing 0x8F latches index 0x0F and sets the mask flag. The 7-bit index stays below 128,
    // which keeps the unchecked array accesses in range.
    index_ = value & 0x7F;
    nmiMasked_ = (value & 0x80) != 0;
  } else if (port == kDataPort) {
    registers_[index_] = value;
  }
}

UINT8 RtcCmos::Register(UINT8 index) const {
  if (index >= kRegisterCount) {
    throw std::out_of_range("RTC CMOS: no register " + std::to_string(index));
  }
  return registers_[index];
}

void RtcCmos::SetRegister(UINT8 index, UINT8 value) {
  if (index >= kRegisterCount) {
    throw std::out_of_range("RTC CMOS: no register " + std::to_string(index));
  }
  registers_[index] = value;
}

// ---- Bus ---------------------------------------------------------------------------------

PortBus::PortBus() = default;

PortBus::~PortBus() {
  ThreadBinding<PortBus>::Forget(this);
}

PortBus *PortBus::Current() {
  return ThreadBinding<PortBus>::Current();
}

UINT8 PortBus::Read(UINT16 port) {
  UINT8 value = kFloating;
  if (port == SuperIoChip::kIndexPort || port == SuperIoChip::kDataPort) {
    value = superIo_.Read(port);
  } else if (port == RtcCmos::kIndexPort || port == RtcCmos::kDataPort) {
    value = cmos_.Read(port);
  }
  // Logging follows routing because the entry holds the answered value.
  if (logging_) {
    log_.push_back(PortRead(port, value));
  }
  return value;
}

void PortBus::Write(UINT16 port, UINT8 value) {
  // Writes that a device ignores are logged too.
  if (logging_) {
    log_.push_back(PortWrite(port, value));
  }
  if (port == SuperIoChip::kIndexPort || port == SuperIoChip::kDataPort) {
    superIo_.Write(port, value);
  } else if (port == RtcCmos::kIndexPort || port == RtcCmos::kDataPort) {
    cmos_.Write(port, value);
  }
  // The delay port and unclaimed ports take the write and keep nothing.
}

// ---- The platform's port functions ----------------------------------------------------------

UINT8 PortRead8(UINT16 Port) {
  PortBus *bus = PortBus::Current();
  return bus != nullptr ? bus->Read(Port) : kFloating;
}

void PortWrite8(UINT16 Port, UINT8 Value) {
  if (PortBus *bus = PortBus::Current()) {
    bus->Write(Port, Value);
  }
}
