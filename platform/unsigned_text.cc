// SPDX-License-Identifier: Apache-2.0
#include "platform/unsigned_text.h"

namespace plovex {

// Accumulates digits in a local and assigns value only after the last one, so a failed parse
// leaves it alone.
bool parseUnsigned(std::string_view text, uint64_t most, uint64_t& value, unsigned base) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Checked before multiplying, so nothing wraps; digit > most goes first to keep most - digit
    // from underflowing. Hex "100" with most 255 stops at 16 > 15.
    if (digit > most || result > (most - digit) / base) return false;
    result = result * base + digit;
  }
  value = result;
  return true;
}

}  // namespace plovex
