// The smmvars output helpers, and reading variables through the driver's services.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "tools/cli.h"

std::string StatusJson(EFI_STATUS status) {
  return "\"status\": " + JsonString(StatusText(status));
}

std::string FlashJson(const FlashCounters &counters) {
  char busy[32];
  std::snprintf(busy, sizeof busy, "%.1f", static_cast<double>(counters.BusyNanoseconds) / 1e6);
  return "\"flash\": {\"program_ops\": " + std::to_string(counters.ProgramOperations) +
         ", \"bytes_programmed\": " + std::to_string(counters.BytesProgrammed) +
         ", \"erase_ops\": " + std::to_string(counters.EraseOperations) +
         ", \"bytes_erased\": " + std::to_string(counters.BytesErased) + ", \"busy_ms\": " + busy +
         "}";
}

Status Fail(const std::string &message) {
  return Status::Failed(message);
}

Status Refuse(const std::string &message) {
  return Status::Refused(message);
}

Status AlreadyReported() {
  return Status::Failed("");
}

Status UsageError(const std::string &message) {
  return Status::Refused(message + "\n(see smmvars --help)");
}

int Finish(const Status &status) {
  if (!status.message().empty()) {
    std::cerr << "smmvars: " << status.message() << "\n";
  }
  return status.ExitCode();
}

void Note(const std::string &note) {
  std::cerr << "smmvars: " << note << "\n";
}

int Usage(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n(see smmvars --help)\n";
  return kExitUsage;
}

std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit) {
  std::string hex = HexString(data.data(), data.size() < limit ? data.size() : limit);
  return data.size() > limit ? hex + "..." : hex;
}

bool VariableId::operator<(const VariableId &other) const {
  const int byGuid = std::memcmp(&guid, &other.guid, sizeof guid);
  return byGuid != 0 ? byGuid < 0 : name < other.name;
}

VariableValue ReadVariable(ImageSession &session, const std::u16string &name,
                           const EFI_GUID &guid) {
  VariableValue value;
  value.status = session.Read(name, guid, &value.attributes, &value.data);
  return value;
}

std::string ValueJson(const VariableValue &v) {
  std::ostringstream out;
  out << "\"attributes\": " << v.attributes << ", \"size\": " << v.data.size()
      << ", \"data\": " << JsonString(HexString(v.data.data(), v.data.size()))
      << ", \"attribute_names\": " << AttributeNamesJson(v.attributes);
  return out.str();
}

std::vector<VariableId> EnumerateVariables(ImageSession &session, EFI_STATUS *stop) {
  std::vector<VariableId> variables;
  for (VariableName &listed : session.Names(stop)) {
    variables.push_back({std::move(listed.name), listed.guid});
  }
  return variables;
}
