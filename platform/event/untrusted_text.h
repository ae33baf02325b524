// SPDX-License-Identifier: Apache-2.0
// Text from a peer made safe to show: the one family of helpers that plovexd's log lines and
// plovex-monitor's text output both use, so that what the daemon's log escapes, the monitor's
// terminal never sees raw either. Names arrive as UTF-16 and are escaped from their UTF-8 form
// (platform/utf.h); a log line carries at most LOG_TEXT_MOST bytes of a peer's text.
//
// Escaped: the C0 and C1 controls and DEL (\n, \r, \t, \x1b, \u009b, ...), the backslash and
// the double quote, bytes that are not UTF-8 (\xff), and the characters that break or turn a
// line without being controls: the line and paragraph separators (U+2028, U+2029; U+0085 is
// C1), the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), the deprecated format controls U+206A-U+206F, the
// interlinear annotation marks U+FFF9-U+FFFB and U+FEFF. Everything else passes as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovex {

/// Whether `codePoint` is one that escapeUntrusted() writes as \uXXXX instead of itself.
bool isUnsafeCodePoint(char32_t codePoint);

/// `text` (UTF-8 from a peer) as it may be shown on one line. At most `mostBytes` bytes of
/// `text` are taken, cut before a UTF-8 sequence that does not fit whole; when something was
/// left out, "..." follows.
std::string escapeUntrusted(std::string_view text, size_t mostBytes = SIZE_MAX);

/// The same for UTF-16 text (a name as the daemon keeps it): cut after `mostBytes` bytes of its
/// UTF-8 form, an unpaired surrogate shown as U+FFFD.
std::string escapeUntrusted(std::u16string_view text, size_t mostBytes = SIZE_MAX);

/// The most bytes of untrusted text that one log line of plovexd carries (before escaping).
constexpr size_t LOG_TEXT_MOST = 160;
/// `text` as one log line shows it: escapeUntrusted(), cut after `most` bytes.
inline std::string escapeForLog(std::string_view text, size_t most = LOG_TEXT_MOST) {
  return escapeUntrusted(text, most);
}
inline std::string escapeForLog(std::u16string_view text, size_t most = LOG_TEXT_MOST) {
  return escapeUntrusted(text, most);
}

}  // namespace plovex
