// smmvars enroll: keys enrolled from certificates and private keys. The Secure Boot library
// builds the signature lists and the signed descriptors against the image's current keys
// (secureboot/key_writes.h), read under the same lock the writes are made under; this file
// writes the files of --output-dir and hands the writes to the shared writer.
#include <ctime>
#include <filesystem>
#include <fstream>

#include "host/text.h"
#include "secureboot/report.h"
#include "tools/key_writes_output.h"

namespace {

// NAME.esl and NAME.auth of each write into DIR (made when missing).
Status WriteFiles(const std::string &dir, const std::vector<KeyWrite> &writes) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (const KeyWrite &write : writes) {
    const std::string stem = (std::filesystem::path(dir) / Ucs2ToUtf8(write.name)).string();
    for (const auto &[path, bytes] :
         {std::pair{stem + ".esl", &write.payload}, std::pair{stem + ".auth", &write.data}}) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(bytes->data()),
                static_cast<std::streamsize>(bytes->size()));
      if (!out) {
        return Fail("enroll: cannot write " + DisplayText(path));
      }
    }
  }
  return Status::Ok();
}

} // namespace

Status RunEnroll(const EnrollOptions &request) {
  EnrollRequest enroll;
  enroll.pk = request.pk;
  enroll.pkKey = request.pkKey;
  enroll.kek = request.kek;
  enroll.kekKey = request.kekKey;
  enroll.db = request.db;
  enroll.dbx = request.dbx;
  enroll.owner = request.owner;
  enroll.append = request.append;
  return WriteKeyVariables(
      request, request, [&](ImageSession &session, std::vector<KeyWrite> *writes) {
        // The current keys: who may sign, and the stamps the new ones must pass.
        SecureBootReport current;
        std::string error;
        if (EFI_ERROR(ReadSecureBootReport(session, &current, &error)) ||
            !PlanEnrollment(enroll, current, static_cast<std::int64_t>(std::time(nullptr)), writes,
                            &error)) {
          return Fail("enroll: " + error);
        }
        return request.outputDir ? WriteFiles(*request.outputDir, *writes) : Status::Ok();
      });
}
