// SPDX-License-Identifier: Apache-2.0
// JSON as plovexctl prints it: text from a service (names, strings, docs) may reach a
// terminal, so besides what JSON itself escapes, every character that escapeUntrusted() would
// not show as it is (DEL, the C1 controls, line separators, bidirectional overrides, ...) is
// written as \uXXXX, and bytes that are not UTF-8 as U+FFFD. A JSON reader reads back the
// same text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace plovex::ctl {

/// Appends `text` (UTF-8) as a JSON string, with its quotes.
void appendJsonText(std::string& out, std::string_view text);

/// `value` as JSON text: with `indent` >= 0 over lines (that many spaces a level), else on one
/// line with ", " and ": " between members. Keys keep the order of `value`.
template <typename Json>
void appendJson(std::string& out, const Json& value, int indent = -1, int level = 0) {
  auto newline = [&](int depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
  };
  if (value.is_string()) {
    appendJsonText(out, value.template get_ref<const std::string&>());
  } else if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += indent < 0 ? ", " : ",";
      first = false;
      newline(level + 1);
      appendJsonText(out, it.key());
      out += ": ";
      appendJson(out, it.value(), indent, level + 1);
    }
    newline(level);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += indent < 0 ? ", " : ",";
      first = false;
      newline(level + 1);
      appendJson(out, element, indent, level + 1);
    }
    newline(level);
    out += ']';
  } else {
    out += value.dump();
  }
}

}  // namespace plovex::ctl
