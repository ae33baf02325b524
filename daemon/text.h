// Conversions between UTF-8 (logs, the policy file, the stats report) and UTF-16 (names on the
// wire). The daemon keeps names as the UTF-16 units it received.
#pragma once

#include <string>
#include <string_view>

namespace plovex {

/// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);
/// Decodes UTF-8; every byte that is not part of a valid sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view bytes);

}  // namespace plovex
