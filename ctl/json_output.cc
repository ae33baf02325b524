// SPDX-License-Identifier: Apache-2.0
#include "ctl/json_output.h"

#include "platform/event/untrusted_text.h"

namespace plovex::ctl {
namespace {

// Writes text as a quoted JSON string, one UTF-8 sequence at a time. Each step decodes the
// sequence at the current offset: a valid one is copied or escaped and skipped whole, while a byte
// that starts none is replaced.
constexpr char HEX[] = "0123456789abcdef";

void appendUnit(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at `text[at]` and its length, or length 0 when the
// bytes there are no valid sequence (overlong, a surrogate, past U+10FFFF, cut short).
char32_t decode(std::string_view text, size_t at, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  length = 0;
  size_t count = first < 0x80           ? 1
                 : (first >> 5) == 0x6  ? 2
                 : (first >> 4) == 0xE  ? 3
                 : (first >> 3) == 0x1E ? 4
                                        : 0;
  if (count == 0 || at + count > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: for two bytes it is 0x7F >> 2 = 0x1F, so C3 A9
  // gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t code = count == 1 ? first : first & (0x7F >> count);
  for (size_t i = 1; i < count; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // The least code point each length may carry, indexed by `count`: C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < LEAST[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  length = count;
  return code;
}

}  // namespace

void appendJsonText(std::string& out, std::string_view text) {
  out += '"';
  size_t at = 0;
  while (at < text.size()) {
    size_t length = 0;
    char32_t code = decode(text, at, length);
    if (length == 0) {
      appendUnit(out, 0xFFFD);
      // Only one byte is skipped, so a valid sequence right after a bad byte is still read.
      ++at;
      continue;
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || isUnsafeCodePoint(code)) {
          appendUnit(out, static_cast<uint32_t>(code));
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
}

}  // namespace plovex::ctl
