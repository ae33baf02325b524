// SPDX-License-Identifier: Apache-2.0
// The translation of object records: what a record in a TRANSACT or REPLY written by one
// connection becomes for the connection that receives it (a LOCAL object becomes the receiver's
// handle for its node, a handle becomes the receiver's handle for the same node or its own
// LOCAL object, handle 0 and the null reference stay). Docs/protocol.md, "References and
// handles", is the table it follows.
//
// Kept apart from routing because it is pure: it reads and changes only the two connections'
// nodes and handle tables (and the uid totals they point to), never a socket, so a unit test
// runs it on connections that have none.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "daemon/connection.h"
#include "daemon/node.h"
#include "platform/binder.h"
#include "platform/status.h"
#include "platform/wire/frame.h"

namespace plovex::daemon::records {

/// How many new handles `receiver` may take that are charged to `payer` (the receiver's own
/// uid when null): its table's room for that payer and the payer's uid's room, where a uid may
/// be charged `maxHandlesPerUid` handles in all.
size_t handleRoom(Connection& receiver, uint64_t maxHandlesPerUid, UidUsage* payer = nullptr);

/// The record that stands for `node` in `receiver`'s parcels, taking one delivery of the
/// handle; a new handle is charged to `payer` (the receiver's uid when null). A null record
/// when there is no room for it.
ObjectRecord recordFor(Connection& receiver, const std::shared_ptr<Node>& node,
                       uint64_t maxHandlesPerUid, UidUsage* payer = nullptr);

/// Rewrites the records of `payload`, written by `sender`, for `receiver`, into `out`; the new
/// handles are charged to `payer` (the receiver's uid when null). OK, or BAD_PARCEL (a handle
/// the sender does not hold) / LIMIT_EXCEEDED (no room for the new handles), with no
/// reference taken and `out` unchanged.
status_t translate(Connection& sender, Connection& receiver, const wire::Payload& payload,
                   uint64_t maxHandlesPerUid, std::vector<ObjectRecord>& out,
                   UidUsage* payer = nullptr);

/// Writes `translated` (the records translate() gave) over the copies of the originals at
/// `offsets` of the data that starts at `dataStart` in `frames`, a frame just queued there.
void patch(std::vector<uint8_t>& frames, size_t dataStart, std::span<const uint32_t> offsets,
           std::span<const ObjectRecord> translated);

}  // namespace plovex::daemon::records
