// SPDX-License-Identifier: Apache-2.0
#include "daemon/log_text.h"

#include <cstdint>

#include "platform/ipc/untrusted_text.h"

namespace plovex::daemon {

bool isWellFormedName(std::u16string_view name, size_t maxLength) {
  if (name.empty() || name.size() > maxLength) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t u = name[i];
    if (u < 0x20 || u == 0x7F) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate not after a high one
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

std::string escapeForLog(std::string_view text, size_t most) {
  return wire::escapeUntrusted(text, most);
}

std::string escapeForLog(std::u16string_view name, size_t most) {
  // Every unit is at least one byte: one unit past `most` is enough to tell a cut, and a pair
  // split at the end of the prefix falls past the bytes kept.
  std::u16string_view prefix = name.substr(0, most == SIZE_MAX ? most : most + 1);
  return wire::escapeUntrusted(utf16ToUtf8(prefix), most);
}

}  // namespace plovex::daemon
