// SPDX-License-Identifier: Apache-2.0
// Writing a whole buffer to a descriptor: the one loop of the text streams, plovexd's log and
// plovex-mock's transaction log. Not installed.
#pragma once

#include <cstddef>
#include <string_view>

namespace plovex {

/// Writes all `length` bytes of `bytes` to `fd`, going on after a short write or a signal.
/// False when a write failed (errno says why) or wrote nothing; what was written stays written.
bool writeAll(int fd, const char* bytes, size_t length);
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

}  // namespace plovex
