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

// What one table measured of `list` for one size: per output, floor, printing floor, peer,
// plovex, and plovex against services whose descriptor queries are all delivered to them (in
// person: the floor's round trips), in that order.
constexpr size_t FLOOR = 0, FLOOR_PRINTING = 1, PEER = 2, PLOVEX = 3, IN_PERSON = 4;

/// Everything one table measured.
struct Measured {
  bool havePlovex = false;
  bool haveProbe = false;
  unsigned detailSize = 0;  // the size the single-name runs were made at (0: none)
  // lists[size][output] holds the summaries of FLOOR, FLOOR_PRINTING, PEER, PLOVEX, IN_PERSON.
  std::map<unsigned, std::map<Output, std::vector<Summary>>> lists;
  std::map<unsigned, std::vector<long>> listPeaks;  // kilobytes: floor, peer, plovex
  std::optional<std::vector<Summary>> checks, calls, startups;  // floor, peer, plovex
  std::optional<std::vector<Summary>> monitored;  // list 1000: no monitor, reading, stopped
  std::vector<double> roundTrips;                 // seconds: floor, plovex
  long daemonKilobytes = -1, busKilobytes = -1;   // at detailSize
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
