// SPDX-License-Identifier: Apache-2.0
#include "daemon/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/deadline.h"

namespace plovex::daemon {
namespace {

// The epoll keys of the loop's own descriptors; every other key is a connection's serial number.
constexpr uint64_t LISTEN_KEY = 1;
constexpr uint64_t SIGNAL_KEY = 2;
static_assert(LISTEN_KEY < ConnectionTable::FIRST_ID && SIGNAL_KEY < ConnectionTable::FIRST_ID,
              "an epoll key of the loop's own is never a connection's");
constexpr int EVENTS_PER_WAIT = 256;
constexpr int ACCEPTS_PER_EVENT = 64;

}  // namespace

EventLoop::EventLoop(Router& router, const Limits& limits, LogFunction log)
    : router_(router), limits_(limits), log_(std::move(log)) {
  router_.setMakeRoom([](Connection& connection) { return connection.flush(); });
}

EventLoop::~EventLoop() = default;

status_t EventLoop::open(int listenFd) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -errno;
  signalFd_.reset(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signalFd_.valid()) return -errno;
  epollFd_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epollFd_.valid()) return -errno;
  spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  listenFd_ = listenFd;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = LISTEN_KEY;
  if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_, &event) != 0) return -errno;
  event.data.u64 = SIGNAL_KEY;
  if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, signalFd_.get(), &event) != 0) return -errno;
  return OK;
}

int EventLoop::run() {
  epoll_event events[EVENTS_PER_WAIT];
  for (;;) {
    int count = epoll_wait(epollFd_.get(), events, EVENTS_PER_WAIT, waitTimeoutMs());
    if (count < 0 && errno != EINTR) {
      const int failure = errno;
      log_("the event loop failed: epoll_wait: " + std::string(strerror(failure)));
      flushMonitors();
      return -failure;
    }
    router_.connections().beginTurn();
    for (int i = 0; i < count; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == SIGNAL_KEY) {
        signalfd_siginfo info{};
        if (read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          flushMonitors();  // a capture ends with the last events
          return static_cast<int>(info.ssi_signo);
        }
      } else if (key == LISTEN_KEY) {
        acceptConnections();
      } else {
        actOnEvents(key, events[i].events);
      }
    }
    router_.readBacklog();
    expireHandshakes();
    router_.monitors().touchIfDue();
    settleTouched();
    router_.connections().releaseFreedMemory();
  }
}

void EventLoop::acceptConnections() {
  for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
    UniqueFd fd(accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spareFd_.valid()) {
        // Out of descriptors: take the waiting connection with the spare one and close it,
        // or the listening socket would stay readable and the loop would spin.
        if (!outOfFdsLogged_) {
          outOfFdsLogged_ = true;
          log_("out of file descriptors: new connections are closed");
        }
        spareFd_.reset();
        UniqueFd victim(accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        victim.reset();
        spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        continue;
      }
      return;  // EAGAIN, or a failure the next round will meet again
    }
    outOfFdsLogged_ = false;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) continue;
    if (router_.connections().admit(peer) != OK) {
      // The answer is written before the HELLO is read: a client reads it after its HELLO.
      std::vector<uint8_t> refusal;
      wire::appendRefused(refusal, LIMIT_EXCEEDED);
      (void)!send(fd.get(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      fd.reset();
      if (router_.connections().firstRefusalOf(peer.uid)) {
        log_("refused a connection of uid " + std::to_string(peer.uid) + " pid " +
             std::to_string(peer.pid) +
             ": connection limit reached (logged once until one of it is taken again)");
      }
      continue;
    }
    const int watched = fd.get();
    Connection& connection = router_.addConnection(fd.release(), peer);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = connection.id();
    if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, watched, &event) != 0) {
      router_.closeConnection(connection, "cannot be watched", false);
      continue;
    }
    handshakes_.emplace_back(Clock::now() + std::chrono::milliseconds(limits_.handshakeTimeoutMs),
                             connection.id());
  }
}

void EventLoop::actOnEvents(uint64_t id, uint32_t events) {
  Connection* connection = router_.connections().find(id);
  if (connection == nullptr || connection->closing()) return;
  // A peer that hung up reads no answer: the router then only passes on its one-way calls.
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) connection->peerHungUp();
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    router_.readTurn(*connection);
    // The replies to what it sent go now, not after every other connection of the round was
    // read: a client that waits in recv is woken when its request is taken off its socket, and
    // finds the reply there if it comes soon enough, instead of sleeping again until the end of
    // the round. Frames toward other connections still wait for settleTouched, one write each.
    if (connection->touched() && !connection->closing() && !connection->writeWanted())
      settleConnection(*connection);
  }
  if (!connection->closing() && (events & EPOLLOUT) != 0) {
    if (!connection->flush()) router_.closeConnection(*connection, "write failed", false);
    if (!connection->closing() && connection->queuedBytes() == 0 && connection->writeWanted()) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = id;
      epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, connection->fd(), &event);
      connection->setWriteWanted(false);
    }
  }
}

void EventLoop::settleTouched() {
  // Flushing can close a connection (a failed write), which touches it again: repeat until
  // the list stays empty.
  ConnectionTable& connections = router_.connections();
  for (std::vector<uint64_t> touched = connections.takeTouched(); !touched.empty();
       touched = connections.takeTouched()) {
    for (uint64_t id : touched) {
      Connection* connection = connections.find(id);
      if (connection == nullptr) continue;
      if (connection->closing()) {
        connection->flush();  // a last REFUSED, if any; what does not fit is lost
        router_.removeConnection(id);
        continue;
      }
      // A connection already waiting for room (EPOLLOUT) is written when the room comes: trying
      // again at each frame queued toward it would cost a failed write each (a monitor that
      // never reads, with an event for every call).
      if (connection->writeWanted()) continue;
      settleConnection(*connection);
    }
  }
}

void EventLoop::settleConnection(Connection& connection) {
  if (!connection.flush()) {
    router_.closeConnection(connection, "write failed", false);
    return;
  }
  bool want = connection.queuedBytes() > 0;
  if (want != connection.writeWanted()) {
    epoll_event event{};
    event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    event.data.u64 = connection.id();
    epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, connection.fd(), &event);
    connection.setWriteWanted(want);
  }
}

void EventLoop::expireHandshakes() {
  Clock::time_point now = Clock::now();
  while (!handshakes_.empty() && handshakes_.front().first <= now) {
    router_.expireHandshake(handshakes_.front().second);
    handshakes_.pop_front();
  }
  // Connections that did say hello leave their entries behind; drop those at the front.
  while (!handshakes_.empty()) {
    Connection* connection = router_.connections().find(handshakes_.front().second);
    if (connection != nullptr && !connection->helloDone()) break;
    handshakes_.pop_front();
  }
}

void EventLoop::flushMonitors() {
  for (uint64_t id : router_.monitors().connectionIds()) {
    if (Connection* connection = router_.connections().find(id)) connection->flush();
  }
}

int EventLoop::waitTimeoutMs() const {
  if (router_.connections().hasBacklog()) return 0;  // frames are waiting for their turn
  int monitors = router_.monitors().flushDelayMs();
  if (handshakes_.empty()) return monitors;
  int handshake = pollTimeoutMs(handshakes_.front().first);
  return monitors < 0 ? handshake : std::min(handshake, monitors);
}

}  // namespace plovex::daemon
