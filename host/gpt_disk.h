// The partitions of a GPT disk image, read as efibootmgr reads a block device to write a boot
// entry's HD() node: the primary GPT header at LBA 1 (of 512- or 4096-byte sectors), its
// CRC, the partition entry array and its CRC.
//
// The file comes from outside: every read is bounded by the file's size and by the header's
// own limits, which are checked before they are used (a header larger than its sector, an
// entry array larger than 1 MiB, entries smaller than 128 bytes are refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"

struct GptPartition {
  std::uint32_t number = 0; // 1-based index in the entry array
  EFI_GUID typeGuid{};
  EFI_GUID uniqueGuid{};
  std::uint64_t firstLba = 0;
  std::uint64_t lastLba = 0; // inclusive
  std::u16string name;
};

struct GptDisk {
  std::uint32_t sectorSize = 0;
  EFI_GUID diskGuid{};
  std::vector<GptPartition> partitions; // the entries in use, by number
};

// The disk in the file at `path`; none, with the reason in *error, when it holds no valid GPT.
std::optional<GptDisk> ReadGptDisk(const std::string &path, std::string *error);

// The HD() node of a partition as efibootmgr writes it for a boot entry: its number, the GPT
// signature (its unique GUID), its first block and its size in the disk's blocks.
std::string HardDriveNodeText(const GptPartition &partition);

// The CRC-32 of IEEE 802.3 (the one GPT and load-option hot keys use).
std::uint32_t Crc32(const void *data, size_t size);
