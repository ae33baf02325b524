#include "commands/display.h"

#include <cstddef>

namespace plovex {

String8 narrowToAscii(const String16& text) {
  String8 result;
  // A one-character string: the first byte is the most recent unit 0x00-0x7F, the second stays
  // the terminator. The first byte starts as 0, so a unit above 0x7F before any unit 0x00-0x7F
  // appends nothing.
  char last[2] = {0, 0};
  for (size_t j = 0; j < text.size(); ++j) {
    char16_t unit = text[j];
    if (unit <= 0x7F) last[0] = static_cast<char>(unit);
    result.append(last);
  }
  return result;
}

}  // namespace plovex
