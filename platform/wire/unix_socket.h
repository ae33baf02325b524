// SPDX-License-Identifier: Apache-2.0
// Connecting to plovexd's Unix socket with a deadline, for the library's Connection and for the
// blocking frame stream alike. A connect to a socket whose backlog is full blocks until the
// daemon accepts; here it waits no longer than the caller's deadline.
#pragma once

#include <string>

#include "platform/deadline.h"
#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plovex::wire {

/// Connects a new stream socket to the Unix socket at `path`, waiting at most until
/// `deadline` when its backlog is full. OK with the socket in `fd`; else -errno of the failed
/// call, errno set too: -ENAMETOOLONG when the path does not fit a socket address, -EAGAIN
/// when the deadline passed.
status_t connectUnixSocket(const std::string& path, Deadline deadline, UniqueFd& fd);

}  // namespace plovex::wire
