// SPDX-License-Identifier: Apache-2.0
// The daemon's one thread: an epoll loop over the listening socket, a signalfd for SIGTERM and
// SIGINT, and every connection, all non-blocking, level-triggered.
//
// Each round: wait (until the next handshake deadline at most; not at all while the router has
// a backlog), then accept what is waiting, read what is readable (the router acts on a bounded
// number of frames per connection) and write a connection's replies to what it sent right
// after reading it, write what is writable, give the connections of the router's backlog their
// turn (round robin, so a connection that sent much waits behind each other one rather than
// ahead of them); then flush every connection the round touched (so frames toward a connection
// from the others go in one write), ask for EPOLLOUT only while output is left over, and close
// the connections the router marked closing. No call here waits for a peer, so a peer
// that stops reading or writing delays nobody but its own callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "daemon/limits.h"
#include "daemon/router.h"
#include "platform/unique_fd.h"

namespace plovex::daemon {

class EventLoop {
 public:
  EventLoop(Router& router, const Limits& limits, LogFunction log);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Sets up epoll and the signal descriptor and takes `listenFd` (non-blocking). OK, or a
  /// negative errno.
  status_t open(int listenFd);
  /// Serves until SIGTERM or SIGINT: returns the signal number. When waiting for events fails
  /// (epoll_wait, for a reason other than EINTR), returns that failure as a negative errno,
  /// having logged a line that says so.
  int run();

 private:
  using Clock = std::chrono::steady_clock;

  void acceptConnections();
  void serviceConnection(uint64_t id, uint32_t events);
  void settleTouched();
  // Writes what is queued toward `connection` and asks for EPOLLOUT only while some is left.
  void settleConnection(Connection& connection);
  void expireHandshakes();
  int waitTimeoutMs() const;

  Router& router_;
  Limits limits_;
  LogFunction log_;
  UniqueFd epollFd_;
  UniqueFd signalFd_;
  int listenFd_ = -1;  // owned by the caller's ListenSocket
  UniqueFd spareFd_;   // given up to accept-and-close when out of descriptors
  bool outOfFdsLogged_ = false;
  std::deque<std::pair<Clock::time_point, uint64_t>> handshakes_;
};

}  // namespace plovex::daemon
