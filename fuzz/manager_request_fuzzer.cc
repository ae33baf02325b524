// SPDX-License-Identifier: Apache-2.0
// Drives the daemon's router (testing/router_harness.h: without its event loop, over socket
// pairs) with a script of requests from three connections of different uids: registrations,
// look-ups, listings, statistics, releases, calls between the connections, and raw bytes.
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
#include <sys/socket.h>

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
#include "daemon/router.h"
#include "fuzz/fuzz_check.h"
#include "platform/event/event.h"
#include "platform/wire/frame.h"
#include "testing/router_harness.h"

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
  LIST = 3,        // LIST_SERVICES start (first byte, signed); LIST_SERVICE_HOLDERS when the
                   // second byte is odd
  STATS = 4,       // GET_STATS, the text (empty request) or the JSON form (first byte odd)
  RAW_BODY = 5,    // code from the first byte (0-10, else the descriptor query), the rest as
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

// What the model knows of one peer's calls: each two-way call gets exactly one reply, a
// one-way call none.
struct Calls {
  std::map<uint32_t, int> replies;  // two-way call id -> replies seen
  std::set<uint32_t> oneWay;
  bool tainted = false;  // sent raw bytes: what follows may be read as part of them
};

class Harness {
 public:
  explicit Harness(const Policy* policy) : harness_(limits(), policy, DAEMON_UID, peers()) {
    harness_.router().manager().setProcessNameReader([](pid_t pid) { return processNameOf(pid); });
    check();
  }

  static std::u16string processNameOf(pid_t pid) {
    return u"proc" + std::u16string(1, static_cast<char16_t>(u'0' + pid % 10));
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

  static std::vector<ucred> peers() {
    std::vector<ucred> result;
    for (int p = 0; p < PEERS; ++p) result.push_back(ucred{100 + p, UIDS[p], UIDS[p]});
    return result;
  }

  harness::RouterHarness::Peer& peer(int p) { return harness_.peer(static_cast<size_t>(p)); }
  Calls& calls(int p) { return calls_[static_cast<size_t>(p)]; }

  void write(int p, const std::vector<uint8_t>& bytes) {
    harness_.write(static_cast<size_t>(p), bytes);
  }

  uint32_t transact(int p, uint32_t handle, uint32_t code, uint32_t flags,
                    const std::vector<uint8_t>& data, const std::vector<uint32_t>& offsets) {
    uint32_t id = harness_.transact(static_cast<size_t>(p), handle, code, flags, data, offsets);
    if ((flags & FLAG_ONE_WAY) != 0) {
      calls(p).oneWay.insert(id);
    } else {
      calls(p).replies[id] = 0;
    }
    return id;
  }

  // Runs the router until nobody has anything more to say, and checks what came.
  void pump() {
    const bool quiet = harness_.pump();  // false: the connections kept talking
    FUZZ_CHECK(quiet);
    check();
  }

  std::optional<wire::Frame> replyTo(int p, uint32_t id) {
    return harness_.replyTo(static_cast<size_t>(p), id);
  }

  // Forgets the frames of this step.
  void clearFrames() {
    for (int p = 0; p < PEERS; ++p) peer(p).frames.clear();
    checked_.fill(0);
  }

  // Closes every connection from our side and checks that nothing is left.
  void finish() {
    FUZZ_CHECK(harness_.finish());
    FUZZ_CHECK(harness_.router().statsReport() ==
               "total: connections 0, handles 0, names 0, pending calls 0, queued bytes 0\n");
  }

 private:
  // Checks the frames each peer got since the last check.
  void check() {
    for (int p = 0; p < PEERS; ++p) {
      std::vector<wire::Frame>& frames = peer(p).frames;
      for (size_t i = checked_[static_cast<size_t>(p)]; i < frames.size(); ++i) {
        checkFrame(p, frames[i]);
      }
      checked_[static_cast<size_t>(p)] = frames.size();
    }
  }

  void checkFrame(int p, const wire::Frame& frame) {
    Calls& calls = this->calls(p);
    if (frame.header.type == wire::REPLY) {
      FUZZ_CHECK(calls.oneWay.count(frame.header.id) == 0);
      auto call = calls.replies.find(frame.header.id);
      FUZZ_CHECK(call != calls.replies.end());
      FUZZ_CHECK(++call->second == 1);
      wire::ReplyHeader header{};
      wire::Payload payload;
      FUZZ_CHECK(wire::parseReply(frame.body, header, payload) == OK);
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

  harness::RouterHarness harness_;
  std::array<Calls, PEERS> calls_;
  std::array<size_t, PEERS> checked_{};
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
    case WOULD_BLOCK: return true;
    default: return false;
  }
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
  bool exact = true;               // the model knows every name (see the end of the loop)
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
    harness::RouterHarness::Peer& peer = harness.peer(p);
    Calls& calls = harness.calls(p);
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
        code = (second & 1) != 0 ? wire::LIST_SERVICE_HOLDERS : wire::LIST_SERVICES;
        body.writeInt32(static_cast<int8_t>(first));
        break;
      case STATS:
        code = wire::GET_STATS;
        if ((first & 1) != 0) body.writeInt32(wire::STATS_JSON);
        break;
      case RAW_BODY: {
        code = first <= wire::LIST_SERVICE_HOLDERS ? first : 0x5F4E5446;
        std::vector<uint8_t> raw(bytes, bytes + length);
        std::vector<uint32_t> offsets;
        for (uint32_t o = 0; o < 4; ++o) {
          if ((second >> o) & 1) offsets.push_back(o * 8 + ((second >> 4) & 3));
        }
        uint32_t id = harness.transact(p, handle, code, flags, raw, offsets);
        harness.pump();
        std::optional<wire::Frame> answer = harness.replyTo(p, id);
        // A wait for a name is answered when the name comes, which may be in a later step.
        if (flags == 0 && !peer.closed && !calls.tainted && handle == 0 &&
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
        calls.tainted = true;
        anyTainted = true;
        harness.write(p, std::vector<uint8_t>(bytes, bytes + length));
        harness.pump();
        sent = false;
        break;
    }
    if (sent) {
      uint32_t id = harness.transact(p, handle, code, flags, body.data(), body.offsets());
      harness.pump();
      std::optional<wire::Frame> reply = harness.replyTo(p, id);
      const bool checked =
          flags == 0 && !peer.closed && !calls.tainted && (handle == 0 || !anyTainted);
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
            // No page is over the data limit but one of a single entry.
            FUZZ_CHECK(count <= 1 || payload.data.size() <= Harness::limits().maxTransactionData);
            std::u16string previous;
            for (int32_t i = 0; i < count; ++i) {
              std::u16string listed;
              FUZZ_CHECK(reader.readString16(listed));
              FUZZ_CHECK(i == 0 || previous < listed);
              FUZZ_CHECK(names.count(listed) == 1 || !exact);
              previous = listed;
              if (code != wire::LIST_SERVICE_HOLDERS) continue;
              // The process that serves the name: one of the peers, its uid with its pid, its
              // name shown to its own uid and to root only.
              std::u16string descriptor, processName;
              int32_t pid = 0, uid = 0;
              FUZZ_CHECK(reader.readString16(descriptor) && reader.readInt32(pid) &&
                         reader.readInt32(uid) && reader.readString16(processName));
              FUZZ_CHECK(pid >= 100 && pid < 100 + PEERS);
              FUZZ_CHECK(static_cast<uid_t>(uid) == UIDS[pid - 100]);
              auto holder = names.find(listed);
              if (exact && holder != names.end() && holder->second >= 0) {
                FUZZ_CHECK(pid == 100 + holder->second);
              }
              const bool shown = UIDS[p] == 0 || UIDS[p] == static_cast<uid_t>(uid);
              FUZZ_CHECK(processName == (shown ? Harness::processNameOf(pid) : u""));
            }
            FUZZ_CHECK(reader.position() == payload.data.size());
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
    harness.clearFrames();
  }
  harness.finish();
  return 0;
}
