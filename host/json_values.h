// The JSON values that the tool's answers and the smi script's (script/smi_script.h) are
// built from beside the printer's own (host/json_output.h): a status, the flash part's totals.
//
// Threading: the functions keep no state.
#pragma once

#include "efi/types.h"
#include "host/flash_part.h"
#include "host/json_output.h"

// {"status": "Not Found"}: the object an answer starts with.
Json StatusObject(EFI_STATUS status);

// {"program_ops": 3, ...}: the flash part's work in `counters` (page programs, bytes
// programmed, sector and block erases, bytes erased, busy time in milliseconds).
Json FlashJson(const FlashCounters &counters);
