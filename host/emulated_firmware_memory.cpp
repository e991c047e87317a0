// The emulated firmware's memory: the SMRAM arena that SmmAllocatePool and SmmAllocatePages
// serve (anonymous memory mapped at start, which the system zeroes page by page on first
// use; first fit over a map of free ranges, pool blocks 16-byte aligned and followed by a
// red zone, page blocks followed by a guard page when asked for, fresh bytes filled with a
// pattern, free bytes poisoned for AddressSanitizer),
// the SMRAM map that EFI_SMM_ACCESS2_PROTOCOL reports, the buffer-validation protocol that
// refuses buffers overlapping the arena, and the boot-services pool outside SMRAM. Every
// allocation service can be told to fail its Nth call; a free of an address that was not
// handed out is counted and refused, never a crash.
#include "host/emulated_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "host/emulated_firmware_services.h"

using emulated::AddressOf;
using emulated::RoundUp;

namespace {

constexpr UINT8 FRESH_FILL = 0xAF; // new allocations: code that expects zeroes sees garbage
constexpr UINT8 FREED_FILL = 0xDF;
constexpr std::size_t POOL_ALIGNMENT = 16;
constexpr std::size_t RED_ZONE = 16;

} // namespace

// ---- Boot services ---------------------------------------------------------------------

EFI_STATUS EmulatedFirmwareServices::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size,
                                                  void **buffer) {
  EmulatedFirmware &fw = Fw();
  if (buffer == nullptr || poolType >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  if (fw.bootPoolFailure_.Next()) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(memory, FRESH_FILL, size);
  fw.bootPool_[memory] = size;
  *buffer = memory;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmwareServices::FreePool(void *buffer) {
  EmulatedFirmware &fw = Fw();
  auto it = fw.bootPool_.find(buffer);
  if (it == fw.bootPool_.end()) {
    fw.CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  std::free(it->first);
  fw.bootPool_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmwareServices::SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size,
                                                     void **buffer) {
  return Fw().SmramAllocatePool(poolType, size, buffer);
}
EFI_STATUS EmulatedFirmwareServices::SmmFreePool(void *buffer) {
  return Fw().SmramFreePool(buffer);
}
EFI_STATUS EmulatedFirmwareServices::SmmAllocatePages(EFI_ALLOCATE_TYPE type,
                                                      EFI_MEMORY_TYPE memoryType, UINTN pages,
                                                      EFI_PHYSICAL_ADDRESS *memory) {
  return Fw().SmramAllocatePages(type, memoryType, pages, memory);
}
EFI_STATUS EmulatedFirmwareServices::SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Fw().SmramFreePages(memory, pages);
}

EFI_STATUS EmulatedFirmwareServices::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *self,
                                                     UINTN *smramMapSize,
                                                     EFI_SMRAM_DESCRIPTOR *smramMap) {
  static_cast<void>(self);
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::GetCapabilities)) {
    return *forced;
  }
  if (smramMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN needed = fw.smramMap_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*smramMapSize < needed || smramMap == nullptr) {
    *smramMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(smramMap, fw.smramMap_.data(), needed);
  *smramMapSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmwareServices::ValidateBuffer(const void *buffer, UINTN size) {
  EmulatedFirmware &fw = Fw();
  ++fw.bufferValidationCalls_;
  if (auto forced = fw.Forced(FirmwareService::ValidateBuffer)) {
    return *forced;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::uintptr_t start = AddressOf(buffer);
  const std::uintptr_t length = size == 0 ? 1 : size;
  if (start + length < start) {
    return EFI_ACCESS_DENIED; // wraps around the address space
  }
  const std::uintptr_t smramStart = AddressOf(fw.smram_);
  if (start < smramStart + fw.smramSize_ && smramStart < start + length) {
    return EFI_ACCESS_DENIED; // overlaps SMRAM
  }
  return EFI_SUCCESS;
}

// ---- SMRAM arena -----------------------------------------------------------------------

void EmulatedFirmware::SetUpSmram() {
  smramSize_ = RoundUp(std::max<std::size_t>(options_.SmramSize, EFI_PAGE_SIZE), EFI_PAGE_SIZE);
  const std::size_t pages = smramSize_ / EFI_PAGE_SIZE;
  const std::size_t ranges = std::max<std::size_t>(options_.SmramRangeCount, 1);
  if (ranges > pages) {
    throw std::invalid_argument("emulated firmware: more SMRAM ranges than SMRAM pages");
  }
  // Mapped, not allocated and filled: a page of the arena costs nothing until a block that
  // holds it is written (or filled with the fresh pattern).
  void *arena = ::mmap(nullptr, smramSize_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena == MAP_FAILED) {
    throw std::bad_alloc();
  }
  smram_ = static_cast<UINT8 *>(arena);
  ASAN_POISON_MEMORY_REGION(smram_, smramSize_);
  smramFree_[0] = smramSize_;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < ranges; ++i) {
    const std::size_t rangePages = pages / ranges + (i + 1 == ranges ? pages % ranges : 0);
    const EFI_PHYSICAL_ADDRESS start = AddressOf(smram_) + offset;
    smramMap_.push_back({start, start, rangePages * EFI_PAGE_SIZE,
                         EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE});
    offset += rangePages * EFI_PAGE_SIZE;
  }
}

void EmulatedFirmware::ReleaseMemory() {
  for (auto &[memory, size] : bootPool_) {
    static_cast<void>(size);
    std::free(memory);
  }
  if (smram_ != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(smram_, smramSize_);
    ::munmap(smram_, smramSize_);
  }
}

void EmulatedFirmware::FillPageBlock(UINT8 *start, std::size_t length, UINT8 fill,
                                     bool returned) const {
  if (options_.FillLargePageBlocks || length <= LARGE_PAGE_BLOCK_PAGES * EFI_PAGE_SIZE) {
    std::memset(start, fill, length);
    return;
  }
  // A large block: its first and last page carry the pattern, where code that forgets to set
  // up a buffer most often reads; the pages between stay as the system gives them, and a
  // returned block gives them back (they read as zero when next handed out).
  std::memset(start, fill, EFI_PAGE_SIZE);
  std::memset(start + length - EFI_PAGE_SIZE, fill, EFI_PAGE_SIZE);
  if (returned) {
    ::madvise(start + EFI_PAGE_SIZE, length - 2 * EFI_PAGE_SIZE, MADV_DONTNEED);
  }
}

bool EmulatedFirmware::FailureSwitch::Next() {
  ++Calls;
  if (FailAt == 0 || Calls < FailAt) {
    return false;
  }
  if (Calls == FailAt) {
    return true;
  }
  return Persistent;
}

void EmulatedFirmware::FailSmramAllocation(std::uint64_t n, bool persistent) {
  smramFailure_.FailAt = n == 0 ? 0 : smramFailure_.Calls + n;
  smramFailure_.Persistent = persistent;
}

void EmulatedFirmware::FailBootPoolAllocation(std::uint64_t n, bool persistent) {
  bootPoolFailure_.FailAt = n == 0 ? 0 : bootPoolFailure_.Calls + n;
  bootPoolFailure_.Persistent = persistent;
}

bool EmulatedFirmware::InSmram(const void *address, std::size_t length) const {
  const std::uintptr_t start = AddressOf(address);
  const std::uintptr_t base = AddressOf(smram_);
  return start >= base && start - base < smramSize_ && length <= smramSize_ - (start - base);
}

std::size_t EmulatedFirmware::LiveSmramBytes() const {
  std::size_t total = 0;
  for (const auto &[offset, block] : smramAllocations_) {
    total += block.Info.Size;
  }
  return total;
}

std::optional<EmulatedFirmware::SmramAllocation>
EmulatedFirmware::FindSmramAllocation(const void *address) const {
  if (!InSmram(address)) {
    return std::nullopt;
  }
  auto it = smramAllocations_.find(AddressOf(address) - AddressOf(smram_));
  if (it == smramAllocations_.end()) {
    return std::nullopt;
  }
  return it->second.Info;
}

bool EmulatedFirmware::LiveSmramHolds(std::span<const UINT8> bytes) const {
  for (const auto &[offset, block] : smramAllocations_) {
    const UINT8 *start = smram_ + offset;
    const UINT8 *end = start + block.Info.Size;
    if (std::search(start, end, bytes.begin(), bytes.end()) != end) {
      return true;
    }
  }
  return false;
}

std::size_t EmulatedFirmware::LiveBootPoolBytes() const {
  std::size_t total = 0;
  for (const auto &[memory, size] : bootPool_) {
    total += size;
  }
  return total;
}

bool EmulatedFirmware::IsLiveBootPoolAllocation(const void *address) const {
  return bootPool_.count(const_cast<void *>(address)) != 0;
}

std::optional<std::size_t> EmulatedFirmware::FindFree(std::size_t length, std::size_t alignment,
                                                      std::size_t minimum,
                                                      std::size_t limit) const {
  for (const auto &[offset, size] : smramFree_) {
    const std::size_t start = RoundUp(std::max(offset, minimum), alignment);
    if (start >= offset + size || length > offset + size - start) {
      continue;
    }
    if (start + length > limit) {
      return std::nullopt; // ranges are in address order; later ones end higher still
    }
    return start;
  }
  return std::nullopt;
}

void EmulatedFirmware::TakeRange(std::size_t offset, std::size_t length) {
  auto it = std::prev(smramFree_.upper_bound(offset));
  const std::size_t rangeStart = it->first;
  const std::size_t rangeEnd = it->first + it->second;
  smramFree_.erase(it);
  if (rangeStart < offset) {
    smramFree_[rangeStart] = offset - rangeStart;
  }
  if (offset + length < rangeEnd) {
    smramFree_[offset + length] = rangeEnd - (offset + length);
  }
}

void EmulatedFirmware::ReleaseRange(std::size_t offset, std::size_t length) {
  auto [it, inserted] = smramFree_.emplace(offset, length);
  static_cast<void>(inserted);
  auto next = std::next(it);
  if (next != smramFree_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    smramFree_.erase(next);
  }
  if (it != smramFree_.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second == it->first) {
      before->second += it->second;
      smramFree_.erase(it);
    }
  }
}

EFI_STATUS EmulatedFirmware::SmramAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr || type >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  if (smramFailure_.Next() || size > smramSize_) {
    return EFI_OUT_OF_RESOURCES;
  }
  const std::size_t length = RoundUp(std::max<std::size_t>(size, 1), POOL_ALIGNMENT) + RED_ZONE;
  const std::optional<std::size_t> offset = FindFree(length, POOL_ALIGNMENT, 0, smramSize_);
  if (!offset) {
    return EFI_OUT_OF_RESOURCES;
  }
  TakeRange(*offset, length);
  UINT8 *memory = smram_ + *offset;
  ASAN_UNPOISON_MEMORY_REGION(memory, size);
  std::memset(memory, FRESH_FILL, size);
  smramAllocations_[*offset] = {length, {size, false, 0, type}};
  *buffer = memory;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmware::SmramFreePool(void *buffer) {
  if (!InSmram(buffer)) {
    CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  const std::size_t offset = AddressOf(buffer) - AddressOf(smram_);
  auto it = smramAllocations_.find(offset);
  if (it == smramAllocations_.end() || it->second.Info.Pages) {
    CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  if (recordReleases_) {
    const auto *bytes = static_cast<const UINT8 *>(buffer);
    releases_.push_back({AddressOf(buffer), {bytes, bytes + it->second.Info.Size}});
  }
  std::memset(buffer, FREED_FILL, it->second.Info.Size);
  ASAN_POISON_MEMORY_REGION(buffer, it->second.Length);
  ReleaseRange(offset, it->second.Length);
  smramAllocations_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmware::SmramAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                                UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || memoryType >= EfiMaxMemoryType || pages == 0 || type > AllocateAddress) {
    return EFI_INVALID_PARAMETER;
  }
  if (smramFailure_.Next() || pages > smramSize_ / EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  const std::size_t length = pages * EFI_PAGE_SIZE;
  // Arena bytes the block reserves: its pages, and the guard page when asked for.
  const std::size_t reserved = length + (options_.SmramPageGuard ? EFI_PAGE_SIZE : 0);
  const std::uintptr_t base = AddressOf(smram_);
  std::optional<std::size_t> offset;
  switch (type) {
  case AllocateAnyPages:
    offset = FindFree(reserved, EFI_PAGE_SIZE, 0, smramSize_);
    break;
  case AllocateMaxAddress:
    if (*memory >= base) {
      const std::size_t limit =
          std::min<std::size_t>(smramSize_, static_cast<std::size_t>(*memory - base) + 1);
      offset = FindFree(reserved, EFI_PAGE_SIZE, 0, limit);
    }
    break;
  case AllocateAddress:
    if (*memory % EFI_PAGE_SIZE != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (*memory >= base && *memory - base < smramSize_) {
      const std::size_t wanted = static_cast<std::size_t>(*memory - base);
      offset = FindFree(reserved, EFI_PAGE_SIZE, wanted, smramSize_);
      if (offset && *offset != wanted) {
        offset.reset();
      }
    }
    if (!offset) {
      return EFI_NOT_FOUND;
    }
    break;
  }
  if (!offset) {
    return EFI_OUT_OF_RESOURCES;
  }
  TakeRange(*offset, reserved);
  UINT8 *start = smram_ + *offset;
  ASAN_UNPOISON_MEMORY_REGION(start, length);
  FillPageBlock(start, length, FRESH_FILL, false);
  smramAllocations_[*offset] = {reserved, {length, true, pages, memoryType}};
  *memory = AddressOf(start);
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmware::SmramFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  void *start = reinterpret_cast<void *>(static_cast<std::uintptr_t>(memory));
  auto it = InSmram(start) ? smramAllocations_.find(AddressOf(start) - AddressOf(smram_))
                           : smramAllocations_.end();
  if (it == smramAllocations_.end() || !it->second.Info.Pages) {
    CountInvalidFree();
    return EFI_NOT_FOUND;
  }
  if (it->second.Info.PageCount != pages) {
    CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  if (recordReleases_) {
    const auto *bytes = static_cast<const UINT8 *>(start);
    releases_.push_back({AddressOf(start), {bytes, bytes + it->second.Info.Size}});
  }
  FillPageBlock(static_cast<UINT8 *>(start), it->second.Info.Size, FREED_FILL, true);
  ASAN_POISON_MEMORY_REGION(start, it->second.Length);
  ReleaseRange(it->first, it->second.Length);
  smramAllocations_.erase(it);
  return EFI_SUCCESS;
}
