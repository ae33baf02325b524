// SPDX-License-Identifier: Apache-2.0
// A small helper that the parts of the library's Connection share (connection.cc, the tables
// and the reading role; connection_io.cc, the socket I/O; connection_proxies.cc). Deadlines
// are deadline.h's. Internal, not installed.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace plovex::connection_io {

/// One part of a frame sent with sendmsg.
inline iovec part(const void* base, size_t length) {
  return iovec{const_cast<void*>(base), length};
}

}  // namespace plovex::connection_io
