// SPDX-License-Identifier: Apache-2.0
// The daemon's limits that a command-line option sets: one value each, with a default, and the
// limits derived from them. Docs/limits.md lists what happens when each is reached, these and
// the few that are fixed (the bytes of descriptors one connection tells, Connection).
#pragma once

#include <cstdint>

#include "platform/wire/frame.h"

namespace plovex::daemon {

struct Limits {
  /// Largest data of one transaction or reply (--max-transaction-data). Larger: TOO_LARGE.
  uint32_t maxTransactionData = wire::DEFAULT_MAX_DATA;
  /// Most object records in one parcel (--max-objects). More: TOO_LARGE.
  uint32_t maxObjects = wire::DEFAULT_MAX_OBJECTS;
  /// Bytes of one uid's calls queued toward one connection, and toward all connections of
  /// another uid together, before its calls there fail with WOULD_BLOCK (--max-queued-bytes).
  /// A connection with more than this and one frame of its own replies unread is dropped.
  uint64_t maxQueuedBytes = 8ull << 20;
  /// Two-way calls one connection may have waiting at once (--max-pending-calls).
  uint32_t maxPendingCalls = 1024;
  /// Two-way calls the connections of one uid may have waiting together, waits for names
  /// included (--max-pending-calls-per-uid).
  uint32_t maxPendingCallsPerUid = 16384;
  /// Handles in one connection's table (--max-handles).
  uint32_t maxHandles = 16384;
  /// Handles in the tables of one uid's connections together (--max-handles-per-uid).
  uint64_t maxHandlesPerUid = 65536;
  /// Bytes queued that one uid pays for, its calls toward any connection and the frames toward
  /// its own (--max-queued-bytes-per-uid): its calls fail with WOULD_BLOCK past it; a connection
  /// of it that leaves replies unread, toward which a reply would pass it by more than one
  /// frame, is dropped, and one that reads gets WOULD_BLOCK for that call instead.
  uint64_t maxQueuedBytesPerUid = 64ull << 20;
  /// Bytes of frames being read from one uid's connections together, received and not yet
  /// whole (--max-partial-bytes-per-uid). A connection whose read passes it is dropped. The
  /// bytes held for the uid's waits for names (WAIT_FOR_SERVICE) have a total of this size
  /// too: a wait that would pass it is answered LIMIT_EXCEEDED.
  uint64_t maxPartialBytesPerUid = 32ull << 20;
  /// Names registered by one uid (--max-names-per-uid).
  uint32_t maxNamesPerUid = 1024;
  /// UTF-16 units in one service name (--max-name-length). Longer: BAD_VALUE.
  uint32_t maxNameLength = 1024;
  /// Different interface descriptors one connection tells (DESCRIBE) that the daemon keeps to
  /// answer descriptor queries itself (--max-descriptors). Past it a descriptor is not kept, and
  /// the queries of that object are delivered to it as any call.
  uint32_t maxDescriptors = 64;
  /// Connections of one uid (--max-connections-per-uid) and in all (--max-connections).
  uint32_t maxConnectionsPerUid = 256;
  uint32_t maxConnections = 4096;
  /// Time a new connection has to send HELLO (--handshake-timeout-ms).
  uint32_t handshakeTimeoutMs = 5000;
  /// Bytes of events queued toward one monitor before further events for it are dropped and
  /// counted (--max-monitor-queued-bytes).
  uint64_t maxMonitorQueuedBytes = 8ull << 20;

  /// The largest frame body read from a peer; a larger one disconnects it.
  uint64_t frameLimit() const { return wire::frameLimitFor(maxTransactionData, maxObjects); }
  /// The largest frame queued toward a connection: a DELIVER (or a smaller REPLY) carrying the
  /// most data and records.
  uint64_t largestQueuedFrame() const {
    return wire::HEADER_SIZE + sizeof(wire::DeliverHeader) + maxTransactionData + 4ull * maxObjects;
  }
  /// Past this many queued bytes a connection is taken for stuck and dropped: a caller that
  /// does not read its replies keeps the daemon's memory within its queue and one frame.
  uint64_t hardQueueLimit() const { return maxQueuedBytes + largestQueuedFrame(); }
  uint64_t hardQueueLimitPerUid() const { return maxQueuedBytesPerUid + largestQueuedFrame(); }
};

}  // namespace plovex::daemon
