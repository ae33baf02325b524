// SPDX-License-Identifier: Apache-2.0
// The daemon's statistics: one snapshot of rows of named counters, and the two forms it is
// printed in, the text of `plovexd --stats` and the JSON document of `plovexd --stats --json`.
// Both forms are written from the same rows, so a counter added to a row (stats_report.cc)
// shows in both; one that must not change the text's lines is marked JSON-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovex::daemon {

/// One counter: its name as the text shows it ("pending calls"; in JSON the spaces become
/// underscores, "pending_calls"), its value, and the limit that bounds it where one does.
struct StatsCounter {
  std::string name;
  uint64_t value = 0;
  std::optional<uint64_t> limit;
  bool inText = true;  // false: in the JSON document only
};

/// The counters of the daemon, of one uid or of one monitor, in the order they are shown.
struct StatsRow {
  std::vector<StatsCounter> counters;

  void add(std::string name, uint64_t value, std::optional<uint64_t> limit = std::nullopt) {
    counters.push_back({std::move(name), value, limit, true});
  }
  void addJsonOnly(std::string name, uint64_t value, std::optional<uint64_t> limit) {
    counters.push_back({std::move(name), value, limit, false});
  }
};

struct UidStats {
  uid_t uid = 0;
  StatsRow row;
};

struct MonitorStats {
  uint64_t connection = 0;
  uid_t uid = 0;
  pid_t pid = 0;
  StatsRow row;
};

struct StatsSnapshot {
  StatsRow total;
  std::vector<UidStats> uids;  // by uid, ascending
  size_t monitorCount = 0;     // monitors attached; 0: the text has no monitor lines
  std::vector<MonitorStats> monitors;
};

/// The text report: "total: ..." and "uid N: ..." lines, then, with monitors attached,
/// "monitors: M" and a "monitor connection ID (uid U pid P): ..." line for each.
std::string formatStatsText(const StatsSnapshot& snapshot);

/// The JSON document, on one line ending in a line end, of at most `room` bytes when `room`
/// leaves space for the totals: uid and monitor entries past it are left out, and counted in
/// "omitted". A counter with a limit is {"used": N, "limit": L}, one without is N.
std::string formatStatsJson(const StatsSnapshot& snapshot, size_t room);

}  // namespace plovex::daemon
