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

std::string Text(const Request &request, const std::vector<KeyWrite> &writes,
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
      out << "refused: " << outcomes[i].reason << "\n";
    } else {
      out << StatusText(outcomes[i].status) << "\n";
    }
  }
  const bool refused = !outcomes.empty() && EFI_ERROR(outcomes.back().status);
  out << (refused          ? "nothing saved: the driver refused a write"
          : request.dryRun ? "nothing saved (--dry-run)"
          : saved          ? "saved " + DisplayText(request.image)
                           : "the save failed")
      << "\n";
  return out.str();
}

std::string Json(const std::vector<KeyWrite> &writes, const std::vector<WriteOutcome> &outcomes,
                 bool saved) {
  std::ostringstream out;
  out << "{\"writes\": [";
  for (size_t i = 0; i < writes.size(); ++i) {
    const KeyWrite &write = writes[i];
    const bool done = i < outcomes.size();
    out << (i == 0 ? "" : ", ") << "{\"name\": " << JsonString(write.name)
        << ", \"guid\": " << JsonString(GuidToString(write.guid))
        << ", \"attributes\": " << write.attributes << ", \"size\": " << write.data.size()
        << ", \"stamp\": " << (write.stamp ? JsonString(DateIso(*write.stamp)) : "null")
        << ", \"signer\": " << (write.signer.empty() ? "null" : JsonString(write.signer))
        << ", \"source\": " << JsonString(write.source)
        << ", \"status\": " << (done ? JsonString(StatusText(outcomes[i].status)) : "null")
        << ", \"reason\": "
        << (done && EFI_ERROR(outcomes[i].status) ? JsonString(outcomes[i].reason) : "null") << "}";
  }
  out << "], \"saved\": " << (saved ? "true" : "false") << "}\n";
  return out.str();
}

} // namespace

int WriteKeyVariables(const Request &request, const PlanKeyWrites &plan) {
  OpenImage image;
  int exitCode = kExitFailed;
  if (!OpenForWriting(request, &image, &exitCode)) {
    return exitCode;
  }
  std::vector<KeyWrite> writes;
  if (!plan(*image.session, &writes)) {
    return kExitFailed;
  }
  const std::vector<WriteOutcome> outcomes = CarryOutWrites(*image.session, writes);
  const bool refused = !outcomes.empty() && EFI_ERROR(outcomes.back().status);
  // All or nothing: a refusal leaves IMAGE as it was, so a half-made enrolment never stays.
  const bool saved = !refused && !request.dryRun && SaveImage(image);
  std::cout << (request.json ? Json(writes, outcomes, saved)
                             : Text(request, writes, outcomes, saved));
  return refused || (!request.dryRun && !saved) ? kExitFailed : kExitOk;
}

int RunApply(const Request &request) {
  return WriteKeyVariables(request, [&](ImageSession &, std::vector<KeyWrite> *writes) {
    std::string error;
    if (!PlanUpdateFiles(request.files, request.append, writes, &error)) {
      Fail("apply: " + error);
      return false;
    }
    return true;
  });
}
