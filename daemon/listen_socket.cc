// SPDX-License-Identifier: Apache-2.0
#include "daemon/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/unique_fd.h"

namespace plovex::daemon {
namespace {

// Connections not yet accepted are taken in the order they came: a long queue lets one uid that
// connects in a loop put hundreds of its own ahead of everyone else's. A short one makes its
// connect() wait for room like anyone's (the library's connect blocks until there is room).
constexpr int LISTEN_BACKLOG = 128;

bool fillAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Makes every missing folder of `folder` with mode 0755.
bool makeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash))) {
    return false;
  }
  if (mkdir(folder.c_str(), 0755) != 0) return errno == EEXIST;
  // mkdir's mode is cut by the umask; every local user must be able to reach the socket.
  return chmod(folder.c_str(), 0755) == 0;
}

// Whether something accepts connections at `address`.
bool someoneListens(const sockaddr_un& address, socklen_t length) {
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

// What failed and why: `failure` is the errno read right after the call that failed.
std::string reason(const std::string& what, int failure) { return what + ": " + strerror(failure); }

}  // namespace

status_t openListenSocket(const std::string& path, ListenSocket& result, std::string& error) {
  sockaddr_un address;
  socklen_t length;
  if (!fillAddress(path, address, length)) {
    error = "socket path \"" + path + "\" is empty or too long";
    return BAD_VALUE;
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) {
    const int failure = errno;
    error = reason("cannot make the folder of " + path, failure);
    return -failure;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = path + " exists and is not a socket";
      return BAD_VALUE;
    }
    if (someoneListens(address, length)) {
      error = "socket " + path + " is in use by a running daemon";
      return PERMISSION_DENIED;
    }
    unlink(path.c_str());  // stale: its daemon is gone
  }

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    const int failure = errno;
    error = reason("cannot make a socket", failure);
    return -failure;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int failure = errno;
    error = reason("cannot bind " + path, failure);
    return -failure;
  }
  if (chmod(path.c_str(), 0666) != 0 || listen(fd.get(), LISTEN_BACKLOG) != 0 ||
      stat(path.c_str(), &info) != 0) {
    const int failure = errno;
    error = reason("cannot listen on " + path, failure);
    fd.reset();
    unlink(path.c_str());
    return -failure;
  }
  result.fd = std::move(fd);
  result.inherited = false;
  result.path = path;
  result.device = info.st_dev;
  result.inode = info.st_ino;
  return OK;
}

bool takeInheritedSocket(ListenSocket& result) {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return false;
  if (strtol(pid, nullptr, 10) != getpid() || strtol(fds, nullptr, 10) < 1) return false;
  constexpr int FIRST_INHERITED_FD = 3;
  int flags = fcntl(FIRST_INHERITED_FD, F_GETFL);
  if (flags < 0) return false;
  fcntl(FIRST_INHERITED_FD, F_SETFL, flags | O_NONBLOCK);
  fcntl(FIRST_INHERITED_FD, F_SETFD, FD_CLOEXEC);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  result.fd.reset(FIRST_INHERITED_FD);
  result.inherited = true;
  return true;
}

void removeListenSocket(const ListenSocket& socket) {
  if (socket.inherited || socket.path.empty()) return;
  struct stat info {};
  if (lstat(socket.path.c_str(), &info) == 0 && info.st_dev == socket.device &&
      info.st_ino == socket.inode) {
    unlink(socket.path.c_str());
  }
}

status_t notifyReady() {
  const char* target = getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return OK;
  std::string name(target);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return BAD_VALUE;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                       (name[0] == '@' ? 0 : 1));
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -errno;
  static constexpr char MESSAGE[] = "READY=1";
  ssize_t sent = sendto(fd.get(), MESSAGE, sizeof MESSAGE - 1, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
  return sent < 0 ? -errno : OK;
}

}  // namespace plovex::daemon
