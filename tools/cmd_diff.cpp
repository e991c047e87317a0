// smmvars diff: the variables two images hold, compared. Exit status as diff(1): 0 equal,
// 1 different, 2 trouble.
#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>

#include "host/text.h"
#include "secureboot/report.h"
#include "tools/cli.h"
#include "view/image_diff.h"

namespace {

// The variables of one image as the driver answers them. The image's session is released
// before the next image is booted, so only one driver runs at a time.
Status Snapshot(const DiffOptions &request, const std::string &path,
                std::vector<VariableSnapshot> *variables) {
  DiffOptions one = request;
  one.image = path;
  OpenedImage image;
  if (Status opened = OpenForCommand(one, OpenPurpose::Read, &image, true); !opened.ok()) {
    return opened;
  }
  EFI_STATUS stop = EFI_NOT_FOUND;
  const std::vector<VariableId> ids = EnumerateVariables(*image.session, &stop);
  if (stop != EFI_NOT_FOUND) {
    return Fail("diff: " + DisplayText(path) + ": enumeration stopped: " + StatusText(stop));
  }
  for (const VariableId &id : ids) {
    const VariableValue value = ReadVariable(*image.session, id.name, id.guid);
    if (EFI_ERROR(value.status)) {
      return Fail("diff: " + DisplayText(path) + ": " + DisplayText(id.name) + " " +
                  GuidToString(id.guid) + ": " + StatusText(value.status));
    }
    // What the boot itself puts in the volatile store is the same for any two images that
    // boot alike: compared only with --all.
    if ((value.attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && !request.all) {
      continue;
    }
    variables->push_back({id.name, id.guid, value.attributes, value.data});
  }
  return Status::Ok();
}

// Falls back to the number when AttributeNames has no text for the mask, so that the output is not
// left blank there.
std::string Attributes(UINT32 attributes) {
  const std::string names = AttributeNames(attributes);
  return names.empty() ? HexNumber(attributes) : names;
}

// A list type as a person names it: EFI_CERT_X509_GUID as X.509, EFI_CERT_SHA256_GUID as
// SHA-256, any other EFI_CERT_*_GUID by its middle (X509_SHA256).
std::string TypeWord(std::string name) {
  if (name.rfind("EFI_CERT_", 0) == 0) {
    name = name.substr(9);
  }
  if (name.size() > 5 && name.substr(name.size() - 5) == "_GUID") {
    name.resize(name.size() - 5);
  }
  return name == "X509" ? "X.509" : name == "SHA256" ? "SHA-256" : name == "SHA1" ? "SHA-1" : name;
}

// A key variable's change entry by entry (db: +1 X.509 CN=..., sha256 ...; dbx: +12 SHA-256):
// the entries of its lists as the driver's list reader walks them, each certificate named by
// its subject and fingerprint, other entries counted by type. Empty for any other variable.
std::vector<std::string> SignatureListChange(const VariableChange &change) {
  const SecureBootVariableId *key = FindKeyVariable(change.Name);
  if (key == nullptr || !GuidEqual(key->guid, &change.Guid)) {
    return {};
  }
  // Each entry as its type and bytes, with the words that show it.
  struct Entry {
    std::string type;
    std::string shown; // a certificate's subject and fingerprint; empty for other entries
  };
  const auto entries = [](const std::optional<VariableSnapshot> &v) {
    std::map<std::pair<std::string, std::vector<UINT8>>, Entry> out;
    if (!v) {
      return out;
    }
    UINT64 unread = 0;
    for (const SignatureListInfo &list : ReadSignatureLists(v->Data, &unread)) {
      const SignatureTypeInfo *type = FindSignatureType(list.type);
      const std::string typeName = type == nullptr ? GuidToString(list.type) : TypeWord(type->name);
      for (const SignatureEntry &entry : list.entries) {
        std::string shown;
        if (entry.certificate) {
          shown = entry.certificate->subject.rfc2253;
          shown += ", sha256 ";
          shown += HexString(entry.certificate->sha256.data(), entry.certificate->sha256.size());
        }
        out[{typeName, entry.data}] = {typeName, shown};
      }
    }
    return out;
  };
  const auto before = entries(change.Before);
  const auto after = entries(change.After);
  std::vector<std::string> lines;
  for (const auto &[sign, from, to] :
       {std::tuple{'+', &after, &before}, std::tuple{'-', &before, &after}}) {
    std::map<std::string, size_t> counted; // entries shown by type alone
    for (const auto &[id, entry] : *from) {
      if (to->count(id) != 0) {
        continue;
      }
      if (!entry.shown.empty()) {
        std::string line(1, sign);
        line += "1 ";
        line += entry.type;
        line += " ";
        line += entry.shown;
        lines.push_back(line);
      } else {
        ++counted[entry.type];
      }
    }
    for (const auto &[type, count] : counted) {
      std::string line(1, sign);
      line += std::to_string(count);
      line += " ";
      line += type;
      lines.push_back(line);
    }
  }
  for (std::string &line : lines) {
    line = Ucs2ToUtf8(change.Name) + ": " + line;
  }
  return lines;
}

// The decoded change of an everyday variable, or a key variable's change entry by entry.
std::vector<std::string> Described(const VariableChange &change) {
  std::vector<std::string> lines = DecodedChange(change);
  const std::vector<std::string> keys = SignatureListChange(change);
  lines.insert(lines.end(), keys.begin(), keys.end());
  return lines;
}

// Each change on a line of its own.
constexpr JsonBreak kChangeLines[] = {{"changes", 2, true}};

} // namespace

Status RunDiff(const DiffOptions &request) {
  std::vector<VariableSnapshot> before;
  std::vector<VariableSnapshot> after;
  Status snapshot = Snapshot(request, request.image, &before);
  if (snapshot.ok()) {
    snapshot = Snapshot(request, request.image2, &after);
  }
  if (!snapshot.ok()) {
    // Exit status 2 for trouble of any kind, as diff(1) gives it.
    return Status::Refused(snapshot.message());
  }
  const std::vector<VariableChange> changes = DiffVariables(before, after);
  std::ostringstream out;
  size_t counts[3] = {0, 0, 0};
  Json answer;
  answer["equal"] = changes.empty();
  Json &changesJson = answer["changes"] = Json::array();
  for (size_t i = 0; i < changes.size(); ++i) {
    const VariableChange &c = changes[i];
    ++counts[static_cast<int>(c.Kind)];
    const char *kind = c.Kind == ChangeKind::Added     ? "added"
                       : c.Kind == ChangeKind::Removed ? "removed"
                                                       : "changed";
    if (request.json) {
      Json &entry = changesJson.emplace_back();
      entry["change"] = kind;
      AddVariableId(&entry, c.Name, c.Guid);
      if (c.Before) {
        AddAttributesAndData(&entry, c.Before->Attributes, c.Before->Data,
                             c.After ? "_before" : "");
      }
      if (c.After) {
        AddAttributesAndData(&entry, c.After->Attributes, c.After->Data, c.Before ? "_after" : "");
      }
      if (c.Before && c.After) {
        const auto first = FirstDifference(c.Before->Data, c.After->Data);
        entry["first_difference"] = first ? Json(*first) : Json();
      }
      if (const std::vector<std::string> decoded = Described(c); !decoded.empty()) {
        entry["decoded"] = decoded;
      }
      continue;
    }
    const std::vector<std::string> decoded = Described(c);
    const char sign = c.Kind == ChangeKind::Added ? '+' : c.Kind == ChangeKind::Removed ? '-' : '~';
    out << sign << " " << GuidToString(c.Guid) << "  " << DisplayText(c.Name) << "  ";
    if (c.Kind != ChangeKind::Changed) {
      const VariableSnapshot &v = c.Before ? *c.Before : *c.After;
      out << kind << ", " << Attributes(v.Attributes) << ", " << v.Data.size() << " bytes\n";
      for (const std::string &line : decoded) {
        out << "    " << DisplayDecodedText(line) << "\n";
      }
      continue;
    }
    out << "changed:";
    if (c.Before->Attributes != c.After->Attributes) {
      out << " attributes " << Attributes(c.Before->Attributes) << " -> "
          << Attributes(c.After->Attributes) << ";";
    }
    if (const auto first = FirstDifference(c.Before->Data, c.After->Data)) {
      out << " data " << c.Before->Data.size() << " -> " << c.After->Data.size()
          << " bytes, first difference at byte " << *first;
    } else {
      out << " data the same";
    }
    out << "\n";
    // A decoded variable is shown as its values; any other as the rows of bytes that differ.
    for (const std::string &line : decoded) {
      out << "    " << DisplayDecodedText(line) << "\n";
    }
    if (decoded.empty()) {
      for (const std::string &line : HexDiff(c.Before->Data, c.After->Data, 4)) {
        out << "    " << line << "\n";
      }
    }
  }
  if (request.json) {
    out << JsonText(answer, kChangeLines) << "\n";
  } else if (changes.empty()) {
    out << "the images hold the same variables\n";
  } else {
    out << changes.size() << " difference" << (changes.size() == 1 ? "" : "s") << ": " << counts[0]
        << " added, " << counts[1] << " removed, " << counts[2] << " changed\n";
  }
  std::cout << out.str();
  return changes.empty() ? Status::Ok() : Status::Failed(""); // 1: the images differ
}
