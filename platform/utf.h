// SPDX-License-Identifier: Apache-2.0
// UTF-8 and UTF-16 conversions, the one implementation of the project (strings.cc): String16
// uses them, and so do plovexd (names on the wire are UTF-16, its logs and policy file UTF-8)
// and the tests. Not installed.
#pragma once

#include <string>
#include <string_view>

namespace plovex {

/// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);
/// Decodes UTF-8 strictly (shortest forms, scalar values up to U+10FFFF); every byte that is
/// not part of a valid sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view bytes);

}  // namespace plovex
