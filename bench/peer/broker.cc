// SPDX-License-Identifier: Apache-2.0
// peer_broker SOCKET CONFIG: a private dbus-broker for the bench, listening at SOCKET with the
// bus configuration CONFIG, as the bench starts a private dbus-daemon. Its launcher takes the
// listening socket as a socket-activated service does (descriptor 3, LISTEN_FDS), logs to the
// system journal's socket and speaks to a service manager on the session bus, which a bench
// machine may not have: the launcher runs in a mount namespace of its own (root only) whose
// /run/systemd is an empty tmpfs with a journal socket that a child of this process drains,
// and its session bus is a private dbus-daemon of its own at SOCKET.session (nothing is
// activated, so nothing is asked of it but the connection). Prints "ready" once the bus
// answers a client, and ends the broker on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr auto READY_WITHIN = std::chrono::seconds(30);

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int boundSocket(int type, const std::string& path, bool listen) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 256) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a client gets through to the bus at `address`: its Hello is answered.
bool answers(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: peer_broker SOCKET CONFIG\n");
    return 2;
  }
  const std::string socketPath = argv[1];
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/run/systemd", "tmpfs", 0, "mode=0755") != 0 ||
      mkdir("/run/systemd/journal", 0755) != 0) {
    std::fprintf(stderr, "peer_broker: no private /run/systemd: %s\n", std::strerror(errno));
    return 1;
  }
  int journal = boundSocket(SOCK_DGRAM, "/run/systemd/journal/socket", false);
  int listening = boundSocket(SOCK_STREAM, socketPath, true);
  if (journal < 0 || listening < 0) {
    std::fprintf(stderr, "peer_broker: sockets: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t self = getpid();
  // The launcher's session bus, for the service manager it looks for there.
  int addressPipe[2];
  if (pipe2(addressPipe, O_CLOEXEC) != 0) return 1;
  const std::string sessionSocket = socketPath + ".session";
  pid_t session = fork();
  if (session == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != self || dup2(addressPipe[1], 1) != 1) _exit(127);
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
          ("--address=unix:path=" + sessionSocket).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(addressPipe[1]);
  std::string sessionAddress;
  char c = 0;
  pollfd watched{addressPipe[0], POLLIN, 0};
  while (poll(&watched, 1, 30000) > 0 && read(addressPipe[0], &c, 1) == 1 && c != '\n')
    sessionAddress.push_back(c);
  close(addressPipe[0]);
  if (sessionAddress.empty()) {
    std::fprintf(stderr, "peer_broker: no session bus for the launcher\n");
    return 1;
  }
  pid_t drain = fork();
  if (drain == 0) {
    // Reads and drops what the launcher logs, for as long as this process lives.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != self) _exit(0);
    char buffer[65536];
    for (;;) {
      if (recv(journal, buffer, sizeof buffer, 0) < 0 && errno != EINTR) _exit(0);
    }
  }
  close(journal);
  pid_t launcher = fork();
  if (launcher == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (dup2(listening, 3) != 3) _exit(127);
    setenv("LISTEN_FDS", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress.c_str(), 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    execl("/usr/bin/dbus-broker-launch", "dbus-broker-launch", "--scope", "user", "--config-file",
          argv[2], static_cast<char*>(nullptr));
    _exit(127);
  }
  close(listening);
  // Without SA_RESTART: the wait for the launcher below is interrupted, to pass the stop on.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const std::string address = "unix:path=" + socketPath;
  const auto deadline = std::chrono::steady_clock::now() + READY_WITHIN;
  bool ready = false;
  while (!ready && !g_stop && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(launcher, nullptr, WNOHANG) == launcher) break;
    ready = answers(address);
    if (!ready) poll(nullptr, 0, 5);  // the launcher is still starting the broker
  }
  if (!ready) {
    std::fprintf(stderr, "peer_broker: the broker did not answer\n");
    kill(launcher, SIGTERM);
    waitpid(launcher, nullptr, 0);
    for (pid_t helper : {drain, session}) kill(helper, SIGKILL);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int status = 0;
  while (waitpid(launcher, &status, 0) < 0) {
    if (errno != EINTR) return 1;
    if (g_stop) kill(launcher, SIGTERM);
  }
  for (pid_t helper : {drain, session}) {
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
  }
  unlink(sessionSocket.c_str());
  unlink(socketPath.c_str());
  return 0;
}
