// 8-bit x86 I/O port access: the Super I/O configuration ports 0x2E/0x2F and port 0xED, and the
// RTC CMOS index/data ports 0x70/0x71. As with the firmware's I/O library, the platform links
// these two functions in; the driver calls them directly and keeps no port state of its own.
#pragma once

#include "efi/types.h"

UINT8 PortRead8(UINT16 Port);
void PortWrite8(UINT16 Port, UINT8 Value);
