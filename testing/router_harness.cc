// SPDX-License-Identifier: Apache-2.0
#include "testing/router_harness.h"

#include <unistd.h>

#include <cassert>

namespace plovex::harness {

// Runs a router in the caller's thread over non-blocking socket pairs: the router is handed one
// end, the harness keeps the other. Construction writes each HELLO into its socket first and reads
// nothing until pump(). A round there is readRound(), which ends in settle(), then receive() for
// each peer; the replies receive() writes are input for the next round. peers_ gets its full size
// here and does not grow, so an index p names the same peer throughout.
RouterHarness::RouterHarness(const daemon::Limits& limits, const daemon::Policy* policy,
                             uid_t daemonUid, const std::vector<ucred>& peers,
                             daemon::LogFunction log, bool verbose)
    : router_(limits, policy, daemonUid, std::move(log), verbose), peers_(peers.size()) {
  router_.setMakeRoom([](daemon::Connection& connection) { return connection.flush(); });
  for (size_t p = 0; p < peers.size(); ++p) {
    int pair[2];
    [[maybe_unused]] int made =
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
    assert(made == 0);
    peers_[p].fd = pair[0];
    peers_[p].credentials = peers[p];
    peers_[p].id = router_.addConnection(pair[1], peers[p]).id();
    std::vector<uint8_t> hello;
    wire::appendHello(hello);
    write(p, hello);
  }
  pump();
}

RouterHarness::~RouterHarness() {
  for (Peer& peer : peers_) {
    if (peer.fd >= 0) close(peer.fd);
  }
}

void RouterHarness::write(size_t p, const std::vector<uint8_t>& bytes) {
  Peer& peer = peers_[p];
  if (peer.closed || peer.fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    // The socket may take part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL makes a
    // write to a closed end fail with EPIPE rather than raise a SIGPIPE that would end the
    // process.
    ssize_t n = send(peer.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the daemon's end is gone or full; what is lost is lost
    done += static_cast<size_t>(n);
  }
}

uint32_t RouterHarness::transact(size_t p, uint32_t handle, uint32_t code, uint32_t flags,
                                 const std::vector<uint8_t>& data,
                                 const std::vector<uint32_t>& offsets) {
  uint32_t id = peers_[p].nextId++;
  std::vector<uint8_t> frame;
  wire::appendTransact(frame, id, handle, code, flags, data, offsets);
  write(p, frame);
  return id;
}

bool RouterHarness::pump() {
  for (int round = 0; round < 64; ++round) {
    readRound(false);
    bool moved = false;
    // receive(p) stands left of the ||: the other way round, the first peer that moved would keep
    // those after it from being read in this round.
    for (size_t p = 0; p < peers_.size(); ++p) moved = receive(p) || moved;
    if (!moved) return true;
  }
  return false;
}

void RouterHarness::readRound(bool closeFirst) {
  daemon::ConnectionTable& connections = router_.connections();
  connections.beginTurn();
  for (Peer& peer : peers_) {
    if (closeFirst && peer.fd >= 0) {
      close(peer.fd);
      // With -1 the destructor does not close the descriptor a second time, and write() and
      // receive() return at once for this peer.
      peer.fd = -1;
    }
    daemon::Connection* connection = connections.find(peer.id);
    if (connection != nullptr && !connection->closing()) router_.readTurn(*connection);
  }
  // Frames past one turn's share wait in the backlog: give them their turns too.
  while (connections.hasBacklog()) {
    connections.beginTurn();
    router_.readBacklog();
  }
  settle();
}

std::optional<wire::Frame> RouterHarness::replyTo(size_t p, uint32_t id) const {
  for (const wire::Frame& frame : peers_[p].frames) {
    if (frame.header.type == wire::REPLY && frame.header.id == id) return frame;
  }
  return std::nullopt;
}

bool RouterHarness::finish() {
  readRound(true);
  return router_.connections().size() == 0;
}

void RouterHarness::settle() {
  daemon::ConnectionTable& connections = router_.connections();
  // Events go out at the end of each round, not in the event loop's batches.
  for (uint64_t id : router_.monitors().connectionIds()) {
    daemon::Connection* monitor = connections.find(id);
    if (monitor != nullptr && monitor->queuedBytes() > 0) connections.touch(*monitor);
  }
  // The list is taken again until it comes back empty, so a connection touched while this batch is
  // flushed or removed is served too. Ids are looked up afresh because an earlier step may have
  // removed the connection.
  for (auto touched = connections.takeTouched(); !touched.empty();
       touched = connections.takeTouched()) {
    for (uint64_t id : touched) {
      daemon::Connection* connection = connections.find(id);
      if (connection == nullptr) continue;
      connection->flush();
      if (connection->closing()) router_.removeConnection(id);
    }
  }
}

bool RouterHarness::receive(size_t p) {
  Peer& peer = peers_[p];
  if (peer.closed || peer.fd < 0) return false;
  bool any = false;
  uint8_t buffer[8192];
  for (;;) {
    ssize_t n = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      peer.closed = true;
      break;
    }
    // Nothing left to read for now ends the loop without marking the peer closed; only a read of 0
    // does that. Bytes that came before the close are still decoded below.
    if (n < 0) break;
    peer.decoder.feed(buffer, static_cast<size_t>(n));
    any = true;
  }
  wire::Frame frame;
  while (peer.decoder.pop(frame) == wire::FrameDecoder::Result::FRAME) {
    if (peer.answersCalls && frame.header.type == wire::DELIVER) {
      wire::DeliverHeader header{};
      wire::Payload payload;
      if (wire::parseDeliver(frame.body, header, payload) == OK &&
          (header.flags & FLAG_ONE_WAY) == 0) {
        std::vector<uint8_t> reply;
        wire::appendReply(reply, frame.header.id, OK);
        write(p, reply);
      }
    }
    peer.frames.push_back(std::move(frame));
  }
  return any;
}

}  // namespace plovex::harness
