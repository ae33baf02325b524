// SPDX-License-Identifier: Apache-2.0
// Calls between connections: a TRANSACT is checked (sizes and layout, a caller that still
// reads its replies), then served by the manager (handle 0), answered by the daemon for the
// node's owner (the descriptor query it was told), or delivered to the owner as a DELIVER with
// the records rewritten for it; the owner's REPLY goes back to the caller the same way. A call
// that cannot go is refused with a status the caller gets (when it waits for one) and the
// monitors see.
#include <cassert>

#include "daemon/record_translation.h"
#include "daemon/router.h"
#include "platform/parcel_layout.h"

namespace plovex::daemon {
namespace {

constexpr size_t DELIVER_PREFIX = wire::HEADER_SIZE + sizeof(wire::DeliverHeader);

}  // namespace

void Router::receiveTransact(Connection& from, const wire::Frame& frame) {
  if (frame.body.size() < sizeof(wire::TransactHeader)) {
    closeConnection(from, "sent a truncated TRANSACT", true);
    return;
  }
  wire::TransactHeader header = wire::load<wire::TransactHeader>(frame.body.data());
  const uint32_t id = frame.header.id;
  const bool twoWay = (header.flags & FLAG_ONE_WAY) == 0;
  // Nobody will read the answer of a caller that hung up, nor use what the manager would do
  // for it (its names go as it closes): only its one-way calls to services still matter.
  if (from.peerGone() && (twoWay || header.handle == wire::MANAGER_HANDLE)) return;
  const std::vector<std::shared_ptr<Node>> sent = countRecordsSent(from, frame);

  wire::Payload payload;
  std::string why;
  if (status_t status = checkCall(frame, header, payload, why); status != OK) {
    refuseCall(from, id, header, frame, status, why);
    return;
  }
  if (!callerReads(from)) return;
  if (header.handle == wire::MANAGER_HANDLE) {
    routeToManager(from, id, header, payload);
    return;
  }
  std::shared_ptr<Node> node = from.handles().lookup(header.handle);
  if (!node) {
    refuseCall(from, id, header, frame, BAD_VALUE,
               "handle " + std::to_string(header.handle) + " is not held");
    return;
  }
  if (node->dead) {
    refuseCall(from, id, header, frame, DEAD_OBJECT, "the object's process is gone");
    return;
  }
  // The query as the descriptor query sends it (two-way, no data): its answer is known.
  if (node->descriptor && header.code == INTERFACE_DESCRIPTOR_CODE && header.flags == 0 &&
      payload.data.empty() && payload.offsets.empty()) {
    answerDescriptorQuery(from, id, header, node);
    return;
  }
  deliverCall(from, id, header, frame, payload, node);
}

void Router::refuseCall(Connection& from, uint32_t id, const wire::TransactHeader& header,
                        const wire::Frame& frame, status_t status, std::string_view why) {
  log_.routine(describeConnection(from) + ": call refused (" + std::to_string(status) +
               "): " + std::string(why));
  monitors_.refused(from, id, header, frame, status);
  if ((header.flags & FLAG_ONE_WAY) == 0) sendReply(from, id, status);
}

status_t Router::checkCall(const wire::Frame& frame, const wire::TransactHeader& header,
                           wire::Payload& payload, std::string& why) const {
  if (header.dataSize > limits_.maxTransactionData) {
    why = std::to_string(header.dataSize) + " bytes of data";
    return TOO_LARGE;
  }
  if (header.offsetCount > limits_.maxObjects) {
    why = std::to_string(header.offsetCount) + " object records";
    return TOO_LARGE;
  }
  wire::TransactHeader parsed{};
  if (wire::parseTransact(frame.body, parsed, payload) != OK) {
    why = "inconsistent sizes or object offsets";
    return BAD_PARCEL;
  }
  return OK;
}

bool Router::callerReads(Connection& from) {
  // A caller with more than the queue limit of its replies unread has stopped reading: more
  // calls would only pile up more replies (and fill its callees' queues meanwhile). So has one
  // that leaves some unread while its uid is past its total.
  // A monitor's queue holds its events besides (up to their own limit, past which they are
  // dropped), and does not count in its uid's total.
  UidUsage* own = from.ownPayer();
  const uint64_t events = from.isMonitor() ? limits_.maxMonitorQueuedBytes : 0;
  auto reads = [&] {
    const uint64_t mine = from.queuedFor(own);
    return mine <= limits_.maxQueuedBytes + events &&
           (mine == 0 || own == nullptr || own->queuedBytes <= limits_.maxQueuedBytesPerUid);
  };
  if (hasRoom(from, reads)) return true;
  if (!from.closing()) {
    closeConnection(from,
                    "stopped reading: " + std::to_string(from.queuedBytes()) +
                        " bytes of replies queued toward it",
                    true);
  }
  return false;
}

void Router::routeToManager(Connection& from, uint32_t id, const wire::TransactHeader& header,
                            const wire::Payload& payload) {
  // The look-up before each call, answered from the request as it lies in the frame and into
  // the output queue, with nothing built between, while no monitor needs an event of it.
  if (header.code == wire::CHECK_SERVICE && (header.flags & FLAG_ONE_WAY) == 0 &&
      !monitors_.active()) {
    ObjectRecord record;
    status_t status = manager_.lookUp(from, payload, record);
    if (status != OK) {
      sendReply(from, id, status);
      return;
    }
    uint8_t data[parcel_layout::OBJECT_RECORD_SIZE];
    parcel_layout::storeRecord(data, record);
    const uint32_t offset = 0;
    sendReply(from, id, OK, data, {&offset, 1});
    return;
  }
  const ManagerAnswer answer = manager_.serve(from, id, header, payload);
  // A registration answers the waits for its name, before its own answer.
  if (manager_.hasDueAnswers()) {
    for (const Manager::DueAnswer& due : manager_.takeDueAnswers()) {
      if (Connection* to = connections_.find(due.connectionId)) {
        sendAnswer(*to, due.transactionId, due.answer);
      }
    }
  }
  if (answer.replies) sendAnswer(from, id, answer);
  // The answer goes first: every frame after it on a monitor's connection is an event.
  bool madeMonitor = false;
  if (answer.monitorSnapLength && !from.closing()) {
    madeMonitor = monitors_.attach(from, *answer.monitorSnapLength);
    from.becomeMonitor();
    log_.routine(describeConnection(from) + " is a monitor");
  }
  monitors_.managerServed(from, id, header, payload, answer, madeMonitor);
}

void Router::answerDescriptorQuery(Connection& from, uint32_t id,
                                   const wire::TransactHeader& header,
                                   const std::shared_ptr<Node>& node) {
  const std::vector<uint8_t>& answer = *node->descriptor;
  monitors_.answered(from, node, header, id, answer);
  sendReply(from, id, OK, answer);
}

void Router::deliverCall(Connection& from, uint32_t id, const wire::TransactHeader& header,
                         const wire::Frame& frame, const wire::Payload& payload,
                         const std::shared_ptr<Node>& node) {
  const bool twoWay = (header.flags & FLAG_ONE_WAY) == 0;
  Connection* callee = connections_.find(node->ownerId);
  assert(callee != nullptr && !callee->closing());
  if (twoWay && !admitPendingCall(from, 0)) {
    refuseCall(from, id, header, frame, LIMIT_EXCEEDED, "too many calls waiting");
    return;
  }
  // The caller pays for what its call queues: it has a share of the callee's queue, a share of
  // what may wait toward the callee's uid when that is another's, and its uid's total. So a
  // callee that does not read, or callers that flood it, never fill another uid's total.
  uint64_t frameSize = DELIVER_PREFIX + payload.data.size() + 4 * payload.offsets.size();
  UidUsage& payer = from.usage();
  const bool another = &payer != &callee->usage();
  auto towardCallee = [&] {
    auto toward = payer.queuedTowardUid.find(callee->peer().uid);
    return callee->queuedFor(&payer) + frameSize <= limits_.maxQueuedBytes &&
           (!another || toward == payer.queuedTowardUid.end() ||
            toward->second + frameSize <= limits_.maxQueuedBytes);
  };
  auto withinTotal = [&] { return payer.queuedBytes + frameSize <= limits_.maxQueuedBytesPerUid; };
  if (!hasRoom(*callee, [&] { return towardCallee() && withinTotal(); })) {
    if (callee->closing()) {  // its socket failed while the queue was written out
      refuseCall(from, id, header, frame, DEAD_OBJECT, "the object's process is gone");
      return;
    }
    if (!towardCallee()) {
      if (callee->noteQueueFull()) {
        log_.important(describeConnection(*callee) + " is not reading: " +
                       std::to_string(callee->queuedBytes()) + " bytes queued toward it, " +
                       std::to_string(callee->queuedFor(&payer)) + " of them from uid " +
                       std::to_string(from.peer().uid) + "; calls to it fail with WOULD_BLOCK");
      }
    } else if (!payer.totalFullLogged) {
      payer.totalFullLogged = true;
      log_.important(
          describeConnection(from) + ": its uid has " + std::to_string(payer.queuedBytes) +
          " bytes of its calls and replies queued, the most allowed; its calls fail with "
          "WOULD_BLOCK");
    }
    refuseCall(from, id, header, frame, WOULD_BLOCK, "the callee's queue is full");
    return;
  }
  std::vector<ObjectRecord> records;
  // The caller pays for the handles its call makes in the callee's table: a busy service that
  // callers send objects to does not spend its own uid's share on them.
  if (status_t status = translateRecords(from, *callee, payload, from.usage(), records);
      status != OK) {
    refuseCall(from, id, header, frame, status, "object records cannot be passed");
    return;
  }

  callee->queuePassed();
  payer.totalFullLogged = false;
  uint32_t deliveryId = callee->nextDeliveryId();
  if (twoWay) {
    callee->addPendingIn(deliveryId, PendingCall{from.id(), id});
    from.addPendingOut(id, OutgoingCall{callee->id(), deliveryId});
  }
  wire::DeliverHeader deliver{};
  deliver.objectId = node->objectId;
  deliver.code = header.code;
  deliver.flags = header.flags;
  deliver.uid = from.peer().uid;
  deliver.gid = from.peer().gid;
  deliver.pid = from.peer().pid;
  std::vector<uint8_t>& out = callee->output();
  size_t start = out.size();
  wire::appendDeliver(out, deliveryId, deliver, payload.data, payload.offsets);
  records::patch(out, start + DELIVER_PREFIX, payload.offsets, records);
  callee->queueOutput(&payer);
  connections_.touch(*callee);
  monitors_.called(from, *callee, node, header, id, deliveryId, payload);
}

void Router::receiveReply(Connection& from, const wire::Frame& frame) {
  if (frame.body.size() < sizeof(wire::ReplyHeader)) {
    closeConnection(from, "sent a truncated REPLY", true);
    return;
  }
  const std::vector<std::shared_ptr<Node>> sent = countRecordsSent(from, frame);
  PendingCall call{};
  if (!from.takePendingIn(frame.header.id, call)) {
    // A reply to a call whose caller stopped waiting (or to a one-way call) is routine; one to
    // an id never delivered is a broken peer.
    std::string line = describeConnection(from) + " sent a REPLY for id " +
                       std::to_string(frame.header.id) + ", which is not pending; dropped";
    if (from.deliveryIdIssued(frame.header.id)) {
      log_.routine(line);
    } else {
      log_.important(line);
    }
    return;
  }
  Connection* caller = connections_.find(call.callerId);
  if (caller == nullptr || caller->closing()) {
    log_.routine(describeConnection(from) + " answered a caller that is gone");
    monitors_.deliveryDropped(from, frame.header.id);
    return;
  }
  forgetOutgoing(*caller, call.callerTransactionId, from.id(), frame.header.id);

  wire::ReplyHeader header = wire::load<wire::ReplyHeader>(frame.body.data());
  auto fail = [&](status_t status, std::string_view why) {
    log_.important(describeConnection(from) + " sent a bad REPLY (" + std::string(why) +
                   "); the caller gets " + std::to_string(status));
    monitors_.replied(from, *caller, frame.header.id, call, status, {}, 0);
    sendReply(*caller, call.callerTransactionId, status);
  };
  if (header.dataSize > limits_.maxTransactionData || header.offsetCount > limits_.maxObjects) {
    fail(TOO_LARGE, "over the size limit");
    return;
  }
  wire::Payload payload;
  if (wire::parseReply(frame.body, header, payload) != OK) {
    fail(BAD_PARCEL, "inconsistent sizes or object offsets");
    return;
  }
  // A reply with no room toward the caller takes no handles for it.
  const uint64_t frameSize = wire::HEADER_SIZE + sizeof(wire::ReplyHeader) + payload.data.size() +
                             4 * payload.offsets.size();
  if (ReplyRoom room = replyRoom(*caller, frameSize);
      room == ReplyRoom::STOPPED_READING ||
      (room == ReplyRoom::UID_FULL && !payload.data.empty())) {
    monitors_.replied(from, *caller, frame.header.id, call, WOULD_BLOCK, {}, 0);
    refuseReply(*caller, call.callerTransactionId, room, frameSize);
    return;
  }
  std::vector<ObjectRecord> records;
  // The caller pays for the handles the reply makes in its own table.
  status_t status = translateRecords(from, *caller, payload, caller->usage(), records);
  if (status != OK) {
    fail(status, "object records cannot be passed");
    return;
  }
  monitors_.replied(from, *caller, frame.header.id, call, header.status, payload.data,
                    payload.offsets.size());
  sendReply(*caller, call.callerTransactionId, header.status, payload.data, payload.offsets,
            records);
}

void Router::forgetOutgoing(Connection& caller, uint32_t transactionId, uint64_t calleeId,
                            uint32_t deliveryId) {
  [[maybe_unused]] bool waited = caller.takePendingOut(transactionId, calleeId, deliveryId);
  assert(waited && "a pending call without its caller's entry");
}

}  // namespace plovex::daemon
