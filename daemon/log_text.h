// SPDX-License-Identifier: Apache-2.0
// Names and untrusted text as the daemon checks and logs them. The daemon keeps names as the
// UTF-16 units it received; the conversions to and from UTF-8 (logs, the policy file, the
// stats report) are the platform's, in platform/utf.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace plovex::daemon {

/// Whether `name` can be a service name: 1 to `maxLength` units, no control character
/// (U+0000-U+001F, U+007F) and no surrogate without its pair.
bool isWellFormedName(std::u16string_view name, size_t maxLength);

/// The most bytes of untrusted text that one log line carries (before escaping).
constexpr size_t LOG_TEXT_MOST = 160;
/// `text` (UTF-8 from a peer) made safe for one log line as wire::escapeUntrusted() does it
/// (platform/ipc/untrusted_text.h: controls, line and paragraph separators, bidirectional
/// controls, backslashes, quotes and bytes that are not UTF-8 are escaped), cut after `most`
/// bytes of `text` and marked with "...".
std::string escapeForLog(std::string_view text, size_t most = LOG_TEXT_MOST);
/// The same for a UTF-16 name: cut after `most` bytes of its UTF-8 form.
std::string escapeForLog(std::u16string_view name, size_t most = LOG_TEXT_MOST);

}  // namespace plovex::daemon
