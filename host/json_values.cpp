// The JSON values of a status and of the flash part's totals.
#include "host/json_values.h"

#include "host/display_text.h"

Json StatusObject(EFI_STATUS status) {
  Json object;
  object["status"] = StatusText(status);
  return object;
}

Json FlashJson(const FlashCounters &counters) {
  Json flash;
  flash["program_ops"] = counters.ProgramOperations;
  flash["bytes_programmed"] = counters.BytesProgrammed;
  flash["erase_ops"] = counters.EraseOperations;
  flash["bytes_erased"] = counters.BytesErased;
  flash["busy_ms"] = TenthsJson(static_cast<double>(counters.BusyNanoseconds) / 1e6);
  return flash;
}
