// SPDX-License-Identifier: Apache-2.0
// The serve loop: a thread that waits on the connection with no call of its own, so it reads
// and dispatches whatever arrives. stopServeLoop sets a flag and writes to an eventfd that every
// reader polls beside the socket; whichever thread reads then wakes the others to look at the
// flag. When the connection is lost the loop connects again, with a capped backoff, and the new
// connection registers the remembered names (current_connection.cc); the names it could not
// take back go to the service's LostNameHook.
//
// A thread pool is that loop on n threads at once. Reading is a role that any waiting thread
// takes (connection.cc), and a reader gives it up before it runs a handler, so while one
// thread runs a slow transaction another reads and runs the next. The pool's threads count as
// running loops from the moment it starts, so a stop request made meanwhile reaches them all.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/client/connection.h"
#include "platform/client/current_connection.h"
#include "platform/client/one_way_queues.h"
#include "platform/local_object.h"
#include "platform/service/serve_loop.h"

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
void leaveLoop() {
  if (g_activeLoops.fetch_sub(1) == 1) g_stopRequested.store(false);
}
struct ActiveLoop {
  ActiveLoop() { g_activeLoops.fetch_add(1); }
  ~ActiveLoop() { leaveLoop(); }
};

constexpr size_t MAX_POOL_THREADS = 64;

struct ThreadPool {
  std::mutex mutex;  // all of it
  std::vector<std::thread> threads;
  std::vector<status_t> results;  // one per thread, written by it before it ends
};

ThreadPool& threadPool() {
  static ThreadPool* pool = new ThreadPool;  // pool threads may outlive static destruction
  return *pool;
}

// The connection to serve on: the live one, or a first one. Null only when this process never
// had a connection and cannot make one.
sp<Connection> connectionToServe(bool& unreachable) {
  sp<Connection> connection = currentConnection();
  unreachable = false;
  if (connection == nullptr && !hadConnection()) {
    connection = establishConnection();
    unreachable = connection == nullptr;
  }
  return connection;
}

// runServeLoop without counting itself among the running loops.
status_t serveUntilStopped() {
  bool unreachable = false;
  sp<Connection> connection = connectionToServe(unreachable);
  if (unreachable) return NOT_CONNECTED;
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

}  // namespace

status_t runServeLoop() {
  createWakeFd();
  ActiveLoop active;
  return serveUntilStopped();
}

status_t startThreadPool(size_t threads) {
  if (threads == 0 || threads > MAX_POOL_THREADS) return BAD_VALUE;
  createWakeFd();
  ThreadPool& pool = threadPool();
  std::lock_guard lock(pool.mutex);
  if (!pool.threads.empty()) return INVALID_OPERATION;
  bool unreachable = false;
  sp<Connection> connection = connectionToServe(unreachable);
  if (unreachable) return NOT_CONNECTED;
  g_activeLoops.fetch_add(static_cast<int>(threads));
  pool.results.assign(threads, OK);
  pool.threads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    pool.threads.emplace_back([i, &pool] {
      status_t result = serveUntilStopped();
      {
        std::lock_guard recorded(pool.mutex);
        pool.results[i] = result;
      }
      leaveLoop();
    });
  }
  return OK;
}

status_t joinThreadPool() {
  ThreadPool& pool = threadPool();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.threads.empty()) return INVALID_OPERATION;
    threads = std::move(pool.threads);
    pool.threads.clear();
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(pool.mutex);
  status_t first = OK;
  for (status_t result : pool.results) {
    if (first == OK) first = result;
  }
  return first;
}

status_t resetServeLoop() {
  ThreadPool& pool = threadPool();
  std::lock_guard lock(pool.mutex);
  if (!pool.threads.empty() || g_activeLoops.load() != 0) return INVALID_OPERATION;
  g_stopRequested.store(false);
  if (int fd = g_wakeFd.load(); fd >= 0) {
    uint64_t count = 0;
    ssize_t drained = ::read(fd, &count, sizeof count);  // a wake-up left by a stop request
    (void)drained;
  }
  g_lostNameHook.store(nullptr);
  OneWayQueues::setLimits(0, 0);
  resetProcessConnection();
  return OK;
}

void setLostNameHook(LostNameHook hook) { g_lostNameHook.store(hook); }

void setOneWayQueueLimits(size_t calls, size_t bytes) { OneWayQueues::setLimits(calls, bytes); }

uint64_t droppedOneWayCalls() { return OneWayQueues::dropped(); }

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
