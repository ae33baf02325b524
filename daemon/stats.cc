// SPDX-License-Identifier: Apache-2.0
#include "daemon/stats.h"

#include "platform/json_string.h"

namespace plovex::daemon {
namespace {

std::string textOf(const StatsRow& row) {
  std::string line;
  for (const StatsCounter& counter : row.counters) {
    if (!counter.inText) continue;
    if (!line.empty()) line += ", ";
    line += counter.name + " " + std::to_string(counter.value);
  }
  return line + "\n";
}

std::string jsonKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c == ' ') c = '_';
  }
  return jsonString(key, JsonControls::SHORT_ESCAPES);
}

// The members of a row, each after a comma: `,"handles":{"used":4,"limit":65536}`.
std::string jsonMembers(const StatsRow& row) {
  std::string members;
  for (const StatsCounter& counter : row.counters) {
    members += "," + jsonKey(counter.name) + ":";
    if (counter.limit) {
      members += "{\"used\":" + std::to_string(counter.value) +
                 ",\"limit\":" + std::to_string(*counter.limit) + "}";
    } else {
      members += std::to_string(counter.value);
    }
  }
  return members;
}

}  // namespace

std::string formatStatsText(const StatsSnapshot& snapshot) {
  std::string report = "total: " + textOf(snapshot.total);
  for (const UidStats& entry : snapshot.uids) {
    report += "uid " + std::to_string(entry.uid) + ": " + textOf(entry.row);
  }
  if (snapshot.monitorCount == 0) return report;
  report += "monitors: " + std::to_string(snapshot.monitorCount) + "\n";
  for (const MonitorStats& monitor : snapshot.monitors) {
    report += "monitor connection " + std::to_string(monitor.connection) + " (uid " +
              std::to_string(monitor.uid) + " pid " + std::to_string(monitor.pid) +
              "): " + textOf(monitor.row);
  }
  return report;
}

std::string formatStatsJson(const StatsSnapshot& snapshot, size_t room) {
  // The totals always; then, in order, the entries that fit beside the rest of the document
  // (whose two counts take at most 20 digits each). Past the first that does not fit, the
  // rest of its list is left out too, so what is shown is the lowest uids.
  const std::string head = "{\"total\":{" + jsonMembers(snapshot.total).substr(1) + "}";
  constexpr size_t FRAME_MOST =
      sizeof ",\"uids\":[],\"monitors\":[],\"omitted\":{\"uids\":,\"monitors\":}}\n" + 2 * 20;
  size_t budget = room > head.size() + FRAME_MOST ? room - head.size() - FRAME_MOST : 0;
  auto take = [&budget](std::string& list, const std::string& entry, size_t& omitted) {
    const size_t cost = entry.size() + (list.empty() ? 0 : 1);
    if (omitted == 0 && cost <= budget) {
      if (!list.empty()) list += ",";
      list += entry;
      budget -= cost;
    } else {
      omitted += 1;
    }
  };
  std::string uids;
  size_t uidsOmitted = 0;
  for (const UidStats& entry : snapshot.uids) {
    take(uids, "{\"uid\":" + std::to_string(entry.uid) + jsonMembers(entry.row) + "}", uidsOmitted);
  }
  std::string monitors;
  size_t monitorsOmitted = 0;
  for (const MonitorStats& monitor : snapshot.monitors) {
    take(monitors,
         "{\"connection\":" + std::to_string(monitor.connection) +
             ",\"uid\":" + std::to_string(monitor.uid) + ",\"pid\":" + std::to_string(monitor.pid) +
             jsonMembers(monitor.row) + "}",
         monitorsOmitted);
  }
  return head + ",\"uids\":[" + uids + "],\"monitors\":[" + monitors +
         "],\"omitted\":{\"uids\":" + std::to_string(uidsOmitted) +
         ",\"monitors\":" + std::to_string(monitorsOmitted) + "}}\n";
}

}  // namespace plovex::daemon
