// Time stamps of authenticated variables, and the variables of the other firmware format's
// stores as import files and back.
#include "osview/variable_transfer.h"

#include <algorithm>
#include <cstdio>

#include "auth/der/time_to_seconds.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "host/text.h"
#include "osview/efivarfs_names.h"
#include "store/lookup.h"
#include "store/record.h"
#include "store/record_writer.h"

std::optional<UINT64> StoredTimeStamp(ImageSession &session, const std::u16string &name,
                                      const EFI_GUID &guid) {
  // Declared first so that the image's machine stays bound until return: the lookup and the record
  // read below both work on its store.
  const DriverMachine::CallScope bound(&session.Machine());
  VariableMatch match;
  if (!FindVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &match)) {
    return std::nullopt;
  }
  AuthInfo info;
  GatherAuthInfo(match.Record, match.Store, &info);
  if ((info.AuthFlags & NVAR_EXT_AUTH_MASK) == 0) {
    return std::nullopt;
  }
  return info.AuthStamp;
}

UINT64 TimeStampSeconds(const EFI_TIME &time) {
  UINT64 seconds = 0;
  // A time that names no second yields 0, the same stamp as the all-zero time, so a caller that
  // must tell them apart has to look at the fields too, as Edk2StoreFiles does.
  if (EFI_ERROR(TimeToSeconds(time.Year, time.Month, time.Day, time.Hour, time.Minute, time.Second,
                              &seconds))) {
    return 0;
  }
  return seconds;
}

EFI_TIME SecondsToTimeStamp(UINT64 seconds) {
  EFI_TIME time{};
  if (seconds == 0) {
    return time;
  }
  // Days since 1970 to a civil date, through eras of 400 years that start on March 1.
  const UINT64 days = seconds / 86400;
  const UINT64 rest = seconds % 86400;
  // Counts from 0000-03-01, which puts the leap day at the end of a year. For 2025-03-10, days is
  // 20157 and z 739625, giving era 5, dayOfEra 9140, yearOfEra 25 and dayOfYear 9, hence month 3,
  // day 10, year 2025.
  const UINT64 z = days + 719468;
  const UINT64 era = z / 146097;
  const UINT64 dayOfEra = z - era * 146097;
  // Takes out the leap days before dividing, so that a leap day stays in its own year: dayOfEra
  // 1460 gives 1459 / 365 = 3, not 4.
  const UINT64 yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const UINT64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March span 153 days. Day 31 of the year gives month 1, and the next line
  // makes it day 1: April 1.
  const UINT64 monthFromMarch = (5 * dayOfYear + 2) / 153;
  const UINT64 day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const UINT64 month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  const UINT64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  // Clamped so that a huge stamp cannot wrap into a plausible year; past that point the conversion
  // has no inverse.
  time.Year = static_cast<UINT16>(std::min<UINT64>(year, 0xFFFF));
  time.Month = static_cast<UINT8>(month);
  time.Day = static_cast<UINT8>(day);
  time.Hour = static_cast<UINT8>(rest / 3600);
  time.Minute = static_cast<UINT8>(rest / 60 % 60);
  time.Second = static_cast<UINT8>(rest % 60);
  return time;
}

std::string TimeStampText(UINT64 seconds) {
  if (seconds == 0) {
    return "";
  }
  const EFI_TIME t = SecondsToTimeStamp(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return text;
}

std::optional<UINT64> ParseTimeStampText(const std::string &text) {
  if (text.empty()) {
    return 0;
  }
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int used = 0;
  // %n is not counted among the six conversions and is stored only once the Z has matched, so used
  // stays 0 when the Z is missing.
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2uZ%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 20) {
    return std::nullopt;
  }
  UINT64 seconds = 0;
  // Writing the stamp out again also rejects what sscanf tolerates, such as a sign or a space in
  // place of a digit, and any text whose stamp is 0, since 0 is written as "".
  if (EFI_ERROR(TimeToSeconds(year, month, day, hour, minute, second, &seconds)) ||
      TimeStampText(seconds) != text) {
    return std::nullopt; // out of range, or a day the month lacks
  }
  return seconds;
}

std::vector<DirFile> Edk2StoreFiles(const Edk2VarStore &store) {
  std::vector<DirFile> files;
  std::vector<DirFile> last;
  for (const Edk2Variable *variable : store.Variables()) {
    DirFile file;
    file.id = EfivarfsId{variable->name, variable->guid};
    file.fileName = Ucs2ToUtf8(variable->name) + "-" + LowerGuid(variable->guid);
    file.contents = EfivarfsContents(variable->attributes, variable->data);
    if ((variable->attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
      file.timeStamp = variable->monotonicCount;
    } else if ((variable->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
      const EFI_TIME &t = variable->timeStamp;
      // The stamp holds whole seconds only, so any other field set would be lost. The file is
      // still listed, with the problem noted; an all-zero time passes as stamp 0.
      if (t.Pad1 != 0 || t.Nanosecond != 0 || t.TimeZone != 0 || t.Daylight != 0 || t.Pad2 != 0 ||
          (TimeStampSeconds(t) == 0 && (t.Year | t.Month | t.Day | t.Hour | t.Minute | t.Second))) {
        file.problem = "its time stamp is no time the driver can keep";
      }
      file.timeStamp = TimeStampSeconds(t);
    }
    const bool pk = variable->name == u"PK" && variable->guid == EFI_GLOBAL_VARIABLE;
    (pk ? last : files).push_back(std::move(file));
  }
  files.insert(files.end(), last.begin(), last.end());
  return files;
}

Edk2Variable Edk2VariableOf(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                            std::vector<UINT8> data, std::optional<UINT64> stamp) {
  Edk2Variable variable;
  variable.state = EDK2_VAR_ADDED;
  variable.name = name;
  variable.guid = guid;
  variable.attributes = attributes;
  variable.data = std::move(data);
  // The counter attribute is tested first, as in Edk2StoreFiles, so both directions agree when
  // both bits are set. Without a stamp neither field is touched.
  if (stamp && (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    variable.monotonicCount = *stamp;
  } else if (stamp && (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    variable.timeStamp = SecondsToTimeStamp(*stamp);
  }
  return variable;
}
