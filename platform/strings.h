// SPDX-License-Identifier: Apache-2.0
// UTF-16 and 8-bit text values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace plovex {

/// UTF-16 text, measured in 16-bit units. From 8-bit text it decodes UTF-8: four-byte sequences
/// become surrogate pairs, and each byte that is not part of a valid sequence becomes U+FFFD.
class PLOVEX_EXPORT String16 {
 public:
  String16() = default;
  /// Decodes a NUL-terminated UTF-8 text; null yields the empty string.
  explicit String16(const char* utf8);
  /// Decodes `length` bytes of UTF-8 (NUL bytes included, as U+0000).
  String16(const char* utf8, size_t length);
  String16(const char16_t* units, size_t length) : units_(units, length) {}
  explicit String16(std::u16string units) : units_(std::move(units)) {}

  /// Length in UTF-16 units, the terminating zero unit not counted.
  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  char16_t operator[](size_t index) const { return units_[index]; }
  /// The units, followed by one zero unit.
  const char16_t* c_str() const { return units_.c_str(); }
  const std::u16string& units() const { return units_; }

  /// Encodes as UTF-8 (unpaired surrogates become U+FFFD); for logs and tools, not for display
  /// in `plovex` itself.
  std::string toUtf8() const;

  friend bool operator==(const String16& a, const String16& b) { return a.units_ == b.units_; }
  /// Orders by UTF-16 unit value.
  friend bool operator<(const String16& a, const String16& b) { return a.units_ < b.units_; }

 private:
  std::u16string units_;
};

/// 8-bit text: bytes, no encoding assumed.
class PLOVEX_EXPORT String8 {
 public:
  String8() = default;
  explicit String8(const char* text) { append(text); }

  /// Appends the bytes of a NUL-terminated text (nothing for null or "").
  void append(const char* text);
  void append(const char* text, size_t length) { bytes_.append(text, length); }

  size_t length() const { return bytes_.size(); }
  const char* c_str() const { return bytes_.c_str(); }
  std::string_view view() const { return bytes_; }

  friend bool operator==(const String8& a, const String8& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace plovex
