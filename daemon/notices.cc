// SPDX-License-Identifier: Apache-2.0
// The manager's requests that wait or tell later, and what the manager settles when a
// connection goes: waiting for a name (WAIT_FOR_SERVICE), stepping down from one
// (REMOVE_SERVICE), and death notices (REQUEST_DEATH_NOTICE, CLEAR_DEATH_NOTICE, DEAD_BINDER).
//
// A wait is a two-way call to the manager that is answered later: when the name is registered
// (releaseServiceWaiters, from addService), with the reference as CHECK_SERVICE gives it. The
// caller's own deadline ends it: its CANCEL removes the wait (cancelWait). A death watch is
// kept per (node, watcher connection); when the node's connection goes, each watcher that
// still holds a handle for it is owed one DEAD_BINDER with that handle, and the watch is gone.
#include "daemon/body_codec.h"
#include "daemon/manager.h"
#include "daemon/record_translation.h"
#include "platform/event/untrusted_text.h"

namespace plovex::daemon {

bool Manager::serveWaitingRequest(Connection& from, uint32_t id, const wire::TransactHeader& header,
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
        log_.routine(describeConnection(from) + " stepped down from \"" + escapeForLog(name) +
                     "\"");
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

ManagerAnswer Manager::waitForService(Connection& from, uint32_t id, const std::u16string& name) {
  if (std::shared_ptr<Node> node = registry_.findService(name)) return waiterAnswer(from, node);
  std::string why = connections_.pendingCallRefusal(from, ServiceWaits::costOf(name));
  if (!why.empty()) {
    log_.important(why + "; calls fail with LIMIT_EXCEEDED");
    return ManagerAnswer::of(LIMIT_EXCEEDED);
  }
  serviceWaits_.add(name, {from.id(), id});
  syncWaits(from);
  log_.routine(describeConnection(from) + " waits for \"" + escapeForLog(name) + "\"");
  return ManagerAnswer{};  // answered when the name comes
}

ManagerAnswer Manager::waiterAnswer(Connection& to, const std::shared_ptr<Node>& node) {
  ObjectRecord record = records::recordFor(to, node, limits_.maxHandlesPerUid);
  if (record.kind == ObjectRecord::NONE) return ManagerAnswer::of(LIMIT_EXCEEDED);
  ManagerAnswer answer = ManagerAnswer::of(OK);
  answer.reply.writeRecord(record);
  return answer;
}

void Manager::releaseServiceWaiters(const std::u16string& name) {
  std::shared_ptr<Node> node = registry_.findService(name);
  if (!node) return;
  std::vector<ServiceWaits::Waiter> waiters = serviceWaits_.take(name);
  connections_.noteFreed(waiters.size() * ServiceWaits::costOf(name));
  for (const ServiceWaits::Waiter& waiter : waiters) {
    Connection* to = connections_.find(waiter.connectionId);
    if (to == nullptr || to->closing()) continue;
    syncWaits(*to);
    due_.push_back(DueAnswer{waiter.connectionId, waiter.transactionId, waiterAnswer(*to, node)});
  }
}

std::vector<Manager::DueAnswer> Manager::takeDueAnswers() {
  std::vector<DueAnswer> due;
  due.swap(due_);
  return due;
}

bool Manager::cancelWait(Connection& from, uint32_t id) {
  uint64_t before = serviceWaits_.bytesOf(from.id());
  if (!serviceWaits_.cancel(from.id(), id)) return false;
  connections_.noteFreed(before - serviceWaits_.bytesOf(from.id()));
  syncWaits(from);
  return true;
}

void Manager::syncWaits(Connection& connection) {
  connection.setWaits(serviceWaits_.countOf(connection.id()),
                      serviceWaits_.bytesOf(connection.id()));
}

void Manager::handleReleased(Connection& from, const std::shared_ptr<Node>& node) {
  if (node && from.handles().find(node.get()) == 0) deathWatches_.remove(node.get(), from.id());
}

std::vector<Manager::DeathNotice> Manager::connectionGoes(Connection& closing) {
  size_t units = 0;
  size_t names = registry_.removeOwner(closing.id(), &units);
  connections_.noteFreed(2 * units + ConnectionTable::NODE_COST * names);
  if (names > 0) {
    log_.routine(describeConnection(closing) + ": " + std::to_string(names) + " names removed");
  }
  connections_.noteFreed(serviceWaits_.bytesOf(closing.id()));
  serviceWaits_.removeConnection(closing.id());
  syncWaits(closing);
  deathWatches_.removeWatcher(closing.id());
  std::vector<DeathNotice> notices;
  for (const auto& [node, watcherId] : deathWatches_.takeDeathsOf(closing.id())) {
    Connection* watcher = connections_.find(watcherId);
    if (watcher == nullptr || watcher->closing()) continue;
    uint32_t handle = watcher->handles().find(node.get());
    if (handle != 0) notices.push_back(DeathNotice{watcherId, handle});
  }
  return notices;
}

}  // namespace plovex::daemon
