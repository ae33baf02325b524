// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes as UTF-8 and encodes arbitrary UTF-16 units back.
//
// Decoding never fails, so nothing is rejected here; what must hold: no more units than bytes,
// surrogates only in proper pairs, valid input returns unchanged through toUtf8, and decoding
// what toUtf8 produced changes nothing. The same bytes read as UTF-16 units must encode to
// UTF-8 that decodes to those units with only the unpaired surrogates replaced.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/strings.h"

using namespace plovex;

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

/// The units with every surrogate that is not part of a high-low pair replaced.
std::u16string withUnpairedReplaced(const std::u16string& units) {
  std::u16string out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (isHigh(units[i]) && i + 1 < units.size() && isLow(units[i + 1])) {
      out += units[i];
      out += units[++i];
    } else if (isHigh(units[i]) || isLow(units[i])) {
      out += REPLACEMENT;
    } else {
      out += units[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::string bytes(text, size);
  String16 decoded(bytes.data(), bytes.size());
  const std::u16string& units = decoded.units();

  FUZZ_CHECK(units.size() <= size);
  FUZZ_CHECK(withUnpairedReplaced(units) == units);
  FUZZ_CHECK(decoded.c_str()[decoded.size()] == 0);

  std::string encoded = decoded.toUtf8();
  if (units.find(REPLACEMENT) == std::u16string::npos) FUZZ_CHECK(encoded == bytes);
  FUZZ_CHECK(String16(encoded.data(), encoded.size()).units() == units);

  // The NUL-terminated constructor reads up to the first NUL only.
  String16 terminated(bytes.c_str());
  size_t nul = bytes.find('\0');
  std::string prefix = bytes.substr(0, nul);
  FUZZ_CHECK(terminated == String16(prefix.data(), prefix.size()));

  std::u16string raw;
  for (size_t i = 0; i + 1 < size; i += 2) raw += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  std::string rawEncoded = String16(raw).toUtf8();
  FUZZ_CHECK(String16(rawEncoded.data(), rawEncoded.size()).units() == withUnpairedReplaced(raw));
  return 0;
}
