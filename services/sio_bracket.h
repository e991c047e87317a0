// The Super I/O bracket around every write the pipeline accepts: SioBracketOpen runs after the
// attribute and lock checks, before the hooks and the core write; SioBracketClose after the
// result hooks, whatever the write's outcome. Both reach the chip through its configuration
// ports (index 0x2E, data 0x2F) with the platform's port functions:
// - the opening sequence prepares logical device 0x08, sets bit 0x40 of device 0x0B register
//   0xE6 and bit 0x80 of device 0x0D register 0xF0;
// - the closing sequence first writes 55 AA 55 AA five times to port 0xED, then sets device
//   0x08 back and clears the bit of device 0x0B again. The bit of device 0x0D stays set.
// Each sequence first probes whether the chip is in configuration mode (the device-select
// register reads 0xFF when it is not), enters it, and at its end leaves it only when the
// probe found it closed. Every register access selects its device anew.
#pragma once

void SioBracketOpen();
void SioBracketClose();
