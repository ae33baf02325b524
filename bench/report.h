// SPDX-License-Identifier: Apache-2.0
// The report of bench_driver: what one table measured (Measured), the table of targets built
// from it (targetRows: each row a measured figure, what it is set against, the ratio and the
// target it must meet) and the printing of that table. Kept apart from the measuring in
// driver.cc, so that the targets can be read in one place and changed without touching how the
// figures are taken.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/harness/process.h"

namespace plovex::bench {

struct OutputKind {
  Output output;
  const char* name;  // in the rows
};
constexpr OutputKind OUTPUTS[] = {
    {Output::DEV_NULL, "/dev/null"}, {Output::PIPE, "pipe"}, {Output::TERMINAL, "terminal"}};

struct Summary {
  double median = 0;  // seconds
  double low = 0;
  bool failed = false;
};

// What one table measured of `list` for one size: per output, the floor whose relay passes the
// descriptor queries on to its service (floor R in docs/performance.md), the same printing what
// plovex prints, peer, the floor whose relay answers them itself (floor D) and the same printing,
// plovex, and plovex against services whose descriptor queries are all delivered to them (in
// person: floor R's round trips), in that order.
constexpr size_t FLOOR = 0, FLOOR_PRINTING = 1, PEER = 2, FLOOR_D = 3, FLOOR_D_PRINTING = 4,
                 PLOVEX = 5, IN_PERSON = 6;

/// The system calls of one `list` of 1000 through a pipe, as the kernel counted them.
struct SystemCalls {
  std::string label;             // the contender: floor D+output, plovex, in person
  double clientPerService = -1;  // the client's, per listed service
  double middlePerRequest = -1;  // the daemon's or the relay's, per request it answered
};

/// plovex and the message buses side by side: labels "plovex", "dbus-daemon" and, when a
/// private one could be started, "dbus-broker"; a row is empty when it was not measured.
struct BusRows {
  std::vector<std::string> labels;
  std::vector<double> roundTrips, lookUps;  // seconds per call, in process
  std::vector<double> throughput;           // calls per second, 16 client/service pairs
};

/// Instructions (callgrind's Ir) per unit of work; -1 when not counted.
struct InstructionCounts {
  double clientPerService = -1;  // `plovex list` of 1000 less against an empty plovexd, per name
  double daemonPerRequest = -1;  // plovexd serving that list less not, per request (2N + 1)
};

/// Everything one table measured.
struct Measured {
  bool havePlovex = false;
  bool haveProbe = false;
  unsigned detailSize = 0;  // the size the single-name runs were made at (0: none)
  // lists[size][output] holds the summaries of FLOOR, FLOOR_PRINTING, PEER, PLOVEX, IN_PERSON.
  std::map<unsigned, std::map<Output, std::vector<Summary>>> lists;
  std::map<unsigned, std::vector<long>> listPeaks;       // kilobytes: floor, peer, plovex
  std::optional<std::vector<Summary>> checks, startups;  // floor, peer, plovex
  std::optional<std::vector<Summary>> calls;             // floor, peer, plovex, floor D
  std::optional<std::vector<Summary>> monitored;         // list 1000: no monitor, reading, stopped
  std::vector<double> roundTrips;                        // seconds: floor, plovex
  std::vector<SystemCalls> systemCalls;                  // at 1000; empty without a usable perf
  BusRows buses;                                         // at detailSize
  InstructionCounts instructions;                        // at 1000, without pinning
  long daemonKilobytes = -1, busKilobytes = -1;          // at detailSize
};

// One row of the closing table.
struct Row {
  std::string work;
  std::string measured;
  std::string against;
  double ratio = 0;
  std::string target;
  bool met = false;
  bool known = true;
};

std::string milliseconds(double seconds);
std::string microseconds(double seconds);
std::string megabytes(long kilobytes);

/// The table of targets: plovex against the floor and the peer, from `m` only. Non-const: a
/// size's summaries are looked up with operator[].
std::vector<Row> targetRows(Measured& m);
/// Whether a run failed or a figure is missing, which makes the driver's exit status 1.
bool anyFailed(const Measured& m);
/// Prints the table under its heading (pinned to `pinCpu`, or not pinned when negative).
void printTargetTable(const std::vector<Row>& rows, int pinCpu, unsigned runs);

}  // namespace plovex::bench
