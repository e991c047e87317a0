// smmvars list and get: the variables of an image as the driver's services answer them, with
// the everyday global variables decoded under their hex (list shows the non-volatile ones,
// which are the image's).
#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "host/decoded_variable.h"
#include "host/text.h"
#include "image/image_check.h"
#include "osview/variable_transfer.h"
#include "tools/cli.h"

namespace {

std::optional<DecodedVariable> Decoded(const std::u16string &name, const EFI_GUID &guid,
                                       const VariableValue &value) {
  if (EFI_ERROR(value.status)) {
    return std::nullopt;
  }
  return DecodeVariable(name, guid, value.data);
}

// A read variable's members after its name: the status alone when the read failed, else its
// attributes and data; then the decoding, and where its store lies in a larger file.
void AddRead(Json *object, const VariableValue &value,
             const std::optional<DecodedVariable> &decoded, const OpenedImage &image) {
  if (EFI_ERROR(value.status)) {
    (*object)["status"] = StatusText(value.status);
  } else {
    AddAttributesAndData(object, value.attributes, value.data);
  }
  if (decoded) {
    (*object)["decoded"] = decoded->ToJson();
  }
  if (image.inFile) {
    (*object)["area_offset"] = image.areaOffset;
  }
}

// The list's array, each variable on a line of its own, as JsonText breaks an array onto lines
// ({"", 2, true}): written item by item, so that the list never holds every entry at once.
class ListLines {
public:
  explicit ListLines(std::ostream &out) : out_(out) {}
  void Add(const Json &item) { out_ << (count_++ == 0 ? "[\n  " : ",\n  ") << JsonText(item); }
  void Close() { out_ << (count_ == 0 ? "[]" : "\n]"); }

private:
  std::ostream &out_;
  size_t count_ = 0;
};

// The stored time stamp of an authenticated variable: "time_stamp" for a time-based one (null
// for the zero stamp of one never signed with a date), "monotonic_count" for a counter-based
// one.
void AddStamp(Json *object, ImageSession &session, const VariableId &variable, UINT32 attributes) {
  const std::optional<UINT64> stamp = StoredTimeStamp(session, variable.name, variable.guid);
  if (!stamp) {
    return;
  }
  if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    (*object)["monotonic_count"] = *stamp;
  } else {
    const std::string text = TimeStampText(*stamp);
    (*object)["time_stamp"] = text.empty() ? Json() : Json(text);
  }
}

// True when the variable passes list's --guid, --name and --attributes.
bool Selected(const ListOptions &request, const VariableId &variable, const VariableValue &value) {
  if (request.guidGiven && !GuidEqual(&variable.guid, &request.guid)) {
    return false;
  }
  if (request.namePattern &&
      ::fnmatch(request.namePattern->c_str(), Ucs2ToUtf8(variable.name).c_str(), 0) != 0) {
    return false;
  }
  return !request.attributes || (!EFI_ERROR(value.status) &&
                                 (value.attributes & *request.attributes) == *request.attributes);
}

} // namespace

Json VariableJson(ImageSession &session, const VariableId &variable, const VariableValue &value) {
  Json entry;
  AddVariableId(&entry, variable.name, variable.guid);
  if (EFI_ERROR(value.status)) {
    entry["status"] = StatusText(value.status);
    return entry;
  }
  AddAttributesAndData(&entry, value.attributes, value.data);
  AddStamp(&entry, session, variable, value.attributes);
  if (const std::optional<DecodedVariable> decoded = Decoded(variable.name, variable.guid, value)) {
    entry["decoded"] = decoded->ToJson();
  }
  return entry;
}

Status RunList(const ListOptions &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image, true); !opened.ok()) {
    return opened;
  }
  EFI_STATUS stop = EFI_NOT_FOUND;
  const std::vector<VariableId> variables = EnumerateVariables(*image.session, &stop);
  if (stop != EFI_NOT_FOUND) {
    return Fail("list: enumeration stopped: " + StatusText(stop));
  }
  std::ostringstream out;
  ListLines listed(out);
  if (!request.json) {
    if (image.inFile) {
      out << "Store at offset " << HexNumber(image.areaOffset) << " of "
          << DisplayText(request.image) << "\n";
    }
    out << "GUID                                  ATTRIBUTES       SIZE  NAME / DATA\n";
  }
  size_t count = 0;
  for (const VariableId &variable : variables) {
    const VariableValue value = ReadVariable(*image.session, variable.name, variable.guid);
    // The volatile store of a boot over an image starts empty: what it holds (the Secure Boot
    // mode variables start-up writes, which `secureboot` shows) is not the image's.
    if (!EFI_ERROR(value.status) && (value.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    if (!Selected(request, variable, value)) {
      continue;
    }
    const std::optional<DecodedVariable> decoded = Decoded(variable.name, variable.guid, value);
    if (request.json) {
      Json entry = VariableJson(*image.session, variable, value);
      if (image.inFile) {
        entry["area_offset"] = image.areaOffset;
      }
      listed.Add(entry);
    } else {
      char line[96];
      if (EFI_ERROR(value.status)) {
        std::snprintf(line, sizeof line, "%s  %-16s %5s  ", GuidToString(variable.guid).c_str(),
                      StatusText(value.status).c_str(), "-");
      } else {
        std::snprintf(line, sizeof line, "%s  0x%02X %-11s %5zu  ",
                      GuidToString(variable.guid).c_str(), value.attributes,
                      AttributeNames(value.attributes).c_str(), value.data.size());
      }
      out << line << DisplayText(variable.name) << "\n"
          << std::string(63, ' ') << HexPreview(value.data, 24) << "\n";
      if (decoded) {
        out << std::string(63, ' ') << DisplayDecodedText(decoded->Line()) << "\n";
      }
    }
    ++count;
  }
  if (request.json) {
    listed.Close();
    out << "\n";
  } else {
    out << count << " variable" << (count == 1 ? "" : "s") << "\n";
  }
  std::cout << out.str();
  return Status::Ok();
}

Status RunGet(const GetOptions &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image, true); !opened.ok()) {
    return opened;
  }
  const VariableValue value = ReadVariable(*image.session, request.name, request.guid);
  if (EFI_ERROR(value.status)) {
    if (request.json) {
      PrintJson(StatusObject(value.status));
      return AlreadyReported();
    }
    return Fail("get: " + DisplayText(request.name) + " " + GuidToString(request.guid) + ": " +
                StatusText(value.status));
  }
  if (request.raw) {
    std::cout.write(reinterpret_cast<const char *>(value.data.data()),
                    static_cast<std::streamsize>(value.data.size()));
    std::cout.flush();
    return std::cout.good() ? Status::Ok() : Fail("get: cannot write the data to standard output");
  }
  if (request.output) {
    // Written as an image is saved: a fresh file renamed into place, so a failure leaves
    // whatever the path held.
    return WithWaitHint(request, WriteOutputFile(image, *request.output, value.data));
  }
  const std::optional<DecodedVariable> decoded = Decoded(request.name, request.guid, value);
  if (request.json) {
    Json answer = StatusObject(value.status);
    AddRead(&answer, value, decoded, image);
    PrintJson(answer);
    return Status::Ok();
  }
  std::ostringstream out;
  char line[96];
  std::snprintf(line, sizeof line, "0x%08X", value.attributes);
  if (image.inFile) {
    out << "Store:      at offset " << HexNumber(image.areaOffset) << " of "
        << DisplayText(request.image) << "\n";
  }
  out << "Name:       " << DisplayText(request.name)
      << "\nGUID:       " << GuidToString(request.guid) << "\nAttributes: " << line << " ("
      << AttributeNames(value.attributes) << ")\nSize:       " << value.data.size() << "\nData:\n";
  for (size_t offset = 0; offset < value.data.size(); offset += 16) {
    std::snprintf(line, sizeof line, "  %06zX ", offset);
    out << line;
    std::string ascii;
    for (size_t i = offset; i < offset + 16; ++i) {
      if (i < value.data.size()) {
        std::snprintf(line, sizeof line, " %02x", value.data[i]);
        out << line;
        // Printable ASCII only: every other byte, control characters included, is a dot.
        const UINT8 byte = value.data[i];
        ascii += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
      } else {
        out << "   ";
      }
    }
    out << "  " << ascii << "\n";
  }
  if (decoded) {
    out << "Decoded:    " << DisplayDecodedText(decoded->Line()) << "\n";
  }
  std::cout << out.str();
  return Status::Ok();
}
