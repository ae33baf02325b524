// SPDX-License-Identifier: Apache-2.0
// Drives the daemon's router (plovex_daemon, without its event loop) with a script of requests
// from three connections of different uids over socket pairs: registrations, look-ups, listings,
// statistics, releases, calls between the connections, and raw bytes.
//
// Input: byte 0 bit 0 loads a policy; then steps of [op][length][length bytes]. op bits 0-1: the
// connection (3 means 0); bits 2-4: what it sends (see Step); bit 5: one-way; bit 6: to a
// handle the input picks instead of the manager.
//
// Every connection answers each call delivered to it at once, so after each step every two-way
// call has exactly one reply, and a manager request is answered within its own step. A look-up
// agrees with a model of the names the manager accepted: absent, the asker's own object, or a
// handle. A listing is sorted by UTF-16 units without repeats. At the end every connection
// closes and the accounting is back to zero.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/body_codec.h"
#include "daemon/limits.h"
#include "daemon/policy.h"
#include "daemon/read_turn.h"
#include "daemon/router.h"
#include "fuzz/fuzz_check.h"
#include "platform/ipc/event.h"
#include "platform/ipc/frame.h"

using namespace plovex;
using namespace plovex::daemon;

namespace {

constexpr int PEERS = 3;
constexpr uid_t UIDS[PEERS] = {0, 1000, 1001};
constexpr uid_t DAEMON_UID = 4242;
constexpr char POLICY[] = "1000 a*\n1001 b\n1001 ab\n";

enum Step : uint8_t {
  ADD_LOCAL = 0,   // ADD_SERVICE name, LOCAL record (object id from the first byte)
  ADD_HANDLE = 1,  // ADD_SERVICE name, HANDLE record (handle from the first byte)
  CHECK = 2,       // CHECK_SERVICE name
  LIST = 3,        // LIST_SERVICES start (first byte, signed)
  STATS = 4,       // GET_STATS, the text (empty request) or the JSON form (first byte odd)
  RAW_BODY = 5,    // code from the first byte (0-9, else the descriptor query), the rest as
                   // data, offsets from the second byte
  RELEASE = 6,     // RELEASE handle, count
  RAW_BYTES = 7,   // the bytes as they are (may break the stream)
};

// A name from a small alphabet, so that steps meet the same names.
std::u16string nameFrom(const uint8_t* bytes, size_t length) {
  std::u16string name;
  for (size_t i = 0; i < length && i < 6; ++i) name.push_back(u"ab\u00e9\U0001F600"[bytes[i] % 4]);
  return name;
}

struct Peer {
  int fd = -1;  // our end
  uint64_t id = 0;
  bool closed = false;
  bool tainted = false;  // sent raw bytes: what follows may be read as part of them
  wire::FrameDecoder decoder{1u << 20};
  uint32_t nextId = 1;
  std::map<uint32_t, int> replies;  // two-way call id -> replies seen
  std::set<uint32_t> oneWay;
  std::vector<wire::Frame> received;  // REPLY frames of the current step
};

class Harness {
 public:
  explicit Harness(const Policy* policy) : router_(limits(), policy, DAEMON_UID, nullptr, false) {
    router_.setMakeRoom([](Connection& connection) { return connection.flush(); });
    for (int p = 0; p < PEERS; ++p) {
      int pair[2];
      FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
      ucred peer{static_cast<pid_t>(100 + p), UIDS[p], UIDS[p]};
      peers_[p].fd = pair[0];
      peers_[p].id = router_.addConnection(pair[1], peer).id();
      std::vector<uint8_t> hello;
      wire::appendHello(hello);
      write(p, hello);
    }
    pump();
  }
  ~Harness() {
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) close(peer.fd);
    }
  }

  static Limits limits() {
    Limits l;
    l.maxTransactionData = 256;
    l.maxObjects = 4;
    l.maxQueuedBytes = 4096;
    l.maxPendingCalls = 4;
    l.maxHandles = 4;
    l.maxNamesPerUid = 3;
    return l;
  }

  Peer& peer(int p) { return peers_[p]; }

  void write(int p, const std::vector<uint8_t>& bytes) {
    if (peers_[p].closed) return;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(peers_[p].fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the daemon's end is gone or full; what is lost is lost
      done += static_cast<size_t>(n);
    }
  }

  uint32_t transact(int p, uint32_t handle, uint32_t code, uint32_t flags,
                    const std::vector<uint8_t>& data, const std::vector<uint32_t>& offsets) {
    Peer& peer = peers_[p];
    uint32_t id = peer.nextId++;
    std::vector<uint8_t> frame;
    wire::appendTransact(frame, id, handle, code, flags, data, offsets);
    if ((flags & FLAG_ONE_WAY) != 0) {
      peer.oneWay.insert(id);
    } else {
      peer.replies[id] = 0;
    }
    write(p, frame);
    return id;
  }

  // Runs the router until nobody has anything more to say.
  void pump() {
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      for (Peer& peer : peers_) {
        Connection* connection = router_.connections().find(peer.id);
        if (connection != nullptr && !connection->closing) readTurn(router_, *connection);
      }
      // Frames past one turn's share wait in the backlog: give them their turns too.
      while (router_.connections().hasBacklog()) {
        router_.connections().beginTurn();
        readBacklog(router_);
      }
      settle();
      for (int p = 0; p < PEERS; ++p) moved = receive(p) || moved;
      if (!moved) return;
    }
    FUZZ_CHECK(!"the connections kept talking");
  }

  // Closes every connection from our side and checks that nothing is left.
  void finish() {
    for (Peer& peer : peers_) {
      close(peer.fd);
      peer.fd = -1;
      Connection* connection = router_.connections().find(peer.id);
      if (connection != nullptr && !connection->closing) readTurn(router_, *connection);
    }
    while (router_.connections().hasBacklog()) {
      router_.connections().beginTurn();
      readBacklog(router_);
    }
    settle();
    FUZZ_CHECK(router_.connections().size() == 0);
    FUZZ_CHECK(router_.statsReport() ==
               "total: connections 0, handles 0, names 0, pending calls 0, queued bytes 0\n");
  }

 private:
  void settle() {
    ConnectionTable& connections = router_.connections();
    for (auto touched = connections.takeTouched(); !touched.empty();
         touched = connections.takeTouched()) {
      for (uint64_t id : touched) {
        Connection* connection = connections.find(id);
        if (connection == nullptr) continue;
        connection->flush();
        if (connection->closing) router_.removeConnection(id);
      }
    }
  }

  // Reads what the daemon sent to peer `p`; answers DELIVERs at once. True when anything came.
  bool receive(int p) {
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
      if (n < 0) break;
      peer.decoder.feed(buffer, static_cast<size_t>(n));
      any = true;
    }
    wire::Frame frame;
    while (peer.decoder.pop(frame) == wire::FrameDecoder::Result::FRAME) {
      if (frame.header.type == wire::REPLY) {
        FUZZ_CHECK(peer.oneWay.count(frame.header.id) == 0);
        auto call = peer.replies.find(frame.header.id);
        FUZZ_CHECK(call != peer.replies.end());
        FUZZ_CHECK(++call->second == 1);
        wire::ReplyHeader header{};
        wire::Payload payload;
        FUZZ_CHECK(wire::parseReply(frame.body, header, payload) == OK);
        peer.received.push_back(frame);
      } else if (frame.header.type == wire::DELIVER) {
        wire::DeliverHeader header{};
        wire::Payload payload;
        FUZZ_CHECK(wire::parseDeliver(frame.body, header, payload) == OK);
        // The daemon stamps who called; nothing the caller sent changes it.
        bool knownCaller = false;
        for (int c = 0; c < PEERS; ++c) {
          knownCaller = knownCaller || (header.uid == UIDS[c] && header.pid == 100 + c);
        }
        FUZZ_CHECK(knownCaller);
        if ((header.flags & FLAG_ONE_WAY) == 0) {
          std::vector<uint8_t> reply;
          wire::appendReply(reply, frame.header.id, OK);
          write(p, reply);
        }
      } else if (frame.header.type == wire::DEAD_BINDER) {
        // Only for a handle the peer asked about (a raw body with code 8), never handle 0.
        uint32_t handle = 0;
        FUZZ_CHECK(wire::parseDeadBinder(frame.body, handle) == OK && handle != 0);
      } else if (frame.header.type == wire::OBJECT_RELEASED) {
        // Well formed, settling at least one record of an object.
        uint64_t objectId = 0;
        uint32_t count = 0;
        FUZZ_CHECK(wire::parseObjectReleased(frame.body, objectId, count) == OK);
      } else if (frame.header.type == wire::EVENT) {
        // A root peer that sent MONITOR (a raw body with code 5) gets well-formed events.
        wire::Event event;
        FUZZ_CHECK(UIDS[p] == 0 && wire::parseEvent(frame.body, event) == OK);
      } else {
        FUZZ_CHECK(frame.header.type == wire::WELCOME || frame.header.type == wire::REFUSED);
      }
    }
    return any;
  }

  Router router_;
  std::array<Peer, PEERS> peers_;
};

bool knownStatus(status_t status) {
  switch (status) {
    case OK:
    case BAD_VALUE:
    case BAD_PARCEL:
    case PERMISSION_DENIED:
    case LIMIT_EXCEEDED:
    case TOO_LARGE:
    case UNKNOWN_TRANSACTION:
    case DEAD_OBJECT:
    case WOULD_BLOCK:
      return true;
    default:
      return false;
  }
}

// The reply to `id` in this step's frames of `peer`, if one came.
std::optional<wire::Frame> replyTo(Peer& peer, uint32_t id) {
  for (const wire::Frame& frame : peer.received) {
    if (frame.header.id == id) return frame;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Policy policy;
  size_t badLine = 0;
  FUZZ_CHECK(Policy::parse(POLICY, policy, badLine) == OK);
  Harness harness((data[0] & 1) != 0 ? &policy : nullptr);

  // Who holds each name, as far as the manager said yes: the connection whose object it is, or
  // -1 when it was registered through a handle (some connection's object).
  std::map<std::u16string, int> names;
  bool exact = true;  // the model knows every name (see the end of the loop)
  std::set<std::u16string> lined;  // names that have had more than one holder
  bool anyTainted = false;
  size_t at = 1;
  while (at + 2 <= size) {
    uint8_t op = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const uint8_t* bytes = data + at;
    at += length;

    int p = (op & 3) == 3 ? 0 : op & 3;
    Peer& peer = harness.peer(p);
    auto kind = static_cast<Step>((op >> 2) & 7);
    uint32_t flags = (op & 0x20) != 0 ? FLAG_ONE_WAY : 0;
    uint32_t handle = (op & 0x40) != 0 && length > 0 ? bytes[0] % 5 : 0;
    uint8_t first = length > 0 ? bytes[0] : 0;
    uint8_t second = length > 1 ? bytes[1] : 0;
    std::u16string name = nameFrom(length > 1 ? bytes + 1 : bytes, length > 1 ? length - 1 : 0);

    BodyWriter body;
    uint32_t code = 0;
    bool sent = true;
    switch (kind) {
      case ADD_LOCAL:
      case ADD_HANDLE:
        code = wire::ADD_SERVICE;
        body.writeString16(name);
        body.writeRecord(kind == ADD_LOCAL ? ObjectRecord{ObjectRecord::LOCAL, 0, first}
                                           : ObjectRecord{ObjectRecord::HANDLE, 0, first % 5u});
        break;
      case CHECK:
        code = wire::CHECK_SERVICE;
        body.writeString16(name);
        break;
      case LIST:
        code = wire::LIST_SERVICES;
        body.writeInt32(static_cast<int8_t>(first));
        break;
      case STATS:
        code = wire::GET_STATS;
        if ((first & 1) != 0) body.writeInt32(wire::STATS_JSON);
        break;
      case RAW_BODY: {
        code = first < 10 ? first : 0x5F4E5446;
        std::vector<uint8_t> raw(bytes, bytes + length);
        std::vector<uint32_t> offsets;
        for (uint32_t o = 0; o < 4; ++o) {
          if ((second >> o) & 1) offsets.push_back(o * 8 + ((second >> 4) & 3));
        }
        uint32_t id = harness.transact(p, handle, code, flags, raw, offsets);
        harness.pump();
        std::optional<wire::Frame> answer = replyTo(peer, id);
        // A wait for a name is answered when the name comes, which may be in a later step.
        if (flags == 0 && !peer.closed && !peer.tainted && handle == 0 &&
            code != wire::WAIT_FOR_SERVICE) {
          FUZZ_CHECK(answer.has_value());
        }
        // A holder that stepped down (or may have): the model no longer knows who holds what.
        if (handle == 0 && code == wire::REMOVE_SERVICE) {
          wire::ReplyHeader header{};
          wire::Payload payload;
          if (!answer || wire::parseReply(answer->body, header, payload) != OK ||
              header.status == OK) {
            exact = false;
          }
        }
        sent = false;
        break;
      }
      case RELEASE: {
        std::vector<uint8_t> frame;
        wire::appendRelease(frame, first % 5, second % 3);
        harness.write(p, frame);
        harness.pump();
        sent = false;
        break;
      }
      case RAW_BYTES:
        peer.tainted = true;
        anyTainted = true;
        harness.write(p, std::vector<uint8_t>(bytes, bytes + length));
        harness.pump();
        sent = false;
        break;
    }
    if (sent) {
      uint32_t id = harness.transact(p, handle, code, flags, body.data(), body.offsets());
      harness.pump();
      std::optional<wire::Frame> reply = replyTo(peer, id);
      const bool checked =
          flags == 0 && !peer.closed && !peer.tainted && (handle == 0 || !anyTainted);
      // A registration whose answer is not looked at (one-way, or after raw bytes) may have
      // taken effect or not.
      if (!checked && handle == 0 && (kind == ADD_LOCAL || kind == ADD_HANDLE)) exact = false;
      if (checked) {
        // Every two-way call is answered within the step: by the manager, or by the peer that
        // got it, or by the daemon for a handle that is not held.
        FUZZ_CHECK(reply.has_value());
        wire::ReplyHeader header{};
        wire::Payload payload;
        FUZZ_CHECK(wire::parseReply(reply->body, header, payload) == OK);
        FUZZ_CHECK(knownStatus(header.status) || handle != 0);
        if (handle == 0) {
          // Another holder of the same uid stays in line behind the new one, and may get the
          // name back when the new one goes (see the end of the loop).
          const int newHolder = kind == ADD_LOCAL ? p : -1;
          if ((kind == ADD_LOCAL || kind == ADD_HANDLE) && header.status == OK) {
            auto held = names.find(name);
            if (held != names.end() && held->second != newHolder) lined.insert(name);
            names[name] = newHolder;
          }
          if (kind == CHECK && header.status == OK) {
            FUZZ_CHECK(payload.offsets.size() == 1);
            ObjectRecord record = wire::readRecord(payload.data.data(), payload.offsets[0]);
            auto holder = names.find(name);
            if (holder == names.end()) {
              FUZZ_CHECK(record.kind == ObjectRecord::NONE || !exact);
            } else if (!exact) {
              // A holder stepped down (or may have): the name may have gone back to an earlier
              // holder, or away; the model no longer knows which.
            } else if (holder->second == p) {
              FUZZ_CHECK(record.kind == ObjectRecord::LOCAL);
            } else if (holder->second >= 0) {
              FUZZ_CHECK(record.kind == ObjectRecord::HANDLE);
            } else {
              FUZZ_CHECK(record.kind != ObjectRecord::NONE);
            }

          }
          if (kind == LIST && header.status == OK) {
            BodyReader reader(payload.data);
            int32_t total = 0, count = 0;
            FUZZ_CHECK(reader.readInt32(total) && reader.readInt32(count));
            FUZZ_CHECK(count >= 0 && count <= total);
            FUZZ_CHECK(static_cast<size_t>(total) == names.size() || !exact);
            std::u16string previous;
            for (int32_t i = 0; i < count; ++i) {
              std::u16string listed;
              FUZZ_CHECK(reader.readString16(listed));
              FUZZ_CHECK(i == 0 || previous < listed);
              FUZZ_CHECK(names.count(listed) == 1 || !exact);
              previous = listed;
            }
          }
          if (kind == STATS) {
            FUZZ_CHECK((header.status == OK) == (UIDS[p] == 0));
            if (header.status == OK) {
              // Either form opens with the totals; the JSON one is whole, however many uids.
              BodyReader reader(payload.data);
              std::u16string report;
              FUZZ_CHECK(reader.readString16(report));
              const bool json = (first & 1) != 0;
              const std::u16string head = json ? u"{\"total\":{" : u"total: ";
              FUZZ_CHECK(report.compare(0, head.size(), head) == 0);
              if (json) {
                FUZZ_CHECK(report.size() >= 3 && report.substr(report.size() - 3) == u"}}\n");
              }
            }
          }
        }
      }
    }
    // A connection that went takes its names with it; a name with a line may have passed to
    // the holder before it, whom the model does not track.
    for (int c = 0; c < PEERS; ++c) {
      if (!harness.peer(c).closed) continue;
      for (const std::u16string& lost : lined) exact = names.erase(lost) > 0 ? false : exact;
      lined.clear();
      std::erase_if(names, [c](const auto& entry) { return entry.second == c; });
    }
    // Names registered through a handle follow a node the model does not track: once any
    // connection is gone, the model no longer knows whether they are there.
    for (int c = 0; c < PEERS; ++c) {
      if (!harness.peer(c).closed) continue;
      if (std::erase_if(names, [](const auto& entry) { return entry.second < 0; }) > 0) {
        exact = false;
      }
    }
    for (int c = 0; c < PEERS; ++c) harness.peer(c).received.clear();
  }
  harness.finish();
  return 0;
}
