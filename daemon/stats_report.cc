// SPDX-License-Identifier: Apache-2.0
// The statistics of GET_STATS and `plovexd --stats`: the daemon's totals and each uid's
// (connections, handles, names, pending calls, queued bytes, and in the JSON form the partial
// bytes; handles and queued bytes as what the uid pays for), each against the per-uid limit that
// bounds it, then the monitors'. Apart from routing: it only reads the router's tables. A counter
// added here shows in the text and the JSON alike.
#include <map>
#include <string>
#include <unordered_map>

#include "daemon/router.h"

namespace plovex::daemon {

StatsSnapshot Router::statsSnapshot() const {
  struct Counts {
    uint64_t connections = 0, handles = 0, names = 0, pending = 0, queued = 0;
  };
  Counts total;
  std::map<uid_t, Counts> byUid;
  connections_.forEach([&](const Connection& connection) {
    if (connection.closing()) return;
    Counts& counts = byUid[connection.peer().uid];
    for (Counts* c : {&counts, &total}) {
      c->connections += 1;
      c->handles += connection.handles().size();
      c->pending += connection.pendingCallCount();
      c->queued += connection.queuedBytes();
    }
  });
  const std::unordered_map<uid_t, UidUsage>& usageByUid = connections_.usageByUid();
  // A uid's handles are those charged to it, in its own tables and in those of the services
  // its calls sent objects to (docs/limits.md); the total is every table's.
  for (const auto& [uid, usage] : usageByUid) {
    if (usage.handles != 0) byUid[uid].handles = usage.handles;
  }
  // Its queued bytes too are what it pays for: the frames toward its connections and its calls
  // waiting toward others'.
  for (const auto& [uid, usage] : usageByUid) {
    if (usage.queuedBytes != 0) byUid[uid];
  }
  for (auto& [uid, counts] : byUid) {
    auto usage = usageByUid.find(uid);
    counts.handles = usage == usageByUid.end() ? 0 : usage->second.handles;
    counts.queued = usage == usageByUid.end() ? 0 : usage->second.queuedBytes;
  }
  for (const auto& [uid, names] : manager_.registry().namesByUid()) {
    byUid[uid].names = names;
    total.names += names;
  }

  StatsSnapshot snapshot;
  snapshot.total.add("connections", total.connections, limits_.maxConnections);
  snapshot.total.add("handles", total.handles);
  snapshot.total.add("names", total.names);
  snapshot.total.add("pending calls", total.pending);
  snapshot.total.add("queued bytes", total.queued);
  for (const auto& [uid, counts] : byUid) {
    UidStats& entry = snapshot.uids.emplace_back();
    entry.uid = uid;
    entry.row.add("connections", counts.connections, limits_.maxConnectionsPerUid);
    entry.row.add("handles", counts.handles, limits_.maxHandlesPerUid);
    entry.row.add("names", counts.names, limits_.maxNamesPerUid);
    entry.row.add("pending calls", counts.pending, limits_.maxPendingCallsPerUid);
    entry.row.add("queued bytes", counts.queued, limits_.maxQueuedBytesPerUid);
    auto usage = usageByUid.find(uid);
    entry.row.addJsonOnly("partial bytes",
                          usage != usageByUid.end() ? usage->second.partialBytes : 0,
                          limits_.maxPartialBytesPerUid);
  }
  monitors_.collectStats(snapshot);
  return snapshot;
}

}  // namespace plovex::daemon
