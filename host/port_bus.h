// The 8-bit I/O port bus of the emulated machine: PortRead8 and PortWrite8 (platform/
// port_access.h) reach the bus bound at the time of the call, which records every access in
// a log and routes it to a device model:
// - 0x2E/0x2F: a Super I/O chip (SuperIoChip);
// - 0x70/0x71: the RTC CMOS (RtcCmos);
// - 0xED: the delay port, which takes writes and answers reads with 0xFF;
// - any other port: no device; reads answer 0xFF, writes go nowhere.
// Without a bound bus PortRead8 answers 0xFF and PortWrite8 does nothing, as on a bus where
// nothing answers; nothing is logged then.
//
// The port functions take no bus argument, so they reach the bus bound on the calling thread
// (host/thread_binding.h): constructing a bus binds nothing; a PortBus::Binding binds one for
// its lifetime and puts back the bus bound before; a bus being destroyed unbinds itself on its
// own thread.
//
// Threads: a bus (its log and device models) is used by one thread at a time; different buses
// may be used by different threads at once, each through its own binding.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <vector>

#include "efi/types.h"
#include "host/thread_binding.h"

// One access as the bus saw it: the value written, or the value the read answered.
struct PortAccess {
  enum class Kind : UINT8 { Read, Write };
  Kind Direction;
  UINT16 Port;
  UINT8 Value;
  bool operator==(const PortAccess &) const = default;
};
// "W 2E 87" / "R 2F FF".
std::ostream &operator<<(std::ostream &out, const PortAccess &access);

inline PortAccess PortRead(UINT16 port, UINT8 value) {
  return {PortAccess::Kind::Read, port, value};
}
inline PortAccess PortWrite(UINT16 port, UINT8 value) {
  return {PortAccess::Kind::Write, port, value};
}

// A Super I/O chip with its configuration ports. Outside configuration mode it answers reads
// of the data port with 0xFF and ignores the data port's writes; two writes of 0x87 in a row
// to the index port enter configuration mode, and a write of 0xAA to the index port leaves
// it. In configuration mode the index port selects a register and the data port reads or
// writes it: register 0x07 selects the logical device, registers below 0x30 are the chip's
// own (the same whatever device is selected), registers from 0x30 up belong to the selected
// logical device. Every register starts at 0x00 and device 0x00 is selected. A chip that is
// not present drives nothing: reads answer 0xFF and writes change nothing.
class SuperIoChip {
public:
  static constexpr UINT16 kIndexPort = 0x2E;
  static constexpr UINT16 kDataPort = 0x2F;
  static constexpr UINT8 kDeviceSelect = 0x07;
  static constexpr UINT8 kEnterKey = 0x87;
  static constexpr UINT8 kExitKey = 0xAA;
  static constexpr UINT8 kFirstDeviceRegister = 0x30;

  UINT8 Read(UINT16 port);
  void Write(UINT16 port, UINT8 value);

  bool Present() const { return present_; }
  void SetPresent(bool present) { present_ = present; }
  bool InConfigurationMode() const { return configuring_; }
  void SetConfigurationMode(bool on);
  UINT8 SelectedDevice() const { return device_; }
  // Register `index` of logical device `device`; for an index below 0x30 the chip's own
  // register, whatever the device (0x07 is the device selected).
  UINT8 Register(UINT8 device, UINT8 index) const;
  void SetRegister(UINT8 device, UINT8 index, UINT8 value);

private:
  bool present_ = true;
  bool configuring_ = false;
  unsigned enterKeys_ = 0; // 0x87 writes in a row outside configuration mode
  UINT8 index_ = 0;
  UINT8 device_ = 0;
  std::array<UINT8, kFirstDeviceRegister> global_{};
  std::vector<UINT8> devices_ = std::vector<UINT8>(256 * 256, 0); // [device * 256 + index]
};

// The RTC CMOS: 128 bytes behind an index port (0x70) and a data port (0x71). A write to the
// index port latches its low 7 bits as the register index (bit 7 is the NMI mask, kept
// apart); reads and writes of the data port reach the latched register. The index port is
// write-only: its reads answer 0xFF. Every register starts at 0x00.
class RtcCmos {
public:
  static constexpr UINT16 kIndexPort = 0x70;
  static constexpr UINT16 kDataPort = 0x71;
  static constexpr std::size_t kRegisterCount = 128;

  UINT8 Read(UINT16 port);
  void Write(UINT16 port, UINT8 value);

  // Register 0x00 to 0x7F; std::out_of_range for any other index.
  UINT8 Register(UINT8 index) const;
  void SetRegister(UINT8 index, UINT8 value);
  // The index latched by the last write to the index port, and its NMI mask bit.
  UINT8 Index() const { return index_; }
  bool NmiMasked() const { return nmiMasked_; }

private:
  std::array<UINT8, kRegisterCount> registers_{};
  UINT8 index_ = 0;
  bool nmiMasked_ = false;
};

class PortBus {
public:
  static constexpr UINT16 kDelayPort = 0xED;

  PortBus();
  ~PortBus();
  PortBus(const PortBus &) = delete;
  PortBus &operator=(const PortBus &) = delete;

  // Binds a bus for PortRead8 and PortWrite8 on this thread while it lives.
  using Binding = ThreadBinding<PortBus>::Scope;
  // The bus bound on this thread, or null.
  static PortBus *Current();

  UINT8 Read(UINT16 port);
  void Write(UINT16 port, UINT8 value);

  // Every access since construction or the last ClearLog, in order, while logging is on (as
  // it is from construction). A long-lived bus nobody reads turns it off, so the log does not
  // grow without end.
  const std::vector<PortAccess> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  void SetLogging(bool on) { logging_ = on; }

  SuperIoChip &SuperIo() { return superIo_; }
  RtcCmos &Cmos() { return cmos_; }

private:
  std::vector<PortAccess> log_;
  bool logging_ = true;
  SuperIoChip superIo_;
  RtcCmos cmos_;
};
