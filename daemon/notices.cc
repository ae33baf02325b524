// SPDX-License-Identifier: Apache-2.0
// The manager's requests that wait or tell later, and what the router does for them when a
// connection goes: waiting for a name (WAIT_FOR_SERVICE), stepping down from one
// (REMOVE_SERVICE), and death notices (REQUEST_DEATH_NOTICE, CLEAR_DEATH_NOTICE, DEAD_BINDER).
//
// A wait is a two-way call to the manager that is answered later: when the name is registered
// (releaseServiceWaiters, from addService), with the reference as CHECK_SERVICE gives it. The
// caller's own deadline ends it: its CANCEL removes the wait (cancelServiceWait). A death
// watch is kept per (node, watcher connection); when the node's connection goes, each watcher
// that still holds a handle for it gets one DEAD_BINDER with that handle, and the watch is gone.
#include "daemon/body_codec.h"
#include "daemon/router.h"
#include "platform/event/untrusted_text.h"

namespace plovex::daemon {

bool Router::serveWaitingRequest(Connection& from, uint32_t id, const wire::TransactHeader& header,
                                 const wire::Payload& payload, ManagerAnswer& answer) {
  const bool twoWay = (header.flags & FLAG_ONE_WAY) == 0;
  auto answerWith = [&](status_t status) {
    answer.replies = twoWay;
    answer.status = status;
  };
  BodyReader reader(payload.data);
  switch (header.code) {
    case wire::WAIT_FOR_SERVICE: {
      std::u16string name;
      // A name that could never be registered is refused rather than waited for.
      if (!reader.readString16(name) || !isWellFormedName(name, limits_.maxNameLength)) {
        answerWith(BAD_VALUE);
      } else if (twoWay) {
        answer = waitForService(from, id, name);
      }
      return true;
    }
    case wire::REMOVE_SERVICE: {
      std::u16string name;
      if (!reader.readString16(name) || name.empty()) {
        answerWith(BAD_VALUE);
        return true;
      }
      status_t status = registry_.removeHolder(name, from.id());
      if (status == OK) {
        logVerbose(describe(from) + " stepped down from \"" + escapeForLog(name) + "\"");
      }
      answerWith(status);
      return true;
    }
    case wire::REQUEST_DEATH_NOTICE:
    case wire::CLEAR_DEATH_NOTICE: {
      int32_t handle = 0;
      if (!reader.readInt32(handle) || handle < 0 ||
          static_cast<uint32_t>(handle) == wire::MANAGER_HANDLE) {
        answerWith(BAD_VALUE);
        return true;
      }
      std::shared_ptr<Node> node = from.handles().lookup(static_cast<uint32_t>(handle));
      if (!node) {
        answerWith(BAD_VALUE);
      } else if (header.code == wire::CLEAR_DEATH_NOTICE) {
        answerWith(deathWatches_.remove(node.get(), from.id()) ? OK : NAME_NOT_FOUND);
      } else if (node->dead) {
        answerWith(DEAD_OBJECT);
      } else {
        deathWatches_.add(node, from.id());
        answerWith(OK);
      }
      return true;
    }
    default: return false;
  }
}

ManagerAnswer Router::waitForService(Connection& from, uint32_t id, const std::u16string& name) {
  if (std::shared_ptr<Node> node = registry_.findService(name)) return waiterAnswer(from, node);
  if (!admitPendingCall(from, ServiceWaits::costOf(name))) return ManagerAnswer::of(LIMIT_EXCEEDED);
  serviceWaits_.add(name, {from.id(), id});
  syncWaits(from);
  logVerbose(describe(from) + " waits for \"" + escapeForLog(name) + "\"");
  return ManagerAnswer{};  // answered when the name comes
}

ManagerAnswer Router::waiterAnswer(Connection& to, const std::shared_ptr<Node>& node) {
  ObjectRecord record = recordFor(to, node);
  if (record.kind == ObjectRecord::NONE) return ManagerAnswer::of(LIMIT_EXCEEDED);
  ManagerAnswer answer = ManagerAnswer::of(OK);
  answer.reply.writeRecord(record);
  return answer;
}

void Router::releaseServiceWaiters(const std::u16string& name) {
  std::shared_ptr<Node> node = registry_.findService(name);
  if (!node) return;
  std::vector<ServiceWaits::Waiter> waiters = serviceWaits_.take(name);
  freedSinceTrim_ += waiters.size() * ServiceWaits::costOf(name);
  for (const ServiceWaits::Waiter& waiter : waiters) {
    Connection* to = connections_.find(waiter.connectionId);
    if (to == nullptr || to->closing()) continue;
    syncWaits(*to);
    sendAnswer(*to, waiter.transactionId, waiterAnswer(*to, node));
  }
}

bool Router::cancelServiceWait(Connection& from, uint32_t id) {
  uint64_t before = serviceWaits_.bytesOf(from.id());
  if (!serviceWaits_.cancel(from.id(), id)) return false;
  freedSinceTrim_ += before - serviceWaits_.bytesOf(from.id());
  syncWaits(from);
  return true;
}

void Router::syncWaits(Connection& connection) {
  connection.setWaits(serviceWaits_.countOf(connection.id()),
                      serviceWaits_.bytesOf(connection.id()));
}

void Router::forgetWatchIfReleased(Connection& from, const std::shared_ptr<Node>& node) {
  if (node && from.handles().find(node.get()) == 0) deathWatches_.remove(node.get(), from.id());
}

void Router::settleWaitsOf(Connection& closing) {
  freedSinceTrim_ += serviceWaits_.bytesOf(closing.id());
  serviceWaits_.removeConnection(closing.id());
  syncWaits(closing);
  deathWatches_.removeWatcher(closing.id());
  for (const auto& [node, watcherId] : deathWatches_.takeDeathsOf(closing.id())) {
    Connection* watcher = connections_.find(watcherId);
    if (watcher == nullptr || watcher->closing()) continue;
    uint32_t handle = watcher->handles().find(node.get());
    if (handle == 0) continue;
    wire::appendDeadBinder(watcher->output(), handle);
    connections_.touch(*watcher);
  }
}

}  // namespace plovex::daemon
