// SPDX-License-Identifier: Apache-2.0
// The daemon's listening socket: made at a path, or inherited from a service manager that
// started the daemon on demand (LISTEN_PID / LISTEN_FDS: fd 3), and the readiness message to
// such a manager (NOTIFY_SOCKET).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plovex::daemon {

struct ListenSocket {
  UniqueFd fd;             // open for the daemon's life; closed at exit
  bool inherited = false;  // not ours to unlink at exit
  std::string path;
  dev_t device = 0;  // identity of the file we bound, so that exit removes only that one
  ino_t inode = 0;
};

/// Binds and listens at `path`: makes the folder (0755) when missing, replaces a stale socket
/// file (nothing accepts on it), sets the socket's mode to 0666. Fails when a live daemon
/// accepts there or the socket cannot be made; `error` then says why in one line.
status_t openListenSocket(const std::string& path, ListenSocket& socket, std::string& error);

/// Takes fd 3 when LISTEN_PID is this process and LISTEN_FDS >= 1. False when the environment
/// hands no socket over.
bool takeInheritedSocket(ListenSocket& socket);

/// Unlinks the socket file if it is still the one this process bound.
void removeListenSocket(const ListenSocket& socket);

/// Sends "READY=1" to $NOTIFY_SOCKET (a path, or an abstract name starting with '@') when it is
/// set. OK, or a negative errno.
status_t notifyReady();

}  // namespace plovex::daemon
