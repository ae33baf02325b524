// SPDX-License-Identifier: Apache-2.0
// Two small helpers that both halves of the library's Connection use (connection.cc, the
// tables and the reading role; connection_io.cc, the socket I/O). Internal, not installed.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>

namespace plovex::ipc {

/// One part of a frame sent with sendmsg.
inline iovec part(const void* base, size_t length) {
  return iovec{const_cast<void*>(base), length};
}

/// Now plus `ms`; 0 is no deadline (time_point::max()).
inline std::chrono::steady_clock::time_point deadlineAfter(int ms) {
  if (ms <= 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace plovex::ipc
