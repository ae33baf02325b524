// SPDX-License-Identifier: Apache-2.0
// The daemon's router (plovex_daemon) without its event loop, driven over socket pairs: each
// peer is our end of one connection of a uid and pid of the test's choosing, said HELLO on
// construction. pump() runs the router as the event loop would (turns of reading, the
// backlog, the writes of every connection touched, the removal of closed ones) until nobody
// has anything more to say; every frame a peer gets is kept, in order, for the test to read.
// The events toward monitors are written at the end of each round, not in batches.
// A peer that answers calls answers each two-way DELIVER at once with an empty OK reply.
//
// Plain C++, no test framework: a unit test and a fuzzer use it alike.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/limits.h"
#include "daemon/policy.h"
#include "daemon/router.h"
#include "platform/wire/frame.h"

namespace plovex::harness {

class RouterHarness {
 public:
  struct Peer {
    int fd = -1;  // our end
    uint64_t id = 0;
    ucred credentials{};
    bool closed = false;       // the daemon closed its end
    bool answersCalls = true;  // answers each two-way DELIVER at once with an empty OK reply
    uint32_t nextId = 1;
    wire::FrameDecoder decoder{1u << 24};
    std::vector<wire::Frame> frames;  // every frame received, in order, until the test clears it
  };

  /// One connection for each of `peers` (pid, uid, gid), each of which says HELLO and gets
  /// its WELCOME before this returns. `log` gets the router's lines, `verbose` or not.
  RouterHarness(const daemon::Limits& limits, const daemon::Policy* policy, uid_t daemonUid,
                const std::vector<ucred>& peers, daemon::LogFunction log = nullptr,
                bool verbose = false);
  ~RouterHarness();
  RouterHarness(const RouterHarness&) = delete;
  RouterHarness& operator=(const RouterHarness&) = delete;

  daemon::Router& router() { return router_; }
  Peer& peer(size_t p) { return peers_[p]; }
  size_t peerCount() const { return peers_.size(); }

  /// Sends `bytes` from peer `p` as they are (nothing once the daemon closed its end).
  void write(size_t p, const std::vector<uint8_t>& bytes);
  /// Sends a TRANSACT from peer `p` with a fresh id; returns the id.
  uint32_t transact(size_t p, uint32_t handle, uint32_t code, uint32_t flags,
                    const std::vector<uint8_t>& data, const std::vector<uint32_t>& offsets = {});
  /// Runs the router until nobody has anything more to say; false when the peers and the
  /// router kept talking for longer than any request needs.
  bool pump();
  /// The REPLY to peer `p`'s call `id` among its frames, if one came.
  std::optional<wire::Frame> replyTo(size_t p, uint32_t id) const;
  /// Closes our end of every peer and runs the router until it has let them all go; whether
  /// it holds no connection then.
  bool finish();

 private:
  /// One turn of reading for every peer's connection (closing our end of each first when
  /// `closeFirst`), then the backlog's turns, then settle().
  void readRound(bool closeFirst);
  /// Writes out what each touched connection has queued; removes those that closed.
  void settle();
  /// Reads what the daemon sent to peer `p`, answering DELIVERs; true when anything came.
  bool receive(size_t p);

  daemon::Router router_;
  std::vector<Peer> peers_;
};

}  // namespace plovex::harness
