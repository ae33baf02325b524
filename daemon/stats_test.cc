// SPDX-License-Identifier: Apache-2.0
#include "daemon/stats.h"

#include <gtest/gtest.h>

namespace plovex::daemon {
namespace {

// A daemon with two uids, one monitor attached and one more that closed meanwhile.
StatsSnapshot twoUidsAndAMonitor() {
  StatsSnapshot snapshot;
  // With a limit here and without one below, so the JSON test sees both shapes: an object with
  // used and limit, and a bare number.
  snapshot.total.add("connections", 3, 4096);
  snapshot.total.add("handles", 4);
  snapshot.total.add("pending calls", 1);
  UidStats& root = snapshot.uids.emplace_back();
  root.uid = 0;
  root.row.add("connections", 1, 256);
  root.row.add("pending calls", 0);
  root.row.addJsonOnly("partial bytes", 12, 4096);
  UidStats& user = snapshot.uids.emplace_back();
  user.uid = 1000;
  user.row.add("connections", 2, 256);
  user.row.add("pending calls", 1);
  user.row.addJsonOnly("partial bytes", 0, 4096);
  // Set apart from the vector's size: the text prints this count, then one line for each entry
  // present.
  snapshot.monitorCount = 2;
  MonitorStats& monitor = snapshot.monitors.emplace_back();
  monitor.connection = 16;
  monitor.uid = 0;
  monitor.pid = 4242;
  monitor.row.add("events sent", 120);
  monitor.row.add("dropped", 3);
  return snapshot;
}

// Limits are left out of the text too, not only the counters added with addJsonOnly.
TEST(StatsTest, TextShowsTheCountersInOrderWithoutTheJsonOnlyOnes) {
  EXPECT_EQ(
      "total: connections 3, handles 4, pending calls 1\n"
      "uid 0: connections 1, pending calls 0\n"
      "uid 1000: connections 2, pending calls 1\n"
      "monitors: 2\n"
      "monitor connection 16 (uid 0 pid 4242): events sent 120, dropped 3\n",
      formatStatsText(twoUidsAndAMonitor()));
}

// monitorCount keeps its default of 0, which ends the report before the "monitors:" line.
TEST(StatsTest, TextWithoutMonitorsEndsAfterTheUids) {
  StatsSnapshot snapshot;
  snapshot.total.add("connections", 0, 4096);
  EXPECT_EQ("total: connections 0\n", formatStatsText(snapshot));
}

// Spaces in counter names become underscores in the keys. "omitted" counts entries dropped for
// lack of room, so the monitor that has a count but no entry does not appear in it.
TEST(StatsTest, JsonHoldsEveryCounterWithItsLimit) {
  EXPECT_EQ(
      "{\"total\":{\"connections\":{\"used\":3,\"limit\":4096},\"handles\":4,\"pending_calls\":1},"
      "\"uids\":["
      "{\"uid\":0,\"connections\":{\"used\":1,\"limit\":256},\"pending_calls\":0,"
      "\"partial_bytes\":{\"used\":12,\"limit\":4096}},"
      "{\"uid\":1000,\"connections\":{\"used\":2,\"limit\":256},\"pending_calls\":1,"
      "\"partial_bytes\":{\"used\":0,\"limit\":4096}}],"
      "\"monitors\":[{\"connection\":16,\"uid\":0,\"pid\":4242,\"events_sent\":120,"
      "\"dropped\":3}],"
      "\"omitted\":{\"uids\":0,\"monitors\":0}}\n",
      formatStatsJson(twoUidsAndAMonitor(), 1 << 20));
}

// Too little room for every entry: the document stays whole and within the room, keeps the
// lowest uids, and counts what it left out. Without room even for one entry, only the totals.
TEST(StatsTest, JsonLeavesOutTheEntriesThatDoNotFitAndCountsThem) {
  StatsSnapshot snapshot;
  snapshot.total.add("connections", 500, 4096);
  // Each entry takes 88 bytes, and 89 with its comma. Room 4096 less 50 for the totals and 99 for
  // the frame leaves 3947, enough for 44 entries.
  for (uid_t uid = 1000; uid < 1500; ++uid) {
    UidStats& entry = snapshot.uids.emplace_back();
    entry.uid = uid;
    entry.row.add("connections", 1, 256);
    entry.row.add("handles", 65535, 65536);
  }
  snapshot.monitorCount = 1;
  // The 44 uids use 3915 of the 3947 bytes. This entry needs 33 and 32 are left, so it is omitted;
  // a change to the sizes above can let it in.
  snapshot.monitors.push_back({16, 0, 1, {}});

  const size_t room = 4096;
  const std::string cut = formatStatsJson(snapshot, room);
  EXPECT_LE(cut.size(), room);
  EXPECT_EQ(0u, cut.find("{\"total\":{\"connections\":{\"used\":500,\"limit\":4096}},"
                         "\"uids\":[{\"uid\":1000,"));
  size_t shown = 0;
  // Matches uid entries only: a monitor's entry opens with "connection", and the "omitted" object
  // with "uids".
  for (size_t at = cut.find("{\"uid\":"); at != std::string::npos;
       at = cut.find("{\"uid\":", at + 1)) {
    ++shown;
  }
  ASSERT_GT(shown, 10u);
  ASSERT_LT(shown, 500u);
  // The last uid shown must be 1000 + shown - 1, here 1043, so the entries kept are the first ones
  // without a gap.
  EXPECT_NE(std::string::npos, cut.find("{\"uid\":" + std::to_string(1000 + shown - 1) + ","));
  EXPECT_NE(std::string::npos, cut.find("],\"monitors\":[],\"omitted\":{\"uids\":" +
                                        std::to_string(500 - shown) + ",\"monitors\":1}}\n"));

  // Room 16 is less than the totals alone, so the budget is held at 0 instead of wrapping round,
  // and the document comes out longer than the room.
  EXPECT_EQ(
      "{\"total\":{\"connections\":{\"used\":500,\"limit\":4096}},\"uids\":[],"
      "\"monitors\":[],\"omitted\":{\"uids\":500,\"monitors\":1}}\n",
      formatStatsJson(snapshot, 16));
}

}  // namespace
}  // namespace plovex::daemon
