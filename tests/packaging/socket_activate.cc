// SPDX-License-Identifier: Apache-2.0
// Starts a program the way systemd starts a socket-activated service of Type=notify, for tests.
//
//   plovex_socket_activate [--drop-to UID:GID] SOCKET -- PROGRAM [ARG...]
//
// It binds and listens on the stream socket SOCKET (mode 0666), and binds a datagram socket at
// SOCKET.notify. The child gets the listening socket as file descriptor 3, LISTEN_FDS=1,
// LISTEN_PID set to its own pid (it execs PROGRAM without forking again), LISTEN_FDNAMES and
// NOTIFY_SOCKET, its standard output on standard error, and with --drop-to runs as that user
// with no supplementary groups and no_new_privs, as DynamicUser= and NoNewPrivileges= would run
// it. The parent waits for the child's "READY=1" message and prints "ready PID"; then, or if the
// child never gets ready, it waits for the child to exit and prints "exited STATUS" (the exit
// status, or 128 + the signal). It exits 0 when the child got ready, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_FD = 3;
// A failsafe against a child that neither reports nor exits; not a measure of anything.
constexpr int GIVE_UP_AFTER_MS = 120000;
constexpr int POLL_SLICE_MS = 200;

int bindUnixSocket(int type, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "socket_activate: path too long: %s\n", path.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0666) != 0) {
    std::fprintf(stderr, "socket_activate: %s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void execChild(int listenFd, const std::string& notifyPath, bool drop, uid_t uid,
                            gid_t gid, char** command) {
  if (listenFd == LISTEN_FD) {
    // Already in place: only the close-on-exec flag has to go.
    int flags = fcntl(listenFd, F_GETFD);
    fcntl(listenFd, F_SETFD, flags & ~FD_CLOEXEC);
  } else if (dup2(listenFd, LISTEN_FD) < 0) {
    _exit(127);
  }
  std::string pid = std::to_string(getpid());
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", pid.c_str(), 1);
  setenv("LISTEN_FDNAMES", "plovexd.socket", 1);
  setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  if (drop) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      std::fprintf(stderr, "socket_activate: dropping to %u:%u: %s\n", uid, gid,
                   std::strerror(errno));
      _exit(127);
    }
  }
  execvp(command[0], command);
  std::fprintf(stderr, "socket_activate: %s: %s\n", command[0], std::strerror(errno));
  _exit(127);
}

bool isReadyMessage(std::string_view message) {
  // A notification is newline-separated assignments; READY=1 may be any of them.
  while (!message.empty()) {
    size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    if (line == "READY=1") return true;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return false;
}

void printExit(int status) {
  std::printf("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int index = 1;
  if (index + 1 < argc && std::strcmp(argv[index], "--drop-to") == 0) {
    unsigned u = 0, g = 0;
    if (std::sscanf(argv[index + 1], "%u:%u", &u, &g) != 2) {
      std::fprintf(stderr, "socket_activate: --drop-to wants UID:GID\n");
      return 2;
    }
    drop = true;
    uid = u;
    gid = g;
    index += 2;
  }
  if (index + 2 >= argc || std::strcmp(argv[index + 1], "--") != 0) {
    std::fprintf(stderr,
                 "usage: plovex_socket_activate [--drop-to UID:GID] SOCKET -- PROGRAM [ARG...]\n");
    return 2;
  }
  std::string socketPath = argv[index];
  std::string notifyPath = socketPath + ".notify";
  char** command = argv + index + 2;

  int listenFd = bindUnixSocket(SOCK_STREAM, socketPath);
  if (listenFd < 0 || listen(listenFd, SOMAXCONN) != 0) return 1;
  int notifyFd = bindUnixSocket(SOCK_DGRAM, notifyPath);
  if (notifyFd < 0) return 1;

  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) execChild(listenFd, notifyPath, drop, uid, gid, command);
  close(listenFd);

  bool ready = false;
  for (int waited = 0; !ready && waited < GIVE_UP_AFTER_MS; waited += POLL_SLICE_MS) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      printExit(status);
      return 1;
    }
    pollfd p{notifyFd, POLLIN, 0};
    if (poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(notifyFd, buffer, sizeof(buffer), 0);
    ready = n > 0 && isReadyMessage(std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (ready) {
    std::printf("ready %d\n", static_cast<int>(child));
  } else {
    std::fprintf(stderr, "socket_activate: no READY=1 from pid %d; stopping it\n",
                 static_cast<int>(child));
    kill(child, SIGKILL);
  }
  std::fflush(stdout);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  printExit(status);
  return ready ? 0 : 1;
}
