// SPDX-License-Identifier: Apache-2.0
// bench_ctl: plovexctl's whole-process times against plovex's, on a private plovexd, each pair
// run alternately, medians of R runs after one warm-up run each:
//
//   call    plovexctl call calculator add 2 3   against   plovex call calculator 1 i32 2 i32 3
//           (the description installed, and served by the service; target at most 1.3x)
//   list    plovexctl list --json               against   plovex list
//           (N services of bench_host, default 10000; target at most 1.3x)
//
//   bench_ctl --bin DIR --bench-bin DIR --interfaces DIR [--runs R] [--size N]
//
// It prints one line per pair with both medians and the ratio, and "ok" or "MISSED" against
// the target; it never fails on a time (the figures go to docs/performance.md).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness/process.h"

namespace plovex::bench {
namespace {

constexpr int READY_TIMEOUT_MS = 120000;
constexpr double TARGET_RATIO = 1.3;

struct Options {
  std::string bin, benchBin, interfaces;
  unsigned runs = 31;
  unsigned size = 10000;
};

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Starts plovexd on `socket` and waits for its ready line.
bool startDaemon(const Options& options, const std::string& socket, Server& daemon) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  bool isReady = startUntilReady({options.bin + "/plovexd", "--socket", socket, "--ready-fd",
                                  std::to_string(ready[1]), "--max-names-per-uid", "1000000"},
                                 {}, daemon, READY_TIMEOUT_MS, ready[1], ready[0]);
  close(ready[0]);
  return isReady;
}

struct Contender {
  const char* label;
  std::vector<std::string> argv;
  Environment env;
  Output output = Output::DEV_NULL;
};

// Runs each contender `runs` times, alternately after one warm-up run each; their medians, or
// an empty vector when a run failed.
std::vector<double> timeAlternately(const std::vector<Contender>& contenders, unsigned runs) {
  std::vector<std::vector<double>> times(contenders.size());
  for (unsigned round = 0; round <= runs; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      Run run = runTimed(contenders[i].argv, contenders[i].env, contenders[i].output);
      if (run.exitStatus != 0) {
        std::fprintf(stderr, "bench_ctl: %s exited with %d\n", contenders[i].label, run.exitStatus);
        return {};
      }
      if (round > 0) times[i].push_back(run.seconds);
    }
  }
  std::vector<double> medians;
  for (const auto& series : times) medians.push_back(medianOf(series));
  return medians;
}

void report(const char* what, const std::vector<Contender>& contenders,
            const std::vector<double>& medians) {
  std::printf("%s\n", what);
  for (size_t i = 0; i < contenders.size(); ++i) {
    std::printf("  %-40s %9.3f ms", contenders[i].label, medians[i] * 1000);
    if (i > 0) {
      double ratio = medians[i] / medians[0];
      std::printf("   %.2fx (target at most %.1fx: %s)", ratio, TARGET_RATIO,
                  ratio <= TARGET_RATIO ? "ok" : "MISSED");
    }
    std::printf("\n");
  }
}

int run(const Options& options) {
  char pattern[] = "/tmp/bench-ctl.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string callSocket = dir + "/call.sock", listSocket = dir + "/list.sock";
  Server callDaemon, examples, listDaemon, host;
  int status = 0;
  if (!startDaemon(options, callSocket, callDaemon) ||
      !startUntilReady({options.bin + "/plovex-examples"}, {"PLOVEX_SOCKET=" + callSocket},
                       examples, READY_TIMEOUT_MS) ||
      !startDaemon(options, listSocket, listDaemon) ||
      !startUntilReady({options.benchBin + "/bench_host", std::to_string(options.size)},
                       {"PLOVEX_SOCKET=" + listSocket}, host, READY_TIMEOUT_MS)) {
    std::fprintf(stderr, "bench_ctl: the daemons and services did not get ready\n");
    status = 1;
  } else {
    const Environment installed = {"PLOVEX_SOCKET=" + callSocket,
                                   "PLOVEX_INTERFACES=" + options.interfaces};
    const Environment served = {"PLOVEX_SOCKET=" + callSocket, "PLOVEX_INTERFACES="};
    std::vector<Contender> calls = {
        {"plovex call calculator 1 i32 2 i32 3",
         {options.bin + "/plovex", "call", "calculator", "1", "i32", "2", "i32", "3"},
         installed},
        {"plovexctl call calculator add 2 3",
         {options.bin + "/plovexctl", "call", "calculator", "add", "2", "3"},
         installed},
        {"  (its description served)",
         {options.bin + "/plovexctl", "call", "calculator", "add", "2", "3"},
         served},
    };
    // A calculator that serves no description is measured with the installed one only.
    if (runTimed(calls[2].argv, calls[2].env).exitStatus != 0) calls.pop_back();
    std::vector<double> callTimes = timeAlternately(calls, options.runs);
    const Environment listing = {"PLOVEX_SOCKET=" + listSocket};
    std::vector<Contender> lists = {
        {"plovex list", {options.bin + "/plovex", "list"}, listing},
        {"plovexctl list --json", {options.bin + "/plovexctl", "list", "--json"}, listing},
    };
    std::vector<double> listTimes = timeAlternately(lists, options.runs);
    if (callTimes.empty() || listTimes.empty()) {
      status = 1;
    } else {
      std::printf("runs per contender: %u, medians, alternating, after one warm-up run each\n",
                  options.runs);
      report("call", calls, callTimes);
      report(("list, N = " + std::to_string(options.size) + ", /dev/null").c_str(), lists,
             listTimes);
    }
  }
  for (Server* server : {&host, &listDaemon, &examples, &callDaemon}) stopServer(*server);
  rmdir(dir.c_str());
  return status;
}

}  // namespace
}  // namespace plovex::bench

int main(int argc, char** argv) {
  plovex::bench::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool hasValue = i + 1 < argc;
    if (word == "--bin" && hasValue) {
      options.bin = argv[++i];
    } else if (word == "--bench-bin" && hasValue) {
      options.benchBin = argv[++i];
    } else if (word == "--interfaces" && hasValue) {
      options.interfaces = argv[++i];
    } else if (word == "--runs" && hasValue) {
      options.runs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (word == "--size" && hasValue) {
      options.size = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: bench_ctl --bin DIR --bench-bin DIR --interfaces DIR [--runs R] "
                   "[--size N]\n");
      return 2;
    }
  }
  if (options.bin.empty() || options.benchBin.empty() || options.interfaces.empty() ||
      options.runs == 0) {
    std::fprintf(stderr, "bench_ctl: --bin, --bench-bin and --interfaces are required\n");
    return 2;
  }
  return plovex::bench::run(options);
}
