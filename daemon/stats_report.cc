// The statistics report of GET_STATS and `plovexd --stats`: the daemon's totals and each
// uid's (connections, handles, names, pending calls, queued bytes), then the monitors'. Apart
// from routing: it only reads the router's tables.
#include <map>
#include <string>

#include "daemon/router.h"

namespace plovex::daemon {

std::string Router::statsReport() const {
  struct Counts {
    uint64_t connections = 0, handles = 0, names = 0, pending = 0, queued = 0;
  };
  Counts total;
  std::map<uid_t, Counts> byUid;
  for (const auto& [id, connection] : connections_) {
    if (connection->closing) continue;
    Counts& counts = byUid[connection->peer().uid];
    for (Counts* c : {&counts, &total}) {
      c->connections += 1;
      c->handles += connection->handles().size();
      c->pending += connection->pendingCallCount();
      c->queued += connection->queuedBytes();
    }
  }
  // A uid's handles are those charged to it, in its own tables and in those of the services
  // its calls sent objects to (docs/limits.md); the total is every table's.
  for (const auto& [uid, usage] : usageByUid_) {
    if (usage.handles != 0) byUid[uid].handles = usage.handles;
  }
  for (auto& [uid, counts] : byUid) {
    auto usage = usageByUid_.find(uid);
    counts.handles = usage == usageByUid_.end() ? 0 : usage->second.handles;
  }
  for (const auto& [uid, names] : registry_.namesByUid()) {
    byUid[uid].names = names;
    total.names += names;
  }
  auto line = [](const Counts& c) {
    return "connections " + std::to_string(c.connections) + ", handles " +
           std::to_string(c.handles) + ", names " + std::to_string(c.names) + ", pending calls " +
           std::to_string(c.pending) + ", queued bytes " + std::to_string(c.queued) + "\n";
  };
  std::string report = "total: " + line(total);
  for (const auto& [uid, counts] : byUid) {
    report += "uid " + std::to_string(uid) + ": " + line(counts);
  }
  report += monitorReport();
  return report;
}

}  // namespace plovex::daemon
