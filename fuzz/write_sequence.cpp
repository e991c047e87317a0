// The write-path fuzzer's body. The store runs in an image session (machine/image_store.h): the
// flash part model holds the areas, and each boot runs DriverEntry on a fresh emulated machine
// over the part's contents, so that the store set, the volatile store and the name index are
// the driver's own, in the emulated firmware's SMRAM. Every request goes straight to
// SetVariablePipeline, the path the SMI Set command takes; the checks read back through the
// services.
//
// Input:
//   byte 0   bit 0 a backup area follows the first; bits 1-2 the area size (0x4000, 0x8000,
//            0x10000, 0x2000); bit 3 the bytes after the requests are the starting flash
//            contents (one area or both; the rest stays erased); bits 4-5 the StoreConfig
//            (0, 0x01, 0x04, 0x05); bit 6 the driver keeps running from one request to the
//            next (reboots only where the requests say), so that volatile variables and the
//            memory image live on; without it the driver reboots after every request
//   byte 1   number of requests (at most 32; fewer when the input ends first)
//   then 7 bytes per request:
//     0      bits 0-1 what: 0 or 1 SetVariable with the attributes of byte 2; 2 a deletion
//            (attributes 0, no data); 3 a reboot
//     1      bits 0-2 the name; bits 5-7 the vendor: 0-3 vendor A, 4 the sample image's
//            vendor, 5 the EFI global GUID, 6 the vendor whose variables an emergency
//            reclaim keeps, 7 the hardware error GUID (with HwErrRec names)
//     2      the attributes, an index into kAttributeChoices (valid and refused ones)
//     3-4    raw size, little-endian
//     5      bits 6-7 the size: raw % 32, raw % 512, raw % 0x2000, or raw itself (0xFFFF with
//            bit 0 set is 0x10000); bits 0-5 the seed of the data bytes
//     6      power cut: 0 none; n the part loses power during the n-th erase or program of
//            the request (of the boot, for a reboot); the driver then reboots over the flash
//            contents with a fresh driver state
//
// The run boots on the given contents with repair allowed, or on a fresh area when there are
// none or that boot fails. What the services then list is the starting model. An input is
// skipped when that listing fails, or when one of the variables the requests name is
// authenticated or held by a defaults store (a deletion would bring its default back).
//
// After each request (and after the reboot that follows it):
// - no SMRAM allocation or byte is left behind, no free went to an address that was not
//   handed out, and every ScratchPool slice is back;
// - without a cut: the status is not EFI_DEVICE_ERROR (the part does not fail); a deletion
//   answers EFI_SUCCESS when the variable exists and EFI_NOT_FOUND when not; a valid write
//   that keeps the variable's attributes succeeds when QueryVariableInfo reported room for
//   its record; the main store's memory image equals its active flash area;
// - the variables are the model with the request's effect when it succeeded (create and
//   update set the value, append appends, delete removes) and without it when it failed;
//   after a cut, the variable written holds its old or its new value (only the new one when
//   the request answered success), volatile variables are gone and every other variable is
//   as before. On a store without a backup area a cut during a reclaim falls while the only
//   copy is rewritten: any variable may then be missing, but none may hold another value;
// - emergency reclaim: when the store is full and the variable written is one the keep lists
//   protect, reclaim may keep only what the emergency keep list keeps. A successful (or cut)
//   write of such a variable may therefore drop every variable of its store the list does
//   not keep, all of them together, and then reports EMERGENCY_RECLAIM_CODE; a write of any
//   other variable drops nothing;
// - GetNextVariableName lists each variable once, GetVariable reads each with the model's
//   attributes and data, and finds none of the requests' other variables.
// The sequence ends with a reboot and the same checks.
//
#include "fuzz/write_sequence.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "efi/guids.h"
#include "host/emulated_firmware.h"
#include "host/flash_part.h"
#include "host/text.h"
#include "machine/image_store.h"
#include "services/attribute_policy.h"
#include "services/query_variable_info.h"
#include "services/reclaim_and_retry.h"
#include "services/set_variable.h"
#include "store/keep_lists.h"
#include "store/vendor_guids.h"
#include "tests/store_checks.h"

namespace {

using testkit::GuidOf;
using testkit::KeyOf;
using testkit::StatusText;
using testkit::VariableKey;
using testkit::VariableSet;
using testkit::VariableValue;
using MaybeValue = std::optional<VariableValue>;

constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kRequestBytes = 7;
constexpr std::size_t kMaxRequests = 32;
constexpr std::uint8_t kConfigImage = 0x08;
constexpr UINT64 kAreaSizes[] = {0x4000, 0x8000, 0x10000, 0x2000};
constexpr UINT32 kStoreConfigs[] = {0, 0x01, 0x04, 0x05};

constexpr UINT32 kAttributeChoices[] = {
    0x07, 0x07, 0x07, // NV BS RT
    0x03,             // NV BS
    0x47, 0x47,       // append, NV BS RT
    0x43,             // append, NV BS
    0x06,             // volatile
    0x46,             // append, volatile
    0x0F,             // hardware error record
    0x01,             // no access attributes: a deletion
    0x05,             // RT without BS: refused
    0x87,             // an unknown bit: refused
};
constexpr UINT32 kStoredAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS |
                                     EFI_VARIABLE_HARDWARE_ERROR_RECORD;

constexpr EFI_GUID kVendorA = {
    0x6B1E3C52, 0x94D7, 0x4A0F, {0xB2, 0x58, 0x1C, 0x7E, 0x33, 0x90, 0xA4, 0x6D}};
// The vendor of fuzz/make_sample_store's variables.
constexpr EFI_GUID kSampleVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};

using NameList = std::array<const char16_t *, 8>;
// Some names are the sample image's: an ExtHeader record, a full-GUID record, a UCS-2 name.
constexpr NameList kVendorNames = {u"A",
                                   u"Setup",
                                   u"Checked",
                                   u"LongVariableNameOfTheWritePathFuzzer",
                                   u"\u0424\u0430\u0439\u043b",
                                   u"FullGuidForm",
                                   u"Config",
                                   u"x"};
constexpr NameList kGlobalNames = {u"ConIn",    u"ConOut",      u"BootOrder", u"Boot0000",
                                   u"Boot0001", u"DriverOrder", u"Lang",      u"OsIndications"};
constexpr NameList kHardwareErrorNames = {u"HwErrRec0000", u"HwErrRec0001", u"HwErrRec0002",
                                          u"HwErrRec0003", u"HwErrRec0004", u"HwErrRec0005",
                                          u"HwErrRec0006", u"HwErrRec0007"};

struct Vendor {
  const EFI_GUID *guid;
  const NameList *names;
};
constexpr Vendor kVendors[] = {
    {&kVendorA, &kVendorNames},
    {&kVendorA, &kVendorNames},
    {&kVendorA, &kVendorNames},
    {&kVendorA, &kVendorNames},
    {&kSampleVendor, &kVendorNames},
    {&EFI_GLOBAL_VARIABLE, &kGlobalNames},
    {&PRESERVED_VENDOR_GUID, &kVendorNames},
    {&EFI_HARDWARE_ERROR_VARIABLE, &kHardwareErrorNames},
};

// Every variable the requests can name.
std::vector<VariableKey> RequestKeys() {
  std::vector<VariableKey> keys;
  for (const Vendor &vendor : kVendors) {
    for (const char16_t *name : *vendor.names) {
      keys.push_back(KeyOf(name, *vendor.guid));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// ---- The input ------------------------------------------------------------------------------

enum class Op { Set, Delete, Reboot };

struct Request {
  Op op = Op::Set;
  VariableKey key;
  UINT32 attributes = 0;
  std::string data;
  std::uint8_t cut = 0;
};

Request DecodeRequest(std::span<const std::uint8_t, kRequestBytes> bytes) {
  Request request;
  const std::uint8_t kind = bytes[0] & 3;
  request.op = kind == 2 ? Op::Delete : kind == 3 ? Op::Reboot : Op::Set;
  const Vendor &vendor = kVendors[bytes[1] >> 5];
  request.key = KeyOf((*vendor.names)[bytes[1] & 7], *vendor.guid);
  request.cut = bytes[6];
  if (request.op != Op::Set) {
    return request;
  }
  request.attributes = kAttributeChoices[bytes[2] % std::size(kAttributeChoices)];
  const std::size_t raw = bytes[3] | static_cast<std::size_t>(bytes[4]) << 8;
  const std::uint8_t seed = bytes[5] & 0x3F;
  constexpr std::size_t kModuli[] = {32, 512, 0x2000};
  const std::size_t sizeClass = bytes[5] >> 6;
  const std::size_t size = sizeClass < std::size(kModuli) ? raw % kModuli[sizeClass]
                                                          : raw + (raw == 0xFFFF ? seed & 1 : 0);
  request.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    request.data[i] = static_cast<char>(seed * 37 + i * 13 + (i >> 8));
  }
  return request;
}

struct Input {
  UINT64 areaSize = 0;
  bool backup = false;
  UINT32 storeConfig = 0;
  bool reopenEach = true; // the store is re-opened after every request
  std::vector<Request> requests;
  std::span<const std::uint8_t> image; // the starting flash contents; empty for a fresh area
};

std::size_t RequestCount(std::span<const std::uint8_t> bytes) {
  return std::min({static_cast<std::size_t>(bytes[1]), kMaxRequests,
                   (bytes.size() - kHeaderBytes) / kRequestBytes});
}

Input DecodeInput(std::span<const std::uint8_t> bytes) {
  Input input;
  input.backup = (bytes[0] & 1) != 0;
  input.areaSize = kAreaSizes[(bytes[0] >> 1) & 3];
  input.storeConfig = kStoreConfigs[(bytes[0] >> 4) & 3];
  input.reopenEach = (bytes[0] & 0x40) == 0;
  const std::size_t count = RequestCount(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    input.requests.push_back(
        DecodeRequest(bytes.subspan(kHeaderBytes + i * kRequestBytes).first<kRequestBytes>()));
  }
  if (bytes[0] & kConfigImage) {
    input.image = bytes.subspan(kHeaderBytes + count * kRequestBytes);
  }
  return input;
}

// ---- What a request does --------------------------------------------------------------------

bool IsVolatile(const VariableValue &value) {
  return (value.attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
}

bool IsDeletion(const Request &request) {
  const UINT32 attributes = request.attributes;
  return (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0 ||
         ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && request.data.empty());
}

// The variable after the request succeeded; none for a deletion.
MaybeValue Effect(const Request &request, const MaybeValue &old) {
  if (IsDeletion(request)) {
    return std::nullopt;
  }
  VariableValue value{request.attributes & kStoredAttributes, request.data};
  if ((request.attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && old) {
    value.data = old->data + request.data;
  }
  return value;
}

bool KeepListed(const VariableKey &key) {
  const EFI_GUID guid = GuidOf(key);
  return AnyFilter(EmergencyKeepList, key.name.c_str(), &guid);
}

// Whether a valid write that keeps the variable's attributes must find room: when
// the name (in UCS-2) and data are no larger than the largest variable, and QueryVariableInfo
// (the space after a reclaim) reports enough for the record, a new GuidTable entry and the gap
// the free-space rule keeps.
bool MustFit(const Request &request, const VariableValue &value, const MaybeValue &old) {
  const EFI_GUID guid = GuidOf(request.key);
  if (EFI_ERROR(ValidateVariableParameters(request.key.name.c_str(), &guid, request.attributes,
                                           request.data.size(), request.data.data())) ||
      (old && old->attributes != value.attributes)) {
    return false;
  }
  UINT64 maximum = 0;
  UINT64 remaining = 0;
  UINT64 largest = 0;
  if (QueryVariableInfo(value.attributes, &maximum, &remaining, &largest) != EFI_SUCCESS) {
    return false;
  }
  const UINT64 nameAndData = 2 * (request.key.name.size() + 1) + value.data.size();
  return nameAndData <= LARGEST_VARIABLE && remaining >= 11 + nameAndData + 16 + 32;
}

// ---- Text -----------------------------------------------------------------------------------

std::string Describe(const VariableKey &key) {
  return Ucs2ToUtf8(key.name) + "/" + GuidToString(GuidOf(key)).substr(0, 8);
}

std::string Describe(const MaybeValue &value) {
  if (!value) {
    return "absent";
  }
  std::ostringstream out;
  out << "attributes 0x" << std::hex << value->attributes << std::dec << ", " << value->data.size()
      << " bytes";
  const std::size_t shown = std::min<std::size_t>(value->data.size(), 8);
  if (shown != 0) {
    out << " " << HexString(value->data.data(), shown) << (shown < value->data.size() ? "..." : "");
  }
  return out.str();
}

MaybeValue Find(const VariableSet &set, const VariableKey &key) {
  const auto it = set.find(key);
  return it == set.end() ? std::nullopt : MaybeValue(it->second);
}

// ---- Judging what the store holds -----------------------------------------------------------

struct Expectation {
  VariableSet others;                    // every variable but the one written, as before
  std::optional<VariableKey> target;     // the variable written
  std::vector<MaybeValue> targetChoices; // its allowed values
  std::vector<VariableKey> droppable;    // what an emergency reclaim drops, all together
  bool emergencyAllowed = false;         // whether one may have run
  bool anyMayVanish = false;             // the only copy of the store was being rewritten
};

// The mismatches between `found` and the expectation; empty when it holds.
std::string Judge(const VariableSet &found, const Expectation &e) {
  const bool dropped = e.emergencyAllowed && !e.droppable.empty() &&
                       std::none_of(e.droppable.begin(), e.droppable.end(),
                                    [&](const VariableKey &key) { return found.contains(key); });
  VariableSet keys = found;
  keys.insert(e.others.begin(), e.others.end());
  std::string mismatches;
  const auto mismatch = [&](const VariableKey &key, const MaybeValue &got,
                            const std::string &want) {
    mismatches += (mismatches.empty() ? "" : "; ") + Describe(key) + " reads " + Describe(got) +
                  ", expected " + want;
  };
  for (const auto &[key, unused] : keys) {
    const MaybeValue got = Find(found, key);
    if (e.target && key == *e.target) {
      continue;
    }
    const MaybeValue want = Find(e.others, key);
    const bool mayVanish =
        e.anyMayVanish ||
        (dropped && std::find(e.droppable.begin(), e.droppable.end(), key) != e.droppable.end());
    if (got != want && !(want && !got && mayVanish)) {
      mismatch(key, got, Describe(want));
    }
  }
  if (e.target) {
    const MaybeValue got = Find(found, *e.target);
    const auto &choices = e.targetChoices;
    if (std::find(choices.begin(), choices.end(), got) == choices.end() &&
        !(e.anyMayVanish && !got)) {
      std::string want;
      for (const MaybeValue &choice : choices) {
        want += (want.empty() ? "" : " or ") + Describe(choice);
      }
      mismatch(*e.target, got, want);
    }
  }
  return mismatches;
}

VariableSet WithoutVolatile(VariableSet set) {
  std::erase_if(set, [](const auto &entry) { return IsVolatile(entry.second); });
  return set;
}

// ---- The run --------------------------------------------------------------------------------

struct Resources {
  std::size_t allocations = 0;
  std::size_t bytes = 0;
  std::size_t invalidFrees = 0;
};

Resources Measure(ImageSession &session) {
  const EmulatedFirmware *firmware = &session.Machine().Firmware();
  return {firmware->LiveSmramAllocations(), firmware->LiveSmramBytes(), firmware->InvalidFrees()};
}

class Run {
public:
  Run(const WriteSequenceOptions &options, const Input &input)
      : options_(options), input_(input), keys_(RequestKeys()) {}

  WriteSequenceResult Go() {
    if (!Start()) {
      return result_;
    }
    bool rebooted = false;
    for (std::size_t i = 0; i < input_.requests.size(); ++i) {
      const Request &request = input_.requests[i];
      step_ = "request " + std::to_string(i + 1);
      rebooted = request.op == Op::Reboot || input_.reopenEach;
      if (!(request.op == Op::Reboot ? Reboot(request.cut) : Write(request)) ||
          (request.op != Op::Reboot && input_.reopenEach && !Reboot(0))) {
        return result_;
      }
    }
    if (!rebooted) {
      step_ = "the final reboot";
      Reboot(0);
    }
    return result_;
  }

private:
  bool Fail(const std::string &message) {
    result_ = {WriteSequenceResult::Outcome::Failed, step_ + ": " + message};
    Trace() << "FAILED " << result_.message << "\n";
    return false;
  }

  std::ostream &Trace() { return options_.trace != nullptr ? *options_.trace : null_; }

  EFI_STATUS Boot() { return session_->Boot(SessionOptions{input_.storeConfig, true}); }

  // The first boot and the starting model.
  bool Start() {
    EFI_STATUS status = EFI_NOT_STARTED;
    if (!input_.image.empty()) {
      std::vector<UINT8> contents = FreshImage(input_.areaSize, input_.backup);
      std::copy_n(input_.image.begin(), std::min(input_.image.size(), contents.size()),
                  contents.begin());
      session_ = std::make_unique<ImageSession>(
          std::make_unique<FlashPart>(IMAGE_FLASH_BASE, std::move(contents)),
          ImageLayout{input_.areaSize, input_.backup});
      status = Boot();
      Trace() << "boot on the given contents: " << StatusText(status) << "\n";
    }
    if (EFI_ERROR(status)) {
      session_.reset();
      session_ = ImageSession::Fresh(input_.areaSize, input_.backup);
      status = Boot();
      Trace() << "boot on a fresh area: " << StatusText(status) << "\n";
      if (EFI_ERROR(status)) {
        return Fail("a fresh area does not boot: " + StatusText(status));
      }
    }
    model_ = testkit::ReadAll();
    std::string reason;
    if (std::any_of(model_.begin(), model_.end(),
                    [](const auto &entry) { return entry.first.name == u"<error>"; })) {
      reason = "the starting store does not list: " + testkit::Describe(model_);
    }
    for (const VariableKey &key : keys_) {
      const EFI_GUID guid = GuidOf(key);
      const MaybeValue value = Find(model_, key);
      if (IsDefaultsBacked(key.name.c_str(), &guid)) {
        reason = "a defaults store holds " + Describe(key);
      } else if (value && (value->attributes & VARIABLE_AUTH_BITS) != 0) {
        reason = Describe(key) + " is an authenticated variable";
      }
    }
    if (!reason.empty()) {
      result_ = {WriteSequenceResult::Outcome::Skipped, reason};
      Trace() << "skipped: " << reason << "\n";
      return false;
    }
    Trace() << "starting with " << model_.size() << " variables\n";
    return true;
  }

  bool CheckResources(const Resources &before) {
    const Resources after = Measure(*session_);
    if (after.allocations != before.allocations || after.bytes != before.bytes) {
      return Fail("SMRAM leaked: " + std::to_string(before.allocations) + " allocations (" +
                  std::to_string(before.bytes) + " bytes) before, " +
                  std::to_string(after.allocations) + " (" + std::to_string(after.bytes) +
                  " bytes) after");
    }
    if (after.invalidFrees != before.invalidFrees) {
      return Fail("a free of SMRAM that was not handed out");
    }
    if (!testkit::NoScratchSliceInUse()) {
      return Fail("a ScratchPool slice is still in use");
    }
    return true;
  }

  // Where the main store's memory image first differs from its active flash area; none when
  // they are equal.
  std::optional<UINT64> MemoryDiffersFromFlash() {
    const VariableStore &main = session_->Main();
    const std::span<const UINT8> flash =
        session_->Part().Bytes(session_->Part().Base() + session_->ActiveAreaOffset(), main.Length);
    if (std::memcmp(flash.data(), main.Begin, flash.size()) == 0) {
      return std::nullopt;
    }
    const auto [at, unused] = std::mismatch(flash.begin(), flash.end(), main.Begin);
    return at == flash.end() ? std::nullopt : std::optional<UINT64>(at - flash.begin());
  }

  // Reads the store and holds it to the expectation; the model becomes what was read.
  bool Check(const Expectation &e) {
    const VariableSet found = testkit::ReadAll();
    for (const VariableKey &key : keys_) {
      VariableValue value;
      const EFI_STATUS read = testkit::ReadValue(key, &value);
      if (!found.contains(key) && read != EFI_NOT_FOUND) {
        return Fail("GetVariable answers " + StatusText(read) + " for " + Describe(key) +
                    ", which GetNextVariableName does not list");
      }
    }
    const std::string mismatches = Judge(found, e);
    if (!mismatches.empty()) {
      Expectation emergency = e;
      emergency.emergencyAllowed = true;
      const bool emergencyPass = !e.emergencyAllowed && Judge(found, emergency).empty();
      return Fail((emergencyPass ? "an emergency reclaim for a variable the keep lists do not "
                                   "protect: "
                                 : "") +
                  mismatches);
    }
    Trace() << "  " << found.size() << " variables\n";
    model_ = found;
    return true;
  }

  bool Reboot(std::uint8_t cut) {
    FlashPart &part = session_->Part();
    part.Reboot();
    part.CutPowerAt(cut);
    EFI_STATUS status = Boot();
    Trace() << step_ << ": reboot" << (cut ? ", cut at operation " + std::to_string(cut) : "")
            << ": " << StatusText(status);
    if (part.PowerCutReached()) {
      part.Reboot();
      status = Boot();
      Trace() << " (power lost), again: " << StatusText(status);
    }
    part.CutPowerAt(0);
    Trace() << "\n";
    if (EFI_ERROR(status)) {
      return Fail("the store does not re-open: " + StatusText(status));
    }
    Expectation e;
    e.others = WithoutVolatile(model_);
    return Check(e);
  }

  bool Write(const Request &request) {
    const MaybeValue old = Find(model_, request.key);
    const MaybeValue effect = Effect(request, old);
    const bool mustFit = request.op == Op::Set && effect && MustFit(request, *effect, old);
    Expectation e;
    e.others = model_;
    e.others.erase(request.key);
    e.target = request.key;
    // An emergency reclaim drops, from the store the variable lives in, what its list does
    // not keep.
    const bool volatileTarget = effect ? IsVolatile(*effect) : old && IsVolatile(*old);
    for (const auto &[key, value] : e.others) {
      if (IsVolatile(value) == volatileTarget && !KeepListed(key)) {
        e.droppable.push_back(key);
      }
    }

    FlashPart &part = session_->Part();
    const Resources before = Measure(*session_);
    const std::size_t codesBefore = session_->Machine().Firmware().StatusCodes().size();
    const std::uint64_t erasesBefore = part.Counters().Erases;
    part.CutPowerAt(request.cut);
    const EFI_GUID guid = GuidOf(request.key);
    const UINT32 attributes = request.op == Op::Delete ? 0 : request.attributes;
    const EFI_STATUS status = SetVariablePipeline(request.key.name.c_str(), &guid, attributes,
                                                  request.data.size(), request.data.data());
    const bool cut = part.PowerCutReached();
    part.CutPowerAt(0);
    const bool erased = part.Counters().Erases != erasesBefore;
    const bool succeeded = !EFI_ERROR(status);
    Trace() << step_ << ": " << (request.op == Op::Delete ? "delete " : "set ")
            << Describe(request.key) << " attributes 0x" << std::hex << attributes << std::dec
            << ", " << request.data.size() << " bytes"
            << (request.cut ? ", cut at operation " + std::to_string(request.cut) : "") << ": "
            << StatusText(status) << (erased ? " (erased)" : "") << (cut ? " (power lost)" : "")
            << "\n";
    if (!CheckResources(before)) {
      return false;
    }
    e.emergencyAllowed = (succeeded || cut) && KeepListed(request.key);

    if (!cut) {
      if (status == EFI_DEVICE_ERROR) {
        return Fail("SetVariable answers Device Error on a working part");
      }
      if (request.op == Op::Delete && status != (old ? EFI_SUCCESS : EFI_NOT_FOUND)) {
        return Fail("deleting " + Describe(old) + " answers " + StatusText(status));
      }
      if (mustFit && !succeeded) {
        return Fail("SetVariable answers " + StatusText(status) +
                    " though QueryVariableInfo reported room");
      }
      if (const std::optional<UINT64> at = MemoryDiffersFromFlash()) {
        std::ostringstream where;
        where << "0x" << std::hex << *at << " of the area at 0x" << session_->ActiveAreaOffset();
        return Fail("the main store's memory image differs from its active flash area at " +
                    where.str());
      }
      e.targetChoices = {succeeded ? effect : old};
      if (!Check(e)) {
        return false;
      }
      // The loss of the variables an emergency reclaim drops is reported, never silent.
      const std::vector<EmulatedFirmware::StatusCodeRecord> &codes =
          session_->Machine().Firmware().StatusCodes();
      const bool reported =
          std::any_of(codes.begin() + static_cast<std::ptrdiff_t>(codesBefore), codes.end(),
                      [](const auto &code) { return code.Value == EMERGENCY_RECLAIM_CODE; });
      const bool dropped =
          !e.droppable.empty() &&
          std::none_of(e.droppable.begin(), e.droppable.end(),
                       [&](const VariableKey &key) { return model_.contains(key); });
      if (!e.droppable.empty() && reported != dropped) {
        return Fail(dropped ? "an emergency reclaim dropped variables and reported no status code"
                            : "an emergency reclaim was reported, but nothing was dropped");
      }
      return true;
    }

    // Power was lost during the request: reboot over what the flash holds.
    part.Reboot();
    const EFI_STATUS rebooted = Boot();
    Trace() << "  reboot: " << StatusText(rebooted) << "\n";
    if (EFI_ERROR(rebooted)) {
      return Fail("after the cut the store does not re-open: " + StatusText(rebooted));
    }
    e.others = WithoutVolatile(e.others);
    const auto durable = [](const MaybeValue &value) {
      return value && !IsVolatile(*value) ? value : std::nullopt;
    };
    e.targetChoices = {durable(effect)};
    if (!succeeded) {
      e.targetChoices.push_back(durable(old));
    }
    e.anyMayVanish = erased && !input_.backup;
    return Check(e);
  }

  const WriteSequenceOptions &options_;
  const Input &input_;
  const std::vector<VariableKey> keys_;
  std::unique_ptr<ImageSession> session_;
  VariableSet model_;
  WriteSequenceResult result_;
  std::string step_ = "start";
  std::ostringstream null_;
};

} // namespace

WriteSequenceResult RunWriteSequence(std::span<const std::uint8_t> input,
                                     const WriteSequenceOptions &options) {
  if (input.size() < kHeaderBytes) {
    return {};
  }
  const Input decoded = DecodeInput(input);
  return Run(options, decoded).Go();
}

std::vector<std::uint8_t> WithStartingImage(std::span<const std::uint8_t> input,
                                            std::span<const std::uint8_t> image) {
  if (input.size() < kHeaderBytes) {
    return {};
  }
  std::vector<std::uint8_t> bytes(input.begin(), input.begin() + kHeaderBytes +
                                                     RequestCount(input) * kRequestBytes);
  bytes[0] |= kConfigImage;
  bytes.insert(bytes.end(), image.begin(), image.end());
  return bytes;
}
