// The Super I/O bracket: two fixed register sequences, each run between the configuration
// mode probe and the exit that restores the mode found.
#include "services/sio_bracket.h"

#include "efi/types.h"
#include "platform/port_access.h"

namespace {

constexpr UINT16 SIO_INDEX_PORT = 0x2E;
constexpr UINT16 SIO_DATA_PORT = 0x2F;
constexpr UINT16 SIO_DELAY_PORT = 0xED;
constexpr UINT8 SIO_DEVICE_SELECT = 0x07;
constexpr UINT8 SIO_ENTER_KEY = 0x87;
constexpr UINT8 SIO_EXIT_KEY = 0xAA;
constexpr UINT8 SIO_CLOSED = 0xFF; // what the probe reads outside configuration mode
constexpr UINT8 SIO_PROBE_DEVICE = 0x0B;

// One register step of a sequence.
enum class StepKind : UINT8 {
  SetBits,      // read, then write back with Value's bits set
  ClearBits,    // read, then write back with Value's bits cleared
  ReadAndWrite, // read (the value is not used), then write Value
  Write,        // write Value
};
struct RegisterStep {
  StepKind Kind;
  UINT8 Device;
  UINT8 Register;
  UINT8 Value;
};

constexpr RegisterStep OpenSteps[] = {
    {StepKind::SetBits, 0x0B, 0xE6, 0x40},      {StepKind::SetBits, 0x0D, 0xF0, 0x80},
    {StepKind::SetBits, 0x08, 0x30, 0x01},      {StepKind::ClearBits, 0x08, 0xF5, 0x02},
    {StepKind::ReadAndWrite, 0x08, 0xF6, 0x00}, {StepKind::ClearBits, 0x08, 0xF7, 0x10},
    {StepKind::ClearBits, 0x08, 0xF5, 0x08},    {StepKind::ReadAndWrite, 0x08, 0xF6, 0x0F},
};
constexpr RegisterStep CloseSteps[] = {
    {StepKind::ClearBits, 0x0B, 0xE6, 0x40}, {StepKind::SetBits, 0x08, 0x30, 0x01},
    {StepKind::Write, 0x08, 0xF6, 0x00},     {StepKind::ClearBits, 0x08, 0xF7, 0x10},
    {StepKind::ClearBits, 0x08, 0x30, 0x01},
};

// Selects the device, then the register, through the index and data ports.
void SelectRegister(UINT8 device, UINT8 reg) {
  PortWrite8(SIO_INDEX_PORT, SIO_DEVICE_SELECT);
  PortWrite8(SIO_DATA_PORT, device);
  PortWrite8(SIO_INDEX_PORT, reg);
}
UINT8 ReadRegister(UINT8 device, UINT8 reg) {
  SelectRegister(device, reg);
  return PortRead8(SIO_DATA_PORT);
}
void WriteRegister(UINT8 device, UINT8 reg, UINT8 value) {
  SelectRegister(device, reg);
  PortWrite8(SIO_DATA_PORT, value);
}

void RunStep(const RegisterStep &step) {
  UINT8 value = step.Value;
  if (step.Kind != StepKind::Write) {
    const UINT8 current = ReadRegister(step.Device, step.Register);
    if (step.Kind == StepKind::SetBits) {
      value = static_cast<UINT8>(current | step.Value);
    } else if (step.Kind == StepKind::ClearBits) {
      value = static_cast<UINT8>(current & ~step.Value);
    }
  }
  WriteRegister(step.Device, step.Register, value);
}

// Probes the mode (before entering it), enters configuration mode, runs the steps, and leaves
// the mode only when the probe found the chip outside it.
template <UINTN N>
void RunSequence(const RegisterStep (&steps)[N]) {
  PortWrite8(SIO_INDEX_PORT, SIO_DEVICE_SELECT);
  PortWrite8(SIO_DATA_PORT, SIO_PROBE_DEVICE);
  PortWrite8(SIO_INDEX_PORT, SIO_DEVICE_SELECT);
  const bool wasClosed = PortRead8(SIO_DATA_PORT) == SIO_CLOSED;
  PortWrite8(SIO_INDEX_PORT, SIO_ENTER_KEY);
  PortWrite8(SIO_INDEX_PORT, SIO_ENTER_KEY);
  for (const RegisterStep &step : steps) {
    RunStep(step);
  }
  if (wasClosed) {
    PortWrite8(SIO_INDEX_PORT, SIO_EXIT_KEY);
  }
}

} // namespace

void SioBracketOpen() {
  RunSequence(OpenSteps);
}

void SioBracketClose() {
  constexpr UINT8 pattern[] = {0x55, 0xAA, 0x55, 0xAA};
  for (int round = 0; round < 5; ++round) {
    for (UINT8 byte : pattern) {
      PortWrite8(SIO_DELAY_PORT, byte);
    }
  }
  RunSequence(CloseSteps);
}
