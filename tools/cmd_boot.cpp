// smmvars boot: the boot entries as efibootmgr manages them, over the OS view of the image
// (osview/boot_entries.h). The command parses the action's values, opens the image, runs the
// change and prints the entries.
#include <iostream>
#include <memory>
#include <utility>

#include "efi/guids.h"
#include "host/device_path.h"
#include "host/gpt_disk.h"
#include "host/text.h"
#include "osview/boot_entries.h"
#include "osview/os_view.h"
#include "tools/cli.h"

namespace {

// The device path of `boot add`: the text given, or HD() of a GPT partition and File().
bool EntryPath(const BootArguments &boot, std::vector<UINT8> *path, std::string *error) {
  std::string text;
  if (boot.path) {
    text = *boot.path;
  } else {
    const std::optional<GptDisk> disk = ReadGptDisk(*boot.disk, error);
    if (!disk) {
      *error = DisplayText(*boot.disk) + ": " + *error;
      return false;
    }
    const GptPartition *partition = nullptr;
    for (const GptPartition &p : disk->partitions) {
      if (p.number == boot.part) {
        partition = &p;
      }
    }
    if (partition == nullptr) {
      *error = DisplayText(*boot.disk) + " has no partition " + std::to_string(boot.part);
      return false;
    }
    std::string loader = *boot.loader;
    for (char &c : loader) {
      c = c == '/' ? '\\' : c;
    }
    if (loader.empty() || loader[0] != '\\') {
      loader.insert(loader.begin(), '\\');
    }
    text = HardDriveNodeText(*partition) + "/File(" + loader + ")";
  }
  const DevicePathBytes bytes = TextToDevicePath(text);
  if (bytes.error) {
    *error = "the device path '" + DisplayDecodedText(text) + "' is malformed " +
             DisplayDecodedText(bytes.error->Text());
    return false;
  }
  *path = bytes.bytes;
  return true;
}

std::optional<std::vector<std::uint16_t>> ParseOrder(const std::string &text) {
  std::vector<std::uint16_t> order;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const auto number = ParseBootNumber(text.substr(start, comma - start));
    if (!number) {
      return std::nullopt;
    }
    order.push_back(*number);
    if (comma == std::string::npos) {
      return order;
    }
    start = comma + 1;
  }
}

// The whole JSON answer of every action.
Json BootJson(EFI_STATUS status, const BootChange *change, const BootState &state) {
  const auto number = [](std::optional<std::uint16_t> n) {
    return n ? Json(BootNumberText(*n)) : Json();
  };
  Json answer = StatusObject(status);
  if (change != nullptr) {
    answer["reason"] = change->why.empty() ? Json() : Json(change->why);
    answer["number"] = EFI_ERROR(status) ? Json() : number(change->number);
  }
  answer["boot_next"] = number(state.bootNext);
  answer["timeout"] = state.timeout ? Json(*state.timeout) : Json();
  if (state.bootOrder) {
    Json &order = answer["boot_order"] = Json::array();
    for (std::uint16_t n : *state.bootOrder) {
      order.push_back(number(n));
    }
  } else {
    answer["boot_order"] = Json();
  }
  Json &entries = answer["entries"] = Json::array();
  for (const BootEntry &entry : state.entries) {
    const LoadOption &option = entry.option;
    const auto &error = option.error ? option.error : option.path.error;
    Json &item = entries.emplace_back();
    item["number"] = number(entry.number);
    item["active"] = (option.attributes & LOAD_OPTION_ACTIVE) != 0;
    item["hidden"] = (option.attributes & LOAD_OPTION_HIDDEN) != 0;
    item["description"] = Ucs2Json(option.description);
    item["device_path"] = option.path.text;
    item["optional_data"] = HexJson(entry.optionalData.data(), entry.optionalData.size());
    item["error"] = error ? Json(error->Text()) : Json();
  }
  Json &problems = answer["problems"] = Json::array();
  for (const std::string &problem : state.problems) {
    problems.push_back(problem);
  }
  return answer;
}

// The change an action makes, on the booted OS view.
BootChange Change(const BootArguments &boot, OsView &view, const std::vector<UINT8> &path) {
  if (boot.action == "add") {
    const auto label = Utf8ToUcs2(*boot.label);
    NewBootEntry entry;
    entry.label = *label;
    entry.path = path;
    entry.optionalData = boot.optionalData;
    entry.active = !boot.inactive;
    entry.first = boot.first;
    return AddBootEntry(view, entry);
  }
  if (boot.action == "delete") {
    return DeleteBootEntry(view, *ParseBootNumber(boot.value));
  }
  if (boot.action == "order") {
    return SetBootOrder(view, *ParseOrder(boot.value));
  }
  if (boot.action == "next") {
    return SetBootNext(view, boot.value.empty() ? std::nullopt : ParseBootNumber(boot.value));
  }
  const auto seconds = boot.value.empty() ? std::nullopt : ParseNumber(boot.value);
  return SetBootTimeout(view,
                        seconds ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*seconds))
                                : std::nullopt);
}

// The variables of `before` that the flash no longer holds after the change, other than one
// the change deletes itself: read from a session of their own over the flash as it stands,
// booted as the image's next boot would, so the boot phase's view (every variable) is
// compared with the one taken before the platform reached runtime.
std::vector<VariableId> Dropped(const BootOptions &request, OpenedImage &image,
                                const std::vector<VariableId> &before, const BootChange &change) {
  const std::span<const UINT8> contents = std::as_const(image.session->Part()).Contents();
  const std::unique_ptr<ImageSession> after = ImageSession::FromBytes(
      std::vector<UINT8>(contents.begin(), contents.end()), image.session->Layout());
  if (EFI_ERROR(after->Boot({request.config, false}))) {
    return before;
  }
  EFI_STATUS stop = EFI_NOT_FOUND;
  std::vector<VariableId> deleted;
  const auto global = [](const std::string &name) {
    return VariableId{std::u16string(name.begin(), name.end()), EFI_GLOBAL_VARIABLE};
  };
  if (request.action == "delete") {
    deleted.push_back(global("Boot" + BootNumberText(change.number)));
  } else if (request.value.empty() && request.action == "next") {
    deleted.push_back(global("BootNext"));
  } else if (request.value.empty() && request.action == "timeout") {
    deleted.push_back(global("Timeout"));
  }
  return DroppedVariables(before, EnumerateVariables(*after, &stop), deleted);
}

// The values of the action, checked before the image is opened.
std::optional<std::string> CheckValues(const BootArguments &boot) {
  if ((boot.action == "delete" || boot.action == "next") && !boot.value.empty() &&
      !ParseBootNumber(boot.value)) {
    return "'" + DisplayText(boot.value) + "' is no entry number (four hex digits, as 0001)";
  }
  if (boot.action == "order" && !ParseOrder(boot.value)) {
    return "'" + DisplayText(boot.value) + "' is no list of entry numbers (as 0001,0000)";
  }
  if (boot.action == "timeout" && !boot.value.empty()) {
    const auto seconds = ParseNumber(boot.value);
    if (!seconds || *seconds > 0xFFFF) {
      return "'" + DisplayText(boot.value) + "' is no number of seconds from 0 to 65535";
    }
  }
  if (boot.label && !Utf8ToUcs2(*boot.label)) {
    return "--label must be UTF-8 text of characters in the 16-bit range (up to U+FFFF)";
  }
  return std::nullopt;
}

} // namespace

Status RunBoot(const BootOptions &request) {
  const BootArguments &boot = request;
  if (const auto problem = CheckValues(boot)) {
    return UsageError("boot " + boot.action + ": " + *problem);
  }
  std::vector<UINT8> path;
  std::string error;
  if (boot.action == "add" && !EntryPath(boot, &path, &error)) {
    return Fail("boot add: " + error);
  }
  OpenedImage image;
  const bool list = boot.action == "list";
  if (Status opened =
          OpenForCommand(request, list ? OpenPurpose::Read : OpenPurpose::Write, &image);
      !opened.ok()) {
    return opened;
  }
  // Every variable the boot phase sees before the change, to find those a reclaim dropped.
  EFI_STATUS stop = EFI_NOT_FOUND;
  const std::vector<VariableId> before =
      list ? std::vector<VariableId>{} : EnumerateVariables(*image.session, &stop);
  OsView view(*image.session);
  const EFI_STATUS entered = view.EnterOs();
  if (EFI_ERROR(entered)) {
    return Fail("boot: the platform's boot to the operating system failed: " + StatusText(entered));
  }
  BootChange change;
  if (!list) {
    change = Change(boot, view, path);
    const std::vector<VariableId> dropped = EFI_ERROR(change.status)
                                                ? std::vector<VariableId>{}
                                                : Dropped(request, image, before, change);
    if (!dropped.empty() && !request.allowDrop) {
      return Refuse("boot " + boot.action +
                    ": the store has room for it only by dropping other variables (a reclaim's "
                    "emergency pass); nothing was written, the image is unchanged. Give "
                    "--allow-drop to write it all the same; it would drop " +
                    VariableCount(dropped.size()) + ":" + VariableListText(dropped));
    }
    // A refused change wrote nothing that stays: the image is not saved.
    if (!EFI_ERROR(change.status)) {
      if (Status save = image.Save(); !save.ok()) {
        return save;
      }
    }
    if (!dropped.empty()) {
      std::cerr << "smmvars: boot " << boot.action << ": to make room the store dropped "
                << VariableCount(dropped.size()) << ":" << VariableListText(dropped) << "\n";
    }
  }
  const BootState state = ReadBootState(view);
  if (request.json) {
    PrintJson(BootJson(change.status, list ? nullptr : &change, state));
  } else if (EFI_ERROR(change.status)) {
    return Fail("boot " + boot.action + ": " + StatusText(change.status) + ": " +
                DisplayDecodedText(change.why) + "; nothing was changed");
  } else {
    std::cout << BootStateText(state,
                               [](std::string_view text) { return DisplayDecodedText(text); });
    for (const std::string &problem : state.problems) {
      std::cerr << "smmvars: boot: " << DisplayText(problem) << "\n";
    }
  }
  return EFI_ERROR(change.status) ? AlreadyReported() : Status::Ok();
}
