// SPDX-License-Identifier: Apache-2.0
// bench_driver: the whole-process half of the bench. For each size N it starts three stacks
// that serve the same N names (bench/names.h):
//   floor   floor_relay + floor_service          (bench/floor)
//   peer    a private message-bus daemon + peer_registrant   (bench/peer)
//   plovex  plovexd + bench_host
// then times the client programs of each stack against one another, alternately (A B C A B C
// ...), takes medians, and prints a table of ratios against the performance targets (the
// targets and the table: report.cc).
// `list` runs with its output on /dev/null, on a pipe that the bench reads and on a
// pseudo-terminal that the bench reads, against the floor without output and the floor that
// prints the same lines to the same place. At N = 1000 it also times `plovex list` with a
// plovex-monitor attached and with one that never reads, against the same without. Memory comes
// from the kernel: ru_maxrss of each timed child, VmHWM of the daemon.
//
// By default all of it runs twice: first with every process free to use any CPU (the table
// that the targets are read from), then with every process on one CPU (the second table).
//
//   bench_driver --bin DIR --bench-bin DIR [--quick] [--runs R] [--sizes 10,100,1000,10000]
//                [--pin CPU | --no-pin]     (only pinned to CPU / only unpinned)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/harness/process.h"
#include "bench/names.h"
#include "bench/report.h"

namespace plovex::bench {
namespace {

struct Options {
  std::string bin;       // the project's executables: plovex, plovexd
  std::string benchBin;  // the bench's own executables
  std::vector<unsigned> sizes = {10, 100, 1000, 10000};
  unsigned runs = 31;
  unsigned largeRuns = 11;   // at N = 10000, where one busctl run takes seconds
  unsigned rttCount = 2000;  // round trips per in-process sample
  bool quick = false;
  // The bench and every process it starts run on this one CPU (-1: anywhere). A round trip is
  // then two switches on one CPU instead of two cross-CPU wake-ups, which on a virtual machine
  // cost tens of microseconds each and vary from run to run; every CPU cost of every process
  // in the path is counted, none hides behind another's wait. One table per entry, in order.
  std::vector<int> tables;  // empty: unpinned, then the last online CPU
};

constexpr int READY_TIMEOUT_MS = 60000;

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

struct Contender {
  std::string label;
  std::vector<std::string> argv;
  Environment env;
  Output output = Output::DEV_NULL;
};

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// Runs every contender `runs` times, round-robin, after one warm-up run each. A run that exits
/// with a status other than `expected` marks the contender failed.
std::vector<Summary> timeAlternately(const std::vector<Contender>& contenders, unsigned runs,
                                     bool expectFailure = false) {
  std::vector<std::vector<double>> times(contenders.size());
  std::vector<Summary> summaries(contenders.size());
  for (unsigned round = 0; round <= runs; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      Run run = runTimed(contenders[i].argv, contenders[i].env, contenders[i].output);
      if ((run.exitStatus != 0) != expectFailure) {
        if (!summaries[i].failed)
          std::fprintf(stderr, "bench: %s exited with %d\n", contenders[i].label.c_str(),
                       run.exitStatus);
        summaries[i].failed = true;
      }
      if (round == 0) continue;  // warm-up
      times[i].push_back(run.seconds);
    }
  }
  for (size_t i = 0; i < contenders.size(); ++i) {
    summaries[i].median = medianOf(times[i]);
    summaries[i].low = *std::min_element(times[i].begin(), times[i].end());
  }
  return summaries;
}

/// The largest peak resident memory of `runs` runs of a contender, in kilobytes, measured by
/// bench_peak_memory (see there why not from here); -1 when a run failed.
long peakMemory(const Options& options, const Contender& contender, unsigned runs) {
  std::vector<std::string> argv = {options.benchBin + "/bench_peak_memory"};
  argv.insert(argv.end(), contender.argv.begin(), contender.argv.end());
  long peak = -1;
  for (unsigned i = 0; i < runs; ++i) {
    Server launcher;
    std::string line;
    if (!startServer(argv, contender.env, launcher) || !readLine(launcher, line, 600000)) return -1;
    waitServer(launcher);
    long kilobytes = -1;
    int status = -1;
    if (std::sscanf(line.c_str(), "%ld %d", &kilobytes, &status) != 2 || status != 0) return -1;
    peak = std::max(peak, kilobytes);
  }
  return peak;
}

/// The three stacks for one size.
class Stacks {
 public:
  Stacks(const Options& options, const std::string& dir, unsigned size)
      : options_(options), dir_(dir), size_(size) {}
  ~Stacks() { stopAll(); }

  // Two floors: one relays the descriptor queries to its service (the pattern of services that
  // answer them in person), one answers them itself (the pattern of plovexd answering for
  // services on the library).
  bool startFloor() {
    return startFloorStack(dir_ + "/floor.sock", false, floorSocket_, relay_, floorService_) &&
           startFloorStack(dir_ + "/floor-answering.sock", true, answeringSocket_, answeringRelay_,
                           answeringService_);
  }

  bool startFloorStack(const std::string& socket, bool answering, std::string& socketOut,
                       Server& relay, Server& service) {
    socketOut = socket;
    std::vector<std::string> argv = {options_.benchBin + "/floor_relay", socket,
                                     std::to_string(size_)};
    if (answering) argv.push_back("--answer-descriptors");
    return startAndWait(argv, {}, relay) &&
           startAndWait({options_.benchBin + "/floor_service", socket}, {}, service);
  }

  bool startPeer() {
    std::string config = dir_ + "/bus.conf";
    std::string socket = dir_ + "/bus.sock";
    FILE* file = std::fopen(config.c_str(), "w");
    if (file == nullptr) return false;
    // A private bus that lets anyone own and call anything, with room for 10000+ names.
    std::fprintf(file,
                 "<busconfig>\n"
                 "  <type>session</type>\n"
                 "  <listen>unix:path=%s</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "  <limit name=\"max_names_per_connection\">100000</limit>\n"
                 "  <limit name=\"max_match_rules_per_connection\">100000</limit>\n"
                 "</busconfig>\n",
                 socket.c_str());
    std::fclose(file);
    if (!startServer({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                      "--address=unix:path=" + socket, "--print-address"},
                     {}, bus_, false, -1, true) ||
        !readLine(bus_, busAddress_, READY_TIMEOUT_MS)) {
      std::fprintf(stderr, "bench: the message-bus daemon did not start\n");
      return false;
    }
    return startAndWait(
        {options_.benchBin + "/peer_registrant", busAddress_, std::to_string(size_)}, {},
        registrant_);
  }

  // Two plovex stacks: the daemon answers the descriptor queries of one (as for any service
  // on the platform library) and delivers those of the other to its host (--in-person).
  bool startPlovex() {
    return startPlovexStack(dir_ + "/plovexd.sock", false, plovexSocket_, daemon_, host_) &&
           startPlovexStack(dir_ + "/plovexd-in-person.sock", true, inPersonSocket_,
                            inPersonDaemon_, inPersonHost_);
  }

  bool startPlovexStack(const std::string& socket, bool inPerson, std::string& socketOut,
                        Server& daemon, Server& host) {
    socketOut = socket;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    bool isReady = startUntilReady(
        {options_.bin + "/plovexd", "--socket", socket, "--ready-fd", std::to_string(ready[1]),
         // One uid registers every name here; the default allows 1024.
         "--max-names-per-uid", "1000000"},
        {}, daemon, READY_TIMEOUT_MS, ready[1], ready[0]);
    close(ready[0]);
    if (!isReady) {
      std::fprintf(stderr, "bench: plovexd did not get ready\n");
      return false;
    }
    std::vector<std::string> argv = {options_.benchBin + "/bench_host"};
    if (inPerson) argv.push_back("--in-person");
    argv.push_back(std::to_string(size_));
    return startAndWait(argv, {"PLOVEX_SOCKET=" + socket}, host);
  }

  Environment plovexEnvironment() const { return {"PLOVEX_SOCKET=" + plovexSocket_}; }
  Environment inPersonEnvironment() const { return {"PLOVEX_SOCKET=" + inPersonSocket_}; }
  const std::string& floorSocket() const { return floorSocket_; }
  const std::string& answeringSocket() const { return answeringSocket_; }
  pid_t answeringRelayPid() const { return answeringRelay_.pid; }
  const std::string& busAddress() const { return busAddress_; }
  const std::string& plovexSocket() const { return plovexSocket_; }
  pid_t daemonPid() const { return daemon_.pid; }
  pid_t inPersonDaemonPid() const { return inPersonDaemon_.pid; }
  pid_t busPid() const { return bus_.pid; }
  pid_t relayPid() const { return relay_.pid; }

  void stopAll() {
    for (Server* s : {&host_, &daemon_, &inPersonHost_, &inPersonDaemon_, &registrant_, &bus_,
                      &floorService_, &relay_, &answeringService_, &answeringRelay_})
      stopServer(*s);
  }

 private:
  bool startAndWait(const std::vector<std::string>& argv, const Environment& env, Server& s) {
    if (!startUntilReady(argv, env, s, READY_TIMEOUT_MS)) {
      std::fprintf(stderr, "bench: %s did not get ready\n", argv[0].c_str());
      return false;
    }
    return true;
  }

  const Options& options_;
  std::string dir_;
  unsigned size_;
  std::string floorSocket_, answeringSocket_, busAddress_, plovexSocket_, inPersonSocket_;
  Server relay_, floorService_, answeringRelay_, answeringService_, bus_, registrant_, daemon_,
      host_, inPersonDaemon_, inPersonHost_;
};

void printSummaries(const char* work, const std::vector<Contender>& contenders,
                    const std::vector<Summary>& summaries) {
  std::printf("%-28s", work);
  for (size_t i = 0; i < contenders.size(); ++i)
    std::printf("  %s %s (min %s)%s", contenders[i].label.c_str(),
                milliseconds(summaries[i].median).c_str(), milliseconds(summaries[i].low).c_str(),
                summaries[i].failed ? " FAILED" : "");
  std::printf("\n");
  std::fflush(stdout);
}

/// The median seconds per round trip reported by rtt probes, run alternately.
std::vector<double> timeRoundTrips(const std::vector<Contender>& probes, unsigned runs) {
  std::vector<std::vector<double>> samples(probes.size());
  for (unsigned round = 0; round <= runs; ++round) {
    for (size_t i = 0; i < probes.size(); ++i) {
      Server probe;
      std::string line;
      if (!startServer(probes[i].argv, probes[i].env, probe) ||
          !readLine(probe, line, READY_TIMEOUT_MS)) {
        std::fprintf(stderr, "bench: %s gave no result\n", probes[i].label.c_str());
        stopServer(probe);
        return {};
      }
      stopServer(probe);
      if (round > 0) samples[i].push_back(std::strtod(line.c_str(), nullptr));
    }
  }
  std::vector<double> medians;
  for (auto& s : samples) medians.push_back(medianOf(s));
  return medians;
}

// Whether `plovexd --stats` on `socket` lists `count` monitors.
bool daemonListsMonitors(const Options& options, const std::string& socket, unsigned count) {
  Server stats;
  if (!startServer({options.bin + "/plovexd", "--stats", "--socket", socket}, {}, stats, false, -1,
                   true)) {
    return false;
  }
  const std::string wanted = "monitors: " + std::to_string(count);
  bool found = false;
  std::string line;
  while (readLine(stats, line, READY_TIMEOUT_MS)) found = found || line == wanted;
  waitServer(stats);
  return found;
}

/// `plovex list` with no monitor, with a plovex-monitor attached that writes its text to
/// /dev/null, and with one that never reads (the same, stopped by SIGSTOP), alternately: each
/// round times a run without, starts a fresh monitor and waits until the daemon lists it,
/// times a run, stops the monitor, times a run, and ends it (the monitor then reads what was
/// queued, untimed). Summaries in that order.
std::vector<Summary> timeWithMonitors(const Options& options, const Stacks& stacks, unsigned runs) {
  const std::vector<std::string> list = {options.bin + "/plovex", "list"};
  std::vector<std::vector<double>> times(3);
  std::vector<Summary> summaries(3);
  auto timeOne = [&](size_t which, unsigned round) {
    Run run = runTimed(list, stacks.plovexEnvironment());
    summaries[which].failed |= run.exitStatus != 0;
    if (round > 0) times[which].push_back(run.seconds);  // round 0 warms up
  };
  for (unsigned round = 0; round <= runs; ++round) {
    timeOne(0, round);
    Server monitor;
    if (!startServer({"/bin/sh", "-c", "exec \"$0\" --socket \"$1\" >/dev/null",
                      options.bin + "/plovex-monitor", stacks.plovexSocket()},
                     {}, monitor, false, -1, true)) {
      summaries[1].failed = summaries[2].failed = true;
      break;
    }
    bool attached = false;
    for (double until = now() + 10; !attached && now() < until;) {
      attached = daemonListsMonitors(options, stacks.plovexSocket(), 1);
    }
    if (!attached) {
      std::fprintf(stderr, "bench: plovex-monitor did not attach\n");
      summaries[1].failed = summaries[2].failed = true;
      stopServer(monitor);
      break;
    }
    timeOne(1, round);
    kill(monitor.pid, SIGSTOP);
    timeOne(2, round);
    kill(monitor.pid, SIGCONT);
    stopServer(monitor);
  }
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i].empty()) {
      summaries[i].failed = true;
      continue;
    }
    summaries[i].median = medianOf(times[i]);
    summaries[i].low = *std::min_element(times[i].begin(), times[i].end());
  }
  return summaries;
}

/// The first count in a file written by `perf stat -x,`; -1 when there is none.
double perfCount(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  double count = -1;
  char line[512];
  while (count < 0 && std::fgets(line, sizeof line, file) != nullptr) {
    if (line[0] == '#' || line[0] == '\n') continue;
    char* end = nullptr;
    double value = std::strtod(line, &end);
    if (end != line && *end == ',') count = value;
  }
  std::fclose(file);
  unlink(path.c_str());
  return count;
}

/// The system calls of one `client` run (its output on a pipe, which the bench reads) and of
/// `server` meanwhile, as the kernel counts them (perf stat of the raw_syscalls:sys_enter
/// tracepoint: exact, and unlike strace it does not slow the processes down, which would change
/// what they do, as a reply that now misses the grace). {-1, -1} without a usable perf.
std::pair<double, double> countSystemCalls(const std::string& dir, const Contender& client,
                                           pid_t server) {
  const std::string perf = "/usr/bin/perf";
  if (!executable(perf)) return {-1, -1};
  const std::string serverFile = dir + "/server.perf", clientFile = dir + "/client.perf";
  Server counter;
  if (!startServer({perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", serverFile, "-p",
                    std::to_string(server)},
                   {}, counter, false, -1, true)) {
    return {-1, -1};
  }
  // perf attaches at once but says nothing when it has; this is ample, and a late attach would
  // only miss the first calls.
  timespec settle{0, 300'000'000};
  nanosleep(&settle, nullptr);
  std::vector<std::string> argv = {perf, "stat",     "-x,", "-e", "raw_syscalls:sys_enter",
                                   "-o", clientFile, "--"};
  argv.insert(argv.end(), client.argv.begin(), client.argv.end());
  Run run = runTimed(argv, client.env, Output::PIPE);
  nanosleep(&settle, nullptr);
  kill(counter.pid, SIGINT);  // perf stat writes its counts on SIGINT
  waitServer(counter);
  double clientCalls = run.exitStatus == 0 ? perfCount(clientFile) : -1;
  return {clientCalls, perfCount(serverFile)};
}

/// Restricts the bench, and so every process it starts from now on, to `cpu`, or lets them
/// use every CPU of `all` when `cpu` is -1.
bool pinTo(int cpu, const cpu_set_t& all) {
  cpu_set_t mask = all;
  if (cpu >= 0) {
    CPU_ZERO(&mask);
    CPU_SET(cpu, &mask);
  }
  if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
    std::perror("bench_driver: sched_setaffinity");
    return false;
  }
  return true;
}

// --- instructions, as callgrind counts them -------------------------------------------------

const char* const VALGRIND = "/usr/bin/valgrind";

// The instructions callgrind counted in the output file `path` (its "summary:" or "totals:"
// line), or -1.
double callgrindTotal(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  char line[512];
  double total = -1;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    double value = 0;
    if (std::sscanf(line, "summary: %lf", &value) == 1 ||
        std::sscanf(line, "totals: %lf", &value) == 1)
      total = value;
  }
  std::fclose(file);
  unlink(path.c_str());
  return total;
}

// `plovex list` under callgrind against the plovexd at `env`: the instructions it ran, or -1.
double listInstructions(const Options& options, const std::string& dir, const Environment& env) {
  const std::string out = dir + "/list.callgrind";
  Run run = runTimed({VALGRIND, "--tool=callgrind", "--callgrind-out-file=" + out,
                      options.bin + "/plovex", "list"},
                     env);
  return run.exitStatus == 0 ? callgrindTotal(out) : -1;
}

// A plovexd under callgrind with bench_host's `size` names, and `plovex list` run against it
// `lists` times (not counted itself): the daemon's instructions, or -1.
double daemonInstructions(const Options& options, const std::string& dir, unsigned size,
                          unsigned lists) {
  const std::string socket = dir + "/counted.sock";
  const std::string out = dir + "/plovexd.callgrind";
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  Server daemon, host;
  bool isReady = startUntilReady({VALGRIND, "--tool=callgrind", "--callgrind-out-file=" + out,
                                  options.bin + "/plovexd", "--socket", socket, "--ready-fd",
                                  std::to_string(ready[1]), "--max-names-per-uid", "1000000"},
                                 {}, daemon, READY_TIMEOUT_MS, ready[1], ready[0]);
  close(ready[0]);
  const Environment env = {"PLOVEX_SOCKET=" + socket};
  bool ran = isReady && startUntilReady({options.benchBin + "/bench_host", std::to_string(size)},
                                        env, host, READY_TIMEOUT_MS);
  for (unsigned i = 0; ran && i < lists; ++i)
    ran = runTimed({options.bin + "/plovex", "list"}, env).exitStatus == 0;
  stopServer(host);
  // SIGTERM: plovexd ends as it does, and callgrind writes its counts.
  if (daemon.process != nullptr) {
    daemon.process->signal(SIGTERM);
    ran = daemon.process->waitExit(READY_TIMEOUT_MS) == 0 && ran;
  }
  daemon = Server{};
  unlink(socket.c_str());
  double total = callgrindTotal(out);
  return ran ? total : -1;
}

// Instructions per listed service in the client (the list of `size` less the list of an empty
// daemon, per name) and per request in plovexd (serving one list less serving none, over the
// 2N + 1 requests of a list: a page, a look-up and a descriptor query per name, near enough).
InstructionCounts countInstructions(const Options& options, const std::string& dir,
                                    const Environment& full, unsigned size) {
  InstructionCounts counts;
  if (!executable(VALGRIND)) {
    std::printf("note: no valgrind: no instruction counts\n");
    return counts;
  }
  // An empty daemon of its own, for the client's fixed part.
  const std::string socket = dir + "/empty.sock";
  int ready[2];
  Server empty;
  if (pipe2(ready, O_CLOEXEC) == 0) {
    bool isReady = startUntilReady(
        {options.bin + "/plovexd", "--socket", socket, "--ready-fd", std::to_string(ready[1])}, {},
        empty, READY_TIMEOUT_MS, ready[1], ready[0]);
    close(ready[0]);
    double withNames = listInstructions(options, dir, full);
    double without = isReady ? listInstructions(options, dir, {"PLOVEX_SOCKET=" + socket}) : -1;
    if (withNames > 0 && without > 0) counts.clientPerService = (withNames - without) / size;
    stopServer(empty);
    unlink(socket.c_str());
  }
  double served = daemonInstructions(options, dir, size, 1);
  double idle = daemonInstructions(options, dir, size, 0);
  if (served > 0 && idle > 0) counts.daemonPerRequest = (served - idle) / (2.0 * size + 1);
  std::printf("%-28s  client %.0f per listed service, plovexd %.0f per request\n",
              "  instructions (callgrind)", counts.clientPerService, counts.daemonPerRequest);
  return counts;
}

// --- plovex against both message buses, side by side -------------------------------------------

// A bus's configuration for this bench: anyone may connect, own and call anything and receive
// every reply (dbus-broker denies what is not allowed), with room for 10000+ names; `listen` is
// the address line, empty for dbus-broker, which takes its socket instead.
bool writeBusConfig(const std::string& path, const std::string& listen) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file,
               "<busconfig>\n"
               "  <type>session</type>\n"
               "%s"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow send_type=\"method_call\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "  <limit name=\"max_names_per_connection\">100000</limit>\n"
               "  <limit name=\"max_match_rules_per_connection\">100000</limit>\n"
               "</busconfig>\n",
               listen.c_str());
  std::fclose(file);
  return true;
}

// One stack of the side-by-side rows: how its clients reach it and how its services start.
struct PairStack {
  std::string label;
  Environment env;               // of its clients and services (plovex: the socket)
  std::string address;           // a bus's address, empty for plovex
  std::vector<Server> services;  // one per throughput pair
};

constexpr unsigned PAIRS = 16;
constexpr unsigned PAIR_CALLS = 2000;  // per client, in one throughput batch

std::string pairName(unsigned i) { return "bench.pair.n" + std::to_string(i); }

std::vector<std::string> serviceArgv(const Options& options, const PairStack& stack,
                                     const std::string& name) {
  if (stack.address.empty()) return {options.benchBin + "/bench_host", "--pool", "1", "0", name};
  return {options.benchBin + "/peer_registrant", stack.address, "--one", name};
}

std::vector<std::string> probeArgv(const Options& options, const PairStack& stack, const char* mode,
                                   const std::string& name, unsigned count) {
  if (stack.address.empty())
    return {options.benchBin + "/plovex_probe", mode, name, std::to_string(count)};
  return {options.benchBin + "/peer_probe", stack.address, mode, name, std::to_string(count)};
}

// Calls per second of PAIRS clients at once, each calling its own service: started, connected,
// then let go together; the clock runs to the last exit. 0 when a client failed.
double pairThroughput(const Options& options, const PairStack& stack) {
  std::vector<Server> clients(PAIRS);
  for (unsigned i = 0; i < PAIRS; ++i) {
    if (!startServer(probeArgv(options, stack, "load", pairName(i), PAIR_CALLS), stack.env,
                     clients[i], true) ||
        !waitForOutput(clients[i], READY_TIMEOUT_MS)) {
      for (Server& client : clients) stopServer(client);
      return 0;
    }
  }
  const double start = now();
  for (Server& client : clients) {
    if (write(client.input.get(), "g", 1) != 1) return 0;
  }
  bool failed = false;
  for (Server& client : clients) failed |= waitServer(client) != 0;
  const double seconds = now() - start;
  return failed || seconds <= 0 ? 0 : PAIRS * PAIR_CALLS / seconds;
}

// The round trip, a look-up and throughput at PAIRS pairs: plovex, the private dbus-daemon of
// `stacks` and a private dbus-broker started here, alternately, in one run. Rows that could
// not be measured are missing.
BusRows compareBuses(const Options& options, const std::string& dir, const Stacks& stacks,
                     const std::string& name, unsigned runs) {
  BusRows rows;
  std::vector<PairStack> pairStacks;
  pairStacks.push_back({"plovex", stacks.plovexEnvironment(), "", {}});
  pairStacks.push_back({"dbus-daemon", {}, stacks.busAddress(), {}});
  Server broker, brokerRegistrant;
  const std::string brokerSocket = dir + "/broker.sock";
  const std::string brokerConfig = dir + "/broker.conf";
  std::string line;
  if (executable("/usr/bin/dbus-broker-launch") && executable(options.benchBin + "/peer_broker") &&
      writeBusConfig(brokerConfig, "") &&
      startServer({options.benchBin + "/peer_broker", brokerSocket, brokerConfig}, {}, broker,
                  false, -1, true) &&
      readLine(broker, line, READY_TIMEOUT_MS) && line == "ready") {
    pairStacks.push_back({"dbus-broker", {}, "unix:path=" + brokerSocket, {}});
  } else {
    std::printf("note: no private dbus-broker (it needs root and dbus-broker): without it\n");
  }
  // The name the round trips and look-ups use, on the broker too (plovex's host and the
  // dbus-daemon's registrant serve it already).
  bool served = true;
  if (pairStacks.size() == 3) {
    served = startUntilReady(
        {options.benchBin + "/peer_registrant", pairStacks[2].address, "--one", name}, {},
        brokerRegistrant, READY_TIMEOUT_MS);
  }
  if (!served) {
    std::fprintf(stderr, "bench: a bus's registrant did not start\n");
    stopServer(broker);
    return rows;
  }
  std::vector<Contender> rtt, lookUp;
  for (const PairStack& stack : pairStacks) {
    rows.labels.push_back(stack.label);
    rtt.push_back(
        {stack.label, probeArgv(options, stack, "rtt", name, options.rttCount), stack.env});
    lookUp.push_back(
        {stack.label, probeArgv(options, stack, "lookup", name, options.rttCount), stack.env});
  }
  rows.roundTrips = timeRoundTrips(rtt, runs);
  rows.lookUps = timeRoundTrips(lookUp, runs);

  bool started = true;
  for (PairStack& stack : pairStacks) {
    stack.services.resize(PAIRS);
    for (unsigned i = 0; started && i < PAIRS; ++i) {
      started = startUntilReady(serviceArgv(options, stack, pairName(i)), stack.env,
                                stack.services[i], READY_TIMEOUT_MS);
    }
  }
  if (started) {
    // A few batches each: one batch is 32 processes and 32000 calls.
    const unsigned batches = std::max(3u, std::min(runs, 7u));
    std::vector<std::vector<double>> samples(pairStacks.size());
    for (unsigned round = 0; round <= batches; ++round) {
      for (size_t i = 0; i < pairStacks.size(); ++i) {
        double rate = pairThroughput(options, pairStacks[i]);
        if (round > 0) samples[i].push_back(rate);  // round 0 warms up
      }
    }
    for (auto& sample : samples) rows.throughput.push_back(medianOf(sample));
  } else {
    std::fprintf(stderr, "bench: a service of the throughput pairs did not start\n");
  }
  for (PairStack& stack : pairStacks)
    for (Server& service : stack.services) stopServer(service);
  for (Server* server : {&brokerRegistrant, &broker}) stopServer(*server);
  unlink(brokerConfig.c_str());
  return rows;
}

void printBusRows(const BusRows& rows) {
  auto line = [&](const char* work, const std::vector<double>& values, bool rate) {
    if (values.empty() || values.size() != rows.labels.size()) return;
    std::printf("%-28s", work);
    for (size_t i = 0; i < values.size(); ++i) {
      if (rate)
        std::printf("  %s %.0f calls/s", rows.labels[i].c_str(), values[i]);
      else
        std::printf("  %s %s", rows.labels[i].c_str(), microseconds(values[i]).c_str());
    }
    std::printf("\n");
  };
  line("round trip, in process", rows.roundTrips, false);
  line("look-up, in process", rows.lookUps, false);
  line("throughput, 16 pairs", rows.throughput, true);
}

int runTable(const Options& options, int pinCpu) {
  char pattern[] = "/tmp/plovex-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  bool havePlovex = executable(options.bin + "/plovex") && executable(options.bin + "/plovexd") &&
                    executable(options.benchBin + "/bench_host");
  bool haveProbe = executable(options.benchBin + "/plovex_probe");
  if (!havePlovex)
    std::printf("note: plovex, plovexd or bench_host missing: floor and peer only\n");
  std::printf(
      "== %s ==\nruns per contender: %u (%u at N >= 10000), medians, alternating, after one "
      "warm-up run each\n\n",
      pinCpu >= 0 ? ("all on CPU " + std::to_string(pinCpu)).c_str() : "not pinned", options.runs,
      options.largeRuns);

  // lists[size][output] holds the summaries of FLOOR, FLOOR_PRINTING, PEER, PLOVEX, IN_PERSON.
  std::map<unsigned, std::map<Output, std::vector<Summary>>> lists;
  std::map<unsigned, std::vector<long>> listPeaks;  // kilobytes: floor, peer, plovex
  std::optional<std::vector<Summary>> checks, calls, startups;
  std::optional<std::vector<Summary>> monitored;  // list 1000: no monitor, reading, stopped
  std::vector<double> roundTrips;
  BusRows busRows;
  InstructionCounts instructions;
  std::vector<SystemCalls> systemCalls;
  long daemonKilobytes = -1, busKilobytes = -1;
  unsigned detailSize = 0;
  for (unsigned size : options.sizes)
    if (size <= 1000) detailSize = size;

  for (unsigned size : options.sizes) {
    Stacks stacks(options, dir, size);
    if (!stacks.startFloor() || !stacks.startPeer() || (havePlovex && !stacks.startPlovex()))
      return 1;
    const std::string name = serviceName(size / 2);
    const std::string floorClient = options.benchBin + "/floor_client";
    // In the order of FLOOR ... IN_PERSON (report.h).
    std::vector<Contender> list = {
        {"floor", {floorClient, stacks.floorSocket(), "list"}, {}},
        {"floor+output", {floorClient, stacks.floorSocket(), "list-print"}, {}},
        {"peer", {"/usr/bin/busctl", "--address=" + stacks.busAddress(), "--no-pager", "list"}, {}},
        {"floor D", {floorClient, stacks.answeringSocket(), "list"}, {}},
        {"floor D+output", {floorClient, stacks.answeringSocket(), "list-print"}, {}},
    };
    if (havePlovex) {
      list.push_back({"plovex", {options.bin + "/plovex", "list"}, stacks.plovexEnvironment()});
      list.push_back(
          {"in person", {options.bin + "/plovex", "list"}, stacks.inPersonEnvironment()});
    }
    for (const OutputKind& kind : OUTPUTS) {
      for (Contender& contender : list) contender.output = kind.output;
      std::string work = "list, N = " + std::to_string(size) + ", " + kind.name;
      lists[size][kind.output] =
          timeAlternately(list, size >= 10000 ? options.largeRuns : options.runs);
      printSummaries(work.c_str(), list, lists[size][kind.output]);
    }
    std::printf("%-28s", "  peak memory");
    for (const Contender& contender : list) {
      if (contender.label.find("output") != std::string::npos || contender.label == "floor D" ||
          contender.label == "in person")
        continue;
      listPeaks[size].push_back(peakMemory(options, contender, 3));
      std::printf("  %s %s", contender.label.c_str(), megabytes(listPeaks[size].back()).c_str());
    }
    std::printf("\n");

    if (size == detailSize) {
      std::vector<Contender> check = {
          {"floor", {floorClient, stacks.floorSocket(), "check", name}, {}},
          {"peer",
           {"/usr/bin/busctl", "--address=" + stacks.busAddress(), "--no-pager", "status", name},
           {}},
      };
      std::vector<Contender> call = {
          {"floor", {floorClient, stacks.floorSocket(), "call", name}, {}},
          {"peer",
           {"/usr/bin/busctl", "--address=" + stacks.busAddress(), "call", name, "/bench",
            SERVICE_DESCRIPTOR, "Echo", "i", "1"},
           {}},
          // plovexd answers the descriptor query of `call`; this floor's relay does too.
          {"floor D", {floorClient, stacks.answeringSocket(), "call", name}, {}},
      };
      std::vector<Contender> startup = {
          {"floor", {floorClient, dir + "/nothing.sock", "check", name}, {}},
      };
      if (havePlovex) {
        check.push_back(
            {"plovex", {options.bin + "/plovex", "check", name}, stacks.plovexEnvironment()});
        call.insert(call.begin() + 2, {"plovex",
                                       {options.bin + "/plovex", "call", name, "1", "i32", "1"},
                                       stacks.plovexEnvironment()});
        startup.push_back({"plovex",
                           {options.bin + "/plovex", "check", name},
                           {"PLOVEX_SOCKET=" + dir + "/nothing.sock"}});
      }
      checks = timeAlternately(check, options.runs);
      printSummaries("check NAME", check, *checks);
      calls = timeAlternately(call, options.runs);
      printSummaries("call NAME 1 i32 1", call, *calls);
      // Both fail to connect on purpose: this is start-up and exit alone.
      startups = timeAlternately(startup, options.runs, true);
      printSummaries("start, no server", startup, *startups);
      if (havePlovex && haveProbe) {
        std::string count = std::to_string(options.rttCount);
        std::vector<Contender> probes = {
            {"floor", {floorClient, stacks.floorSocket(), "rtt", name, count}, {}},
            {"plovex",
             {options.benchBin + "/plovex_probe", "rtt", name, count},
             stacks.plovexEnvironment()},
        };
        roundTrips = timeRoundTrips(probes, options.runs);
        if (roundTrips.size() == 2)
          std::printf("%-28s  floor %s  plovex %s\n", "relayed round trip",
                      microseconds(roundTrips[0]).c_str(), microseconds(roundTrips[1]).c_str());
        if (executable(options.benchBin + "/peer_probe")) {
          busRows = compareBuses(options, dir, stacks, name, options.runs);
          printBusRows(busRows);
        }
      }
    }
    if (size == 1000 && havePlovex) {
      instructions = countInstructions(options, dir, stacks.plovexEnvironment(), size);
    }
    if (size == 1000) {
      // Per listed service: the client's calls; per request the middle process answers (the
      // handshake, one listing page and two per name): the daemon's. Through a pipe, at 1000.
      const double requests = 2.0 * size + 2;
      for (const char* label : {"floor D+output", "plovex", "in person"}) {
        auto contender = std::find_if(list.begin(), list.end(),
                                      [&](const Contender& c) { return c.label == label; });
        if (contender == list.end()) continue;
        pid_t server = contender->label == "plovex"      ? stacks.daemonPid()
                       : contender->label == "in person" ? stacks.inPersonDaemonPid()
                                                         : stacks.answeringRelayPid();
        auto [client, middle] = countSystemCalls(dir, *contender, server);
        SystemCalls counted{contender->label, client < 0 ? -1 : client / size,
                            middle < 0 ? -1 : middle / requests};
        std::printf("%-28s  %s: client %.2f per listed service, middle process %.2f per request\n",
                    "  system calls (perf)", counted.label.c_str(), counted.clientPerService,
                    counted.middlePerRequest);
        systemCalls.push_back(counted);
      }
    }
    // After every run of this size: the servers' peaks with N names and every client served.
    long daemonPeak = havePlovex ? peakResidentKilobytes(stacks.daemonPid()) : -1;
    long busPeak = peakResidentKilobytes(stacks.busPid());
    long relayPeak = peakResidentKilobytes(stacks.relayPid());
    std::printf("%-28s  floor relay %s  peer daemon %s  plovexd %s\n", "  server peak memory",
                megabytes(relayPeak).c_str(), megabytes(busPeak).c_str(),
                havePlovex ? megabytes(daemonPeak).c_str() : "-");
    if (size == detailSize) {
      daemonKilobytes = daemonPeak;
      busKilobytes = busPeak;
    }
    // After the daemon's peak: a monitor that never reads grows the daemon's queue.
    if (havePlovex && size == 1000 && executable(options.bin + "/plovex-monitor")) {
      monitored = timeWithMonitors(options, stacks, options.runs);
      std::vector<Contender> labels = {
          {"no monitor", {}, {}}, {"monitor", {}, {}}, {"stopped monitor", {}, {}}};
      printSummaries("list, N = 1000, monitors", labels, *monitored);
    }
    stacks.stopAll();
  }
  for (const char* file : {"floor.sock", "floor-answering.sock", "bus.conf", "bus.sock",
                           "plovexd.sock", "plovexd-in-person.sock"})
    unlink((dir + "/" + file).c_str());
  rmdir(dir.c_str());

  Measured measured;
  measured.havePlovex = havePlovex;
  measured.haveProbe = haveProbe;
  measured.detailSize = detailSize;
  measured.lists = std::move(lists);
  measured.listPeaks = std::move(listPeaks);
  measured.checks = std::move(checks);
  measured.calls = std::move(calls);
  measured.startups = std::move(startups);
  measured.monitored = std::move(monitored);
  measured.roundTrips = std::move(roundTrips);
  measured.systemCalls = std::move(systemCalls);
  measured.buses = std::move(busRows);
  measured.instructions = instructions;
  measured.daemonKilobytes = daemonKilobytes;
  measured.busKilobytes = busKilobytes;
  printTargetTable(targetRows(measured), pinCpu, options.runs);
  return anyFailed(measured) ? 1 : 0;
}

}  // namespace
}  // namespace plovex::bench

int main(int argc, char** argv) {
  plovex::bench::Options options;
  bool runsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc) {
      options.bin = argv[++i];
    } else if (a == "--bench-bin" && i + 1 < argc) {
      options.benchBin = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      options.runs = static_cast<unsigned>(std::atoi(argv[++i]));
      options.largeRuns = options.runs;
      runsGiven = true;
    } else if (a == "--sizes" && i + 1 < argc) {
      options.sizes.clear();
      for (char* s = std::strtok(argv[++i], ","); s != nullptr; s = std::strtok(nullptr, ","))
        options.sizes.push_back(static_cast<unsigned>(std::atoi(s)));
    } else if (a == "--pin" && i + 1 < argc) {
      options.tables = {std::atoi(argv[++i])};
    } else if (a == "--no-pin") {
      options.tables = {-1};
    } else if (a == "--quick") {
      options.quick = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_driver --bin DIR --bench-bin DIR [--quick] [--runs R] "
                   "[--sizes N,N,...] [--pin CPU | --no-pin]\n");
      return 2;
    }
  }
  if (options.quick) {
    if (!runsGiven) options.runs = 11;
    options.rttCount = 500;
    options.sizes.erase(std::remove(options.sizes.begin(), options.sizes.end(), 10000u),
                        options.sizes.end());
  }
  if (options.bin.empty() || options.benchBin.empty() || options.runs < 1) {
    std::fprintf(stderr, "bench_driver: --bin and --bench-bin are required\n");
    return 2;
  }
  if (options.tables.empty())
    options.tables = {-1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1};
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) {
    std::perror("bench_driver: sched_getaffinity");
    return 2;
  }
  int status = 0;
  for (int cpu : options.tables) {
    // Children inherit the mask: one CPU takes cross-CPU wake-ups out of the round trips.
    if (!plovex::bench::pinTo(cpu, all)) return 2;
    status |= plovex::bench::runTable(options, cpu);
  }
  return status;
}
