// SPDX-License-Identifier: Apache-2.0
// The service manager: the node behind handle 0 of every connection, served inside the daemon.
// It owns the registry of names, the listing's pages, the waits for names and the death
// watches, and reads the connection table (credentials, handle tables, usage); it queues no
// frame and touches no socket. Each request gives a ManagerAnswer, which the router turns into
// the reply and the monitors into their event. What a request settles for other connections
// is handed back as well: the waits a registration answers (takeDueAnswers) and the death
// notices a closing connection owes (connectionGoes), for the router to send.
//
// Its requests carry no interface token (codes in platform/wire/wire.h). It answers at once,
// but for a wait for a name not registered yet, which is answered when a registration of that
// name succeeds, or ends with the caller's CANCEL (cancelWait) or its connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/connection.h"
#include "daemon/connection_table.h"
#include "daemon/daemon_log.h"
#include "daemon/limits.h"
#include "daemon/manager_answer.h"
#include "daemon/policy.h"
#include "daemon/registry.h"
#include "daemon/service_listing.h"
#include "daemon/stats.h"
#include "daemon/watch_tables.h"
#include "platform/wire/frame.h"

namespace plovex::daemon {

class Manager {
 public:
  /// `policy` may be null (any uid may register a free name). `stats` makes the report of
  /// GET_STATS; `connections` and `log` outlive the manager.
  Manager(const Limits& limits, const Policy* policy, uid_t daemonUid, ConnectionTable& connections,
          const DaemonLog& log, std::function<StatsSnapshot()> stats);

  const Registry& registry() const { return registry_; }

  /// Whether `uid` may read the statistics, monitor, and see every holder's process name:
  /// root and the daemon's own uid.
  bool mayObserve(uid_t uid) const { return uid == 0 || uid == daemonUid_; }

  /// How the name of a process is read for LIST_SERVICE_HOLDERS (once per connection, when
  /// first shown); by default from /proc (process_name.h).
  void setProcessNameReader(std::function<std::u16string(pid_t pid)> read) {
    readProcessName_ = std::move(read);
  }

  /// Serves `from`'s request `id` to handle 0 (its sizes and records checked already).
  ManagerAnswer serve(Connection& from, uint32_t id, const wire::TransactHeader& header,
                      const wire::Payload& payload);

  /// CHECK_SERVICE, the look-up a client makes before each call, served without building an
  /// answer: OK with the record that stands for the name's node in `from`'s table (a null
  /// record when nobody holds the name), BAD_VALUE for a malformed name, LIMIT_EXCEEDED when
  /// `from`'s handle table is full.
  status_t lookUp(Connection& from, const wire::Payload& payload, ObjectRecord& record);

  /// A wait answered by a registration, to go to its connection.
  struct DueAnswer {
    uint64_t connectionId;
    uint32_t transactionId;
    ManagerAnswer answer;
  };
  /// The waits answered since the last call, in the order they came; the list is left empty.
  std::vector<DueAnswer> takeDueAnswers();
  bool hasDueAnswers() const { return !due_.empty(); }

  /// Ends the wait of `from`'s call `id` (it sent CANCEL); whether it was one.
  bool cancelWait(Connection& from, uint32_t id);
  /// `from` released a handle of `node`: its death watch of the node goes once it holds none.
  void handleReleased(Connection& from, const std::shared_ptr<Node>& node);

  /// A DEAD_BINDER owed: the watcher connection and its handle of the node that died.
  struct DeathNotice {
    uint64_t watcherId;
    uint32_t handle;
  };
  /// `closing` goes: its names leave the registry, its waits and death watches end, and the
  /// watchers of its nodes that still hold a handle for them are owed a notice (returned).
  std::vector<DeathNotice> connectionGoes(Connection& closing);
  /// `id` has left the connection table.
  void connectionRemoved(uint64_t id) { processNames_.erase(id); }

 private:
  status_t addService(Connection& from, const wire::Payload& payload);
  /// MONITOR: allowed for root and the daemon's uid, with a snap length.
  void answerMonitorRequest(Connection& from, const wire::Payload& payload, ManagerAnswer& answer);
  ManagerAnswer answerStats(Connection& from, const wire::Payload& payload);
  /// What a listing of holders shows `asker` of the process that serves `node`.
  HolderView holderView(const Node& node, uid_t asker);

  // Waits for names, stepping down, death notices: notices.cc.
  /// Serves WAIT_FOR_SERVICE, REMOVE_SERVICE and the death-notice requests into `answer`;
  /// false for any other code.
  bool serveWaitingRequest(Connection& from, uint32_t id, const wire::TransactHeader& header,
                           const wire::Payload& payload, ManagerAnswer& answer);
  /// The answer to a wait for `name`: now when it is registered, else later (no reply now).
  ManagerAnswer waitForService(Connection& from, uint32_t id, const std::u16string& name);
  /// What a wait for a name that `node` now holds is answered.
  ManagerAnswer waiterAnswer(Connection& to, const std::shared_ptr<Node>& node);
  /// Answers every wait for `name`, which has just been registered (takeDueAnswers).
  void releaseServiceWaiters(const std::u16string& name);
  /// Brings `connection`'s count of waits for names (and its uid's) up to date with the table.
  void syncWaits(Connection& connection);

  Limits limits_;
  const Policy* policy_;
  uid_t daemonUid_;
  ConnectionTable& connections_;
  const DaemonLog& log_;
  std::function<StatsSnapshot()> stats_;
  Registry registry_;
  ServiceListing listing_;
  ServiceWaits serviceWaits_;
  DeathWatches deathWatches_;
  std::vector<DueAnswer> due_;
  std::u16string lookUpName_;  // kept across look-ups, so that reading a name allocates nothing
  std::function<std::u16string(pid_t pid)> readProcessName_;
  // Connection -> the name of its process, read when first listed.
  std::unordered_map<uint64_t, std::u16string> processNames_;
};

}  // namespace plovex::daemon
