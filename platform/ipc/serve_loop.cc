// The serve loop: a thread that waits on the connection with no call of its own, so it reads
// and dispatches whatever arrives. stopServeLoop sets a flag and writes to an eventfd that every
// reader polls beside the socket; whichever thread reads then wakes the others to look at the
// flag. When the connection is lost the loop connects again, with a capped backoff, and the new
// connection registers the remembered names (current_connection.cc); the names it could not
// take back go to the service's LostNameHook.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/current_connection.h"
#include "platform/local_object.h"

namespace plovex {

namespace {

constexpr int FIRST_RETRY_MS = 20;
constexpr int MAX_RETRY_MS = 1000;

std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_wakeFd{-1};
std::atomic<int> g_activeLoops{0};
std::atomic<LostNameHook> g_lostNameHook{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "stopServeLoop runs in signal handlers");

void createWakeFd() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_wakeFd.store(fd);
    Connection::setWakeFd(fd);
  });
}

// Sleeps for `ms` unless stopServeLoop is called meanwhile.
void pauseUnlessStopped(int ms) {
  pollfd watched{g_wakeFd.load(), POLLIN, 0};
  if (::poll(&watched, 1, ms) > 0 && (watched.revents & POLLIN) != 0) {
    uint64_t count = 0;
    ssize_t drained = ::read(watched.fd, &count, sizeof count);
    (void)drained;
  }
}

// Counts the running loops; the last one to return clears the stop request, so a request made
// before any loop runs is kept for the first.
struct ActiveLoop {
  ActiveLoop() { g_activeLoops.fetch_add(1); }
  ~ActiveLoop() {
    if (g_activeLoops.fetch_sub(1) == 1) g_stopRequested.store(false);
  }
};

}  // namespace

status_t runServeLoop() {
  createWakeFd();
  ActiveLoop active;
  sp<Connection> connection = currentConnection();
  if (connection == nullptr && !hadConnection()) {
    connection = establishConnection();
    if (connection == nullptr) return NOT_CONNECTED;
  }
  for (;;) {
    if (connection != nullptr && connection->serve(g_stopRequested) == OK) return OK;
    connection.clear();
    // Lost: the daemon went away. Services are long-running, so try until it is back.
    int delay = FIRST_RETRY_MS;
    while (connection == nullptr) {
      if (g_stopRequested.load()) return OK;
      status_t registration = OK;
      std::vector<RefusedName> refused;
      connection = establishConnection(&registration, &refused);
      if (LostNameHook hook = g_lostNameHook.load(); hook != nullptr) {
        for (const RefusedName& lost : refused) hook(lost.name, lost.status);
      }
      if (connection != nullptr) {
        if (registration == PERMISSION_DENIED) return PERMISSION_DENIED;  // others hold our names
        break;
      }
      pauseUnlessStopped(delay);
      delay = std::min(delay * 2, MAX_RETRY_MS);
    }
  }
}

void setLostNameHook(LostNameHook hook) { g_lostNameHook.store(hook); }

void stopServeLoop() {
  int savedErrno = errno;
  g_stopRequested.store(true);
  int fd = g_wakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t written = ::write(fd, &one, sizeof one);
    (void)written;
  }
  errno = savedErrno;
}

}  // namespace plovex
