// Writes of the key variables, planned and carried out: the enrolment of certificates and keys
// a person brings (signature lists and signed descriptors built here, written db, dbx, KEK and
// PK last, so that each is judged under the keys it will be checked against), the signed
// update files made elsewhere (ordered PK, KEK, db, dbx), and the writes themselves, each
// through SetVariable, so that the driver judges every one.
//
// Not thread-safe where a session is used (the driver's state is global).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "machine/image_store.h"
#include "secureboot/report.h"

struct KeyWrite {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<UINT8> data;           // what SetVariable receives: the descriptor, then the payload
  std::vector<UINT8> payload;        // the signature lists alone (enrolment only)
  std::string source;                // the update file, or what the lists were built from
  std::string signer;                // the signing certificate's subject, when known
  std::optional<std::int64_t> stamp; // the descriptor's time stamp, when it is a date
};

// What a person asks `enroll` for: files of certificates (PEM or DER), keys and dbx entries.
struct EnrollRequest {
  std::optional<std::string> pk;
  std::optional<std::string> pkKey;
  std::vector<std::string> kek;
  std::optional<std::string> kekKey;
  std::vector<std::string> db;
  std::vector<std::string> dbx; // a file of signature lists, or a SHA-256 in hex
  std::optional<EFI_GUID> owner;
  bool append = false;
};

// The writes of an enrolment, in the order they go in: db, dbx, KEK, PK. Each is signed with
// the key that will be asked for: PK with --pk-key (the new PK's own key in Setup Mode, the
// enrolled PK's afterwards), KEK with --pk-key, db and dbx with --kek-key (or --pk-key); the
// signer's certificate is the one among the new and the enrolled keys that carries the key.
// Stamps rise by a second from `now`, or from just after the latest stamp stored for these
// variables when that is later. False, with the reason in *error, for an unreadable file, a
// missing key, or a key that matches no certificate.
bool PlanEnrollment(const EnrollRequest &request, const SecureBootReport &current, std::int64_t now,
                    std::vector<KeyWrite> *writes, std::string *error);

// Update files (`efi-updatevar`'s .auth files, from sign-efi-sig-list, sbvarsign or a
// vendor): each argument a FILE whose name begins with the variable it is for ("db.auth",
// "KEK-new.auth"), NAME=FILE, or a DIR whose *.auth files are taken so. Ordered PK, KEK, db,
// dbx, dbt, dbr, in the order given within one variable. False, with the reason in *error,
// for a file that cannot be read or whose variable cannot be told.
bool PlanUpdateFiles(const std::vector<std::string> &arguments, bool append,
                     std::vector<KeyWrite> *writes, std::string *error);

struct WriteOutcome {
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason; // why the driver refused the write, when its rules tell; else empty
};

// Carries the writes out in order through SetVariable, stopping at the first refusal. One
// outcome per write attempted.
std::vector<WriteOutcome> CarryOutWrites(ImageSession &session,
                                         const std::vector<KeyWrite> &writes);

// The one place that says why the driver refused a write, in words, as `set` explains its
// refusals (reasons/write_reason.h): from the state of the session that has just answered
// `write` with `status`, before any other request. Empty when none of the driver's rules
// explains the status.
std::string RefusalReason(ImageSession &session, const KeyWrite &write, EFI_STATUS status);
