// smmvars apply: signed update files made elsewhere, written in the order PK, KEK, db, dbx,
// each through SetVariable. Also the writing and reporting that enroll shares.
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "secureboot/certificate.h"
#include "tools/key_writes_output.h"

namespace {

std::string StampText(const KeyWrite &write) {
  return write.stamp ? DateText(*write.stamp) : std::string("no valid date");
}

// The driver's status of a write it refused, and why, when its rules tell.
std::string RefusalText(const WriteOutcome &outcome) {
  std::string text = StatusText(outcome.status);
  if (!outcome.reason.empty()) {
    text += " (" + DisplayText(outcome.reason) + ")";
  }
  return text;
}

std::string Text(const ImageOptions &request, bool dryRun, const std::vector<KeyWrite> &writes,
                 const std::vector<WriteOutcome> &outcomes, bool saved) {
  std::ostringstream out;
  for (size_t i = 0; i < writes.size(); ++i) {
    const KeyWrite &write = writes[i];
    std::string name = Ucs2ToUtf8(write.name);
    name.resize(std::max<size_t>(name.size() + 1, 5), ' ');
    out << name << AttributeNames(write.attributes) << ", " << write.data.size()
        << " bytes, stamped " << StampText(write);
    if (!write.signer.empty()) {
      out << ", signed by " << DisplayText(write.signer);
    }
    out << " (" << DisplayText(write.source) << "): ";
    if (i >= outcomes.size()) {
      out << "not written\n";
    } else if (EFI_ERROR(outcomes[i].status)) {
      out << "refused: " << RefusalText(outcomes[i]) << "\n";
    } else {
      out << StatusText(outcomes[i].status) << "\n";
    }
  }
  const bool refused = !outcomes.empty() && EFI_ERROR(outcomes.back().status);
  out << (refused  ? "nothing saved: the driver refused a write"
          : dryRun ? "nothing saved (--dry-run)"
          : saved  ? "saved " + DisplayText(request.image)
                   : "the save failed")
      << "\n";
  return out.str();
}

Json WritesJson(const std::vector<KeyWrite> &writes, const std::vector<WriteOutcome> &outcomes,
                bool saved) {
  Json answer;
  Json &list = answer["writes"] = Json::array();
  for (size_t i = 0; i < writes.size(); ++i) {
    const KeyWrite &write = writes[i];
    const bool done = i < outcomes.size();
    const bool refused = done && EFI_ERROR(outcomes[i].status);
    Json &object = list.emplace_back();
    AddVariableId(&object, write.name, write.guid);
    object["attributes"] = write.attributes;
    object["size"] = write.data.size();
    object["stamp"] = write.stamp ? Json(DateIso(*write.stamp)) : Json();
    object["signer"] = write.signer.empty() ? Json() : Json(write.signer);
    object["source"] = write.source;
    object["status"] = done ? Json(StatusText(outcomes[i].status)) : Json();
    // A refusal none of the driver's rules explains has its status for its reason.
    object["reason"] = !refused                     ? Json()
                       : outcomes[i].reason.empty() ? Json(StatusText(outcomes[i].status))
                                                    : Json(outcomes[i].reason);
  }
  answer["saved"] = saved;
  return answer;
}

} // namespace

Status WriteKeyVariables(const ImageOptions &request, const DryRunOptions &dryRun,
                         const PlanKeyWrites &plan) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Write, &image); !opened.ok()) {
    return opened;
  }
  std::vector<KeyWrite> writes;
  if (Status planned = plan(*image.session, &writes); !planned.ok()) {
    return planned;
  }
  const std::vector<WriteOutcome> outcomes = CarryOutWrites(*image.session, writes);
  const bool refused = !outcomes.empty() && EFI_ERROR(outcomes.back().status);
  // All or nothing: a refusal leaves IMAGE as it was, so a half-made enrolment never stays.
  Status save = Status::Ok();
  if (!refused && !dryRun.dryRun) {
    save = image.Save();
  }
  const bool saved = !refused && !dryRun.dryRun && save.ok();
  std::cout << (request.json ? JsonText(WritesJson(writes, outcomes, saved)) + "\n"
                             : Text(request, dryRun.dryRun, writes, outcomes, saved));
  if (refused) {
    return AlreadyReported();
  }
  // The save's message is said after the report; a save that failed is a failure (exit 1).
  return save.ok() ? Status::Ok() : Fail(save.message());
}

Status RunApply(const ApplyOptions &request) {
  return WriteKeyVariables(request, request, [&](ImageSession &, std::vector<KeyWrite> *writes) {
    std::string error;
    if (!PlanUpdateFiles(request.files, request.append, writes, &error)) {
      return Fail("apply: " + error);
    }
    return Status::Ok();
  });
}
