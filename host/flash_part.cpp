// FlashPart: the NOR flash model behind FlashDevice, its image files, fault injection and the
// static device table that dispatches to the bound part.
#include "host/flash_part.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

// Why base and size cannot make a part, or null when they can.
const char *GeometryError(EFI_PHYSICAL_ADDRESS base, UINT64 size) {
  if (base % FlashPart::BlockSize != 0) {
    return "flash base is not 4 KiB-aligned";
  }
  if (size == 0 || size % FlashPart::BlockSize != 0) {
    return "flash size is not a non-zero multiple of 4 KiB";
  }
  // The sum is allowed to be exactly 0 so that a part may end at the very top of the address
  // space. Base 0xFFFFFFFFFFFFF000 with size 0x1000 sums to 0 and is accepted; size 0x2000 sums to
  // 0x1000, below base, and is refused.
  if (base + size < base && base + size != 0) {
    return "flash range wraps around the address space";
  }
  return nullptr;
}

void SetError(std::string *error, std::string message) {
  if (error != nullptr) {
    *error = std::move(message);
  }
}

// A fixed 64-bit mixer (SplitMix64's finaliser): the same input always tears the same way.
std::uint64_t Mix(std::uint64_t x) {
  // The addition comes first because the xor and multiply steps alone would map an input of 0 to
  // 0.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Some of the bits in bits, chosen by h: a proper, non-empty subset when there are two or
// more, so that a torn byte matches neither its old nor its new value.
UINT8 SomeBits(UINT8 bits, std::uint64_t h) {
  if (bits == 0) {
    return 0;
  }
  // One bit has no proper, non-empty subset, so the low bit of h decides whether it changes. A
  // byte torn here therefore ends as exactly its old or its new value.
  if (std::popcount(bits) == 1) {
    return (h & 1) != 0 ? bits : 0;
  }
  // In two's complement, and-ing a value with its negation isolates its lowest set bit: 0x0C gives
  // 0x04.
  const UINT8 lowest = static_cast<UINT8>(bits & -bits);
  UINT8 chosen = static_cast<UINT8>(bits & h);
  // Masking with h can pick nothing or everything, and the lowest bit repairs both cases. With
  // bits 0x0C, an empty choice becomes 0x04 and a full one becomes 0x08.
  if (chosen == 0) {
    chosen = lowest;
  } else if (chosen == bits) {
    chosen = static_cast<UINT8>(bits & ~lowest);
  }
  return chosen;
}

// Like the other Device functions, this looks up the bound part on each call, so one shared table
// serves whichever part the calling thread has bound at that moment.
EFI_STATUS DeviceRead(EFI_PHYSICAL_ADDRESS address, UINT64 length, void *buffer) {
  FlashPart *part = FlashPart::Current();
  return part == nullptr ? EFI_NOT_READY : part->Read(address, length, buffer);
}

EFI_STATUS DeviceErase(EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  FlashPart *part = FlashPart::Current();
  return part == nullptr ? EFI_NOT_READY : part->Erase(address, length);
}

EFI_STATUS DeviceWrite(EFI_PHYSICAL_ADDRESS address, UINT64 length, const void *source) {
  FlashPart *part = FlashPart::Current();
  return part == nullptr ? EFI_NOT_READY : part->Write(address, length, source);
}

EFI_STATUS DeviceWriteEnable() {
  FlashPart *part = FlashPart::Current();
  return part == nullptr ? EFI_NOT_READY : part->WriteEnable();
}

EFI_STATUS DeviceWriteDisable() {
  FlashPart *part = FlashPart::Current();
  return part == nullptr ? EFI_NOT_READY : part->WriteDisable();
}

// The initialisers are positional and must follow the member order of FlashDevice. The fourth
// entry is null: the model supplies no function there.
FlashDevice gDeviceTable = {
    DeviceRead, DeviceErase, DeviceWrite, nullptr, DeviceWriteEnable, DeviceWriteDisable,
};

EFI_STATUS LocatorGetFlashDevice(FlashDevice **device) {
  if (device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FlashPart::Current() == nullptr) {
    *device = nullptr;
    return EFI_NOT_FOUND;
  }
  *device = &gDeviceTable;
  return EFI_SUCCESS;
}

FLASH_LOCATOR_PROTOCOL gLocator = {LocatorGetFlashDevice};

} // namespace

// ---- Construction and files ----------------------------------------------------------------

FlashPart::FlashPart(EFI_PHYSICAL_ADDRESS base, UINT64 size)
    : FlashPart(base, std::vector<UINT8>(size, 0xFF)) {}

FlashPart::FlashPart(EFI_PHYSICAL_ADDRESS base, std::vector<UINT8> contents)
    : FlashPart(base, HeldBytes(std::move(contents))) {}

FlashPart::FlashPart(EFI_PHYSICAL_ADDRESS base, HeldBytes contents)
    : base_(base), contents_(std::move(contents)) {
  // The size is taken from the member, because the parameter has already been moved from. The
  // other constructors delegate here, so this one check covers them all.
  if (const char *problem = GeometryError(base, contents_.size())) {
    throw std::invalid_argument(problem);
  }
}

FlashPart::~FlashPart() {
  ThreadBinding<FlashPart>::Forget(this);
}

std::unique_ptr<FlashPart> FlashPart::Load(const std::filesystem::path &path,
                                           EFI_PHYSICAL_ADDRESS base, std::string *error) {
  std::error_code code;
  // The error_code overload reports a missing or unreadable path through *error instead of
  // throwing.
  const std::uintmax_t size = std::filesystem::file_size(path, code);
  if (code) {
    SetError(error, path.string() + ": " + code.message());
    return nullptr;
  }
  // The constructor would reject the same sizes by throwing. Checking here first turns that into a
  // null result with a reason, and avoids allocating a buffer for an unusable file.
  if (const char *problem = GeometryError(base, size)) {
    SetError(error, path.string() + ": " + problem);
    return nullptr;
  }
  std::vector<UINT8> contents(size);
  std::ifstream in(path, std::ios::binary);
  // A read that yields fewer than size bytes also sets the stream's fail state, so a file that
  // shrank after its size was taken is refused, not padded.
  if (!in.read(reinterpret_cast<char *>(contents.data()), static_cast<std::streamsize>(size))) {
    SetError(error, path.string() + ": cannot read the flash image");
    return nullptr;
  }
  auto part = std::make_unique<FlashPart>(base, std::move(contents));
  part->filePath_ = path;
  return part;
}

bool FlashPart::Save(std::string *error) {
  if (filePath_.empty()) {
    SetError(error, "the flash part has no image file");
    return false;
  }
  return SaveAs(filePath_, error);
}

bool FlashPart::SaveAs(const std::filesystem::path &path, std::string *error) {
  std::filesystem::path temporary = path;
  // The suffix is appended to the whole name (flash.bin becomes flash.bin.tmp), which keeps the
  // temporary in the target's directory, so the rename below need not cross file systems.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // Written bytes may still sit in the stream's buffer, so the flush is tested too: a full disk
    // may show up only there. The enclosing scope closes the stream before the rename.
    if (!out.write(reinterpret_cast<const char *>(contents_.data()),
                   static_cast<std::streamsize>(contents_.size())) ||
        !out.flush()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      SetError(error, temporary.string() + ": cannot write the flash image");
      return false;
    }
  }
  std::error_code code;
  std::filesystem::rename(temporary, path, code);
  if (code) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    SetError(error, path.string() + ": " + code.message());
    return false;
  }
  // The path is adopted only after the rename succeeded, so a failed SaveAs leaves Save() pointing
  // at the earlier file.
  filePath_ = path;
  return true;
}

std::span<UINT8> FlashPart::Bytes(EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  UINT64 offset = 0;
  if (!Offset(address, length, &offset)) {
    throw std::out_of_range("flash range outside the part");
  }
  return std::span<UINT8>(contents_).subspan(offset, length);
}

std::span<const UINT8> FlashPart::Bytes(EFI_PHYSICAL_ADDRESS address, UINT64 length) const {
  UINT64 offset = 0;
  if (!Offset(address, length, &offset)) {
    throw std::out_of_range("flash range outside the part");
  }
  return std::span<const UINT8>(contents_).subspan(offset, length);
}

bool FlashPart::Offset(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT64 *offset) const {
  const UINT64 size = contents_.size();
  // The test subtracts instead of computing address + length, which could overflow. With base
  // 0x1000 and size 0x2000, address 0x2800 leaves 0x800 bytes, so length 0x800 passes and 0x801
  // fails. An empty range at the very end also passes, with an offset equal to the size.
  if (address < base_ || address - base_ > size || length > size - (address - base_)) {
    return false;
  }
  *offset = address - base_;
  return true;
}

// ---- Device operations -------------------------------------------------------------------

std::optional<EFI_STATUS> FlashPart::CheckChange(EFI_PHYSICAL_ADDRESS address, UINT64 length,
                                                 bool hasSource, bool fail, UINT64 *offset) const {
  // An injected failure overrides each result here, even the success of an empty range, but
  // nothing is touched on these paths.
  if (!Offset(address, length, offset) || (length != 0 && !hasSource)) {
    return fail ? EFI_DEVICE_ERROR : EFI_INVALID_PARAMETER;
  }
  if (powerLost_) {
    return EFI_DEVICE_ERROR;
  }
  if (!writeEnabled_) {
    return fail ? EFI_DEVICE_ERROR : EFI_ACCESS_DENIED;
  }
  // This comes after the window check, so an empty Erase or Write with the window closed is still
  // refused.
  if (length == 0) {
    return fail ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  // An empty optional guarantees a non-zero length inside the part. Erase and Write depend on that
  // when they compute offset + length - 1, and the tearing code when it takes a remainder by the
  // length.
  return std::nullopt;
}

EFI_STATUS FlashPart::Read(EFI_PHYSICAL_ADDRESS address, UINT64 length, void *buffer) {
  ++counters_.Reads;
  // The failure advances before any check, so calls that are then rejected also count towards the
  // n-th.
  const bool fail = TakeFailure(FlashCall::Read);
  UINT64 offset = 0;
  if (!Offset(address, length, &offset) || (length != 0 && buffer == nullptr)) {
    return fail ? EFI_DEVICE_ERROR : EFI_INVALID_PARAMETER;
  }
  if (fail) {
    // Taking the failure leaves its Touch in place, so it can still be read here. The minimum caps
    // it at the range, which is how TouchAll comes to mean the whole range.
    const UINT64 copied = std::min(length, failures_[static_cast<int>(FlashCall::Read)].Touch);
    if (copied != 0) {
      std::memcpy(buffer, contents_.data() + offset, copied);
    }
    return EFI_DEVICE_ERROR;
  }
  if (length != 0) {
    std::memcpy(buffer, contents_.data() + offset, length);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FlashPart::Erase(EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  ++counters_.Erases;
  const bool fail = TakeFailure(FlashCall::Erase);
  UINT64 offset = 0;
  if (const std::optional<EFI_STATUS> refused = CheckChange(address, length, true, fail, &offset)) {
    return *refused;
  }
  const UINT64 firstBlock = offset / BlockSize;
  // The count runs from the block of the first byte to the block of the last. Offset 0x1FFF with
  // length 2 touches blocks 1 and 2, so the count is 2 although only two bytes were named.
  const UINT64 blockCount = (offset + length - 1) / BlockSize - firstBlock + 1;
  // This must run before any path below changes the array, or the baseline would hold bytes
  // already erased.
  KeepOriginal(firstBlock * BlockSize, blockCount * BlockSize);
  if (fail) {
    const UINT64 touched =
        std::min(blockCount, failures_[static_cast<int>(FlashCall::Erase)].Touch);
    EraseBlocks(firstBlock, touched);
    TellChange(true, firstBlock * BlockSize, touched * BlockSize);
    return EFI_DEVICE_ERROR;
  }
  ++counters_.EraseProgramOperations;
  const bool torn = TakePowerCut();
  // The record holds the range as the caller gave it, not widened to whole blocks, and is added
  // only after TakePowerCut has settled whether the operation is torn.
  if (journal_ != nullptr) {
    journal_->push_back({true, offset, length, torn});
  }
  if (torn) {
    TearErase(firstBlock, blockCount);
    TellChange(true, firstBlock * BlockSize, blockCount * BlockSize);
    return EFI_DEVICE_ERROR;
  }
  EraseBlocks(firstBlock, blockCount);
  TellChange(true, firstBlock * BlockSize, blockCount * BlockSize);
  return EFI_SUCCESS;
}

EFI_STATUS FlashPart::Write(EFI_PHYSICAL_ADDRESS address, UINT64 length, const void *source) {
  ++counters_.Writes;
  const bool fail = TakeFailure(FlashCall::Write);
  UINT64 offset = 0;
  if (const std::optional<EFI_STATUS> refused =
          CheckChange(address, length, source != nullptr, fail, &offset)) {
    return *refused;
  }
  const auto *bytes = static_cast<const UINT8 *>(source);
  KeepOriginal(offset, length);
  if (fail) {
    const UINT64 touched = std::min(length, failures_[static_cast<int>(FlashCall::Write)].Touch);
    // With a touch of 0 these three calls do nothing: the loop is empty, no page is charged and
    // the sink is not told.
    Program(offset, touched, bytes);
    ChargeProgram(offset, touched);
    TellChange(false, offset, touched);
    return EFI_DEVICE_ERROR;
  }
  ++counters_.EraseProgramOperations;
  const bool torn = TakePowerCut();
  if (journal_ != nullptr) {
    journal_->push_back({false, offset, length, torn});
  }
  if (torn) {
    TearProgram(offset, length, bytes);
    TellChange(false, offset, length);
    return EFI_DEVICE_ERROR;
  }
  Program(offset, length, bytes);
  ChargeProgram(offset, length);
  TellChange(false, offset, length);
  return EFI_SUCCESS;
}

EFI_STATUS FlashPart::WriteEnable() {
  ++counters_.WriteEnables;
  // TakeFailure stands first in the condition so that the call is counted against an armed failure
  // even when power is already lost.
  if (TakeFailure(FlashCall::WriteEnable) || powerLost_) {
    return EFI_DEVICE_ERROR;
  }
  writeEnabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS FlashPart::WriteDisable() {
  ++counters_.WriteDisables;
  writeEnabled_ = false;
  return EFI_SUCCESS;
}

bool FlashPart::MapUnchanged(EFI_PHYSICAL_ADDRESS address, UINT64 length, HeldBytes *copy) const {
  *copy = {};
  UINT64 offset = 0;
  // An empty range gives false even when it lies inside the part.
  if (!Offset(address, length, &offset) || length == 0 ||
      !contents_.MapAgain(static_cast<std::size_t>(offset), static_cast<std::size_t>(length),
                          copy)) {
    return false;
  }
  // Reading both costs page-cache pages only; a changed byte makes the copy the file's, not
  // the part's.
  if (!std::equal(copy->begin(), copy->end(),
                  contents_.begin() + static_cast<std::ptrdiff_t>(offset))) {
    *copy = {};
    return false;
  }
  return true;
}

void FlashPart::KeepBaseline() {
  keepBaseline_ = true;
  // A block absent from the map counts as unchanged, so emptying the map makes the present
  // contents the new baseline without copying anything.
  baseline_.clear();
}

bool FlashPart::DiffersFromBaseline() const {
  // Bytes are compared, not just the presence of kept blocks, so a block that was erased and then
  // programmed back to its old bytes does not count as a difference.
  for (const auto &[block, bytes] : baseline_) {
    if (!std::equal(bytes.begin(), bytes.end(),
                    contents_.begin() + static_cast<std::ptrdiff_t>(block * BlockSize))) {
      return true;
    }
  }
  return false;
}

void FlashPart::KeepOriginal(UINT64 offset, UINT64 length) {
  if (!keepBaseline_ || length == 0) {
    return;
  }
  for (UINT64 block = offset / BlockSize; block <= (offset + length - 1) / BlockSize; ++block) {
    // Only the first change to a block may store it; a later copy would already contain earlier
    // changes.
    if (baseline_.count(block) == 0) {
      const auto start = contents_.begin() + static_cast<std::ptrdiff_t>(block * BlockSize);
      baseline_.emplace(block, std::vector<UINT8>(start, start + BlockSize));
    }
  }
}

void FlashPart::EraseBlocks(UINT64 firstBlock, UINT64 count) {
  std::fill_n(contents_.begin() + static_cast<std::ptrdiff_t>(firstBlock * BlockSize),
              count * BlockSize, UINT8{0xFF});
  counters_.BytesErased += count * BlockSize;
  ChargeErase(firstBlock, count);
}

void FlashPart::Program(UINT64 offset, UINT64 length, const UINT8 *source) {
  UINT8 *target = contents_.data() + offset;
  for (UINT64 i = 0; i < length; ++i) {
    // Programming can only clear bits: old 0xF0 with source 0x3C gives 0x30, and the low bits set
    // in the source stay 0.
    target[i] &= source[i];
  }
  counters_.BytesProgrammed += length;
}

void FlashPart::SetTiming(const FlashTiming &timing) {
  // ChargeProgram divides by the page size, so 0 is refused before it can be stored.
  if (timing.PageSize == 0) {
    throw std::invalid_argument("flash page size is 0");
  }
  timing_ = timing;
}

void FlashPart::ChargeProgram(UINT64 offset, UINT64 length) {
  if (length == 0) {
    return;
  }
  // Pages are counted in flash addresses, so a part at any 4 KiB base pages the same way.
  const UINT64 first = (base_ + offset) / timing_.PageSize;
  // The last byte's page is used, not the end address, so a range ending on a page boundary does
  // not pay for the next page. From flash address 0xF0, 0x20 bytes with 256-byte pages end at
  // 0x10F, touching pages 0 and 1: two programs.
  const UINT64 last = (base_ + offset + length - 1) / timing_.PageSize;
  const std::uint64_t pages = last - first + 1;
  counters_.ProgramOperations += pages;
  counters_.BusyNanoseconds += pages * timing_.PageProgramNs;
}

void FlashPart::ChargeErase(UINT64 firstBlock, UINT64 count) {
  constexpr UINT64 kSectorsPerBlock = FLASH_ERASE_BLOCK_SIZE / BlockSize;
  // Walks the range greedily, taking a whole 64 KiB block where one is aligned and fully covered,
  // and one 4 KiB sector otherwise. With base 0, blocks 15 to 32 cost a sector erase for 15, a
  // block erase for 16 to 31 and a sector erase for 32: three operations, 240 ms at the default
  // times.
  for (UINT64 b = firstBlock; b < firstBlock + count;) {
    const bool aligned = (base_ + b * BlockSize) % FLASH_ERASE_BLOCK_SIZE == 0;
    if (aligned && firstBlock + count - b >= kSectorsPerBlock) {
      ++counters_.BlockErases;
      counters_.BusyNanoseconds += timing_.BlockEraseNs;
      b += kSectorsPerBlock;
    } else {
      ++counters_.SectorErases;
      counters_.BusyNanoseconds += timing_.SectorEraseNs;
      ++b;
    }
    ++counters_.EraseOperations;
  }
}

// ---- Fault injection ---------------------------------------------------------------------

void FlashPart::FailNth(FlashCall kind, std::uint64_t n, UINT64 touch, bool persistent) {
  // The whole entry is replaced, Fired included, so arming or disarming a kind also ends a
  // persistent failure that has already fired.
  failures_[static_cast<int>(kind)] = Failure{n, touch, persistent, false};
}

void FlashPart::CutPowerAt(std::uint64_t n) {
  CutPowerAt(n, n);
}

void FlashPart::CutPowerAt(std::uint64_t n, std::uint64_t tearSeed) {
  // powerLost_ is left alone: after a cut has happened, operations are refused before they reach
  // TakePowerCut, so a newly armed cut counts down only after Reboot(). Since Reboot() also
  // disarms, arm the cut after it.
  cutRemaining_ = n;
  cutNumber_ = tearSeed;
}

void FlashPart::Reboot() {
  failures_ = {};
  cutRemaining_ = 0;
  cutNumber_ = 0;
  powerLost_ = false;
  writeEnabled_ = false;
}

bool FlashPart::TakeFailure(FlashCall kind) {
  Failure &failure = failures_[static_cast<int>(kind)];
  if (failure.Fired && failure.Persistent) {
    return true;
  }
  if (failure.Remaining == 0) {
    return false;
  }
  // With n = 3 the counter goes 3, 2, 1, 0 and the third call fails. A one-shot failure then rests
  // at 0, which the test above treats as disarmed.
  if (--failure.Remaining != 0) {
    return false;
  }
  failure.Fired = true;
  return true;
}

bool FlashPart::TakePowerCut() {
  // The zero test must come first: decrementing an unsigned 0 would wrap and arm a very distant
  // cut.
  if (cutRemaining_ == 0 || --cutRemaining_ != 0) {
    return false;
  }
  powerLost_ = true;
  return true;
}

void FlashPart::TearErase(UINT64 firstBlock, UINT64 count) {
  const std::uint64_t h = Mix(cutNumber_);
  const UINT64 start = firstBlock * BlockSize;
  // The remainder is below the range's size, so the torn byte is inside the range. For two blocks
  // and a cut of 5000, bytes 0 to 4999 become 0xFF, byte 5000 is torn, the rest stay, and 5000 /
  // 4096 + 1 = 2 blocks are charged.
  const UINT64 cut = h % (count * BlockSize);
  std::fill_n(contents_.begin() + static_cast<std::ptrdiff_t>(start), cut, UINT8{0xFF});
  UINT8 &torn = contents_[start + cut];
  // An erase sets bits, so the candidates are the zero bits: 0xF3 has 0x0C to set and may end as
  // 0xF7 or 0xFB. Mixing h again keeps the bit choice from simply following the cut position.
  torn = static_cast<UINT8>(torn | SomeBits(static_cast<UINT8>(~torn), Mix(h)));
  counters_.BytesErased += (cut / BlockSize + 1) * BlockSize;
  ChargeErase(firstBlock, cut / BlockSize + 1);
}

void FlashPart::TearProgram(UINT64 offset, UINT64 length, const UINT8 *source) {
  const std::uint64_t h = Mix(cutNumber_);
  const UINT64 cut = h % length;
  Program(offset, cut, source);
  UINT8 &torn = contents_[offset + cut];
  // Only bits that are set now and clear in the source would change. Old 0xF0 with source 0x3C has
  // 0xC0 to clear, so the torn byte ends as 0xB0 or 0x70 instead of the full result 0x30.
  const UINT8 toClear = static_cast<UINT8>(torn & ~source[cut]);
  torn = static_cast<UINT8>(torn & ~SomeBits(toClear, Mix(h)));
  // Program has already counted the prefix, so only the torn byte is added.
  counters_.BytesProgrammed += 1;
  ChargeProgram(offset, cut + 1); // the prefix and the torn byte
}

// ---- Binding -----------------------------------------------------------------------------

FlashPart *FlashPart::Current() {
  return ThreadBinding<FlashPart>::Current();
}

FlashDevice *FlashPart::DeviceTable() {
  return &gDeviceTable;
}

FLASH_LOCATOR_PROTOCOL *FlashPart::LocatorProtocol() {
  return &gLocator;
}
