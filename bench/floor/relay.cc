// SPDX-License-Identifier: Apache-2.0
// The floor's middle process: `floor_relay SOCKET N [--answer-descriptors]` listens on SOCKET,
// answers LIST and CHECK itself from the N names of bench/names.h, and passes each RELAY to the
// one connection that sent SERVE, and the service's REPLY back to the caller. With
// --answer-descriptors it answers a relayed descriptor query to a name it knows itself, with the
// bytes the service would send, as plovexd answers it for services on the platform library: the
// floor of that pattern, where every round trip of `list` ends in the middle process. An epoll
// loop over non-blocking sockets, as a router must be; a frame is handled as soon as it is
// complete. "ready" on standard output once the socket listens.
#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/floor/protocol.h"
#include "bench/names.h"

namespace plovex::bench::floor {
namespace {

// Routes length-prefixed frames between callers and one service connection, with all state owned
// by a single-threaded Relay. The constructor prepares the sorted names and the LIST answer, and
// runLoop then hands readable sockets to readInput, which cuts the input into frames for
// routeFrame. Answers leave through queueFrame and flushOutput, which keep unsent bytes per
// connection until the socket takes them. Relayed calls get a fresh id, remembered in pending_ so
// that the service's REPLY finds its caller again. Dropping a connection erases its entry, so
// references into connections_ must not be used after a frame was routed without looking it up
// again.
struct Connection {
  int fd = -1;
  std::string input;
  std::string output;
  size_t outputSent = 0;
  bool watchingOutput = false;
};

// Where a service's answer must go: the caller's socket and the id that the caller chose for its
// own request.
struct PendingCall {
  int callerFd;
  uint32_t callerId;
};

class Relay {
 public:
  Relay(int listenFd, unsigned count, bool answerDescriptors)
      : listenFd_(listenFd), answerDescriptors_(answerDescriptors) {
    for (unsigned i = 0; i < count; ++i) names_.push_back(serviceName(i));
    // CHECK searches with lower_bound and uses positions as handles, so the names must be sorted
    // and stay unchanged from here on.
    std::sort(names_.begin(), names_.end());
    uint32_t total = static_cast<uint32_t>(names_.size());
    // The LIST body is built once: a count, then a length and the bytes for each name, with
    // integers in the machine's own byte order.
    listing_.append(reinterpret_cast<const char*>(&total), sizeof total);
    for (const std::string& name : names_) {
      uint32_t size = static_cast<uint32_t>(name.size());
      listing_.append(reinterpret_cast<const char*>(&size), sizeof size);
      listing_.append(name);
    }
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listenFd_, EPOLLIN, EPOLL_CTL_ADD);
  }

  void runLoop() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epollFd_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listenFd_) {
          acceptClients();
          continue;
        }
        auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        Connection& c = found->second;
        if (events[i].events & EPOLLOUT) flushOutput(c);
        // A hang-up or error also goes to readInput, where recv reports it and the connection is
        // dropped.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readInput(fd);
      }
    }
  }

 private:
  void watch(int fd, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epollFd_, op, fd, &event);
  }

  // Accepts until accept4 fails, which on this non-blocking socket is how an empty queue shows.
  // The map entry is made before the socket is watched, so its first event finds it.
  void acceptClients() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_[fd].fd = fd;
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  void readInput(int fd) {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        dropConnection(fd);
        return;
      }
      connections_[fd].input.append(buffer, static_cast<size_t>(n));
      // A short read means the socket was emptied for now. Epoll is level-triggered here, so bytes
      // that come later raise a new event.
      if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    std::string& input = connections_[fd].input;
    size_t consumed = 0;
    while (input.size() - consumed >= sizeof(Header)) {
      Header header;
      std::memcpy(&header, input.data() + consumed, sizeof header);
      // The body has not fully arrived, so header and partial body stay in the buffer for the next
      // read. The loop condition ensures that the subtraction cannot go below zero.
      if (input.size() - consumed - sizeof header < header.size) break;
      std::string body = input.substr(consumed + sizeof header, header.size);
      consumed += sizeof header + header.size;
      routeFrame(fd, header, body);
      // An unknown frame type makes routeFrame drop this connection, which destroys the string
      // behind `input`.
      if (connections_.find(fd) == connections_.end()) return;
    }
    connections_[fd].input.erase(0, consumed);
  }

  void routeFrame(int fd, const Header& header, const std::string& body) {
    switch (header.type) {
      case LIST: queueFrame(fd, REPLY, header.id, listing_.data(), listing_.size()); break;
      case CHECK: {
        auto at = std::lower_bound(names_.begin(), names_.end(), body);
        // A handle is the sorted position plus one, leaving 0 for an unknown name. With names a
        // and c, "c" gives 2, while "b" stops at c, differs from it and gives 0.
        uint32_t handle =
            at != names_.end() && *at == body ? static_cast<uint32_t>(at - names_.begin()) + 1 : 0;
        queueFrame(fd, REPLY, header.id, &handle, sizeof handle);
        break;
      }
      case RELAY: {
        // A relayed body starts with a 4-byte handle and a 4-byte code. A shorter one cannot be
        // inspected and is passed on as it is.
        if (answerDescriptors_ && body.size() >= 8) {
          uint32_t handle;
          uint32_t code;
          std::memcpy(&handle, body.data(), sizeof handle);
          std::memcpy(&code, body.data() + 4, sizeof code);
          if (code == DESCRIPTOR_CODE && handle >= 1 && handle <= names_.size()) {
            queueFrame(fd, REPLY, header.id, descriptor_.data(), descriptor_.size());
            break;
          }
        }
        // Without a service the caller gets an empty reply at once instead of waiting for one.
        if (serviceFd_ < 0) {
          queueFrame(fd, REPLY, header.id, nullptr, 0);
          break;
        }
        // Callers pick their ids independently and may clash, so the service sees ids made here.
        // If fd 9 sends id 7 and gets deliver id 1, the service's REPLY 1 goes back to fd 9 as id
        // 7.
        uint32_t id = nextDeliverId_++;
        pending_[id] = {fd, header.id};
        queueFrame(serviceFd_, DELIVER, id, body.data(), body.size());
        break;
      }
      case REPLY: {
        auto found = pending_.find(header.id);
        if (found == pending_.end()) break;
        PendingCall call = found->second;
        pending_.erase(found);
        // queueFrame indexes the map and would create an entry for a caller that has left, so its
        // presence is checked first.
        if (connections_.count(call.callerFd) != 0)
          queueFrame(call.callerFd, REPLY, call.callerId, body.data(), body.size());
        break;
      }
      case SERVE:
        // The latest SERVE takes the role; calls relayed from now on go to this connection.
        serviceFd_ = fd;
        queueFrame(fd, REPLY, header.id, nullptr, 0);
        break;
      default: dropConnection(fd);
    }
  }

  void queueFrame(int fd, uint32_t type, uint32_t id, const void* body, size_t size) {
    Connection& c = connections_[fd];
    Header header{static_cast<uint32_t>(size), type, id};
    c.output.append(reinterpret_cast<const char*>(&header), sizeof header);
    c.output.append(static_cast<const char*>(body), size);
    // Compares with the length before this frame was added. With 100 old bytes and 40 sent, a
    // backlog exists and EPOLLOUT will continue it; with nothing left over, the frame is sent
    // right away.
    bool wasWaiting = c.outputSent < c.output.size() - sizeof header - size;
    if (!wasWaiting) flushOutput(c);
  }

  void flushOutput(Connection& c) {
    while (c.outputSent < c.output.size()) {
      ssize_t n =
          send(c.fd, c.output.data() + c.outputSent, c.output.size() - c.outputSent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // EPOLLOUT is asked for only while bytes are waiting, since a writable socket would
        // otherwise wake the loop continually.
        if (!c.watchingOutput) watch(c.fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        c.watchingOutput = true;
        return;
      }
      if (n <= 0) return;  // the read side sees the hang-up and drops the connection
      c.outputSent += static_cast<size_t>(n);
    }
    c.output.clear();
    c.outputSent = 0;
    if (c.watchingOutput) watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
    c.watchingOutput = false;
  }

  void dropConnection(int fd) {
    // Forgetting the service here makes later RELAY frames take the empty-reply path rather than
    // use a closed descriptor.
    if (fd == serviceFd_) serviceFd_ = -1;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections_.erase(fd);
  }

  int listenFd_;
  bool answerDescriptors_;
  const std::string descriptor_ = plovex::bench::SERVICE_DESCRIPTOR;
  int epollFd_ = -1;
  int serviceFd_ = -1;
  uint32_t nextDeliverId_ = 1;
  std::vector<std::string> names_;
  std::string listing_;
  std::unordered_map<int, Connection> connections_;
  // Calls the service has not answered yet, keyed by deliver id; an entry is removed when its
  // REPLY arrives.
  std::unordered_map<uint32_t, PendingCall> pending_;
};

}  // namespace
}  // namespace plovex::bench::floor

int main(int argc, char** argv) {
  using namespace plovex::bench::floor;
  bool answerDescriptors = argc == 4 && std::strcmp(argv[3], "--answer-descriptors") == 0;
  if (argc != 3 && !answerDescriptors) {
    std::fprintf(stderr, "usage: floor_relay SOCKET N [--answer-descriptors]\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  // A socket file left by an earlier run would make bind fail.
  unlink(argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0) {
    std::perror("floor_relay");
    return 1;
  }
  Relay relay(fd, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), answerDescriptors);
  std::printf("ready\n");
  std::fflush(stdout);
  relay.runLoop();
  return 0;
}
