// SPDX-License-Identifier: Apache-2.0
// Unsigned numbers in text, decimal or hexadecimal digits: the one parser of them, for the
// options of plovexd, plovex-mock and plovex-monitor and for $PLOVEX_CALL_TIMEOUT_MS. Not
// installed.
#pragma once

#include <cstdint>
#include <string_view>

namespace plovex {

/// True, with `value` set, when `text` is one or more digits of `base` (10 or 16; no sign, no
/// prefix, no spaces; letters of either case) whose value is at most `most`. Anything else is
/// false and leaves `value` unchanged.
bool parseUnsigned(std::string_view text, uint64_t most, uint64_t& value, unsigned base = 10);

}  // namespace plovex
