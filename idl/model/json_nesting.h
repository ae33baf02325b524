// SPDX-License-Identifier: Apache-2.0
// A bound checked on raw JSON text before a parser builds anything from it.
#pragma once

#include <string_view>

namespace plovex::idl {

// The deepest nesting of arrays and objects in `text`, counted outside strings, stopping
// early past `limit`. The parser proper sees only a document that stays within it.
inline int jsonNesting(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace plovex::idl
