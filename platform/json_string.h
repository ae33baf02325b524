// SPDX-License-Identifier: Apache-2.0
// Text as a JSON string, for every program that writes JSON: plovex-idl's interface
// descriptions, plovexd's statistics and plovex-monitor's events. Standard library only, so
// that the interface compiler, which builds before the platform, links it too. Not installed.
#pragma once

#include <string>
#include <string_view>

namespace plovex {

/// How a JSON string writes control characters (C0 and DEL).
enum class JsonControls {
  SHORT_ESCAPES,  // \n and \t as JSON's two-character escapes, the others as \u00XX
  CODES_ONLY,     // every one as \u00XX, a line end too (plovex-monitor's output)
};

/// Appends `text` as a JSON string with its quotes: `"` and `\` escaped, control characters
/// as `controls` says, every other byte as it is (the caller sees to it that the text is
/// UTF-8).
void appendJsonString(std::string& out, std::string_view text, JsonControls controls);

/// The same, as a string of its own.
std::string jsonString(std::string_view text, JsonControls controls);

}  // namespace plovex
