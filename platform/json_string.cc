// SPDX-License-Identifier: Apache-2.0
#include "platform/json_string.h"

namespace plovex {

// Escapes text in one pass straight onto the end of the caller's string; jsonString() runs the
// same pass on a fresh one.
void appendJsonString(std::string& out, std::string_view text, JsonControls controls) {
  static const char HEX[] = "0123456789abcdef";
  const bool shortEscapes = controls == JsonControls::SHORT_ESCAPES;
  out += '"';
  for (char c : text) {
    // Unsigned, since where char is signed a UTF-8 byte such as 0xc3 would be negative and pass
    // for a control.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (shortEscapes && c == '\n') {
      out += "\\n";
    } else if (shortEscapes && c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string jsonString(std::string_view text, JsonControls controls) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text, controls);
  return out;
}

}  // namespace plovex
