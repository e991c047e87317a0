// smmvars set and delete: one SetVariable through the driver's write path, the image saved
// with what the flash part then holds, and the variables the write dropped reported (or the
// write refused when it would drop any and --allow-drop is not given).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>

#include "host/text.h"
#include "reasons/write_reason.h"
#include "store/record.h"
#include "tools/cli.h"

namespace {

// The most data the tool hands the driver: far more than one record holds, so that the driver
// answers every request a record could take, and a data file without end (/dev/zero) is read
// only so far.
constexpr std::uint64_t kMaxDataBytes = 0x1000000;

// The most data one record holds for a variable of this name: a record is at most
// NVAR_MAX_SIZE bytes, of which the header, a one-byte GUID index and the name as the store
// keeps it (a byte per character when every character is below 0x100, two otherwise, with a
// terminator) are not data. Records with their GUID in full hold 15 bytes less.
std::uint64_t LargestData(const std::u16string &name) {
  const bool eightBit = std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x100; });
  const std::uint64_t nameBytes = (name.size() + 1) * (eightBit ? 1 : 2);
  return NVAR_MAX_SIZE - NVAR_HEADER_SIZE - 1 - nameBytes;
}

// What one SetVariable did.
struct Outcome {
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason; // why the driver refused it, in words (empty: nothing to explain)
  std::vector<VariableId> dropped;
  FlashCounters flash; // the flash part's work for the SetVariable alone
};

// Runs the write on a booted session. `data` is null for a delete (SetVariable with
// attributes 0 and no data).
Outcome Apply(ImageSession &session, const DeleteVariableOptions &request, UINT32 attributes,
              const std::vector<UINT8> *data) {
  EFI_STATUS stop = EFI_NOT_FOUND;
  const std::vector<VariableId> before = EnumerateVariables(session, &stop);
  static const UINT8 kNoData = 0;
  const UINT8 *bytes = data == nullptr ? nullptr : data->empty() ? &kNoData : data->data();
  Outcome outcome;
  const FlashCounters flashBefore = session.Part().Counters();
  outcome.status = session.SetVariable(request.name.c_str(), &request.guid, attributes,
                                       data == nullptr ? 0 : data->size(), bytes);
  outcome.flash = session.Part().Counters().Since(flashBefore);
  // Worked out before anything else asks the driver: from the state that refused the write.
  outcome.reason =
      ExplainWrite(session,
                   {request.name, request.guid, attributes,
                    data == nullptr ? std::span<const UINT8>() : std::span<const UINT8>(*data)},
                   outcome.status);
  const std::vector<VariableId> after = EnumerateVariables(session, &stop);
  outcome.dropped = DroppedVariables(before, after, {{request.name, request.guid}});
  return outcome;
}

// The variables the write would make the store drop, found on a session of its own over the
// image as it was read, without the power cut: a write cut short may not show what it would
// have dropped. Runs before the command's own session is booted (there is one driver).
std::vector<VariableId> WouldDrop(const DeleteVariableOptions &request, const OpenedImage &image,
                                  UINT32 attributes, const std::vector<UINT8> *data) {
  const std::unique_ptr<ImageSession> trial =
      ImageSession::FromBytes(image.Bytes(), image.session->Layout());
  if (EFI_ERROR(trial->Boot({request.config, true}))) {
    return {};
  }
  return Apply(*trial, request, attributes, data).dropped;
}

// Refuses a write that would drop variables: nothing is saved.
Status RefuseDrop(const DeleteVariableOptions &request, const char *what,
                  const std::vector<VariableId> &dropped) {
  return Refuse(std::string(what) + ": " + DisplayText(request.name) + " " +
                GuidToString(request.guid) +
                ": the store has room for it only by dropping other variables (a reclaim's "
                "emergency pass); nothing was written, the image is unchanged. Give "
                "--allow-drop to write it all the same; it would drop " +
                VariableCount(dropped.size()) + ":" + VariableListText(dropped));
}

// The failure of a write in words: the limit when the data is more than a record of this
// name holds, otherwise the driver's reason.
std::string FailureText(const DeleteVariableOptions &request, const char *what, UINT32 attributes,
                        const std::vector<UINT8> *data, EFI_STATUS status,
                        const std::string &reason) {
  std::string text = std::string(what) + ": " + DisplayText(request.name) + " " +
                     GuidToString(request.guid) + ": " + StatusText(status);
  const UINT32 authenticated =
      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if (status == EFI_OUT_OF_RESOURCES && data != nullptr && (attributes & authenticated) == 0 &&
      data->size() > LargestData(request.name)) {
    text += " (" + std::to_string(data->size()) + " bytes of data, more than the " +
            std::to_string(LargestData(request.name)) +
            " a variable of this name holds: a variable is one record of at most " +
            std::to_string(NVAR_MAX_SIZE) + " bytes, its header and name included)";
  } else if (!reason.empty()) {
    text += " (" + DisplayText(reason) + ")";
  }
  return text;
}

// Refuses a write the driver took into its volatile store: nothing is saved.
Status RefuseVolatile(UINT32 attributes) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%02X", attributes);
  return Refuse("set: attributes " + std::string(number) + " (" + AttributeNames(attributes) +
                ") lack NV: the driver took the write into the volatile store, which it starts "
                "empty at every boot and no image holds, so nothing would be stored; nothing "
                "was written (an smi session keeps volatile variables while it runs)");
}

// Runs one SetVariable on an image opened for writing, saves the image, reports.
Status Write(const DeleteVariableOptions &request, bool allowDrop, const char *what,
             UINT32 attributes, const std::vector<UINT8> *data) {
  // Only a write with data makes a reclaim; a delete never does.
  const bool mayDrop = allowDrop || data == nullptr || data->empty();
  // The write reaches the file as the flash takes it; a reclaim, whose drops may still make
  // the command refuse the write, waits for the save unless drops are allowed.
  OpenOptions options = CommandOpenOptions(request, OpenPurpose::Prepare, false, &request);
  options.writes = mayDrop ? FileWrites::InPlace : FileWrites::InPlaceUntilErase;
  OpenedImage image;
  if (Status opened = OpenForCommand(request, options, &image); !opened.ok()) {
    return opened;
  }
  if (!mayDrop && request.powerCutAfter != 0) {
    const std::vector<VariableId> dropped = WouldDrop(request, image, attributes, data);
    if (!dropped.empty()) {
      return RefuseDrop(request, what, dropped);
    }
  }
  if (Status booted = BootForWriting(request, &image, request.powerCutAfter != 0); !booted.ok()) {
    return booted;
  }
  Outcome outcome = Apply(*image.session, request, attributes, data);
  const bool cut = image.session->Part().PowerCutReached();
  if (cut) {
    // The driver stopped at the cut: what it no longer serves is what the cut left of its
    // work, not what the write dropped, and the trial above has already answered whether the
    // write, finished, would drop anything.
    outcome.dropped.clear();
  }
  if (!mayDrop && !outcome.dropped.empty()) {
    return RefuseDrop(request, what, outcome.dropped);
  }
  // The driver judges first; a write it took without NV went to the volatile store, which no
  // image holds: nothing is saved, and the write is refused. One that changed the flash (a
  // deletion of a stored variable, whose attributes lack BS) is the image's like any other.
  const bool flashChanged =
      outcome.flash.ProgramOperations != 0 || outcome.flash.EraseOperations != 0;
  if (!EFI_ERROR(outcome.status) && attributes != 0 &&
      (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && !flashChanged) {
    return RefuseVolatile(attributes);
  }
  // A save that failed prints nothing on stdout: the message is on stderr.
  if (Status save = image.Save(); !save.ok()) {
    return save;
  }
  ReportRepair(image);
  const std::vector<VariableId> &dropped = outcome.dropped;
  if (request.json) {
    Json answer = StatusObject(outcome.status);
    if (!outcome.reason.empty()) {
      answer["reason"] = outcome.reason;
    }
    if (image.inFile) {
      answer["area_offset"] = image.areaOffset;
    }
    if (request.powerCutAfter != 0) {
      answer["power_cut"] = cut;
    }
    if (!dropped.empty()) {
      Json &list = answer["dropped"] = Json::array();
      for (const VariableId &variable : dropped) {
        AddVariableId(&list.emplace_back(), variable.name, variable.guid);
      }
    }
    answer["flash"] = FlashJson(outcome.flash);
    PrintJson(answer);
  } else {
    if (!dropped.empty()) {
      std::cerr << "smmvars: " << what << ": to make room the store dropped "
                << VariableCount(dropped.size()) << ":" << VariableListText(dropped) << "\n";
    }
    if (cut) {
      std::cerr << "smmvars: power lost during flash operation " << request.powerCutAfter << "; "
                << DisplayText(request.image) << " holds the flash contents at the cut\n";
    }
    if (EFI_ERROR(outcome.status)) {
      return Fail(FailureText(request, what, attributes, data, outcome.status, outcome.reason));
    }
  }
  return EFI_ERROR(outcome.status) ? AlreadyReported() : Status::Ok();
}

} // namespace

Status RunSet(const SetOptions &request) {
  const UINT32 attributes = *request.attributes;
  std::vector<UINT8> data;
  if (request.dataFile) {
    bool over = false;
    std::string error;
    // "-" is standard input, as Unix tools take it.
    const std::string path = *request.dataFile == "-" ? "/dev/stdin" : *request.dataFile;
    if (!ReadBoundedFile(path, kMaxDataBytes, &data, &over, &error)) {
      return over ? Fail(DisplayText(*request.dataFile) + ": more than " +
                         std::to_string(kMaxDataBytes) + " bytes, far more than a variable " +
                         "holds (one record of at most " + std::to_string(NVAR_MAX_SIZE) +
                         " bytes, its header and name included)")
                  : Fail(DisplayText(error));
    }
  } else {
    data = *request.data;
  }
  return Write(request, request.allowDrop, "set", attributes, &data);
}

Status RunDelete(const DeleteVariableOptions &request) {
  return Write(request, false, "delete", 0, nullptr);
}
