// SPDX-License-Identifier: Apache-2.0
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace plovex {

// Calls write until length reaches 0, so an empty buffer succeeds without touching fd.
bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, bytes, length);
    // Interrupted before any byte went out, so the same range is tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace plovex
