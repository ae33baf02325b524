// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/unix_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plovex::wire {
namespace {

// A connect to a full backlog waits as long as the socket's send timeout: the time left. It is
// set back to none once connected, so that a blocking send of the caller's own is not cut short.
void setSendTimeout(int fd, int ms) {
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

status_t connectUnixSocket(const std::string& path, Deadline deadline, UniqueFd& fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) return -errno;
  if (deadline != NO_DEADLINE) setSendTimeout(socketFd.get(), std::max(pollTimeoutMs(deadline), 1));
  for (;;) {
    if (::connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
      break;
    }
    if (errno == EINTR && pollTimeoutMs(deadline) != 0) continue;
    return -errno;
  }
  if (deadline != NO_DEADLINE) setSendTimeout(socketFd.get(), 0);
  fd = std::move(socketFd);
  return OK;
}

}  // namespace plovex::wire
