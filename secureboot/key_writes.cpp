// Planning and carrying out the writes of the key variables.
#include "secureboot/key_writes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "efi/guids.h"
#include "host/text.h"
#include "reasons/write_reason.h"
#include "secureboot/certificate.h"
#include "secureboot/signed_update.h"

namespace {

// Turns certificates, hashes and ready-made update files into SetVariable calls for the key
// variables, and makes those calls. Planning and writing are separate steps: PlanEnrollment and
// PlanUpdateFiles append KeyWrite records to the caller's list without touching a session, and
// CarryOutWrites later sends such a list in its order. An enrolment loads its keys and
// certificates first, builds one payload per variable, then finds the signer, stamps and signs
// each in turn. Update files already carry their descriptor, so their bytes pass through
// unchanged. Both plans start from the same attributes.
constexpr UINT32 kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS |
                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Empty when OpenSSL cannot read the certificate. That only leaves the signer's name in the plan
// blank; it does not stop the write.
std::string SubjectOf(const std::vector<UINT8> &der) {
  const auto facts = ReadCertificateFacts(der);
  return facts ? facts->subject.display : std::string();
}

// The certificates an enrolled key variable holds.
std::vector<std::vector<UINT8>> EnrolledCertificates(const KeyVariableReport &key) {
  // Entries without certificate facts, such as hashes, are skipped, because the results are
  // matched against a private key and must be readable certificates.
  std::vector<std::vector<UINT8>> out;
  for (const SignatureListInfo &list : key.lists) {
    for (const SignatureEntry &entry : list.entries) {
      if (entry.certificate) {
        out.push_back(entry.data);
      }
    }
  }
  return out;
}

// The certificate among `candidates` that carries `key`'s public half.
const std::vector<UINT8> *CertificateOf(EVP_PKEY *key,
                                        const std::vector<std::vector<UINT8>> &candidates) {
  // The first match wins, so callers put new certificates ahead of enrolled ones. The pointer
  // refers into `candidates` and is valid only while that vector is left unchanged.
  for (const std::vector<UINT8> &der : candidates) {
    if (CertificateMatchesKey(der, key)) {
      return &der;
    }
  }
  return nullptr;
}

// A private key with the option it came from, kept so that an error can name that option. The key
// frees itself, so a Signer that borrows it must not outlive this object.
struct LoadedKey {
  KeyPtr key{nullptr, EVP_PKEY_free};
  std::string option;
};

// An option that was not given counts as success and leaves the key null. Whether the key is
// needed depends on which variables are written, so signerFor reports a missing one later. False
// means only that a given file could not be loaded.
bool LoadKey(const std::optional<std::string> &path, const char *option, LoadedKey *out,
             std::string *error) {
  out->option = option;
  if (!path) {
    return true;
  }
  out->key = LoadPrivateKey(*path, error);
  return out->key != nullptr;
}

// Parses a dbx argument: a SHA-256 in hex, or a file of signature lists.
bool DbxPayload(const std::string &argument, const EFI_GUID &owner, std::vector<UINT8> *payload,
                std::string *error) {
  // 64 hex digits are the 32 bytes of a SHA-256. A 64-character argument that is not hex falls
  // through and is tried as a file path.
  if (argument.size() == 64) {
    if (const auto hex = ParseHex(argument)) {
      std::array<UINT8, 32> hash{};
      std::copy(hex->begin(), hex->end(), hash.begin());
      const std::vector<UINT8> list = Sha256SignatureList({&hash, 1}, owner);
      payload->insert(payload->end(), list.begin(), list.end());
      return true;
    }
  }
  const auto bytes = ReadFileBytes(argument, error);
  if (!bytes) {
    *error += " (a dbx entry is a file of signature lists or a SHA-256 in hex)";
    return false;
  }
  UINT64 unread = 0;
  const auto lists = ReadSignatureLists(*bytes, &unread);
  // Bytes left over after the last whole list reject the file, since the payload is joined from
  // several arguments and a stray tail would make the lists after it unreadable.
  if (lists.empty() || unread != 0) {
    *error = argument + " holds no whole signature lists";
    return false;
  }
  // The file's lists go in byte for byte and keep the owners they already name; `owner` applies
  // only to a hash given in hex.
  payload->insert(payload->end(), bytes->begin(), bytes->end());
  return true;
}

} // namespace

// Appends to *writes without clearing it. Signing happens part by part, so after a false return
// *writes may already hold the earlier parts; use the list only when the result is true.
bool PlanEnrollment(const EnrollRequest &request, const SecureBootReport &current, std::int64_t now,
                    std::vector<KeyWrite> *writes, std::string *error) {
  // Chosen once, so every list built in this enrolment names the same owner, even when the GUID is
  // random.
  const EFI_GUID owner = request.owner ? *request.owner : RandomGuid();
  LoadedKey pkKey;
  LoadedKey kekKey;
  if (!LoadKey(request.pkKey, "--pk-key", &pkKey, error) ||
      !LoadKey(request.kekKey, "--kek-key", &kekKey, error)) {
    return false;
  }
  const auto loadAll = [&](const std::vector<std::string> &paths,
                           std::vector<std::vector<UINT8>> *out) {
    for (const std::string &path : paths) {
      const auto der = LoadCertificateDer(path, error);
      if (!der) {
        return false;
      }
      out->push_back(*der);
    }
    return true;
  };
  std::vector<std::vector<UINT8>> newPk;
  std::vector<std::vector<UINT8>> newKek;
  std::vector<std::vector<UINT8>> newDb;
  if ((request.pk && !loadAll({*request.pk}, &newPk)) || !loadAll(request.kek, &newKek) ||
      !loadAll(request.db, &newDb)) {
    return false;
  }
  // Who may sign what: the platform key's certificate is the new PK's or the enrolled PK's;
  // a key-exchange key's is among the new and the enrolled KEK entries (or the PK's).
  std::vector<std::vector<UINT8>> pkCandidates = newPk;
  for (auto &der : EnrolledCertificates(current.Key(u"PK"))) {
    pkCandidates.push_back(std::move(der));
  }
  std::vector<std::vector<UINT8>> kekCandidates = newKek;
  for (auto &der : EnrolledCertificates(current.Key(u"KEK"))) {
    kekCandidates.push_back(std::move(der));
  }
  // A key-exchange key may also match a PK certificate. Those come last, so a KEK entry is
  // preferred when both carry the same key.
  kekCandidates.insert(kekCandidates.end(), pkCandidates.begin(), pkCandidates.end());
  const auto signerFor = [&](const char *variable, bool platformOnly, Signer *signer) {
    // `key` is a reference, so comparing its address with pkKey below tells which key was chosen
    // and selects the matching candidates and error text. For example, db with only --pk-key given
    // uses pkKey and is matched against PK certificates alone.
    LoadedKey &key = platformOnly || kekKey.key == nullptr ? pkKey : kekKey;
    if (key.key == nullptr) {
      *error = std::string(variable) + " is signed with " +
               (platformOnly ? "--pk-key" : "--kek-key (or --pk-key)") + ", which is not given";
      return false;
    }
    const std::vector<UINT8> *certificate =
        CertificateOf(key.key.get(), &key == &pkKey ? pkCandidates : kekCandidates);
    if (certificate == nullptr) {
      *error = key.option + " matches no certificate of " +
               (&key == &pkKey ? "the new or the enrolled PK" : "the new or the enrolled KEK");
      return false;
    }
    signer->certificate = *certificate;
    // Borrowed, not owned: the key lives in pkKey or kekKey until PlanEnrollment returns, which is
    // long enough because signing is done inside it.
    signer->key = key.key.get();
    return true;
  };

  // One variable to be written, before it is signed. The order in which parts are added below is
  // the order in which they are stamped and written.
  struct Part {
    const char16_t *name;
    const EFI_GUID *guid;
    bool platformOnly;
    std::vector<UINT8> payload;
    std::string source;
  };
  std::vector<Part> parts;
  const auto lists = [&](const std::vector<std::vector<UINT8>> &certificates) {
    std::vector<UINT8> payload;
    for (const std::vector<UINT8> &der : certificates) {
      // Each certificate gets a list of its own, because all entries of one EFI signature list
      // have the same size and certificates differ in length.
      const std::vector<UINT8> list = X509SignatureList(der, owner);
      payload.insert(payload.end(), list.begin(), list.end());
    }
    return payload;
  };
  const auto joined = [](const std::vector<std::string> &paths) {
    std::string out;
    for (const std::string &path : paths) {
      out += (out.empty() ? "" : ", ") + path;
    }
    return out;
  };
  if (!newDb.empty()) {
    parts.push_back(
        {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, false, lists(newDb), joined(request.db)});
  }
  if (!request.dbx.empty()) {
    std::vector<UINT8> payload;
    for (const std::string &argument : request.dbx) {
      if (!DbxPayload(argument, owner, &payload, error)) {
        return false;
      }
    }
    parts.push_back(
        {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, false, payload, joined(request.dbx)});
  }
  if (!newKek.empty()) {
    parts.push_back({u"KEK", &EFI_GLOBAL_VARIABLE, true, lists(newKek), joined(request.kek)});
  }
  if (!newPk.empty()) {
    parts.push_back({u"PK", &EFI_GLOBAL_VARIABLE, true, lists(newPk), *request.pk});
  }
  // Reached also when only keys were given: a key by itself writes nothing.
  if (parts.empty()) {
    *error = "nothing to enrol: give --pk, --kek, --db or --dbx";
    return false;
  }
  // Stamps: strictly later than every stored one of these variables, and than each other.
  std::int64_t stamp = now;
  for (const Part &part : parts) {
    const std::int64_t stored = static_cast<std::int64_t>(current.Key(part.name).stamp);
    // The highest stored stamp among the planned variables sets the start for all of them. With
    // now = 1000, db stored at 1005 and KEK at 990, the start is 1006, so db gets 1006 and KEK
    // 1007.
    stamp = std::max(stamp, stored + 1);
  }
  for (const Part &part : parts) {
    Signer signer;
    if (!signerFor(Ucs2ToUtf8(part.name).c_str(), part.platformOnly, &signer)) {
      return false;
    }
    KeyWrite write;
    write.name = part.name;
    write.guid = *part.guid;
    // PK is always replaced; the others are appended to with --append.
    write.attributes =
        kKeyAttributes |
        (request.append && std::u16string_view(part.name) != u"PK" ? EFI_VARIABLE_APPEND_WRITE : 0);
    write.payload = part.payload;
    write.source = part.source;
    write.signer = SubjectOf(signer.certificate);
    write.stamp = stamp;
    // The signature covers the name, GUID, attributes, stamp and payload together. SetVariable
    // must therefore receive the same attributes, append bit included, or the signature will not
    // verify.
    const auto data = SignedVariableData(write.name, write.guid, write.attributes, stamp,
                                         write.payload, signer, error);
    if (!data) {
      return false;
    }
    write.data = *data;
    writes->push_back(std::move(write));
    ++stamp;
  }
  return true;
}

// Files are first paired with their variables, then ordered, and only then read, so a name that
// cannot be resolved is reported before any file is opened. As in PlanEnrollment, *writes may be
// partly filled after a false return.
bool PlanUpdateFiles(const std::vector<std::string> &arguments, bool append,
                     std::vector<KeyWrite> *writes, std::string *error) {
  // Each file with the variable it is for.
  std::vector<std::pair<const SecureBootVariableId *, std::string>> files;
  const auto variableOfName = [](const std::string &text) -> const SecureBootVariableId * {
    for (const SecureBootVariableId &id : SecureBootKeyVariables()) {
      const std::string name = Ucs2ToUtf8(id.name);
      std::string lowerText = text;
      std::string lowerName = name;
      for (std::string *s : {&lowerText, &lowerName}) {
        std::transform(s->begin(), s->end(), s->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      }
      // The name, then the end or a character that cannot continue a name.
      if (lowerText.rfind(lowerName, 0) == 0 &&
          (lowerText.size() == lowerName.size() ||
           !std::isalnum(static_cast<unsigned char>(lowerText[lowerName.size()])))) {
        // The boundary test keeps db from claiming dbx files: in "dbx.auth" the character after
        // "db" is a letter, so the search goes on and dbx matches before the dot. "KEK-new.auth"
        // matches KEK, while "dbxupdate.auth" matches nothing.
        return &id;
      }
    }
    return nullptr;
  };
  const auto add = [&](const std::string &path, const SecureBootVariableId *id) {
    if (id == nullptr) {
      id = variableOfName(std::filesystem::path(path).filename().string());
    }
    if (id == nullptr) {
      *error = path +
               ": the file name does not say which variable it is for (PK, KEK, db, dbx, "
               "dbt, dbr); name it, as db=" +
               path;
      return false;
    }
    files.emplace_back(id, path);
    return true;
  };
  for (const std::string &argument : arguments) {
    const size_t equals = argument.find('=');
    // An existing path wins over the NAME=FILE reading, so a file with '=' in its own name can
    // still be given directly. Only the first '=' splits the argument; later ones stay in the
    // path.
    if (equals != std::string::npos && !std::filesystem::exists(argument)) {
      const SecureBootVariableId *id =
          FindKeyVariable(Utf8ToUcs2(argument.substr(0, equals)).value_or(std::u16string()));
      if (id == nullptr) {
        *error = argument + ": " + argument.substr(0, equals) +
                 " is not a key variable (PK, KEK, db, dbx, dbt, dbr)";
        return false;
      }
      if (!add(argument.substr(equals + 1), id)) {
        return false;
      }
    } else if (std::filesystem::is_directory(argument)) {
      std::vector<std::string> inside;
      for (const auto &entry : std::filesystem::directory_iterator(argument)) {
        if (entry.path().extension() == ".auth") {
          inside.push_back(entry.path().string());
        }
      }
      // Directory iteration has no defined order, so sorting makes the plan repeatable and fixes
      // the order of several files for one variable.
      std::sort(inside.begin(), inside.end());
      if (inside.empty()) {
        *error = argument + " holds no .auth file";
        return false;
      }
      for (const std::string &path : inside) {
        if (!add(path, nullptr)) {
          return false;
        }
      }
    } else if (!add(argument, nullptr)) {
      return false;
    }
  }
  const auto rank = [](const SecureBootVariableId *id) {
    // The position in the table is the rank. The subtraction is defined only while each id points
    // into that same table.
    return id - SecureBootKeyVariables().data();
  };
  // The sort must be stable: given db-2.auth, KEK.auth and db-1.auth as separate arguments, the
  // result is KEK.auth, db-2.auth, db-1.auth.
  std::stable_sort(files.begin(), files.end(),
                   [&](const auto &a, const auto &b) { return rank(a.first) < rank(b.first); });
  for (const auto &[id, path] : files) {
    const auto data = ReadFileBytes(path, error);
    if (!data) {
      return false;
    }
    KeyWrite write;
    write.name = id->name;
    write.guid = *id->guid;
    write.attributes = kKeyAttributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0);
    write.data = *data;
    write.source = path;
    // An unreadable descriptor does not fail the plan; the stamp just stays empty and the driver
    // judges the bytes.
    if (const auto shape = ReadDescriptorShape(*data)) {
      write.stamp = shape->seconds;
    }
    writes->push_back(std::move(write));
  }
  return true;
}

std::string RefusalReason(ImageSession &session, const KeyWrite &write, EFI_STATUS status) {
  return ExplainWrite(session, {write.name, write.guid, write.attributes, write.data}, status);
}

std::vector<WriteOutcome> CarryOutWrites(ImageSession &session,
                                         const std::vector<KeyWrite> &writes) {
  std::vector<WriteOutcome> outcomes;
  // There is no rollback: writes accepted before a refusal stay in the store. Fewer outcomes than
  // writes means the rest were not attempted.
  for (const KeyWrite &write : writes) {
    WriteOutcome outcome;
    outcome.status = session.SetVariable(write.name.c_str(), &write.guid, write.attributes,
                                         write.data.size(), write.data.data());
    if (EFI_ERROR(outcome.status)) {
      // Asked for at once, because the explanation reads the session state that produced the
      // refusal and another request could change it.
      outcome.reason = RefusalReason(session, write, outcome.status);
    }
    outcomes.push_back(outcome);
    if (EFI_ERROR(outcomes.back().status)) {
      break;
    }
  }
  return outcomes;
}
