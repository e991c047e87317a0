// Moving variables between an image and the files people and other firmware keep them in:
// the time stamp an authenticated variable holds, in seconds as the driver stores it and as
// the EFI_TIME other stores and JSON show; the variables of the other common firmware
// format's store as files for the import (osview/efivarfs_dir.h), and an image's variables
// as that format's variables for its writer (host/edk2_varstore.h).
//
// Stateless; the functions that read an image's records bind its machine while they do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "efi/time.h"
#include "efi/types.h"
#include "host/edk2_varstore.h"
#include "machine/image_store.h"
#include "osview/efivarfs_dir.h"

// The time stamp the stored record of an authenticated variable (AW or AT) carries: seconds
// since 1970 for a time-based one, the monotonic count for a counter-based one. None for a
// variable that is absent or not authenticated.
std::optional<UINT64> StoredTimeStamp(ImageSession &session, const std::u16string &name,
                                      const EFI_GUID &guid);

// The stamp the driver takes from a descriptor's EFI_TIME: its seconds since 1970, or 0 for a
// time that names no second (the all-zero time of a variable never signed with a date).
UINT64 TimeStampSeconds(const EFI_TIME &time);
// The inverse: the EFI_TIME of a stamp, and for 0 the all-zero time.
EFI_TIME SecondsToTimeStamp(UINT64 seconds);
// "2025-03-10T02:53:39Z" for a stamp; "" for 0.
std::string TimeStampText(UINT64 seconds);
// The stamp of such a text; none when it is not one.
std::optional<UINT64> ParseTimeStampText(const std::string &text);

// The variables of a store of the other format as the files of an import: each live
// variable, named "Name-guid" as efivarfs would, with its attributes, data and (for an
// authenticated one) its time stamp. PK comes last, as a setup screen enrols it, so that the
// other keys are written while the platform is still without one.
std::vector<DirFile> Edk2StoreFiles(const Edk2VarStore &store);

// One variable of an image as the other format keeps it: attributes and data, and for an
// authenticated variable its stored stamp (an EFI_TIME, or the monotonic count).
Edk2Variable Edk2VariableOf(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                            std::vector<UINT8> data, std::optional<UINT64> stamp);
