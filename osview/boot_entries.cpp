// Boot entries over the OS view.
#include "osview/boot_entries.h"

#include <algorithm>
#include <cstdio>

#include "efi/guids.h"
#include "efi/le.h"
#include "format/status_text.h"
#include "host/text.h"

namespace {

// The names this code builds itself go through here, so they always get EFI_GLOBAL_VARIABLE; a
// variable called Boot0001 under another GUID is a different variable and stays untouched.
EfivarfsId Global(std::u16string name) {
  return {std::move(name), EFI_GLOBAL_VARIABLE};
}

// Widening char by char is enough because the text is pure ASCII. 26 gives "Boot001A", the
// upper-case form EntryNumber accepts, so ReadBootState finds an entry written under this name
// again.
std::u16string BootName(std::uint16_t number) {
  const std::string text = "Boot" + BootNumberText(number);
  return std::u16string(text.begin(), text.end());
}

// "Boot" and four upper-case hex digits, as firmware names the entries it reads.
std::optional<std::uint16_t> EntryNumber(const std::u16string &name) {
  // BootOrder and BootNext share the prefix but are not entries: BootOrder has nine characters and
  // fails here, BootNext has eight and fails below because 'N' is no hex digit.
  if (name.size() != 8 || name.substr(0, 4) != u"Boot") {
    return std::nullopt;
  }
  std::uint16_t number = 0;
  for (char16_t c : name.substr(4)) {
    // Lower-case digits are refused, so Boot000a is not taken for entry 10. ParseBootNumber is
    // laxer about case.
    const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                      : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                               : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    // Exactly four digits reach this point, so the value cannot pass 0xFFFF and the cast loses
    // nothing: "001A" runs through 0, 0, 1 and 26.
    number = static_cast<std::uint16_t>(number * 16 + digit);
  }
  return number;
}

// Low byte first, the order in which WordVariable reads it back: 5 becomes 05 00.
std::vector<UINT8> U16Data(std::uint16_t value) {
  return {static_cast<UINT8>(value), static_cast<UINT8>(value >> 8)};
}

// Two bytes a number, low byte first, with no count or terminator: {1, 0x1A} becomes 01 00 1A 00.
// An empty order gives empty data, which SetVariable takes as a deletion of the variable.
std::vector<UINT8> OrderData(const std::vector<std::uint16_t> &order) {
  std::vector<UINT8> data;
  for (std::uint16_t number : order) {
    data.push_back(static_cast<UINT8>(number));
    data.push_back(static_cast<UINT8>(number >> 8));
  }
  return data;
}

// The number keeps its default 0, which is also a valid entry number, so a caller must look at the
// status before using it.
BootChange Failed(EFI_STATUS status, std::string why) {
  BootChange change;
  change.status = status;
  change.why = std::move(why);
  return change;
}

// EfiStatusText may return null for a status; the hex value is shown then. Its longest form, "0x"
// with 16 digits and the terminator, takes 19 of the 24 characters.
std::string WriteFailed(const std::u16string &name, EFI_STATUS status) {
  const char *text = EfiStatusText(status);
  char number[24];
  std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(status));
  return "SetVariable of " + Ucs2ToUtf8(name) + " answered " + (text != nullptr ? text : number);
}

// The whole store's order, or none when BootOrder is missing or malformed.
std::optional<std::vector<std::uint16_t>> StoredOrder(OsView &view, bool *malformed) {
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  *malformed = false;
  // A failed read counts as no BootOrder and leaves *malformed false. Data of an odd size also
  // returns no order, so *malformed is the only thing that tells the two apart.
  if (EFI_ERROR(view.Read(Global(u"BootOrder"), &attributes, &data))) {
    return std::nullopt;
  }
  if (data.size() % 2 != 0) {
    *malformed = true;
    return std::nullopt;
  }
  std::vector<std::uint16_t> order;
  for (size_t i = 0; i < data.size(); i += 2) {
    order.push_back(ReadU16(data.data() + i));
  }
  return order;
}

// Asks for the size only and does not decode the data, so a malformed entry still counts:
// AddBootEntry will not reuse its number, and SetBootOrder may name it.
bool Exists(OsView &view, std::uint16_t number) {
  UINT32 attributes = 0;
  UINT64 size = 0;
  return !EFI_ERROR(view.Size(Global(BootName(number)), &attributes, &size));
}

// One u16 variable: read it, or note what breaks its format.
std::optional<std::uint16_t> WordVariable(OsView &view, const std::u16string &name,
                                          std::vector<std::string> *problems) {
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  // An unset variable is normal and adds no problem; only data of the wrong size does.
  if (EFI_ERROR(view.Read(Global(name), &attributes, &data))) {
    return std::nullopt;
  }
  if (data.size() != 2) {
    problems->push_back(Ucs2ToUtf8(name) + " holds " + std::to_string(data.size()) +
                        " bytes, not 2");
    return std::nullopt;
  }
  return ReadU16(data.data());
}

} // namespace

// Returns null when no entry has the number. The pointer goes into entries, so it is valid only
// while the state lives and that vector is not changed.
const BootEntry *BootState::Find(std::uint16_t number) const {
  for (const BootEntry &entry : entries) {
    if (entry.number == number) {
      return &entry;
    }
  }
  return nullptr;
}

std::string BootNumberText(std::uint16_t number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", number);
  return text;
}

std::optional<std::uint16_t> ParseBootNumber(const std::string &text) {
  std::string digits = text;
  // The prefix is cut off only from a text of eight characters and in these two spellings.
  // "BOOT0001" keeps its eight characters and fails the length test below.
  if (digits.size() == 8 && (digits.rfind("Boot", 0) == 0 || digits.rfind("boot", 0) == 0)) {
    digits = digits.substr(4);
  }
  if (digits.size() != 4) {
    return std::nullopt;
  }
  // The digits are read as two bytes in text order, high byte first, unlike the variable's data:
  // "Boot01A0" gives 01 and A0, and 0x0100 | 0xA0 is 416.
  const auto bytes = ParseHex(digits);
  if (!bytes) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>((static_cast<UINT8>((*bytes)[0]) << 8) |
                                    static_cast<UINT8>((*bytes)[1]));
}

BootState ReadBootState(OsView &view) {
  BootState state;
  state.bootNext = WordVariable(view, u"BootNext", &state.problems);
  state.timeout = WordVariable(view, u"Timeout", &state.problems);
  bool malformed = false;
  // The order is kept as stored: numbers that no entry has, or that occur twice, stay in it.
  state.bootOrder = StoredOrder(view, &malformed);
  if (malformed) {
    state.problems.push_back("BootOrder holds an odd number of bytes");
  }
  for (const EfivarfsId &id : view.Names()) {
    // The GUID decides before the name is parsed, because a name alone does not make a variable a
    // boot entry.
    const auto number =
        GuidEqual(&id.guid, &EFI_GLOBAL_VARIABLE) ? EntryNumber(id.name) : std::nullopt;
    if (!number) {
      continue;
    }
    BootEntry entry;
    entry.number = *number;
    UINT32 attributes = 0;
    if (EFI_ERROR(view.Read(id, &attributes, &entry.data))) {
      continue;
    }
    entry.option = DecodeLoadOption(entry.data);
    // The optional data is the tail of the load option, so it is cut from the end: 100 bytes with
    // an optionalDataSize of 12 give bytes 88 to 99. The size is used only when decoding
    // succeeded; a malformed entry is still listed, with optionalData empty.
    if (!entry.option.error) {
      entry.optionalData.assign(entry.data.end() -
                                    static_cast<std::ptrdiff_t>(entry.option.optionalDataSize),
                                entry.data.end());
    }
    state.entries.push_back(std::move(entry));
  }
  std::sort(state.entries.begin(), state.entries.end(),
            [](const BootEntry &a, const BootEntry &b) { return a.number < b.number; });
  return state;
}

std::string BootStateText(const BootState &state,
                          const std::function<std::string(std::string_view)> &shown) {
  // Calling an empty std::function throws, so without `shown` the text goes out unchanged.
  const auto show = [&](std::string_view text) { return shown ? shown(text) : std::string(text); };
  std::string out;
  if (state.bootNext) {
    out += "BootNext: " + BootNumberText(*state.bootNext) + "\n";
  }
  if (state.timeout) {
    out += "Timeout: " + std::to_string(*state.timeout) + " seconds\n";
  }
  if (state.bootOrder) {
    out += "BootOrder: ";
    for (size_t i = 0; i < state.bootOrder->size(); ++i) {
      out += (i == 0 ? "" : ",") + BootNumberText((*state.bootOrder)[i]);
    }
    out += "\n";
  }
  for (const BootEntry &entry : state.entries) {
    const LoadOption &option = entry.option;
    // Both markers are two characters wide, which keeps the descriptions of active and inactive
    // entries in one column.
    out += "Boot" + BootNumberText(entry.number) +
           ((option.attributes & LOAD_OPTION_ACTIVE) != 0 ? "* " : "  ") +
           show(Ucs2ToUtf8(option.description)) + "\t" + show(option.path.text);
    // At most one error is printed, and the load option's own goes before the path's.
    if (option.error || option.path.error) {
      out += " (malformed " + show((option.error ? option.error : option.path.error)->Text()) + ")";
    }
    // These bytes become printable here and so do not pass through `shown`: 41 00 42 prints as
    // "A.B".
    for (UINT8 byte : entry.optionalData) {
      out += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
    }
    out += "\n";
  }
  return out;
}

// All checks come before the first write: the stored order is readable, a number is free and the
// load option could be built. The entry is written before BootOrder, so the order does not name an
// entry that is not there yet.
BootChange AddBootEntry(OsView &view, const NewBootEntry &entry) {
  bool malformed = false;
  const std::optional<std::vector<std::uint16_t>> order = StoredOrder(view, &malformed);
  if (malformed) {
    return Failed(EFI_INVALID_PARAMETER,
                  "BootOrder holds an odd number of bytes: fix it (boot order) first");
  }
  std::optional<std::uint16_t> free;
  // The counter is wider than an entry number because a 16-bit one would wrap from 0xFFFF to 0 and
  // never leave the loop when every number is taken. With Boot0000 and Boot0002 present it stops
  // at 1.
  for (std::uint32_t n = 0; n <= 0xFFFF && !free; ++n) {
    if (!Exists(view, static_cast<std::uint16_t>(n))) {
      free = static_cast<std::uint16_t>(n);
    }
  }
  if (!free) {
    return Failed(EFI_OUT_OF_RESOURCES, "every number from Boot0000 to BootFFFF is taken");
  }
  const UINT32 attributes = entry.active ? LOAD_OPTION_ACTIVE : 0;
  const auto data = LoadOptionBytes(attributes, entry.label, entry.path, entry.optionalData);
  if (!data) {
    return Failed(EFI_INVALID_PARAMETER, "the device path is longer than a load option holds");
  }
  const std::u16string name = BootName(*free);
  const EFI_STATUS written = view.Write(Global(name), BOOT_VARIABLE_ATTRIBUTES, *data);
  if (EFI_ERROR(written)) {
    return Failed(written, WriteFailed(name, written));
  }
  // The order may still list the free number from an entry deleted earlier, so it is taken out
  // before it is inserted and ends up there once: 2,1,3 with 1 free and `first` set becomes 1,2,3.
  std::vector<std::uint16_t> newOrder = order.value_or(std::vector<std::uint16_t>{});
  newOrder.erase(std::remove(newOrder.begin(), newOrder.end(), *free), newOrder.end());
  newOrder.insert(entry.first ? newOrder.begin() : newOrder.end(), *free);
  const EFI_STATUS ordered =
      view.Write(Global(u"BootOrder"), BOOT_VARIABLE_ATTRIBUTES, OrderData(newOrder));
  if (EFI_ERROR(ordered)) {
    // The entry would be one firmware never boots: it is taken back.
    view.Write(Global(name), 0, {});
    return Failed(ordered, WriteFailed(u"BootOrder", ordered) + "; " + Ucs2ToUtf8(name) +
                               " was deleted again");
  }
  BootChange change;
  change.number = *free;
  return change;
}

BootChange DeleteBootEntry(OsView &view, std::uint16_t number) {
  const std::u16string name = BootName(number);
  UINT32 attributes = 0;
  // Data and attributes are read before the deletion because they are the only copy from which the
  // entry can be written back when BootOrder is refused.
  std::vector<UINT8> before;
  if (EFI_ERROR(view.Read(Global(name), &attributes, &before))) {
    return Failed(EFI_NOT_FOUND, "there is no " + Ucs2ToUtf8(name));
  }
  const EFI_STATUS deleted = view.Write(Global(name), 0, {});
  if (EFI_ERROR(deleted)) {
    return Failed(deleted, WriteFailed(name, deleted));
  }
  bool malformed = false;
  const auto order = StoredOrder(view, &malformed);
  // An order that is missing, malformed or does not list the number is not rewritten, and the
  // deletion stands. Otherwise every occurrence of the number goes.
  if (order && std::find(order->begin(), order->end(), number) != order->end()) {
    std::vector<std::uint16_t> newOrder = *order;
    newOrder.erase(std::remove(newOrder.begin(), newOrder.end(), number), newOrder.end());
    const EFI_STATUS ordered =
        view.Write(Global(u"BootOrder"), BOOT_VARIABLE_ATTRIBUTES, OrderData(newOrder));
    if (EFI_ERROR(ordered)) {
      view.Write(Global(name), attributes, before);
      return Failed(ordered, WriteFailed(u"BootOrder", ordered) + "; " + Ucs2ToUtf8(name) +
                                 " was written back");
    }
  }
  BootChange change;
  change.number = number;
  return change;
}

BootChange SetBootOrder(OsView &view, const std::vector<std::uint16_t> &order) {
  for (size_t i = 0; i < order.size(); ++i) {
    // Searches the numbers before position i; std::find returns its end, here position i itself,
    // when there is no match. For 1,2,1 the search at i = 2 finds the first 1, and the list is
    // refused.
    if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), order[i]) !=
        order.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Failed(EFI_INVALID_PARAMETER, BootNumberText(order[i]) + " is given twice");
    }
    if (!Exists(view, order[i])) {
      return Failed(EFI_NOT_FOUND, "there is no Boot" + BootNumberText(order[i]));
    }
  }
  // Reached only when the whole list has passed, so a refused list leaves the stored order alone.
  const EFI_STATUS status =
      view.Write(Global(u"BootOrder"), BOOT_VARIABLE_ATTRIBUTES, OrderData(order));
  return EFI_ERROR(status) ? Failed(status, WriteFailed(u"BootOrder", status)) : BootChange{};
}

BootChange SetBootNext(OsView &view, std::optional<std::uint16_t> number) {
  if (number && !Exists(view, *number)) {
    return Failed(EFI_NOT_FOUND, "there is no Boot" + BootNumberText(*number));
  }
  // Attributes 0 with no data is how SetVariable is asked to delete a variable.
  const EFI_STATUS status =
      number ? view.Write(Global(u"BootNext"), BOOT_VARIABLE_ATTRIBUTES, U16Data(*number))
             : view.Write(Global(u"BootNext"), 0, {});
  return EFI_ERROR(status) ? Failed(status, WriteFailed(u"BootNext", status)) : BootChange{};
}

// Any 16-bit value is passed on, 0 included; the only judgement comes from the write's status.
BootChange SetBootTimeout(OsView &view, std::optional<std::uint16_t> seconds) {
  const EFI_STATUS status =
      seconds ? view.Write(Global(u"Timeout"), BOOT_VARIABLE_ATTRIBUTES, U16Data(*seconds))
              : view.Write(Global(u"Timeout"), 0, {});
  return EFI_ERROR(status) ? Failed(status, WriteFailed(u"Timeout", status)) : BootChange{};
}
