// SPDX-License-Identifier: Apache-2.0
#include "bench/report.h"

#include <cstdio>

namespace plovex::bench {

// The switch is at 10 ms: 0.00425 s gives "4.250 ms", while 0.25 s gives "250.0 ms". Short runs
// keep three decimals because one would hide small differences between medians.
std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 0.01 ? "%.3f ms" : "%.1f ms", seconds * 1000);
  return text;
}

std::string microseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  return text;
}

// The divisor is 1024, so 3072 prints as "3.00 MB". The memory limits in targetRows are written on
// the same scale (3 * 1024, 4 * 1024); change them together.
std::string megabytes(long kilobytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(kilobytes) / 1024.0);
  return text;
}

// Rows come out in the order they are pushed, which is the order of the printed table. Without
// havePlovex the result is empty. The measurements are taken by non-const reference because the
// maps are read with operator[], which inserts a missing key.
std::vector<Row> targetRows(Measured& m) {
  auto& lists = m.lists;
  auto& listPeaks = m.listPeaks;
  auto& checks = m.checks;
  auto& calls = m.calls;
  auto& startups = m.startups;
  auto& monitored = m.monitored;
  auto& roundTrips = m.roundTrips;
  const bool havePlovex = m.havePlovex;
  const unsigned detailSize = m.detailSize;
  const long daemonKilobytes = m.daemonKilobytes;
  const long busKilobytes = m.busKilobytes;
  std::vector<Row> rows;
  // With `faster` the ratio is other / mine and must reach the limit: 10 ms against 40 ms gives
  // 4.00, which meets ">= 4x". Otherwise it is mine / other and must not exceed the limit. A
  // failed run on either side clears `known`, and then the table shows neither yes nor no.
  auto ratioRow = [&](const std::string& work, const Summary& mine, const Summary& other,
                      const std::string& otherName, bool faster, double limit,
                      const std::string& target) {
    Row row;
    row.work = work;
    row.measured = milliseconds(mine.median);
    row.against = otherName + " " + milliseconds(other.median);
    row.ratio = faster ? other.median / mine.median : mine.median / other.median;
    row.target = target;
    row.met = faster ? row.ratio >= limit : row.ratio <= limit;
    row.known = !mine.failed && !other.failed;
    rows.push_back(row);
  };
  // A target row at `targetSize` services, a row for context at the other sizes.
  auto listRow = [&](unsigned size, unsigned targetSize, const std::string& work,
                     const Summary& mine, const Summary& other, const std::string& otherName,
                     bool faster, double limit, const std::string& target) {
    // A limit of 0 means there is no target, even at targetSize. Context rows get a bound that an
    // ordinary ratio meets (0 when faster, 1e9 when not), and printTargetTable leaves their last
    // column blank because of the "(context)" text.
    if (size == targetSize && limit > 0)
      ratioRow(work, mine, other, otherName, faster, limit, target);
    else
      ratioRow(work, mine, other, otherName, faster, faster ? 0 : 1e9, "(context)");
  };
  if (havePlovex) {
    for (auto& [size, byOutput] : lists) {
      for (const OutputKind& kind : OUTPUTS) {
        // The columns are found by enumerator without a bounds check, so every output in OUTPUTS
        // needs its summaries for each size measured. IN_PERSON is the one column that may be
        // absent, and its size is tested below.
        const std::vector<Summary>& s = byOutput[kind.output];
        std::string work = "`plovex list`, " + std::to_string(size) + ", " + kind.name;
        bool devNull = kind.output == Output::DEV_NULL;
        bool pipe = kind.output == Output::PIPE;
        // Against its own floor: every round trip ends in the middle process.
        listRow(size, 10000, work, s[PLOVEX], s[FLOOR_D_PRINTING], "floor D+output", false,
                pipe ? 1.15 : 0, "<= 1.15x floor D+output");
        // Limit 0 makes this a context row at 10000 services too.
        listRow(size, 10000, work, s[PLOVEX], s[FLOOR_D], "floor D", false, 0, "(context)");
        // The targets of the rounds before, against the floor that relays the queries.
        listRow(size, 1000, work, s[PLOVEX], s[FLOOR_PRINTING], "floor R+output", false,
                devNull ? 0 : 1.15, "<= 1.15x floor R+output");
        // /dev/null is held to 1.05 and a pipe to 1.25. Another output gets limit 0, so the "<=
        // 1.25x" text passed with it is dropped by listRow in favour of "(context)".
        listRow(size, 1000, work, s[PLOVEX], s[FLOOR], "floor R", false,
                devNull ? 1.05
                : pipe  ? 1.25
                        : 0,
                devNull ? "<= 1.05x floor R" : "<= 1.25x floor R");
        // The one list comparison where a larger ratio is better: 64 ms for the peer against 20 ms
        // here gives 3.2, which just meets the target.
        listRow(size, 1000, work, s[PLOVEX], s[PEER], "peer list", true, 3.2, ">= 3.2x faster");
        // The same round trips as floor R: what the library and the daemon cost per trip.
        if (s.size() > IN_PERSON) {
          // The floor has to do the same output work as the run it is compared with, so /dev/null
          // is set against the plain floor and the other outputs against the printing one. The
          // target applies to the pipe alone.
          std::string inPerson = work + ", in person";
          listRow(size, 10000, inPerson, s[IN_PERSON], s[devNull ? FLOOR : FLOOR_PRINTING],
                  devNull ? "floor R" : "floor R+output", false, pipe ? 1.10 : 0,
                  "<= 1.10x floor R+output");
        }
      }
    }
    if (lists.count(1000) != 0 && lists.count(10000) != 0) {
      Row row;
      row.work = "`plovex list` per service, 10000 vs 1000, /dev/null";
      // Dividing by the number of services shows whether the cost grows faster than the list: 5 ms
      // at 1000 is 5.0 us each, 54 ms at 10000 is 5.4 us each, and the ratio 1.08 passes.
      double per10000 = lists[10000][Output::DEV_NULL][PLOVEX].median / 10000;
      double per1000 = lists[1000][Output::DEV_NULL][PLOVEX].median / 1000;
      row.measured = microseconds(per10000);
      row.against = "at 1000: " + microseconds(per1000);
      row.ratio = per10000 / per1000;
      row.target = "<= 1.1x";
      row.met = row.ratio <= 1.1;
      rows.push_back(row);
    }
    // Columns by position: 0 is the floor, 1 the peer, 2 plovex. The call group below uses the
    // same order, with floor D as an optional fourth.
    if (checks) {
      ratioRow("`plovex check NAME`", (*checks)[2], (*checks)[0], "floor", false, 1.10,
               "<= 1.10x floor");
      ratioRow("`plovex check NAME`", (*checks)[2], (*checks)[1], "peer status", true, 4,
               ">= 4x faster");
    }
    if (calls) {
      ratioRow("`plovex call NAME 1 i32 1`", (*calls)[2], (*calls)[0], "floor R", false, 1.3,
               "<= 1.3x floor R");
      if (calls->size() > 3)
        ratioRow("`plovex call NAME 1 i32 1`", (*calls)[2], (*calls)[3], "floor D", false, 1e9,
                 "(context)");
      ratioRow("`plovex call NAME 1 i32 1`", (*calls)[2], (*calls)[1], "peer call", true, 0,
               "(context)");
    }
    if (startups)
      ratioRow("start-up, no server (context)", (*startups)[1], (*startups)[0], "floor", false, 1e9,
               "(context)");
    // Column 0 is the run without a monitor, and both other columns are compared with it.
    if (monitored) {
      ratioRow("`plovex list` (1000), a monitor attached", (*monitored)[1], (*monitored)[0],
               "no monitor", false, 1.3, "<= 1.3x");
      ratioRow("`plovex list` (1000), a monitor that never reads", (*monitored)[2], (*monitored)[0],
               "no monitor", false, 1.1, "<= 1.1x");
    }
    // The floor's own entry is skipped as a subject and looked up as the reference for the rest.
    // If it is absent, -1 is passed as its count, which makes the row unknown instead of comparing
    // with nothing.
    for (const SystemCalls& counted : m.systemCalls) {
      if (counted.label == "floor D+output") continue;
      const SystemCalls* floor = nullptr;
      for (const SystemCalls& other : m.systemCalls)
        if (other.label == "floor D+output") floor = &other;
      // Unlike ratioRow, the verdict here compares the count itself with the limit; the ratio to
      // the floor is shown for information and does not decide `met`.
      auto countRow = [&](const std::string& work, double mine, double other, double limit,
                          const std::string& target) {
        Row row;
        char text[32];
        row.work = work;
        std::snprintf(text, sizeof text, "%.2f", mine);
        row.measured = text;
        std::snprintf(text, sizeof text, "%.2f", other);
        row.against = std::string("floor D ") + text;
        row.ratio = other > 0 ? mine / other : 0;
        row.target = target;
        // The margin is half of the last printed digit, so 4.104, printed as 4.10, meets a limit
        // of 4.1, and 4.11 does not.
        row.met = mine <= limit + 0.005;  // counts over a few hundred runs, not exact
        row.known = mine >= 0 && other >= 0;
        rows.push_back(row);
      };
      bool inPerson = counted.label == "in person";
      std::string suffix = inPerson ? ", in person" : "";
      countRow("system calls of `plovex list` (1000, pipe) per listed service" + suffix,
               counted.clientPerService, floor != nullptr ? floor->clientPerService : -1,
               inPerson ? 1e9 : 4.1, inPerson ? "(context)" : "<= 4.1");
      countRow("system calls of plovexd per request of that list" + suffix,
               counted.middlePerRequest, floor != nullptr ? floor->middlePerRequest : -1,
               inPerson ? 1e9 : 3.0, inPerson ? "(context)" : "<= 3");
    }
    // Index 0 is the floor and 1 is plovex. With any other number of results the row is left out,
    // and anyFailed decides whether that counts as a failure.
    if (roundTrips.size() == 2) {
      Row row;
      row.work = "relayed round trip in process";
      row.measured = microseconds(roundTrips[1]);
      row.against = "floor " + microseconds(roundTrips[0]);
      row.ratio = roundTrips[1] / roundTrips[0];
      row.target = "<= 1.3x floor";
      row.met = row.ratio <= 1.3;
      rows.push_back(row);
    }
    // Against the message buses, from the side-by-side rows.
    const BusRows& buses = m.buses;
    // The label's position also indexes roundTrips, lookUps and throughput, so these vectors must
    // keep the order of `labels`.
    auto busIndex = [&](const char* label) -> int {
      for (size_t i = 0; i < buses.labels.size(); ++i)
        if (buses.labels[i] == label) return static_cast<int>(i);
      return -1;
    };
    for (const char* bus : {"dbus-broker", "dbus-daemon"}) {
      const int at = busIndex(bus);
      // `us` is the index of plovex's own column, not a time. A bus is skipped unless both it and
      // plovex were measured.
      const int us = busIndex("plovex");
      if (at < 0 || us < 0) continue;
      const bool broker = std::string(bus) == "dbus-broker";
      // A vector shorter than `labels` means that measurement is not there for every label, so its
      // row is skipped before anything is indexed. The two tests below do the same.
      if (buses.roundTrips.size() == buses.labels.size()) {
        Row row;
        row.work = std::string("round trip in process, against ") + bus;
        row.measured = microseconds(buses.roundTrips[us]);
        row.against = std::string(bus) + " " + microseconds(buses.roundTrips[at]);
        row.ratio = buses.roundTrips[us] / buses.roundTrips[at];
        row.target = broker ? "<= 0.75x" : "(context)";
        row.met = !broker || row.ratio <= 0.75;
        rows.push_back(row);
      }
      if (buses.lookUps.size() == buses.labels.size()) {
        Row row;
        row.work = std::string("look-up in process, against ") + bus;
        row.measured = microseconds(buses.lookUps[us]);
        row.against = std::string(bus) + " " + microseconds(buses.lookUps[at]);
        row.ratio = buses.lookUps[us] / buses.lookUps[at];
        row.target = "(context)";
        row.met = true;
        rows.push_back(row);
      }
      if (buses.throughput.size() == buses.labels.size() && buses.throughput[at] > 0) {
        Row row;
        row.work = std::string("throughput, 16 pairs, against ") + bus;
        char text[64];
        std::snprintf(text, sizeof text, "%.0f calls/s", buses.throughput[us]);
        row.measured = text;
        std::snprintf(text, sizeof text, "%s %.0f calls/s", bus, buses.throughput[at]);
        row.against = text;
        // More calls per second is better, so this ratio is plovex over the bus and has to reach
        // its limit: 60000 against 40000 gives 1.5, which passes.
        row.ratio = buses.throughput[us] / buses.throughput[at];
        row.target = broker ? ">= 1.5x" : "(context)";
        row.met = !broker || row.ratio >= 1.5;
        rows.push_back(row);
      }
    }
    const InstructionCounts& counts = m.instructions;
    if (counts.clientPerService > 0) {
      Row row;
      row.work = "instructions per listed service, client (callgrind, 1000)";
      // The cast drops the fraction while the verdict uses the full value, so 4500.7 prints as
      // 4500 and is still not met.
      row.measured = std::to_string(static_cast<long>(counts.clientPerService));
      row.against = "4500";
      row.ratio = counts.clientPerService / 4500.0;
      row.target = "<= 4500";
      row.met = counts.clientPerService <= 4500;
      rows.push_back(row);
    }
    if (counts.daemonPerRequest > 0) {
      Row row;
      row.work = "instructions per request, plovexd (callgrind, 1000)";
      row.measured = std::to_string(static_cast<long>(counts.daemonPerRequest));
      row.against = "2000";
      row.ratio = counts.daemonPerRequest / 2000.0;
      row.target = "<= 2000";
      row.met = counts.daemonPerRequest <= 2000;
      rows.push_back(row);
    }
    if (lists.count(1000) != 0) {
      Row row;
      row.work = "peak memory of `plovex list` (1000)";
      row.measured = megabytes(listPeaks[1000][2]);
      row.against = "floor " + megabytes(listPeaks[1000][0]);
      // The ratio is to the 3 MB target, not to the floor named in `against`: 2304 KiB is 2.25 MB,
      // shown as 0.75.
      row.ratio = static_cast<double>(listPeaks[1000][2]) / 1024.0 / 3.0;
      row.target = "<= 3 MB";
      // A peak of zero or below is no usable reading, so it must not pass as a small one.
      row.met = listPeaks[1000][2] > 0 && listPeaks[1000][2] <= 3 * 1024;
      rows.push_back(row);
    }
    // The limit is stated for 1000 services, so a daemon measured with another number gets no row.
    if (daemonKilobytes > 0 && detailSize == 1000) {
      Row row;
      row.work = "`plovexd` memory, 1000 services";
      row.measured = megabytes(daemonKilobytes);
      row.against = "peer daemon " + megabytes(busKilobytes);
      row.ratio = static_cast<double>(daemonKilobytes) / 1024.0 / 4.0;
      row.target = "<= 4 MB";
      row.met = daemonKilobytes <= 4 * 1024;
      rows.push_back(row);
    }
  }
  return rows;
}

// Covers the raw measurements, not the targets: a missed target does not make this true, but
// having no plovex at all does.
bool anyFailed(const Measured& m) {
  bool failed = !m.havePlovex;
  for (auto& [size, byOutput] : m.lists)
    for (auto& [output, s] : byOutput)
      for (const Summary& one : s) failed |= one.failed;
  for (auto& [size, peaks] : m.listPeaks)
    for (long peak : peaks) failed |= peak < 0;
  // Missing round trips are a failure just when they could have been taken: plovex and the probe
  // are there and a detail size was set.
  failed |= m.havePlovex && m.haveProbe && m.detailSize != 0 && m.roundTrips.size() != 2;
  for (auto* group : {&m.checks, &m.calls, &m.startups, &m.monitored})
    if (*group)
      for (const Summary& one : **group) failed |= one.failed;
  return failed;
}

void printTargetTable(const std::vector<Row>& rows, int pinCpu, unsigned runs) {
  std::printf(
      "\n%s\n\n| work | plovex | against | ratio | target | met |\n"
      "|---|---|---|---|---|---|\n",
      pinCpu >= 0 ? "Pinned to one CPU:" : "Not pinned:");
  for (const Row& row : rows) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    bool context = row.target.rfind("(context)", 0) == 0;
    // The order of the cases matters: a failed run is reported even on a context row, and `met` is
    // read last because it means nothing in the other two cases.
    std::printf("| %s | %s | %s | %.2f | %s | %s |\n", row.work.c_str(), row.measured.c_str(),
                row.against.c_str(), row.ratio, row.target.c_str(),
                !row.known ? "failed run"
                : context  ? ""
                : row.met  ? "yes"
                           : "no");
  }
  std::printf(
      "\nMemory ratios are measured / target; system-call ratios are plovex's count over the "
      "floor's. Times are medians of %u alternated runs. floor R relays the descriptor queries "
      "to its service, floor D answers them in its relay; +output prints the lines of `plovex "
      "list` to the same place in one write at the end.\n\n",
      runs);
  std::fflush(stdout);
}

}  // namespace plovex::bench
