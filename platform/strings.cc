// SPDX-License-Identifier: Apache-2.0
// UTF-8 decoding, strict: a sequence is accepted only in its shortest form, for a scalar value
// (no UTF-16 surrogates) no greater than U+10FFFF. Anything else is decoded one byte at a time:
// the byte that cannot start a valid sequence becomes U+FFFD and decoding resumes at the next
// byte, so a broken sequence yields one U+FFFD per byte and never swallows a valid character.
#include "platform/strings.h"

#include <cstdint>
#include <cstring>

#include "platform/utf.h"

namespace plovex {

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// Decodes the sequence at `bytes` (`available` bytes left) into `codePoint` and returns its
/// length, or 0 when no valid sequence starts there.
size_t decodeSequence(const unsigned char* bytes, size_t available, char32_t& codePoint) {
  unsigned char lead = bytes[0];
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // The lead byte sets the length and, to rule out overlong forms, surrogates and values past
  // U+10FFFF, the range that the second byte must fall in.
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
  } else {
    return 0;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (available < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(bytes[i])) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  codePoint = value;
  return length;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  const size_t length = text.size();
  std::u16string units;
  units.reserve(length);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < length) {
    char32_t codePoint = 0;
    size_t used = decodeSequence(bytes + i, length - i, codePoint);
    if (used == 0) {
      units.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(codePoint));
    }
    i += used;
  }
  return units;
}

namespace {

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

String16::String16(const char* utf8) {
  if (utf8 != nullptr) units_ = utf8ToUtf16(std::string_view(utf8, std::strlen(utf8)));
}

String16::String16(const char* utf8, size_t length) {
  if (utf8 != nullptr) units_ = utf8ToUtf16(std::string_view(utf8, length));
}

std::string String16::toUtf8() const { return utf16ToUtf8(units_); }

std::string utf16ToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      char32_t codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                           (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      appendUtf8(out, codePoint);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, REPLACEMENT);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

void String8::append(const char* text) {
  if (text != nullptr) bytes_.append(text);
}

}  // namespace plovex
