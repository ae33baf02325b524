// SPDX-License-Identifier: Apache-2.0
#include "daemon/record_translation.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

namespace plovex::daemon::records {

// Turns the object records of a parcel from the sender's terms into the receiver's. translate()
// walks the offsets twice: the first pass only looks up and counts, the second makes nodes and
// takes handle references through recordFor(). Both measure against handleRoom(), and patch()
// later writes the result over the queued copy of the parcel.
size_t handleRoom(Connection& receiver, uint64_t maxHandlesPerUid, UidUsage* payer) {
  UidUsage& charged = payer != nullptr ? *payer : receiver.usage();
  uint64_t used = charged.handles;
  // Compared before subtracting because the values are unsigned: 5 used of 3 allowed must give 0,
  // not wrap to a huge room.
  uint64_t uidRoom = used >= maxHandlesPerUid ? 0 : maxHandlesPerUid - used;
  // Only handles this payer is charged for use up its share of the table: with a limit of 64 and 3
  // charged to it, 61 remain, whatever others pay for.
  size_t inTable = receiver.handlesChargedTo(charged);
  size_t tableRoom = inTable >= receiver.maxHandles() ? 0 : receiver.maxHandles() - inTable;
  return static_cast<size_t>(std::min<uint64_t>(tableRoom, uidRoom));
}

status_t translate(Connection& sender, Connection& receiver, const wire::Payload& payload,
                   uint64_t maxHandlesPerUid, std::vector<ObjectRecord>& out, UidUsage* payer) {
  // First pass: every HANDLE must be held, and the receiver must have room for new handles;
  // only then does anything change, so a refused parcel leaves no references behind.
  size_t newHandles = 0;
  for (uint32_t offset : payload.offsets) {
    ObjectRecord record = wire::readRecord(payload.data.data(), offset);
    if (record.kind == ObjectRecord::LOCAL) {
      std::shared_ptr<Node> node = sender.existingNode(record.value);
      // Without a node the receiver cannot hold a handle yet. Records are counted one by one, so
      // an unseen object listed twice counts as 2: an upper bound on what the second pass takes.
      if (&receiver != &sender && (!node || receiver.handles().find(node.get()) == 0)) {
        ++newHandles;
      }
    } else if (record.kind == ObjectRecord::HANDLE && record.value != wire::MANAGER_HANDLE) {
      // Checked before the cast, which would turn 2^32 + 5 into 5, a different handle the sender
      // may hold.
      if (record.value > UINT32_MAX) return BAD_PARCEL;
      std::shared_ptr<Node> node = sender.handles().lookup(static_cast<uint32_t>(record.value));
      if (!node) return BAD_PARCEL;
      // A node the receiver owns goes back as its LOCAL object and needs no handle.
      if (node->ownerId != receiver.id() && receiver.handles().find(node.get()) == 0) {
        ++newHandles;
      }
    }
  }
  if (newHandles > handleRoom(receiver, maxHandlesPerUid, payer)) return LIMIT_EXCEEDED;

  std::vector<ObjectRecord> result;
  result.reserve(payload.offsets.size());
  for (uint32_t offset : payload.offsets) {
    ObjectRecord record = wire::readRecord(payload.data.data(), offset);
    std::shared_ptr<Node> node;
    if (record.kind == ObjectRecord::LOCAL) {
      // Makes the node if the sender has none for this object; the first pass used existingNode()
      // so that a refusal creates nothing.
      node = sender.nodeFor(record.value);
    } else if (record.kind == ObjectRecord::HANDLE && record.value != wire::MANAGER_HANDLE) {
      node = sender.handles().lookup(static_cast<uint32_t>(record.value));
    }
    if (!node) {
      // The null reference, or the manager (handle 0 in every table).
      result.push_back(record.kind == ObjectRecord::HANDLE ? record : ObjectRecord{});
      continue;
    }
    ObjectRecord rewritten = recordFor(receiver, node, maxHandlesPerUid, payer);
    rewritten.flags = record.flags;
    result.push_back(rewritten);
  }
  // The only write to `out`, after every record is done.
  out = std::move(result);
  return OK;
}

ObjectRecord recordFor(Connection& receiver, const std::shared_ptr<Node>& node,
                       uint64_t maxHandlesPerUid, UidUsage* payer) {
  ObjectRecord record;
  if (node->ownerId == receiver.id()) {
    record.kind = ObjectRecord::LOCAL;
    record.value = node->objectId;
    return record;
  }
  // Room matters only for a node the receiver does not hold yet; one it holds is delivered again
  // even at the limit.
  if (receiver.handles().find(node.get()) == 0 &&
      handleRoom(receiver, maxHandlesPerUid, payer) == 0) {
    return record;
  }
  uint32_t handle = receiver.acquireHandle(node, payer != nullptr ? *payer : receiver.usage());
  // 0 is the manager's number, so it must not go out as the handle of this node.
  if (handle == 0) return record;
  record.kind = ObjectRecord::HANDLE;
  record.value = handle;
  return record;
}

void patch(std::vector<uint8_t>& frames, size_t dataStart, std::span<const uint32_t> offsets,
           std::span<const ObjectRecord> translated) {
  assert(offsets.size() == translated.size() || translated.empty());
  // Runs over `translated`, so an empty one leaves the frame as it was, whatever `offsets` holds.
  for (size_t i = 0; i < translated.size(); ++i) {
    wire::writeRecord(frames.data() + dataStart, offsets[i], translated[i]);
  }
}

}  // namespace plovex::daemon::records
