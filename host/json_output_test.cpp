// The JSON printer: its escaping of every kind of text a value carries, its style, and the
// containers it breaks onto lines. What it prints is read back with nlohmann's parser wherever
// the text is well-formed, so the style is also held to being JSON.
#include "host/json_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(JsonOutput, StringsEscapeEverythingOutsidePrintableAscii) {
  const struct {
    const char *what;
    // Building a value from a char literal does not check its UTF-8, so rows can hold malformed
    // bytes.
    Json value;
    std::string printed;
    bool wellFormed; // a UTF-8 text, which reads back as itself
  } cases[] = {
      {"printable ASCII as it is", "Boot0001 a/b", "\"Boot0001 a/b\"", true},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true},
      {"control characters, never the short forms", "\n\t\x01\x1b",
       "\"\\u000a\\u0009\\u0001\\u001b\"", true},
      {"DEL", "\x7f", "\"\\u007f\"", true},
      {"two-byte UTF-8: the character, not its bytes", "Caf\xc3\xa9", "\"Caf\\u00e9\"", true},
      {"a C1 control character", "\xc2\x9b", "\"\\u009b\"", true},
      {"three-byte UTF-8", "\xe2\x82\xac", "\"\\u20ac\"", true},
      {"beyond U+FFFF: a surrogate pair", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\"", true},
      {"a byte of no character: its value", "a\xff", "\"a\\u00ff\"", false},
      {"a character cut short", "\xe2\x82", "\"\\u00e2\\u0082\"", false},
      {"an overlong form", "\xc0\xaf", "\"\\u00c0\\u00af\"", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", false},
      {"UCS-2: a lone high surrogate", Ucs2Json(u"High\xD800"), "\"High\\ud800\"", false},
      {"UCS-2: a lone low surrogate", Ucs2Json(u"Low\xDC00"), "\"Low\\udc00\"", false},
      {"UCS-2: a pair, unit by unit", Ucs2Json(u"Pair\xD83D\xDE00"), "\"Pair\\ud83d\\ude00\"",
       false},
      {"UCS-2: a real U+FFFD", Ucs2Json(u"R\xFFFD"), "\"R\\ufffd\"", true},
      {"UCS-2: ASCII", Ucs2Json(u"Timeout"), "\"Timeout\"", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string printed = JsonText(c.value);
    EXPECT_EQ(printed, c.printed);
    for (char byte : printed) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
      // it is unsigned, they fail the second.
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "a byte outside printable ASCII";
    }
    // The parser throws on an escaped lone surrogate, so such rows must not reach it.
    if (c.wellFormed) {
      EXPECT_EQ(Json::parse(printed), c.value) << "does not read back as the text";
    }
  }
}

// 0.25 is exact in binary, a true tie, which goes to the even digit: 0.2. The hex row passes its
// length because the first byte is zero.
TEST(JsonOutput, ValuesAreOnOneLineInMemberOrder) {
  const struct {
    const char *what;
    Json value;
    std::string printed;
  } cases[] = {
      {"null", nullptr, "null"},
      {"booleans", Json::array({true, false}), "[true, false]"},
      {"the largest unsigned number", std::numeric_limits<std::uint64_t>::max(),
       "18446744073709551615"},
      {"a negative number", -5, "-5"},
      {"tenths: rounded", TenthsJson(12.345), "12.3"},
      {"tenths: a whole number keeps its decimal", TenthsJson(3.0), "3.0"},
      {"tenths: a half rounds as printf rounds it", TenthsJson(0.25), "0.2"},
      {"members in the order they were added",
       {{"z", 1}, {"a", 2}, {"m", 3}},
       "{\"z\": 1, \"a\": 2, \"m\": 3}"},
      {"nested and empty containers",
       {{"list", {1, 2}}, {"none", Json::object()}, {"empty", Json::array()}},
       "{\"list\": [1, 2], \"none\": {}, \"empty\": []}"},
      {"a key is escaped as a string is", {{"K\xc3\xa9y\n", "v"}}, "{\"K\\u00e9y\\u000a\": \"v\"}"},
      {"hex of bytes", HexJson("\x00\xab\x10", 3), "\"00ab10\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string printed = JsonText(c.value);
    EXPECT_EQ(printed, c.printed);
    // For the tenths rows this needs TenthsJson to hold the rounded number: 12.345 kept in full
    // would not equal the parsed 12.3.
    EXPECT_EQ(Json::parse(printed), c.value);
  }
}

TEST(JsonOutput, NamedContainersBreakOntoLines) {
  // The double braces make an object of one member; {"x", 1} alone would be the array ["x", 1].
  const Json twoObjects = Json::array({{{"x", 1}}, {{"x", 2}}});
  const Json areas = {{"areas", Json::array({{{"n", 0}, {"records", {1, 2}}},
                                             {{"n", 1}, {"records", Json::array()}}})}};
  const Json report = {{"mode", "User"},
                       {"state", {{"A", 1}, {"B", nullptr}}},
                       {"keys", {{"PK", nullptr}, {"KEK", {{"size", 0}}}}}};
  const JsonBreak top[] = {{"", 2, true}};
  // The closing bracket of "areas" lands at column 0 (2 - 2), while that of "records" follows its
  // last item, as in "2]}".
  const JsonBreak areaLines[] = {{"areas", 2, true}, {"areas/*/records", 4, false}};
  // "keys" closes at 4 - 2 = 2 spaces, level with the top's members; "state" is not named and
  // stays on one line.
  const JsonBreak reportLines[] = {{"", 2, true}, {"keys", 4, true}};
  // Neither path matches in `areas`: "records" is no member of the top, and "*" would need the top
  // to be an array.
  const JsonBreak elsewhere[] = {{"records", 2, true}, {"*", 2, true}};
  const struct {
    const char *what;
    const Json &value;
    // Only a view: the JsonBreak arrays above must outlive the loop.
    std::span<const JsonBreak> breaks;
    std::string printed;
  } cases[] = {
      {"each item of the top on a line, the items themselves not broken", twoObjects, top,
       "[\n  {\"x\": 1},\n  {\"x\": 2}\n]"},
      {"an empty container stays on its line", Json::array(), top, "[]"},
      {"a member's array, and the arrays in its items", areas, areaLines,
       "{\"areas\": [\n  {\"n\": 0, \"records\": [\n    1,\n    2]},\n  {\"n\": 1, \"records\": "
       "[]}\n]}"},
      {"an object and one of its members", report, reportLines,
       "{\n  \"mode\": \"User\",\n  \"state\": {\"A\": 1, \"B\": null},\n  \"keys\": {\n    "
       "\"PK\": "
       "null,\n    \"KEK\": {\"size\": 0}\n  }\n}"},
      {"a path matches from the top only", areas, elsewhere,
       "{\"areas\": [{\"n\": 0, \"records\": [1, 2]}, {\"n\": 1, \"records\": []}]}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string printed = JsonText(c.value, c.breaks);
    EXPECT_EQ(printed, c.printed);
    // Line breaks between items are JSON whitespace, so breaking must not change the value read
    // back.
    EXPECT_EQ(Json::parse(printed), c.value);
  }
}

} // namespace
