// The format engine: one pass over the format, writing each character or directive into an
// output that counts every character and stops taking them once the buffer is full.
//
// Buffers, formats and string arguments may be CHAR8 or CHAR16 at any address; every CHAR16
// is read and written with memcpy so that no access depends on alignment. Characters move
// between widths by value: 8-bit ones are taken as unsigned, CHAR16 written to an 8-bit
// buffer keep their low 8 bits.
#include "format/format.h"

#include <cstring>

#include "efi/time.h"
#include "format/status_text.h"

namespace {

// The characters of one text (the format, or a string argument) of either width.
class Text {
public:
  Text(const void *base, bool ucs2) : base_(static_cast<const UINT8 *>(base)), ucs2_(ucs2) {}

  UINT16 At(UINTN index) const {
    if (!ucs2_) {
      return base_[index];
    }
    CHAR16 ch;
    std::memcpy(&ch, base_ + index * sizeof(CHAR16), sizeof ch);
    return ch;
  }

  // The number of characters before the terminator, looking at no more than `limit`.
  UINTN Length(UINTN limit) const {
    UINTN n = 0;
    while (n < limit && At(n) != 0) {
      ++n;
    }
    return n;
  }

private:
  const UINT8 *base_;
  bool ucs2_;
};

// Where the characters go: the caller's buffer, or nowhere when only counting. It takes at
// most `capacity` characters; the terminator goes after them.
class Output {
public:
  Output(void *buffer, UINTN capacity, bool ucs2, bool countOnly)
      : buffer_(static_cast<UINT8 *>(buffer)), capacity_(capacity), ucs2_(ucs2),
        countOnly_(countOnly) {}

  bool Full() const { return count_ >= capacity_; }
  UINTN Count() const { return count_; }

  void Put(UINT16 ch) {
    if (Full()) {
      return;
    }
    if (!countOnly_) {
      Store(count_, ch);
    }
    ++count_;
  }

  void Fill(UINT16 ch, UINTN n) {
    for (; n > 0 && !Full(); --n) {
      Put(ch);
    }
  }

  void Terminate() {
    if (!countOnly_) {
      Store(count_, 0);
    }
  }

private:
  void Store(UINTN index, UINT16 ch) {
    if (ucs2_) {
      const CHAR16 wide = ch;
      std::memcpy(buffer_ + index * sizeof(CHAR16), &wide, sizeof wide);
    } else {
      buffer_[index] = static_cast<UINT8>(ch);
    }
  }

  UINT8 *buffer_;
  UINTN capacity_;
  bool ucs2_;
  bool countOnly_;
  UINTN count_ = 0;
};

// The argument slots, handed out in order; a slot that is not there reads as 0.
class Arguments {
public:
  explicit Arguments(std::span<const UINT64> slots) : slots_(slots) {}

  UINT64 Next() { return next_ < slots_.size() ? slots_[next_++] : 0; }

private:
  std::span<const UINT64> slots_;
  std::size_t next_ = 0;
};

// The parsed flags, width, precision and size of one directive.
struct Directive {
  bool LeftJustify = false;
  bool Plus = false;
  bool Blank = false;
  bool Comma = false;
  bool ZeroFill = false;
  bool HasWidth = false;
  UINTN Width = 0;
  bool HasPrecision = false;
  UINTN Precision = 0;
  bool Wide = false; // "l" or "L": 64-bit number
};

// The pointer an argument slot holds.
const void *AsPointer(UINT64 address) {
  return reinterpret_cast<const void *>(static_cast<std::uintptr_t>(address));
}

bool IsDigit(UINT16 ch) {
  return ch >= '0' && ch <= '9';
}

// Widths and precisions saturate at the largest output; no output can be longer.
UINTN ClampCount(UINT64 value) {
  return value > FORMAT_MAX_LENGTH ? FORMAT_MAX_LENGTH : value;
}

// Decimal digits at `pos`, advancing past them.
UINTN ParseCount(const Text &format, UINTN &pos) {
  UINT64 value = 0;
  while (IsDigit(format.At(pos))) {
    value = ClampCount(value * 10 + (format.At(pos) - '0'));
    ++pos;
  }
  return static_cast<UINTN>(value);
}

// A number: its magnitude, its sign, and how its digits are written.
struct Number {
  UINT64 Magnitude = 0;
  bool Negative = false;
  bool Signed = false; // "+" and " " apply
  unsigned Base = 10;
};

void EmitNumber(Output &out, const Directive &d, const Number &n) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  char digits[20]; // least significant first; 2^64 has 20 decimal digits
  UINTN digitCount = 0;
  for (UINT64 v = n.Magnitude; v != 0; v /= n.Base) {
    digits[digitCount++] = DIGITS[v % n.Base];
  }

  // The precision is the least number of digits; 0 with precision 0 has none at all.
  const UINTN minDigits = d.HasPrecision ? d.Precision : 1;
  UINTN totalDigits = digitCount > minDigits ? digitCount : minDigits;

  char sign = 0;
  if (n.Negative) {
    sign = '-';
  } else if (n.Signed && d.Plus) {
    sign = '+';
  } else if (n.Signed && d.Blank) {
    sign = ' ';
  }
  const UINTN signLength = sign != 0 ? 1 : 0;

  // Grouping is for decimal digits and cancels the "0" fill; a left-justified number is
  // filled with blanks on the right instead.
  const bool group = d.Comma && n.Base == 10;
  if (d.ZeroFill && d.HasWidth && !d.HasPrecision && !d.LeftJustify && !group &&
      d.Width > signLength + totalDigits) {
    totalDigits = d.Width - signLength;
  }
  const UINTN commas = group && totalDigits > 0 ? (totalDigits - 1) / 3 : 0;
  const UINTN length = signLength + totalDigits + commas;
  const UINTN padding = d.HasWidth && d.Width > length ? d.Width - length : 0;

  if (!d.LeftJustify) {
    out.Fill(' ', padding);
  }
  if (sign != 0) {
    out.Put(static_cast<UINT16>(sign));
  }
  for (UINTN i = 0; i < totalDigits && !out.Full(); ++i) {
    const UINTN fromRight = totalDigits - 1 - i;
    if (group && i > 0 && (fromRight + 1) % 3 == 0) {
      out.Put(',');
    }
    out.Put(static_cast<UINT16>(fromRight < digitCount ? digits[fromRight] : '0'));
  }
  if (d.LeftJustify) {
    out.Fill(' ', padding);
  }
}

// A string of either width: at most `precision` characters of it, padded to the width.
void EmitText(Output &out, const Directive &d, const Text &text) {
  const UINTN limit = d.HasPrecision ? d.Precision : FORMAT_MAX_LENGTH;
  UINTN padding = 0;
  if (d.HasWidth) {
    // Only whether the text is shorter than the width matters, so look no further.
    const UINTN shown = text.Length(limit < d.Width ? limit : d.Width);
    padding = d.Width > shown ? d.Width - shown : 0;
  }
  if (!d.LeftJustify) {
    out.Fill(' ', padding);
  }
  for (UINTN i = 0; i < limit && !out.Full(); ++i) {
    const UINT16 ch = text.At(i);
    if (ch == 0) {
      break;
    }
    out.Put(ch);
  }
  if (d.LeftJustify) {
    out.Fill(' ', padding);
  }
}

void EmitText(Output &out, const Directive &d, const CHAR8 *text) {
  EmitText(out, d, Text(text, false));
}

// The longest fixed text a "%g", "%t" or "%r" builds is the 36 characters of a GUID.
constexpr UINTN FIXED_TEXT_LENGTH = 48;

void EmitGuid(Output &out, const Directive &d, UINT64 address) {
  if (address == 0) {
    EmitText(out, d, "<null guid>");
    return;
  }
  EFI_GUID guid;
  std::memcpy(&guid, AsPointer(address), sizeof guid);
  CHAR8 text[FIXED_TEXT_LENGTH];
  AsciiFormat(text, FIXED_TEXT_LENGTH, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
              guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
              guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  EmitText(out, d, text);
}

void EmitTime(Output &out, const Directive &d, UINT64 address) {
  if (address == 0) {
    EmitText(out, d, "<null time>");
    return;
  }
  EFI_TIME time;
  std::memcpy(&time, AsPointer(address), sizeof time);
  CHAR8 text[FIXED_TEXT_LENGTH];
  AsciiFormat(text, FIXED_TEXT_LENGTH, 0, "%02d/%02d/%04d  %02d:%02d", time.Month, time.Day,
              time.Year, time.Hour, time.Minute);
  EmitText(out, d, text);
}

void EmitStatus(Output &out, const Directive &d, EFI_STATUS status) {
  if (const CHAR8 *known = EfiStatusText(status)) {
    EmitText(out, d, known);
    return;
  }
  CHAR8 text[FIXED_TEXT_LENGTH];
  AsciiFormat(text, FIXED_TEXT_LENGTH, 0, "%08X", static_cast<UINT32>(status));
  EmitText(out, d, text);
}

// One directive whose flags, width, precision and size are parsed; `type` is its type
// character. Consumes the argument slot the type needs.
void EmitDirective(Output &out, Directive &d, UINT16 type, Arguments &args) {
  switch (type) {
  case 'a': {
    const UINT64 address = args.Next();
    if (address == 0) {
      EmitText(out, d, "<null string>");
    } else {
      EmitText(out, d, Text(AsPointer(address), false));
    }
    return;
  }
  case 's':
  case 'S': {
    const UINT64 address = args.Next();
    if (address == 0) {
      EmitText(out, d, "<null string>");
    } else {
      EmitText(out, d, Text(AsPointer(address), true));
    }
    return;
  }
  case 'c': {
    const UINT16 ch = static_cast<UINT16>(args.Next());
    const UINTN padding = d.HasWidth && d.Width > 1 ? d.Width - 1 : 0;
    if (!d.LeftJustify) {
      out.Fill(' ', padding);
    }
    out.Put(ch);
    if (d.LeftJustify) {
      out.Fill(' ', padding);
    }
    return;
  }
  case 'd': {
    const UINT64 slot = args.Next();
    const INT64 value =
        d.Wide ? static_cast<INT64>(slot) : static_cast<INT64>(static_cast<INT32>(slot));
    Number n;
    n.Signed = true;
    n.Negative = value < 0;
    // Negating in unsigned arithmetic keeps the most negative value exact.
    n.Magnitude = n.Negative ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
    EmitNumber(out, d, n);
    return;
  }
  case 'u':
  case 'x':
  case 'X':
  case 'p': {
    const UINT64 slot = args.Next();
    Number n;
    n.Base = type == 'u' ? 10 : 16;
    n.Magnitude = d.Wide || type == 'p' ? slot : static_cast<UINT32>(slot);
    if (type == 'X' || type == 'p') {
      d.ZeroFill = true;
    }
    EmitNumber(out, d, n);
    return;
  }
  case 'g':
    EmitGuid(out, d, args.Next());
    return;
  case 't':
    EmitTime(out, d, args.Next());
    return;
  case 'r':
    EmitStatus(out, d, args.Next());
    return;
  default:
    out.Put(type); // "%%" and any other type print the character itself
    return;
  }
}

// Parses the directive whose "%" is just before `pos` and emits it. Returns the position
// after it, or the terminator's position when the format ends inside it.
UINTN FormatDirective(Output &out, const Text &format, UINTN pos, Arguments &args) {
  Directive d;
  for (;; ++pos) {
    const UINT16 ch = format.At(pos);
    if (ch == '-') {
      d.LeftJustify = true;
    } else if (ch == '+') {
      d.Plus = true;
    } else if (ch == ' ') {
      d.Blank = true;
    } else if (ch == ',') {
      d.Comma = true;
    } else if (ch == '0') {
      d.ZeroFill = true;
    } else {
      break;
    }
  }
  if (format.At(pos) == '*') {
    d.HasWidth = true;
    d.Width = ClampCount(args.Next());
    ++pos;
  } else if (IsDigit(format.At(pos))) {
    d.HasWidth = true;
    d.Width = ParseCount(format, pos);
  }
  if (format.At(pos) == '.') {
    ++pos;
    d.HasPrecision = true;
    if (format.At(pos) == '*') {
      d.Precision = ClampCount(args.Next());
      ++pos;
    } else {
      d.Precision = ParseCount(format, pos);
    }
  }
  if (format.At(pos) == 'l' || format.At(pos) == 'L') {
    d.Wide = true;
    ++pos;
  }
  const UINT16 type = format.At(pos);
  if (type == 0) {
    return pos;
  }
  EmitDirective(out, d, type, args);
  return pos + 1;
}

} // namespace

UINTN FormatCore(void *buffer, UINTN length, UINT32 options, const void *format,
                 std::span<const UINT64> arguments) {
  const bool countOnly = (options & FORMAT_COUNT_ONLY) != 0;
  if (format == nullptr) {
    return 0;
  }
  if (!countOnly && (buffer == nullptr || length == 0 || length > FORMAT_MAX_LENGTH)) {
    return 0;
  }
  const Text text(format, (options & FORMAT_UCS2_FORMAT) != 0);
  if (text.Length(FORMAT_MAX_LENGTH + 1) > FORMAT_MAX_LENGTH) {
    return 0;
  }

  // One character of the buffer is kept for the terminator.
  Output out(buffer, (countOnly ? FORMAT_MAX_LENGTH : length) - 1,
             (options & FORMAT_UCS2_OUTPUT) != 0, countOnly);
  Arguments args(arguments);
  UINTN pos = 0;
  while (!out.Full()) {
    const UINT16 ch = text.At(pos);
    if (ch == 0) {
      break;
    }
    ++pos;
    if (ch == '%') {
      pos = FormatDirective(out, text, pos, args);
    } else if (ch == '\n') {
      // A line feed becomes CR LF and takes a carriage return right after it along.
      out.Put('\r');
      out.Put('\n');
      if (text.At(pos) == '\r') {
        ++pos;
      }
    } else if (ch == '\r') {
      // A carriage return stays alone unless a line feed follows, which it pairs with.
      out.Put('\r');
      if (text.At(pos) == '\n') {
        out.Put('\n');
        ++pos;
      }
    } else {
      out.Put(ch);
    }
  }
  out.Terminate();
  return out.Count();
}
