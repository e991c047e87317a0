// JSON output of the host side and the tool. A value is built as an nlohmann::ordered_json,
// whose object members keep the order they were added in, and printed by JsonText in this
// system's one style: ", " between items and ": " after a key, everything on one line unless
// a container is named to be broken onto lines, and every character outside printable ASCII
// escaped as \uXXXX (control characters too, where nlohmann's own printer uses \n and the like).
//
// Strings in a value are UTF-8. A UCS-2 text goes in through Ucs2Json, which keeps the code
// units in the surrogate range (no character, but a name may hold them) so that each is
// printed as its own \uXXXX and two names that differ never print alike. A byte of a string
// that is not part of a well-formed character is printed as \u00NN, its value. Such values are
// for JsonText only: nlohmann's dump() refuses them.
//
// Threading: the functions keep no state; a value may be printed from any thread while no
// thread changes it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// A container of a value that JsonText breaks onto lines: each item on a line of its own at
// `indent` spaces, the closing bracket after the last item or, with closeOnOwnLine, on a line
// of its own `indent` - 2 spaces in. `path` names the container by the steps that lead to it
// from the top, joined by '/': a member's key, or "*" for any item of an array. "" is the value
// itself, "areas/*/records" the "records" of every item of the top's "areas". An empty
// container stays "[]" or "{}".
struct JsonBreak {
  const char *path;
  int indent;
  bool closeOnOwnLine;
};

// The value as text in the style above, without a trailing newline.
std::string JsonText(const Json &value, std::span<const JsonBreak> breaks = {});

// A JSON string of a UCS-2 text, for JsonText.
Json Ucs2Json(std::u16string_view text);

// The lower-case hex of a byte range as a JSON string.
Json HexJson(const void *data, size_t size);

// A number of milliseconds with one decimal, as "%.1f" prints it (12.3).
Json TenthsJson(double value);
