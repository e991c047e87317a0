// What an image file holds, told from its bytes before the driver is booted over it: how it
// divides into store areas, whether start-up would find a usable area or have to format one,
// and, when it cannot be used as it is, what is wrong with it in words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "efi/types.h"
#include "host/text.h" // HexNumber, for the messages about images
#include "machine/image_store.h"

// The largest image file the tool opens: two areas of the largest size.
inline constexpr UINT64 IMAGE_MAX_FILE_SIZE = 2 * IMAGE_MAX_AREA_SIZE;

// The layout an image of these bytes shows, or none when it cannot be told. The FvLength of
// the header of the first area decides, or failing that that of the second area (half way),
// which an interrupted reclaim into the first area leaves alone: the whole size is one area,
// half of it two. A header whose FvLength is intact but that is damaged elsewhere (a bad
// signature, say) still counts. A size that is whole 4 KiB blocks but not whole 8 KiB can
// only be one area.
std::optional<ImageLayout> DetectLayout(std::span<const UINT8> bytes);

// The FvLength of the store area header at `offset`: a valid one, or one damaged (torn by a
// power cut while it was being programmed, say) that still has at least three of the five
// fields that identify a store area header. None when there is no such header.
std::optional<UINT64> DeclaredLength(std::span<const UINT8> bytes, UINT64 offset);

// True when start-up finds a usable area in an image of this layout, that is, loads it
// without formatting: the same choice of area the flash back-end's reload makes.
bool HasUsableArea(std::span<const UINT8> bytes, const ImageLayout &layout);

// Every byte is 0xFF (nothing is lost by formatting it).
bool IsErased(std::span<const UINT8> bytes);

// What a start-up that may repair does with an image of this layout.
enum class StartUp {
  Loads,          // a usable area is found and loaded as it is
  KeepsRecords,   // no area is usable, but one whose header is intact for its size holds
                  // records: the store is formatted and those records written back
  FormatsNothing, // the area formatted holds nothing: every area is erased, or its header is
                  // intact and erased after it
  Formats,        // the area formatted holds bytes that formatting throws away
};
// The same choice the flash back-end's reload makes (an area holds records when the first
// record slot after an intact header is not erased).
StartUp PredictStartUp(std::span<const UINT8> bytes, const ImageLayout &layout);

// A file of bare NVAR records: no store area header, a record signature at byte 0.
bool HoldsBareRecords(std::span<const UINT8> bytes);

// What keeps an image from being loaded as it is, for messages: "not a store image: ...",
// "store area header damaged at offset 0x28 (firmware-volume signature)", "truncated: ...",
// and so on; with a layout, about each of its areas. Empty when nothing is found wrong.
std::string DescribeImage(std::span<const UINT8> bytes, const std::optional<ImageLayout> &layout);
