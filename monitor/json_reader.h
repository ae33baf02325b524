// SPDX-License-Identifier: Apache-2.0
// A reader of JSON documents, for the interface descriptions plovex-monitor decodes with: the
// whole of JSON (objects, arrays, strings with their escapes, numbers, true, false, null), into
// a tree. It reads text of any origin: nesting is bounded and every failure is a value.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plovex::monitor {

/// How deep arrays and objects may nest in a document.
constexpr int MAX_JSON_DEPTH = 64;

struct JsonValue {
  enum Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
  Kind kind = NUL;
  bool boolean = false;
  double number = 0;
  std::string text;                                        // STRING, as UTF-8
  std::vector<JsonValue> items;                            // ARRAY
  std::vector<std::pair<std::string, JsonValue>> members;  // OBJECT, in document order

  /// The member named `name` of an object, or null.
  const JsonValue* member(std::string_view name) const;
};

/// True with `value` set, or false with the reason and its byte offset in `error`.
bool parseJson(std::string_view text, JsonValue& value, std::string& error);

}  // namespace plovex::monitor
