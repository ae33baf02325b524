// SPDX-License-Identifier: Apache-2.0
// The daemon's one thread: an epoll loop over the listening socket, a signalfd for SIGTERM and
// SIGINT, and every connection, all non-blocking, level-triggered. Every read and write of a
// connection's socket is here and in Connection; the router only ever sees the frames.
//
// Each round: wait (until the next handshake deadline or the next batch of monitor events at
// most; not at all while the connection table has a backlog), then accept what is waiting,
// read what is readable (read_turn.cc: the router acts on a bounded number of frames per
// connection) and write a connection's replies to what it sent right after reading it, write
// what is writable, give the connections of the backlog their turn (round robin, so a
// connection that sent much waits behind each other one rather than ahead of them); then write
// out every connection the round touched (so frames toward a connection from the others go in
// one write), ask for EPOLLOUT only while output is left over, and remove the connections the
// router closed. No call here waits for a peer, so a peer that stops reading or writing delays
// nobody but its own callers.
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
  /// Serves until SIGTERM or SIGINT arrives, and returns its number (positive); or until
  /// waiting for events fails (epoll_wait, for a reason other than EINTR), and returns that
  /// failure as a negative errno, having logged a line that says so.
  int run();

 private:
  using Clock = std::chrono::steady_clock;

  void acceptConnections();
  /// Reads and writes the connection `id` as its epoll `events` say.
  void actOnEvents(uint64_t id, uint32_t events);
  void settleTouched();
  // Writes what is queued toward `connection` and asks for EPOLLOUT only while some is left.
  void settleConnection(Connection& connection);
  void expireHandshakes();
  /// Writes out what the socket of each monitor takes now (the daemon is about to exit).
  void flushMonitors();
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
