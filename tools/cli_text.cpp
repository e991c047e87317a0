// The smmvars output helpers, and reading variables through the driver's services.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "host/text.h"
#include "tools/cli.h"

Json GuidJson(const EFI_GUID &guid) {
  return GuidToString(guid);
}

void AddVariableId(Json *object, std::u16string_view name, const EFI_GUID &guid) {
  (*object)["name"] = Ucs2Json(name);
  (*object)["guid"] = GuidJson(guid);
}

Json AttributeNamesJson(UINT32 attributes) {
  // A listing asks for the same few attribute values thousands of times: each is split once.
  thread_local std::map<UINT32, Json> made;
  if (const auto known = made.find(attributes); known != made.end()) {
    return known->second;
  }
  Json &names = made[attributes];
  names = Json::array();
  const std::string joined = AttributeNames(attributes);
  for (size_t at = 0; at < joined.size();) {
    const size_t comma = std::min(joined.find(',', at), joined.size());
    names.push_back(joined.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

void AddAttributesAndData(Json *object, UINT32 attributes, std::span<const std::uint8_t> data,
                          const std::string &suffix) {
  const auto key = [&](const char *name) { return suffix.empty() ? name : name + suffix; };
  (*object)[key("attributes")] = attributes;
  (*object)[key("size")] = data.size();
  (*object)[key("data")] = HexJson(data.data(), data.size());
  (*object)[key("attribute_names")] = AttributeNamesJson(attributes);
}

void PrintJson(const Json &value, std::span<const JsonBreak> breaks) {
  std::cout << JsonText(value, breaks) << "\n";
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

// The limit counts bytes, not hex digits: with a limit of 4, five bytes show the first four and
// "...", while exactly four show without it.
std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit) {
  std::string hex = HexString(data.data(), data.size() < limit ? data.size() : limit);
  return data.size() > limit ? hex + "..." : hex;
}

// Orders by GUID, then by name. memcmp compares the GUID as it lies in memory, which gives a
// consistent order for sorted containers but not the order of the printed GUIDs on a little-endian
// machine.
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

std::vector<VariableId> EnumerateVariables(ImageSession &session, EFI_STATUS *stop) {
  std::vector<VariableId> variables;
  for (VariableName &listed : session.Names(stop)) {
    variables.push_back({std::move(listed.name), listed.guid});
  }
  return variables;
}

std::vector<VariableId> DroppedVariables(const std::vector<VariableId> &before,
                                         const std::vector<VariableId> &after,
                                         const std::vector<VariableId> &written) {
  const std::set<VariableId> remaining(after.begin(), after.end());
  const std::set<VariableId> targets(written.begin(), written.end());
  std::vector<VariableId> dropped;
  for (const VariableId &variable : before) {
    if (targets.count(variable) == 0 && remaining.count(variable) == 0) {
      dropped.push_back(variable);
    }
  }
  return dropped;
}

std::string VariableListText(const std::vector<VariableId> &variables) {
  std::string out;
  for (const VariableId &variable : variables) {
    out += "\n  " + GuidToString(variable.guid) + "  " + DisplayText(variable.name);
  }
  return out;
}

std::string VariableCount(size_t n) {
  return std::to_string(n) + " variable" + (n == 1 ? "" : "s");
}
