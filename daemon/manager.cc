// SPDX-License-Identifier: Apache-2.0
// The manager's requests that answer at once: registering, looking up, listing, statistics
// and monitoring. Waits and death notices are in notices.cc.
#include "daemon/manager.h"

#include <algorithm>

#include "daemon/body_codec.h"
#include "daemon/process_name.h"
#include "daemon/record_translation.h"
#include "platform/event/untrusted_text.h"
#include "platform/utf.h"

namespace plovex::daemon {
namespace {

// Room in one LIST_SERVICES reply for names: the data limit less the two counts.
size_t listRoom(uint32_t maxData) { return maxData > 8 ? maxData - 8 : 0; }

}  // namespace

Manager::Manager(const Limits& limits, const Policy* policy, uid_t daemonUid,
                 ConnectionTable& connections, const DaemonLog& log,
                 std::function<StatsSnapshot()> stats)
    : limits_(limits),
      policy_(policy),
      daemonUid_(daemonUid),
      connections_(connections),
      log_(log),
      stats_(std::move(stats)),
      registry_(limits.maxNamesPerUid),
      readProcessName_([](pid_t pid) { return readProcessName(pid); }) {}

ManagerAnswer Manager::serve(Connection& from, uint32_t id, const wire::TransactHeader& header,
                             const wire::Payload& payload) {
  const bool twoWay = (header.flags & FLAG_ONE_WAY) == 0;
  ManagerAnswer answer;
  if (serveWaitingRequest(from, id, header, payload, answer)) return answer;
  if (header.code == wire::ADD_SERVICE) {
    status_t status = addService(from, payload);
    answer.replies = twoWay;
    answer.status = status;
    return answer;
  }
  // The other requests only answer; one-way, they have nobody to answer.
  if (!twoWay) return answer;

  BodyReader reader(payload.data);
  answer.replies = true;
  switch (header.code) {
    case INTERFACE_DESCRIPTOR_CODE:
      answer.reply.writeString16(wire::MANAGER_DESCRIPTOR);
      return answer;
    case wire::CHECK_SERVICE: {
      ObjectRecord record;
      answer.status = lookUp(from, payload, record);
      if (answer.status != OK) return answer;
      if (record.kind != ObjectRecord::NONE) answer.count = 1;
      answer.reply.writeRecord(record);
      return answer;
    }
    case wire::LIST_SERVICES:
    case wire::LIST_SERVICE_HOLDERS: {
      int32_t start = 0;
      if (!reader.readInt32(start) || start < 0) {
        answer.status = BAD_VALUE;
        return answer;
      }
      const size_t room = listRoom(limits_.maxTransactionData);
      const uid_t asker = from.peer().uid;
      ListingPage page =
          header.code == wire::LIST_SERVICES
              ? listing_.page(registry_, static_cast<size_t>(start), room)
              : listing_.holdersPage(registry_, static_cast<size_t>(start), room,
                                     [&](const Node& node) { return holderView(node, asker); });
      answer.reply = std::move(page.reply);
      answer.total = page.total;
      answer.count = page.count;
      return answer;
    }
    case wire::GET_STATS: return answerStats(from, payload);
    case wire::MONITOR: answerMonitorRequest(from, payload, answer); return answer;
    default: answer.status = UNKNOWN_TRANSACTION; return answer;
  }
}

status_t Manager::lookUp(Connection& from, const wire::Payload& payload, ObjectRecord& record) {
  BodyReader reader(payload.data);
  if (!reader.readString16(lookUpName_)) return BAD_VALUE;
  record = ObjectRecord{};
  if (const std::shared_ptr<Node>* node = registry_.findHolder(lookUpName_)) {
    record = records::recordFor(from, *node, limits_.maxHandlesPerUid);
    if (record.kind == ObjectRecord::NONE) return LIMIT_EXCEEDED;
  }
  return OK;
}

ManagerAnswer Manager::answerStats(Connection& from, const wire::Payload& payload) {
  if (!mayObserve(from.peer().uid)) return ManagerAnswer::of(PERMISSION_DENIED);
  // No request data, or int32 0: the text; int32 1: the JSON document. Nothing else.
  BodyReader reader(payload.data);
  int32_t form = wire::STATS_TEXT;
  if (!payload.data.empty() &&
      (!reader.readInt32(form) || reader.position() != payload.data.size() ||
       (form != wire::STATS_TEXT && form != wire::STATS_JSON))) {
    return ManagerAnswer::of(BAD_VALUE);
  }
  const size_t most = listRoom(limits_.maxTransactionData) / 2;
  std::u16string report;
  if (form == wire::STATS_JSON) {
    // For programs: whole, with the entries that do not fit left out and counted. It is
    // ASCII, one UTF-16 unit a byte.
    report = utf8ToUtf16(formatStatsJson(stats_(), most));
  } else {
    // For people: a report too big for one reply is cut.
    report = utf8ToUtf16(formatStatsText(stats_()));
    if (report.size() > most) report.resize(most);
  }
  ManagerAnswer answer = ManagerAnswer::of(OK);
  answer.reply.writeString16(report);
  return answer;
}

HolderView Manager::holderView(const Node& node, uid_t asker) {
  HolderView view;
  Connection* owner = connections_.find(node.ownerId);
  if (owner == nullptr) return view;  // a name leaves the registry as its owner closes
  view.pid = owner->peer().pid;
  view.uid = static_cast<int32_t>(owner->peer().uid);
  // What a process calls itself is shown to its own uid and to those who may observe all;
  // others see its pid and uid only, as a system that hides other users' processes would.
  if (asker != owner->peer().uid && !mayObserve(asker)) return view;
  auto [cached, fresh] = processNames_.try_emplace(owner->id());
  if (fresh) cached->second = readProcessName_(owner->peer().pid);
  view.processName = &cached->second;
  return view;
}

void Manager::answerMonitorRequest(Connection& from, const wire::Payload& payload,
                                   ManagerAnswer& answer) {
  const uid_t uid = from.peer().uid;
  if (!mayObserve(uid)) {
    log_.important(describeConnection(from) + ": uid " + std::to_string(uid) +
                   " may not monitor (only root and the daemon's own uid may)");
    answer.status = PERMISSION_DENIED;
    return;
  }
  BodyReader reader(payload.data);
  int32_t snapLength = 0;
  if (!reader.readInt32(snapLength) || snapLength < -1) {
    answer.status = BAD_VALUE;
    return;
  }
  answer.monitorSnapLength = snapLength < 0 ? UINT32_MAX : static_cast<uint32_t>(snapLength);
}

status_t Manager::addService(Connection& from, const wire::Payload& payload) {
  BodyReader reader(payload.data);
  std::u16string name;
  if (!reader.readString16(name) || name.empty()) return BAD_VALUE;
  // Names are shown in listings and logs, one a line: a line end or an escape sequence in one
  // would forge lines there, and a long one costs every listing.
  if (!isWellFormedName(name, limits_.maxNameLength)) {
    log_.routine(describeConnection(from) + ": name refused (" + std::to_string(name.size()) +
                 " units, or a control character or lone surrogate): \"" + escapeForLog(name) +
                 "\"");
    return BAD_VALUE;
  }
  auto offset = static_cast<uint32_t>(reader.position());
  // The record must be one the parcel lists, or it is only bytes that look like one.
  if (std::find(payload.offsets.begin(), payload.offsets.end(), offset) == payload.offsets.end()) {
    return BAD_PARCEL;
  }
  ObjectRecord record = wire::readRecord(payload.data.data(), offset);
  std::shared_ptr<Node> node;
  if (record.kind == ObjectRecord::LOCAL) {
    node = from.nodeFor(record.value);
  } else if (record.kind == ObjectRecord::HANDLE && record.value != wire::MANAGER_HANDLE) {
    if (record.value > UINT32_MAX) return BAD_PARCEL;
    node = from.handles().lookup(static_cast<uint32_t>(record.value));
    if (!node) return BAD_PARCEL;
  } else {
    return BAD_VALUE;  // the null reference, or the manager itself
  }
  if (node->dead) return DEAD_OBJECT;

  const uid_t uid = from.peer().uid;
  const std::string printable = escapeForLog(name);
  if (policy_ != nullptr && !policy_->allows(uid, name)) {
    log_.important(describeConnection(from) + ": uid " + std::to_string(uid) +
                   " may not register \"" + printable + "\" (policy)");
    return PERMISSION_DENIED;
  }
  status_t status = registry_.addService(name, node, uid, from.id());
  if (status == PERMISSION_DENIED) {
    log_.important(describeConnection(from) + ": uid " + std::to_string(uid) +
                   " may not replace \"" + printable + "\", held by another uid");
  } else if (status == LIMIT_EXCEEDED) {
    log_.important(describeConnection(from) + ": uid " + std::to_string(uid) + " has " +
                   std::to_string(registry_.namesOf(uid)) + " names, the most allowed; \"" +
                   printable + "\" refused");
  } else {
    log_.routine(describeConnection(from) + " registered \"" + printable + "\"");
    releaseServiceWaiters(name);
  }
  return status;
}

}  // namespace plovex::daemon
