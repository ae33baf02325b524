// SPDX-License-Identifier: Apache-2.0
// The EVENT frame (type 9): what plovexd tells a monitor about one thing it handled. Shared by
// the daemon, which writes events, and plovex-monitor, which reads them; docs/protocol.md
// has the same layout in prose.
//
// A body is the fixed EventHeader, then the names (targetNameCount, then callerNameCount of
// them, each a u32 byte length, UTF-8 bytes and zero padding to a multiple of 4), then
// capturedSize bytes of the parcel: its first bytes, up to the snap length the monitor asked
// for. dataSize is the parcel's whole size, so capturedSize < dataSize says it was cut.
//
// parseEvent checks a body completely: every count and length against the body size (in 64-bit
// arithmetic), padding bytes 0, capturedSize <= dataSize, nothing left over. So a body that
// parses encodes back to exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/status.h"

namespace plovex::wire {

enum EventKind : uint32_t {
  EVENT_CALL = 1,        // a call delivered to its callee (FLAG_ONE_WAY in flags: one-way)
  EVENT_REPLY = 2,       // the reply that answers a two-way call, as the caller gets it
  EVENT_REFUSED = 3,     // a call the daemon answered itself (status), or dropped if one-way
  EVENT_ABORTED = 4,     // a waiting call answered DEAD_OBJECT because its callee went
  EVENT_MANAGER = 5,     // a request to the service manager (handle 0); code says which
  EVENT_CONNECT = 6,     // a connection accepted
  EVENT_DISCONNECT = 7,  // a connection closed; the target names are the names it dropped
  // A call to a service's node that the daemon answered for the node's owner, without
  // delivering it: the descriptor query of an object whose descriptor the owner told
  // (DESCRIBE). Data: the reply the caller got; status 0.
  EVENT_ANSWERED = 8,
};

struct EventHeader {
  uint64_t timeNs;            // CLOCK_REALTIME when the daemon handled it, in nanoseconds
  uint64_t callerConnection;  // the connection the event is about (the caller of a call)
  uint64_t calleeConnection;  // the owner of the target node; 0 when there is none
  uint64_t latencyNs;         // REPLY, ABORTED: from the delivery to the answer
  uint32_t kind;              // EventKind
  uint32_t dropped;           // events not sent to this monitor since the one before this one
  int32_t callerPid;
  uint32_t callerUid;
  uint32_t callerGid;
  int32_t calleePid;  // 0 when there is no callee
  uint32_t handle;    // the target handle in the caller's table (0: the manager)
  uint32_t code;
  uint32_t flags;
  int32_t status;            // REPLY, REFUSED, ABORTED, MANAGER: the status the caller got
  uint32_t transactionId;    // the caller's TRANSACT id (a REPLY carries its call's)
  uint32_t dataSize;         // the whole parcel's size
  uint32_t objectCount;      // object records in the parcel
  uint32_t capturedSize;     // bytes of the parcel in this event (at most dataSize)
  uint32_t targetNameCount;  // names of the target node (MANAGER: the name asked for)
  uint32_t callerNameCount;  // names of the caller's own nodes
  uint32_t start;            // LIST_SERVICES: the index asked for
  uint32_t count;            // LIST_SERVICES: names in the page; CHECK_SERVICE: 1 if found
  uint32_t total;            // LIST_SERVICES: names registered
  uint32_t reserved;         // 0
};
static_assert(sizeof(EventHeader) == 112);

/// An event as read by parseEvent.
struct Event {
  EventHeader header{};
  std::vector<std::string> targetNames;
  std::vector<std::string> callerNames;
  std::vector<uint8_t> data;  // the captured bytes
};

/// The size of a whole EVENT frame (frame header included) with these names and bytes.
size_t eventFrameSize(std::span<const std::string> targetNames,
                      std::span<const std::string> callerNames, size_t capturedSize);

/// Appends one EVENT frame. The counts and capturedSize of `header` are set from the
/// arguments, reserved to 0; the rest is written as given.
void appendEvent(std::vector<uint8_t>& out, EventHeader header,
                 std::span<const std::string> targetNames, std::span<const std::string> callerNames,
                 std::span<const uint8_t> captured);

/// OK, or BAD_VALUE when the body is shorter than its header, BAD_PARCEL when a count, a
/// length or a padding byte is wrong. `event` changes only on OK.
status_t parseEvent(std::span<const uint8_t> body, Event& event);

/// "CALL", "REPLY", ... or null for a kind this build does not know.
const char* eventKindName(uint32_t kind);

}  // namespace plovex::wire
