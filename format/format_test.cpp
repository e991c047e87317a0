// Tests of the format engine: every directive in tables of cases, each run in all four
// combinations of 8-bit and UCS-2 format and output and in count-only mode; the buffer
// limits and the cut of a full buffer; the line-end rules; argument packing; StatusTextTable.
#include "format/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/time.h"
#include "format/status_text.h"
#include "tests/store_checks.h"

namespace {

// Data4 holds bytes below 0x10, such as 0x0D and 0x00, so the expected text also shows that each
// byte prints as two digits.
constexpr EFI_GUID GLOBAL_GUID = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Each field is smaller than its printed width, so a missing zero fill would show in every group
// of the text.
constexpr EFI_GUID SMALL_GUID = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
// Month, day, hour and minute are single digits to exercise the zero fill; the second, 59, must
// not appear in the output.
constexpr EFI_TIME SOME_TIME = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};
// These live at namespace scope, so the addresses put into argument slots stay valid while the
// cases run.
constexpr CHAR8 ABC[] = "abc";
constexpr CHAR16 WIDE[] = u"Wide";

// Goes through unsigned char so that the byte 0xE9 becomes 0x00E9. With a signed char it would
// sign-extend to 0xFFE9 and no longer match the engine, which takes 8-bit characters as unsigned.
std::u16string Widen(const std::string &s) {
  std::u16string wide;
  for (unsigned char ch : s) {
    wide.push_back(ch);
  }
  return wide;
}

// Must not be 0, or an untouched cell would pass for the terminator.
constexpr char SENTINEL = '#';

// Formats into a buffer of `length` characters (default: plenty) with sentinel characters
// after it, and checks the terminator and that nothing past the buffer was touched.
template <typename Out, typename Fmt>
std::basic_string<Out> FormatInto(const std::basic_string<Fmt> &format,
                                  const std::vector<UINT64> &slots, UINTN length, UINTN *count) {
  // The eight extra cells lie beyond the length passed to FormatCore, so a small overrun lands in
  // memory the test owns and can be detected.
  std::vector<Out> buffer(length + 8, static_cast<Out>(SENTINEL));
  UINT32 options = 0;
  // The options follow from the character types, so the template arguments alone pick one of the
  // four width combinations.
  if constexpr (sizeof(Out) == 2) {
    options |= FORMAT_UCS2_OUTPUT;
  }
  if constexpr (sizeof(Fmt) == 2) {
    options |= FORMAT_UCS2_FORMAT;
  }
  *count = FormatCore(buffer.data(), length, options, format.c_str(), slots);
  // One cell belongs to the terminator, so an accepted call counts at most length - 1. A refused
  // call with length 0 would fail here, which is why the refusal tests call the engine directly.
  EXPECT_LT(*count, length);
  EXPECT_EQ(buffer[*count], 0) << "terminator";
  for (UINTN i = length; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], static_cast<Out>(SENTINEL)) << "written past the buffer at " << i;
  }
  // Built from the reported count instead of searching for the terminator, so a wrong count also
  // shows up as a wrong text.
  return std::basic_string<Out>(buffer.data(), *count);
}

// One table row. The slots are raw 64-bit values, which lets a case set upper bits that a normally
// packed argument would not have; `expected` is 8-bit and is widened for UCS-2 output.
struct Case {
  const char *name;
  const char *format;
  std::vector<UINT64> slots;
  std::string expected;
};

// Runs every case through all four width combinations and count-only.
void Check(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    // Adds the case name to each failure message, since all the rows fail at the same source
    // lines.
    SCOPED_TRACE(c.name);
    const std::string format = c.format;
    UINTN count = 0;
    // 256 characters hold every expected text in the tables, so nothing is cut here; cutting has
    // its own test.
    EXPECT_EQ(FormatInto<char>(format, c.slots, 256, &count), c.expected) << "8-bit in, 8-bit out";
    EXPECT_EQ(count, c.expected.size());
    EXPECT_EQ(FormatInto<char16_t>(format, c.slots, 256, &count), Widen(c.expected))
        << "8-bit in, UCS-2 out";
    EXPECT_EQ(count, c.expected.size());
    EXPECT_EQ(FormatInto<char>(Widen(format), c.slots, 256, &count), c.expected)
        << "UCS-2 in, 8-bit out";
    EXPECT_EQ(FormatInto<char16_t>(Widen(format), c.slots, 256, &count), Widen(c.expected))
        << "UCS-2 in, UCS-2 out";
    EXPECT_EQ(count, c.expected.size());
    // A null buffer and length 0 would be refused in a writing call, so a correct count also shows
    // that count-only mode uses neither.
    EXPECT_EQ(FormatCore(nullptr, 0, FORMAT_COUNT_ONLY, c.format, c.slots), c.expected.size())
        << "count only";
  }
}

// The slot holds just the address, so the object must outlive the formatting call.
UINT64 Slot(const void *p) {
  return FormatSlot(p);
}
// Gives the sign-extended slot that FormatSlot makes for a negative integer: Signed(-42) is
// 0xFFFFFFFFFFFFFFD6, whose low half "%d" turns back into -42.
UINT64 Signed(INT64 v) {
  return static_cast<UINT64>(v);
}

// ---- Numbers ----------------------------------------------------------------------------

TEST(FormatNumbers, SizeAndSignOfTheArgumentSlot) {
  // Without "l" a number is cut to its low 32 bits first. For 0x00000001FFFFFFFE "%d" keeps
  // 0xFFFFFFFE, which as INT32 is -2. The most negative 64-bit value has no positive counterpart
  // in INT64; its magnitude, 9223372036854775808, comes out right because the negation is
  // unsigned.
  Check({
      {"x of 32-bit all ones", "%x", {0xFFFFFFFF}, "FFFFFFFF"},
      {"d of 32-bit all ones is -1", "%d", {0xFFFFFFFF}, "-1"},
      {"u of 32-bit all ones", "%u", {0xFFFFFFFF}, "4294967295"},
      {"x takes the low 32 bits", "%x", {0x1234567890ULL}, "34567890"},
      {"d takes the low 32 bits, sign-extended", "%d", {0x00000001FFFFFFFEULL}, "-2"},
      {"u zero-extends", "%u", {0xFFFFFFFF80000000ULL}, "2147483648"},
      {"d of most negative 32-bit", "%d", {0x80000000}, "-2147483648"},
      {"lx is 64-bit", "%lx", {~0ULL}, "FFFFFFFFFFFFFFFF"},
      {"Lx is 64-bit", "%Lx", {0x1234567890ULL}, "1234567890"},
      {"ld of all ones", "%ld", {~0ULL}, "-1"},
      {"lu of all ones", "%lu", {~0ULL}, "18446744073709551615"},
      {"ld of most negative 64-bit", "%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
      {"d zero", "%d", {0}, "0"},
      {"x zero", "%x", {0}, "0"},
      {"hex digits are upper case", "%x", {0xABCDEF}, "ABCDEF"},
      {"p is 64-bit without a size letter", "%p", {0xFFFFFFFF00000000ULL}, "FFFFFFFF00000000"},
  });
}

// Zero fill works by raising the digit count: "%05d" of -42 has one sign and two digits, so the
// count becomes 4 and the result is "-0042". A precision or "-" turns that off and blanks make up
// the width. "%6.3d" of 5 has three digits and so three blanks. Star values are taken from the
// slots before the number, width first.
TEST(FormatNumbers, FlagsWidthAndPrecision) {
  Check({
      {"width pads on the left", "%5d|", {42}, "   42|"},
      {"minus pads on the right", "%-5d|", {42}, "42   |"},
      {"width shorter than the number", "%2d", {12345}, "12345"},
      {"zero fill", "%05d", {42}, "00042"},
      {"zero fill counts the sign", "%05d", {Signed(-42)}, "-0042"},
      {"plus on non-negative", "%+d", {5}, "+5"},
      {"plus on zero", "%+d", {0}, "+0"},
      {"plus keeps minus", "%+d", {Signed(-5)}, "-5"},
      {"blank on non-negative", "% d", {5}, " 5"},
      {"blank keeps minus", "% d", {Signed(-5)}, "-5"},
      {"plus wins over blank", "% +d", {5}, "+5"},
      {"plus with zero fill", "%+05d", {5}, "+0005"},
      {"u has no sign", "%+ u", {5}, "5"},
      {"x has no sign", "%+x", {0xA}, "A"},
      {"precision is least digits", "%.3d", {5}, "005"},
      {"precision and sign", "%.3d", {Signed(-5)}, "-005"},
      {"precision within width", "%6.3d|", {5}, "   005|"},
      {"precision cancels zero fill", "%06.3d", {5}, "   005"},
      {"minus cancels zero fill", "%-05d|", {42}, "42   |"},
      {"precision 0 of 0 prints no digits", "[%.0d]", {0}, "[]"},
      {"precision 0 of 0 still pads", "[%3.0u]", {0}, "[   ]"},
      {"'.' alone is precision 0", "[%.x]", {0}, "[]"},
      {"precision 0 of non-zero", "%.0d", {7}, "7"},
      {"star width", "%*d", {6, 42}, "    42"},
      {"star precision", "%.*d", {4, 42}, "0042"},
      {"star width and precision", "%*.*d|", {6, 4, 42}, "  0042|"},
      {"star width left-justified", "%-*d|", {4, 1}, "1   |"},
      {"flags in any order, repeated", "%0-0-4d|", {7}, "7   |"},
      {"precision on hex", "%.4x", {0x1A}, "001A"},
  });
}

// "X" and "p" switch on the zero flag themselves, but the fill still needs a width and no "-". So
// "%X" of 0x1A stays "1A", and "%-4X" gets blanks on the right.
TEST(FormatNumbers, UpperXAndPointerFillWithZeros) {
  Check({
      {"X fills to the width", "Boot%04X", {0x1A}, "Boot001A"},
      {"X without a width", "%X", {0x1A}, "1A"},
      {"x fills with blanks", "%4x", {0x1A}, "  1A"},
      {"X wider than the width", "%4X", {0x12345}, "12345"},
      {"X left-justified fills with blanks", "%-4X|", {0x1A}, "1A  |"},
      {"lX", "%016lX", {0xDEADBEEF}, "00000000DEADBEEF"},
      {"X is 32-bit", "%X", {0x100000001ULL}, "1"},
      {"p fills to the width", "%8p", {0x1234}, "00001234"},
      {"p without a width", "%p", {0x1234}, "1234"},
  });
}

// Commas are counted as (digits - 1) / 3 and included in the length before padding. For 1234567
// that is 2 commas and 9 characters, so a width of 12 leaves 3 blanks. Six digits get one comma
// and none in front, as a comma is never put before the first digit. Zeros that come from the
// precision are grouped like real digits.
TEST(FormatNumbers, CommaGroupsDecimalDigits) {
  Check({
      {"seven digits", "%,d", {1234567}, "1,234,567"},
      {"three digits", "%,d", {123}, "123"},
      {"four digits", "%,d", {1234}, "1,234"},
      {"six digits", "%,u", {123456}, "123,456"},
      {"negative", "%,d", {Signed(-1234567)}, "-1,234,567"},
      {"unsigned 32-bit max", "%,u", {0xFFFFFFFF}, "4,294,967,295"},
      {"64-bit", "%,lu", {~0ULL}, "18,446,744,073,709,551,615"},
      {"comma cancels zero fill", "%0,12d", {1234567}, "   1,234,567"},
      {"comma with minus", "%-,12d|", {1234567}, "1,234,567   |"},
      {"precision digits are grouped", "%,.7d", {5}, "0,000,005"},
      {"zero", "%,d", {0}, "0"},
      {"hex is not grouped", "%,x", {0x123456}, "123456"},
  });
}

// ---- Characters and strings -------------------------------------------------------------

TEST(FormatStrings, StringsAndCharacters) {
  // Line-end conversion applies to characters of the format, not to those of an argument, so this
  // LF must come out without a CR.
  constexpr CHAR8 newline[] = "x\ny";
  // A byte above 0x7F must widen to 0x00E9 in UCS-2 output, not to a sign-extended value.
  constexpr CHAR8 high[] = "\xE9";
  // The precision limits the text before the width pads it: "%5.2a" shows 2 characters and so
  // needs 3 blanks. The "<null string>" placeholder takes the same path, which is why "%.5a" cuts
  // it to "<null".
  Check({
      {"a", "<%a>", {Slot(ABC)}, "<abc>"},
      {"a precision", "%.2a", {Slot(ABC)}, "ab"},
      {"a precision 0", "[%.0a]", {Slot(ABC)}, "[]"},
      {"a precision beyond the string", "%.10a|", {Slot(ABC)}, "abc|"},
      {"a width", "%5a", {Slot(ABC)}, "  abc"},
      {"a width left-justified", "%-5a|", {Slot(ABC)}, "abc  |"},
      {"a width and precision", "%5.2a", {Slot(ABC)}, "   ab"},
      {"zero flag does not fill strings", "%05a", {Slot(ABC)}, "  abc"},
      {"a null", "%a", {0}, "<null string>"},
      {"a null with precision", "%.5a", {0}, "<null"},
      {"s is UCS-2", "%s", {Slot(WIDE)}, "Wide"},
      {"S is UCS-2", "%S!", {Slot(WIDE)}, "Wide!"},
      {"s width", "%6s|", {Slot(WIDE)}, "  Wide|"},
      {"s null", "%s", {0}, "<null string>"},
      {"line ends of strings are copied", "%a", {Slot(newline)}, "x\ny"},
      {"8-bit string characters are unsigned", "%a", {Slot(high)}, "\xE9"},
      {"c", "%c%c", {'h', 'i'}, "hi"},
      {"c width", "%3c|", {'A'}, "  A|"},
      {"c left-justified", "%-3c|", {'A'}, "A  |"},
      {"c takes the low 16 bits", "%c", {0xABCD0041}, "A"},
  });
}

TEST(FormatStrings, WideCharactersKeepTheirValueInUcs2AndLowByteIn8Bit) {
  constexpr CHAR16 greek[] = u"\u03A9x";
  // 0x12345 does not fit in a character: "%c" keeps 0x2345, and 8-bit output then keeps 0x45.
  // Likewise the string's 0x03A9 becomes 0xA9.
  const std::vector<UINT64> slots = {Slot(greek), 0x12345};
  UINTN count = 0;
  EXPECT_EQ(FormatInto<char16_t>(std::string("%s%c"), slots, 16, &count), u"\u03A9x\u2345");
  EXPECT_EQ(FormatInto<char>(std::string("%s%c"), slots, 16, &count), "\xA9x\x45");
  // A UCS-2 format character outside 8 bits keeps its low byte in 8-bit output.
  EXPECT_EQ(FormatInto<char>(std::u16string(u"\u0141!"), {}, 16, &count), "\x41!");
}

// ---- GUIDs, times, statuses -------------------------------------------------------------

TEST(FormatFixedTexts, GuidTimeAndStatus) {
  // The year lies above the 9999 that EFI_TIME documents. "%04d" sets a minimum width, so all five
  // digits must print.
  const EFI_TIME bigTime = {65535, 12, 31, 23, 59, 0, 0, 0, 0, 0, 0};
  // A status without a text prints its low 32 bits as eight hex digits, and the error bit is lost
  // on the way: EfiErrorCode(34) is 0x8000000000000022 and prints as "00000022". Width and "-"
  // apply to the finished text, so the 36 characters of a GUID in "%40g" get 4 blanks.
  Check({
      {"g", "%g", {Slot(&GLOBAL_GUID)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"g pads small fields", "%g", {Slot(&SMALL_GUID)}, "00000001-0002-0003-0405-060708090A0B"},
      {"g null", "%g", {0}, "<null guid>"},
      {"g width", "%40g|", {Slot(&GLOBAL_GUID)}, "    8BE4DF61-93CA-11D2-AA0D-00E098032B8C|"},
      {"t", "%t", {Slot(&SOME_TIME)}, "03/07/2024  09:05"},
      {"t wide year", "%t", {Slot(&bigTime)}, "12/31/65535  23:59"},
      {"t null", "%t", {0}, "<null time>"},
      {"r not found", "%r", {EFI_NOT_FOUND}, "Not Found"},
      {"r success", "%r", {EFI_SUCCESS}, "Success"},
      {"r last warning", "%r", {EFI_WARN_STALE_DATA}, "Warning Stale Data"},
      {"r last error", "%r", {EFI_COMPROMISED_DATA}, "Compromised Data"},
      {"r error 34 is outside the table", "%r", {EfiErrorCode(34)}, "00000022"},
      {"r warning 6 is outside the table", "%r", {6}, "00000006"},
      {"r error 0 is outside the table", "%r", {EfiErrorCode(0)}, "00000000"},
      {"r prints the low 32 bits", "%r", {EfiErrorCode(0x1234567890ULL)}, "34567890"},
      {"r width", "%12r|", {EFI_NOT_FOUND}, "   Not Found|"},
      {"r left-justified", "%-12r|", {EFI_ACCESS_DENIED}, "Access Denied|"},
  });
}

// ---- Format text, directives and arguments ----------------------------------------------

TEST(FormatText, LineEnds) {
  // The branch that meets the first character of a pair consumes the second. In "a\n\rb" the LF
  // writes CR LF and swallows the CR. In "a\r\n\rb" the first CR takes the LF with it, so the last
  // CR is seen on its own and stays.
  Check({
      {"LF becomes CR LF", "a\nb", {}, "a\r\nb"},
      {"CR LF stays", "a\r\nb", {}, "a\r\nb"},
      {"lone CR stays", "a\rb", {}, "a\rb"},
      {"CR after LF is absorbed", "a\n\rb", {}, "a\r\nb"},
      {"two LFs", "a\n\nb", {}, "a\r\n\r\nb"},
      {"CR after a CR LF pair is not absorbed", "a\r\n\rb", {}, "a\r\n\rb"},
      {"two CRs", "\r\r", {}, "\r\r"},
      {"LF at the end", "x\n", {}, "x\r\n"},
      {"LF after a directive", "%d\n", {7}, "7\r\n"},
  });
}

// An unknown type prints its own character, drops the parsed width and leaves the slots alone, so
// in "%q%d" the 5 still goes to "%d". A format that ends inside a directive prints nothing for it;
// the parser returns the terminator's position, so the main loop stops there instead of reading
// on.
TEST(FormatText, UnknownTypesAndUnfinishedDirectives) {
  Check({
      {"doubled percent", "100%% done", {}, "100% done"},
      {"unknown type prints itself", "%q", {}, "q"},
      {"unknown type takes no argument", "%q%d", {5}, "q5"},
      {"unknown type ignores the width", "%5%", {}, "%"},
      {"ends after percent", "abc%", {}, "abc"},
      {"ends after flags and width", "abc%-08", {}, "abc"},
      {"ends after the size letter", "abc%l", {}, "abc"},
      {"ends after star precision", "ab%.*", {3}, "ab"},
      {"empty format", "", {}, ""},
  });
}

// A missing slot reads as 0, and each directive treats that as it would a real 0: null
// placeholders for pointers, "Success" for "%r" because EFI_SUCCESS is 0, and a width of 0 for
// "*".
TEST(FormatText, MissingArgumentsReadAsZero) {
  Check({
      {"numbers", "%d %x %u", {}, "0 0 0"},
      {"pointers read as null",
       "%a %s %g %t",
       {},
       "<null string> <null string> <null guid> "
       "<null time>"},
      {"r reads as success", "%r", {}, "Success"},
      {"star reads as 0", "[%*d]", {}, "[0]"},
      {"runs out part-way", "%d,%d,%d", {1, 2}, "1,2,0"},
  });
}

// ---- Buffer limits ----------------------------------------------------------------------

TEST(FormatLimits, UnicodeFormatIntoBootNameBuffers) {
  // Longer than any size passed below, so the cell after the stated end can be checked for a stray
  // write.
  CHAR16 name[12];
  std::fill(std::begin(name), std::end(name), u'#');
  // The size is in bytes: 18 bytes are 9 characters, exactly "Boot001A" and its terminator.
  EXPECT_EQ(UnicodeFormat(name, 18, u"Boot%04X", 0x1A), 8u);
  EXPECT_EQ(std::u16string(name), u"Boot001A");
  EXPECT_EQ(name[9], u'#');

  std::fill(std::begin(name), std::end(name), u'#');
  // 16 bytes are 8 characters, which leaves 7 for text. The count reports what was written, not
  // the length the full name would need.
  EXPECT_EQ(UnicodeFormat(name, 16, u"Boot%04X", 0x1A), 7u);
  EXPECT_EQ(std::u16string(name), u"Boot001"); // the last digit is cut
  EXPECT_EQ(name[8], u'#');

  // An odd byte size holds only whole characters.
  std::fill(std::begin(name), std::end(name), u'#');
  // 17 / 2 rounds down to 8 characters, so "Wide0003" loses its last digit and name[8] stays
  // untouched.
  EXPECT_EQ(UnicodeFormat(name, 17, u"%s%04X", WIDE, 3), 7u);
  EXPECT_EQ(std::u16string(name), u"Wide000");
  EXPECT_EQ(name[8], u'#');
}

TEST(FormatLimits, RefusedCallsGiveZeroAndWriteNothing) {
  char buffer[8];
  const auto untouched = [&] {
    return std::all_of(std::begin(buffer), std::end(buffer), [](char c) { return c == '#'; });
  };
  // Filled just once, because none of the calls that follow may change it.
  std::fill(std::begin(buffer), std::end(buffer), '#');
  EXPECT_EQ(AsciiFormat(buffer, 0, 0, "abc"), 0u);
  EXPECT_TRUE(untouched()) << "length 0";
  // The stated length is far beyond the real 8 bytes; the call relies on being refused before
  // anything is written.
  EXPECT_EQ(AsciiFormat(buffer, FORMAT_MAX_LENGTH + 1, 0, "abc"), 0u);
  EXPECT_TRUE(untouched()) << "length above the limit";
  EXPECT_EQ(AsciiFormat(buffer, sizeof buffer, 0, nullptr), 0u);
  EXPECT_TRUE(untouched()) << "null format";
  // The length is valid here, so the null buffer alone must cause the refusal.
  EXPECT_EQ(AsciiFormat(nullptr, sizeof buffer, 0, "abc"), 0u);
  CHAR16 wide[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(UnicodeFormat(wide, 1, u"abc"), 0u) << "one byte holds no character";
  EXPECT_EQ(wide[0], u'#');
}

TEST(FormatLimits, LongestAcceptedFormatAndBuffer) {
  // Exactly at the limit of 1,000,000 characters, so the format is accepted, but a buffer of the
  // same length has room for just 999,999 of them plus the terminator.
  std::string format(FORMAT_MAX_LENGTH, 'z');
  std::vector<char> buffer(FORMAT_MAX_LENGTH, '#');
  EXPECT_EQ(FormatCore(buffer.data(), buffer.size(), 0, format.c_str(), {}), FORMAT_MAX_LENGTH - 1);
  EXPECT_EQ(buffer[FORMAT_MAX_LENGTH - 2], 'z');
  EXPECT_EQ(buffer[FORMAT_MAX_LENGTH - 1], 0);

  format.push_back('z'); // one character too long
  std::fill(buffer.begin(), buffer.end(), '#');
  // The engine measures up to one character past the limit, and finding 1,000,001 is enough to
  // refuse. It does so before the first write, hence the untouched first cell.
  EXPECT_EQ(FormatCore(buffer.data(), buffer.size(), 0, format.c_str(), {}), 0u);
  EXPECT_EQ(buffer[0], '#');
  // Count-only mode skips the buffer checks but not the format length check.
  EXPECT_EQ(FormatCore(nullptr, 0, FORMAT_COUNT_ONLY, format.c_str(), {}), 0u);
  const std::u16string wideFormat(FORMAT_MAX_LENGTH + 1, u'z');
  // The limit counts characters, not bytes, so it is the same for a UCS-2 format. The buffer and
  // length are valid, which leaves the format as the cause of the 0.
  EXPECT_EQ(FormatCore(buffer.data(), 8, FORMAT_UCS2_FORMAT, wideFormat.c_str(), {}), 0u);
}

// Every buffer length from 1 up cuts the full output to its first length - 1 characters;
// padding, digits, strings, fixed texts and CR LF pairs can all be cut part-way.
TEST(FormatLimits, FullBufferCutsTheOutputAnywhere) {
  // In the first row the sign and three digits take 4 of the 8 columns, so cuts fall in the
  // blanks, after the sign, between digits and before the closing bracket.
  const std::vector<Case> cases = {
      {"padded number", "[%8.3d]", {Signed(-12)}, "[    -012]"},
      {"grouped", "%,d!", {1234567}, "1,234,567!"},
      {"string", "%-6a|%s", {Slot(ABC), Slot(WIDE)}, "abc   |Wide"},
      {"guid", "%g.", {Slot(&GLOBAL_GUID)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C."},
      {"status", "%r%r", {EFI_WRITE_PROTECTED, EFI_SUCCESS}, "Write ProtectedSuccess"},
      {"line ends", "a\nb\r\nc", {}, "a\r\nb\r\nc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Length 1 has room for the terminator alone and must give an empty text. size() + 1 is the
    // first length that fits everything, and size() + 2 checks that spare room changes nothing.
    for (UINTN length = 1; length <= c.expected.size() + 2; ++length) {
      SCOPED_TRACE("length " + std::to_string(length));
      // substr stops at the end of the string, so lengths beyond the full output expect the whole
      // text.
      const std::string want = c.expected.substr(0, length - 1);
      UINTN count = 0;
      EXPECT_EQ(FormatInto<char>(std::string(c.format), c.slots, length, &count), want);
      EXPECT_EQ(count, want.size());
      EXPECT_EQ(
          testkit::Narrow(FormatInto<char16_t>(std::string(c.format), c.slots, length, &count)),
          want);
    }
  }
}

// Widths and precisions beyond any buffer saturate instead of wrapping around.
TEST(FormatLimits, HugeWidthsAndPrecisionsSaturate) {
  UINTN count = 0;
  // The precision clamps to 1,000,000 digits, and the 7 usable characters take the sign and the
  // first six zeros.
  EXPECT_EQ(FormatInto<char>(std::string("%+5.*d"), {~0ULL, 1}, 8, &count), "+000000");
  // With 1,000,000 digits the leading group has one digit, since 1,000,000 leaves a remainder of 1
  // when divided by 3. The cut text therefore starts "0,000,0".
  EXPECT_EQ(FormatInto<char>(std::string("%,.*u"), {~0ULL, 1}, 8, &count), "0,000,0");
  // All the usable characters go to the left padding, so the string itself is never reached.
  EXPECT_EQ(FormatInto<char>(std::string("%*a"), {~0ULL, Slot(ABC)}, 8, &count), "       ");
  // 2^64 + 1 written out: a wrapping parser would read a width of 1.
  EXPECT_EQ(FormatInto<char>(std::string("%18446744073709551617d"), {1}, 8, &count), "       ");
}

// ---- Count only -------------------------------------------------------------------------

TEST(FormatCountOnly, CountsWithoutWriting) {
  char buffer[4] = {'#', '#', '#', '#'};
  // The count is that of the whole output, however short the buffer said to be.
  EXPECT_EQ(FormatCore(buffer, 2, FORMAT_COUNT_ONLY, "Boot%04X\n", FormatSlots(0x1A)), 10u);
  // The count is in characters whatever the output width: 3 here, not 6 bytes.
  EXPECT_EQ(FormatCore(buffer, 0, FORMAT_COUNT_ONLY | FORMAT_UCS2_OUTPUT, "%a", FormatSlots(ABC)),
            3u);
  EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](char c) { return c == '#'; }));
  // A null format is refused and an empty one is accepted, yet both give 0, so the result alone
  // does not tell them apart.
  EXPECT_EQ(FormatCore(nullptr, 0, FORMAT_COUNT_ONLY, nullptr, {}), 0u);
  EXPECT_EQ(AsciiFormat(nullptr, 0, FORMAT_COUNT_ONLY, ""), 0u);
}

// Count-only output is capped at 999,999 characters. A width of 5,000,000 first clamps to
// 1,000,000 and then meets that cap; a width of 999,999 fits it exactly, and 999,998 is the first
// below it, which shows the count is not simply stuck at the maximum.
TEST(FormatCountOnly, CountStopsAtTheLargestBuffer) {
  EXPECT_EQ(AsciiFormat(nullptr, 0, FORMAT_COUNT_ONLY, "%*d", 5000000, 1), FORMAT_MAX_LENGTH - 1);
  EXPECT_EQ(AsciiFormat(nullptr, 0, FORMAT_COUNT_ONLY, "%.*d", ~0ULL, 1), FORMAT_MAX_LENGTH - 1);
  EXPECT_EQ(AsciiFormat(nullptr, 0, FORMAT_COUNT_ONLY, "%999999d", 1), FORMAT_MAX_LENGTH - 1);
  EXPECT_EQ(AsciiFormat(nullptr, 0, FORMAT_COUNT_ONLY, "%999998d", 1), FORMAT_MAX_LENGTH - 2);
}

// ---- Argument packing -------------------------------------------------------------------

enum class Colour : std::int8_t { Red = -1, Blue = 2 };

TEST(FormatArguments, SlotsWidenEachArgumentByItsType) {
  const int minusOne = -1;
  // The arguments are passed by value, so the array ABC arrives as a pointer to its first
  // character and its slot is that address, as the last check expects.
  const auto slots = FormatSlots(minusOne, INT64{-2}, 7u, static_cast<char>(0xE9), u'\u0100', true,
                                 Colour::Red, nullptr, ABC);
  ASSERT_EQ(slots.size(), 9u);
  EXPECT_EQ(slots[0], ~0ULL) << "int sign-extends";
  // -2 in two's complement is all ones except the lowest bit.
  EXPECT_EQ(slots[1], ~1ULL);
  EXPECT_EQ(slots[2], 7u);
  EXPECT_EQ(slots[3], 0xE9u) << "char is unsigned";
  EXPECT_EQ(slots[4], 0x100u);
  EXPECT_EQ(slots[5], 1u);
  EXPECT_EQ(slots[6], ~0ULL) << "enum through its underlying type";
  EXPECT_EQ(slots[7], 0u);
  EXPECT_EQ(slots[8], reinterpret_cast<std::uintptr_t>(ABC));
}

TEST(FormatArguments, VariadicCallsFormatThroughTheirSlots) {
  char text[64];
  // The same int -1 fills its slot with 64 one bits; "%d" reads the low half as -1 and "%u" reads
  // it as 4294967295.
  EXPECT_EQ(AsciiFormat(text, sizeof text, 0, "%d %ld %u %a %c", -1, INT64{-1}, -1, ABC, 'Z'), 22u);
  EXPECT_STREQ(text, "-1 -1 4294967295 abc Z");

  CHAR16 wide[32];
  // AsciiFormat takes its length in characters even for a UCS-2 buffer, hence 32, while
  // UnicodeFormat below takes bytes, hence sizeof. Swapping the two would misstate the buffer by a
  // factor of two.
  EXPECT_EQ(AsciiFormat(wide, 32, FORMAT_UCS2_OUTPUT, "%s=%r", WIDE, EFI_NOT_FOUND), 14u);
  EXPECT_EQ(std::u16string(wide), u"Wide=Not Found");
  EXPECT_EQ(UnicodeFormat(wide, sizeof wide, u"%s%04X", u"SysPrep", 0xBEEF), 11u);
  EXPECT_EQ(std::u16string(wide), u"SysPrepBEEF");

  // An AsciiFormat format is always 8-bit, even when the options say otherwise.
  EXPECT_EQ(AsciiFormat(text, sizeof text, FORMAT_UCS2_FORMAT, "ok"), 2u);
  EXPECT_STREQ(text, "ok");
}

// ---- StatusTextTable --------------------------------------------------------------------

TEST(StatusText, TableTextsAndBounds) {
  // Six warnings cover the codes 0 to 5, success included, and 33 errors cover 1 to 33. Adding a
  // status means changing these sizes and the out-of-table cases together.
  static_assert(StatusTextTable.Warnings.size() == 6);
  static_assert(StatusTextTable.Errors.size() == 33);
  // The texts are compared exactly, including their uneven capitals, such as "Media changed"
  // beside "Not Found", and wording that differs from the constant's name, as in "Volume Corrupt".
  const struct {
    EFI_STATUS status;
    const char *text;
  } rows[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EfiErrorCode(29), "Reserved (29)"},
      {EfiErrorCode(30), "Reserved (30)"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
  };
  for (const auto &row : rows) {
    // ASSERT ends the test on a missing text, so the comparison after it always has a string to
    // work on.
    ASSERT_NE(EfiStatusText(row.status), nullptr) << row.text;
    EXPECT_STREQ(EfiStatusText(row.status), row.text);
  }
  // The last two values test the high bits. 0x4000000000000000 has the error bit clear but is far
  // above the warnings, and EfiErrorCode(0x100000001) has 1 in its low 32 bits, so a lookup that
  // dropped the upper half would wrongly find "Load Error".
  for (EFI_STATUS outside : {EFI_STATUS{6}, EfiErrorCode(0), EfiErrorCode(34),
                             EFI_STATUS{0x4000000000000000ULL}, EfiErrorCode(0x100000001ULL)}) {
    EXPECT_EQ(EfiStatusText(outside), nullptr) << std::hex << outside;
  }
  // A null entry would look to callers like a status outside the table, so even the reserved codes
  // 29 and 30 need a text.
  for (const CHAR8 *text : StatusTextTable.Errors) {
    EXPECT_NE(text, nullptr);
  }
}

} // namespace
