// SPDX-License-Identifier: Apache-2.0
#include "platform/event/untrusted_text.h"

#include "platform/utf.h"

namespace plovex {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at `text[at]` (shortest form, a scalar value up to
// U+10FFFF), with its code point; 0 when the bytes there are not one.
size_t decodeSequence(std::string_view text, size_t at, char32_t& codePoint) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  uint8_t lead = byte(0);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || at + length > text.size()) return 0;
  char32_t value = length == 1   ? lead
                   : length == 2 ? lead & 0x1F
                   : length == 3 ? lead & 0x0F
                                 : lead & 0x07;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < SMALLEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  codePoint = value;
  return length;
}

void appendByteEscape(std::string& out, uint8_t byte) {
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 0xF];
}

void appendUnitEscape(std::string& out, char32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(codePoint >> shift) & 0xF];
}

}  // namespace

bool isUnsafeCodePoint(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string escapeUntrusted(std::string_view text, size_t mostBytes) {
  std::string out;
  out.reserve(text.size() < mostBytes ? text.size() : mostBytes);
  size_t i = 0;
  const size_t end = text.size() < mostBytes ? text.size() : mostBytes;
  while (i < end) {
    char32_t c = 0;
    size_t length = decodeSequence(text, i, c);
    if (length == 0) {
      appendByteEscape(out, static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (i + length > end) break;  // a character that does not fit whole is left out
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80 && isUnsafeCodePoint(c)) {
      appendByteEscape(out, static_cast<uint8_t>(c));
    } else if (isUnsafeCodePoint(c)) {
      appendUnitEscape(out, c);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (i < text.size()) out += "...";
  return out;
}

std::string escapeUntrusted(std::u16string_view text, size_t mostBytes) {
  // Every unit is at least one byte: one unit past `mostBytes` is enough to tell a cut, and a
  // pair split at the end of the prefix falls past the bytes kept.
  std::u16string_view prefix = text.substr(0, mostBytes == SIZE_MAX ? mostBytes : mostBytes + 1);
  return escapeUntrusted(utf16ToUtf8(prefix), mostBytes);
}

}  // namespace plovex
