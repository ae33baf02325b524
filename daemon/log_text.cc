#include "daemon/log_text.h"

#include <cstdint>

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

std::string escapeForLog(std::u16string_view name, size_t most) {
  const bool cut = name.size() > most;
  std::string out = escapeForLog(utf16ToUtf8(cut ? name.substr(0, most) : name), SIZE_MAX);
  if (cut) out += "...";
  return out;
}

}  // namespace plovex::daemon
