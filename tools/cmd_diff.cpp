// smmvars diff: the variables two images hold, compared. Exit status as diff(1): 0 equal,
// 1 different, 2 trouble.
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "tools/cli.h"
#include "view/image_diff.h"

namespace {

// The variables of one image as the driver answers them. The image's session is released
// before the next image is booted, so only one driver runs at a time.
Status Snapshot(const Request &request, const std::string &path,
                std::vector<VariableSnapshot> *variables) {
  Request one = request;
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

std::string Attributes(UINT32 attributes) {
  const std::string names = AttributeNames(attributes);
  return names.empty() ? HexNumber(attributes) : names;
}

// Each change on a line of its own.
constexpr JsonBreak kChangeLines[] = {{"changes", 2, true}};

} // namespace

Status RunDiff(const Request &request) {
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
      if (const std::vector<std::string> decoded = DecodedChange(c); !decoded.empty()) {
        entry["decoded"] = decoded;
      }
      continue;
    }
    const std::vector<std::string> decoded = DecodedChange(c);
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
