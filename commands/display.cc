// SPDX-License-Identifier: Apache-2.0
#include "commands/display.h"

#include <cstddef>
#include <string>

namespace plovex {

String8 narrowToAscii(const String16& text) {
  // Each unit appends the most recent unit 0x00-0x7F as a one-character string: that byte,
  // or nothing while it is 0 (also for a unit above 0x7F before any unit 0x00-0x7F). Collected
  // first and appended once: a call per unit was a sixth of what `plovex list` itself ran.
  std::string narrowed;
  narrowed.reserve(text.size());
  char last = 0;
  for (size_t j = 0; j < text.size(); ++j) {
    char16_t unit = text[j];
    if (unit <= 0x7F) last = static_cast<char>(unit);
    if (last != 0) narrowed.push_back(last);
  }
  String8 result;
  result.append(narrowed.data(), narrowed.size());
  return result;
}

}  // namespace plovex
