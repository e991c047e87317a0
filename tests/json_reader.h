// A small JSON reader for the tests of the tool's JSON output: it parses a whole document
// into a tree that keeps the order of object members, so that a test can hold the output to
// its documented shape (every field, its type, its place) rather than search it for text.
// Strings are kept as UTF-8; \uXXXX escapes of characters up to U+FFFF are decoded. Numbers
// are integers or decimal fractions (the flash part's busy time), kept as written.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text; // a number's digits as written, or a string
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members; // in document order

  bool IsNull() const { return kind == Kind::Null; }
  // The member `key` of an object; null when absent (Has tells the two apart).
  const Value &operator[](const std::string &key) const {
    static const Value kMissing;
    for (const auto &[name, value] : members) {
      if (name == key) {
        return value;
      }
    }
    return kMissing;
  }
  const Value &operator[](size_t i) const { return items.at(i); }
  bool Has(const std::string &key) const {
    for (const auto &member : members) {
      if (member.first == key) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto &member : members) {
      keys.push_back(member.first);
    }
    return keys;
  }
  std::uint64_t Number() const { return std::stoull(text); }
};

class Reader {
public:
  explicit Reader(const std::string &text) : text_(text) {}

  // The document, or none (with the reason in *error) when it is not exactly one value.
  std::optional<Value> Document(std::string *error) {
    Value value;
    if (!ReadValue(&value) || (Skip(), at_ != text_.size())) {
      *error = "malformed JSON at byte " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

private:
  void Skip() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  bool Literal(const char *word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) {
      return false;
    }
    at_ += w.size();
    return true;
  }
  static void AppendUtf8(std::string *out, unsigned c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bool ReadString(std::string *out) {
    if (at_ >= text_.size() || text_[at_] != '"') {
      return false;
    }
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) {
        return false;
      }
      const char e = text_[at_++];
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      if (const size_t k = simple.find(e); k != std::string::npos) {
        *out += meant[k];
      } else if (e == 'u' && at_ + 4 <= text_.size()) {
        char *end = nullptr;
        const std::string hex = text_.substr(at_, 4);
        const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 4) {
          return false;
        }
        AppendUtf8(out, static_cast<unsigned>(code));
        at_ += 4;
      } else {
        return false;
      }
    }
    if (at_ >= text_.size()) {
      return false;
    }
    ++at_;
    return true;
  }
  bool ReadValue(Value *value) {
    Skip();
    if (at_ >= text_.size()) {
      return false;
    }
    const char c = text_[at_];
    if (c == '{') {
      value->kind = Value::Kind::Object;
      ++at_;
      Skip();
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      for (;;) {
        Skip();
        std::string key;
        if (!ReadString(&key)) {
          return false;
        }
        Skip();
        if (at_ >= text_.size() || text_[at_++] != ':') {
          return false;
        }
        Value member;
        if (!ReadValue(&member)) {
          return false;
        }
        value->members.emplace_back(std::move(key), std::move(member));
        Skip();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < text_.size() && text_[at_++] == '}';
      }
    }
    if (c == '[') {
      value->kind = Value::Kind::Array;
      ++at_;
      Skip();
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      for (;;) {
        Value item;
        if (!ReadValue(&item)) {
          return false;
        }
        value->items.push_back(std::move(item));
        Skip();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < text_.size() && text_[at_++] == ']';
      }
    }
    if (c == '"') {
      value->kind = Value::Kind::String;
      return ReadString(&value->text);
    }
    if (Literal("null")) {
      value->kind = Value::Kind::Null;
      return true;
    }
    if (Literal("true") || Literal("false")) {
      value->kind = Value::Kind::Bool;
      value->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
    }
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ++at_;
    }
    if (at_ == start || (text_[start] == '-' && at_ == start + 1)) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      const size_t point = ++at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        ++at_;
      }
      if (at_ == point) {
        return false;
      }
    }
    value->kind = Value::Kind::Number;
    value->text = text_.substr(start, at_ - start);
    return true;
  }

  const std::string &text_;
  size_t at_ = 0;
};

// Parses `text`; a null value, with the reason in *error, when it is not one JSON document.
inline Value Parse(const std::string &text, std::string *error) {
  Reader reader(text);
  std::optional<Value> value = reader.Document(error);
  return value ? *value : Value{};
}

} // namespace json
