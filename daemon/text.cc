/*
 * Converts text between UTF-8 and UTF-16 one code point at a time and makes it printable for logs.
 * Each converter decodes and checks a code point, then hands it to an append helper that does no
 * checking of its own; malformed input yields U+FFFD instead of an error. The UTF-8 log escaper
 * uses the decoder as its validity test, and the UTF-16 one converts first and delegates to it.
 * The name check works on raw units and rejects where the converters would replace.
 */
#include "daemon/text.h"

#include <cstdint>

namespace plovex {
namespace {

// Expects a code point up to 0x10FFFF that is no surrogate. U+20AC, for example, takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendUtf16(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // The subtraction leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, giving D83D and
    // DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    // The size test comes before units[i + 1] is read, so a high surrogate at the very end falls
    // through to the unpaired case.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<uint8_t>(bytes[i]);
    // Length 0 marks a byte that cannot start a sequence: a continuation byte or 0xF8 and above.
    size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3
                                 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = length == 1 ? b : length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu)
                                                                            : (b & 0x07u);
    // Settled before the loop, whose condition tests it, so a truncated sequence never reads past
    // the end.
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      auto c = static_cast<uint8_t>(bytes[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid sequences.
    static constexpr uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes
    // require.
    valid = valid && cp >= MIN_FOR_LENGTH[length] && cp <= 0x10FFFF &&
            !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      appendUtf16(out, cp);
      i += length;
    } else {
      out += u'\uFFFD';
      // Advancing one byte lets decoding resume at the next possible start: E2 82 41 gives two
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// maxLength counts UTF-16 units, so a surrogate pair uses up two.
bool isWellFormedName(std::u16string_view name, size_t maxLength) {
  if (name.empty() || name.size() > maxLength) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t u = name[i];
    if (u < 0x20 || u == 0x7F) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate not after a high one
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      // Steps over the low half just checked, which the next pass would otherwise reject as
      // unpaired.
      ++i;
    }
  }
  return true;
}

// `most` limits input bytes, not output: a byte shown as \xNN takes four characters, and a cut
// adds "..." on top.
std::string escapeForLog(std::string_view text, size_t most) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  const bool cut = text.size() > most;
  if (cut) text = text.substr(0, most);
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\\' || b == '"') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // A whole valid sequence passes, except the C1 controls (U+0080-U+009F), which terminals
    // take for escape sequences; anything else is shown byte by byte.
    size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    std::u16string decoded =
        length != 0 && i + length <= text.size() ? utf8ToUtf16(text.substr(i, length)) : u"";
    bool valid = !decoded.empty() && decoded.find(u'\uFFFD') == std::u16string::npos;
    if (valid && decoded.size() == 1 && decoded[0] >= 0x80 && decoded[0] <= 0x9F) {
      out += "\\u00";
      out += HEX[decoded[0] >> 4];
      out += HEX[decoded[0] & 0xF];
      i += length;
    } else if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
      ++i;
    }
  }
  if (cut) out += "...";
  return out;
}

// Here `most` counts UTF-16 units. The inner call gets SIZE_MAX so that it neither cuts again by
// bytes nor adds a second "...".
std::string escapeForLog(std::u16string_view name, size_t most) {
  const bool cut = name.size() > most;
  std::string out = escapeForLog(utf16ToUtf8(cut ? name.substr(0, most) : name), SIZE_MAX);
  if (cut) out += "...";
  return out;
}

}  // namespace plovex
