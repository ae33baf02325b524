// SPDX-License-Identifier: Apache-2.0
#include "monitor/json_reader.h"

#include <cstdlib>

namespace plovex::monitor {

// Parses a JSON text in one pass by recursive descent, with at_ as the cursor the Reader methods
// share. parseJson hands the text to document, which calls read; read picks a parser by the first
// character, and object and array call read again for their children. A parser that fails leaves
// its reason in why_ and returns false, which travels up until document adds the byte offset.
// Lookup by name walks the members in document order, so of duplicate keys the first is found.
const JsonValue* JsonValue::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

// Good for one document, as at_ is not reset. The text is only viewed and must outlive the reader.
// at_ stays at or below text_.size(), which the substr calls and the subtraction in hex4 rely on.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool document(JsonValue& value, std::string& error) {
    if (!read(value, 0)) {
      // The offset is where the cursor stopped, which can be past the culprit: the four bytes "\x"
      // (quotes included) give byte 3.
      error = why_ + " at byte " + std::to_string(at_);
      return false;
    }
    skipBlanks();
    if (at_ != text_.size()) {
      error = "text after the value at byte " + std::to_string(at_);
      return false;
    }
    return true;
  }

 private:
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  bool word(std::string_view expected) {
    // substr is cut at the end of the text, so a truncated "tru" compares unequal instead of being
    // read past its end.
    if (text_.substr(at_, expected.size()) != expected) return fail("unexpected text");
    at_ += expected.size();
    return true;
  }

  bool read(JsonValue& value, int depth) {
    skipBlanks();
    if (at_ >= text_.size()) return fail("unexpected end");
    char c = text_[at_];
    if (c == '{' || c == '[') {
      // The outermost value has depth 0, so 64 nested levels pass and the 65th fails. This bounds
      // the recursion, and with it the stack.
      if (depth >= MAX_JSON_DEPTH) return fail("nested too deep");
      return c == '{' ? object(value, depth) : array(value, depth);
    }
    if (c == '"') {
      value.kind = JsonValue::STRING;
      return string(value.text);
    }
    if (c == 't') {
      value.kind = JsonValue::BOOLEAN;
      value.boolean = true;
      return word("true");
    }
    if (c == 'f') {
      value.kind = JsonValue::BOOLEAN;
      return word("false");
    }
    if (c == 'n') {
      value.kind = JsonValue::NUL;
      return word("null");
    }
    return number(value);
  }

  bool object(JsonValue& value, int depth) {
    value.kind = JsonValue::OBJECT;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skipBlanks();
      std::string key;
      // A key is required after a comma too, so {"a":1,} fails here.
      if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a key");
      if (!string(key)) return false;
      skipBlanks();
      if (at_ >= text_.size() || text_[at_] != ':') return fail("expected ':'");
      ++at_;
      // The member is added first and its value read in place. The reference stays valid, since
      // nested reads grow only the child's own vectors.
      value.members.emplace_back(std::move(key), JsonValue());
      if (!read(value.members.back().second, depth + 1)) return false;
      skipBlanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(JsonValue& value, int depth) {
    value.kind = JsonValue::ARRAY;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      value.items.emplace_back();
      // In [1,] the read after the comma meets ']' and fails in number.
      if (!read(value.items.back(), depth + 1)) return false;
      skipBlanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Picks one to four bytes by the size of the code: 0x20AC takes three, E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool hex4(uint32_t& code) {
    if (text_.size() - at_ < 4) return fail("short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                              : 16;
      if (digit == 16) return fail("bad \\u escape");
      code = code << 4 | digit;
    }
    return true;
  }

  bool string(std::string& out) {
    ++at_;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
      // rejected as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // Leaves the loop, so a text ending in a backslash is reported as unterminated.
      if (at_ >= text_.size()) break;
      char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // If the second escape is no low half, both become a single U+FFFD.
            code = low >= 0xDC00 && low <= 0xDFFF
                       ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)
                       : 0xFFFD;
          } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A surrogate half on its own has no valid UTF-8 form, so the replacement character
            // stands in for it.
            code = 0xFFFD;
          }
          appendUtf8(out, code);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  bool number(JsonValue& value) {
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    size_t digits = at_;
    // Takes the whole run of characters a number may contain and leaves their order to strtod.
    while (at_ < text_.size() &&
           ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' || text_[at_] == 'e' ||
            text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
    }
    if (at_ == digits) return fail("unexpected character");
    // strtod needs a terminated string, which a view into the text does not give.
    std::string copy(text_.substr(start, at_ - start));
    char* end = nullptr;
    value.kind = JsonValue::NUMBER;
    value.number = std::strtod(copy.c_str(), &end);
    // strtod stops at the first character it cannot use: for 1-2 that is the '-', short of the
    // end, so the run is rejected.
    if (end != copy.c_str() + copy.size()) return fail("malformed number");
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string why_;
};

}  // namespace

bool parseJson(std::string_view text, JsonValue& value, std::string& error) {
  // Parsing goes into a local, so the caller's value is untouched on failure.
  JsonValue result;
  Reader reader(text);
  if (!reader.document(result, error)) return false;
  value = std::move(result);
  return true;
}

}  // namespace plovex::monitor
