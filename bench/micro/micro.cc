// SPDX-License-Identifier: Apache-2.0
// bench_micro: micro-benchmarks of the platform's hot paths.
//   parcels      writes, reads and the printed form
//   strings      UTF-8 to UTF-16
//   round trip   one relayed call through plovexd, in process, against the floor's relay
//   throughput   relayed calls, and look-ups answered by the middle process, per second with
//                1, 4 and 16 client processes at once
//   proxies      example.ICalculator's add through the generated Proxy against the same call
//                written by hand, in process and relayed to plovex-examples
// The last two need running servers: main starts a floor relay and service, and a plovexd
// with a bench_host, in a temporary folder, and stops them by pid at the end.
//
//   bench_micro --bin DIR --bench-bin DIR [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/floor/protocol.h"
#include "bench/harness/process.h"
#include "bench/names.h"
#include "calculator.h"
#include "examples/calculator_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/strings.h"
#include "platform/text_output.h"

namespace plovex::bench {
namespace {

// Where the servers are, set by main before the benchmarks run.
std::string gBenchBin;
std::string gFloorSocket;
std::string gPlovexSocket;
constexpr unsigned LOAD_CALLS = 2000;  // calls per client process in a throughput batch

class DiscardingOutput : public TextOutput {
 public:
  void write(const char* text, size_t length) override {
    benchmark::DoNotOptimize(text);
    bytes_ += length;
  }
  size_t bytes_ = 0;
};

const String16& descriptor() {
  static const String16 text(SERVICE_DESCRIPTOR);
  return text;
}

void BM_ParcelWriteCallRequest(benchmark::State& state) {
  // What `plovex call NAME 3 i32 7 s16 hello` builds.
  const String16 word("hello");
  for (auto _ : state) {
    Parcel request;
    request.writeInterfaceToken(descriptor());
    request.writeInt32(7);
    request.writeString16(word);
    benchmark::DoNotOptimize(request.data());
  }
}
BENCHMARK(BM_ParcelWriteCallRequest);

void BM_ParcelWriteInt32(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Parcel parcel;
    for (int32_t i = 0; i < count; ++i) parcel.writeInt32(i);
    benchmark::DoNotOptimize(parcel.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ParcelWriteInt32)->Arg(1)->Arg(256);

void BM_ParcelReadString16(benchmark::State& state) {
  Parcel parcel;
  parcel.writeString16(descriptor());
  for (auto _ : state) {
    parcel.setDataPosition(0);
    String16 text = parcel.readString16();
    benchmark::DoNotOptimize(text.c_str());
  }
}
BENCHMARK(BM_ParcelReadString16);

void BM_ParcelReadInt32(benchmark::State& state) {
  Parcel parcel;
  for (int32_t i = 0; i < 256; ++i) parcel.writeInt32(i);
  for (auto _ : state) {
    parcel.setDataPosition(0);
    int32_t sum = 0;
    for (int i = 0; i < 256; ++i) sum += parcel.readInt32();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ParcelReadInt32);

void BM_ParcelPrint(benchmark::State& state) {
  Parcel parcel;
  for (int64_t i = 0; i < state.range(0) / 4; ++i) parcel.writeInt32(static_cast<int32_t>(i * 977));
  DiscardingOutput out;
  for (auto _ : state) parcel.print(out, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParcelPrint)->Arg(12)->Arg(1024);

void BM_Utf8ToUtf16(benchmark::State& state) {
  // range 0: 0 = a service name (ASCII), 1 = mixed text with 2-, 3- and 4-byte sequences, 4 KiB
  std::string text = serviceName(42);
  if (state.range(0) == 1) {
    text.clear();
    while (text.size() < 4096) text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ascii ";
  }
  for (auto _ : state) {
    String16 units(text.data(), text.size());
    benchmark::DoNotOptimize(units.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1);

// The floor's relayed call: the same three hops (client, relay, service) with no parcels.
void BM_RelayedRoundTripFloor(benchmark::State& state) {
  int fd = floor::connectTo(gFloorSocket.c_str());
  std::string reply, scratch;
  std::string name = serviceName(0);
  if (fd < 0 || !floor::roundTrip(fd, floor::CHECK, name.data(), name.size(), reply, scratch)) {
    state.SkipWithError("no floor relay");
    return;
  }
  uint32_t body[3] = {1, ECHO_CODE, 1};
  for (auto _ : state)
    if (!floor::roundTrip(fd, floor::RELAY, body, sizeof body, reply, scratch)) {
      state.SkipWithError("floor call failed");
      break;
    }
  close(fd);
}
BENCHMARK(BM_RelayedRoundTripFloor)->Unit(benchmark::kMicrosecond);

void BM_RelayedRoundTripPlovex(benchmark::State& state) {
  sp<ServiceManager> manager = defaultServiceManager();
  sp<IBinder> binder =
      manager != nullptr ? manager->findService(String16(serviceName(0).c_str())) : nullptr;
  if (binder == nullptr) {
    state.SkipWithError("no plovexd or bench_host");
    return;
  }
  for (auto _ : state) {
    Parcel request;
    request.writeInt32(1);
    Parcel reply;
    if (binder->sendTransaction(ECHO_CODE, request, &reply) != OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
}
BENCHMARK(BM_RelayedRoundTripPlovex)->Unit(benchmark::kMicrosecond);

// example.ICalculator.add(2, 3) as a caller wrote it before interface files: the token, two
// int32, the call, one int32 read back and the parcel's error state checked.
bool addByHand(const sp<IBinder>& binder, int32_t& sum) {
  static const String16 token(example::ICalculator::DESCRIPTOR);
  Parcel request;
  request.writeInterfaceToken(token);
  request.writeInt32(2);
  request.writeInt32(3);
  Parcel reply;
  if (binder->sendTransaction(1, request, &reply) != OK) return false;
  sum = reply.readInt32();
  return reply.errorCheck() == OK;
}

// The same call through the generated Proxy, made once, as a caller keeps it.
template <typename Add>
void runAdd(benchmark::State& state, const sp<IBinder>& binder, Add add) {
  if (binder == nullptr) {
    state.SkipWithError("no calculator");
    return;
  }
  for (auto _ : state) {
    int32_t sum = 0;
    if (!add(sum) || sum != 5) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
}

void runAddByHand(benchmark::State& state, const sp<IBinder>& binder) {
  runAdd(state, binder, [&](int32_t& sum) { return addByHand(binder, sum); });
}

void runAddByProxy(benchmark::State& state, const sp<IBinder>& binder) {
  example::ICalculator::Proxy calculator(binder);
  runAdd(state, binder, [&](int32_t& sum) { return calculator.add(2, 3, sum) == OK; });
}

// In process: the call goes straight to the generated Service's onTransact, so what is measured
// is the two ways of writing and reading the parcels.
const sp<IBinder>& localCalculator() {
  static const sp<IBinder> calculator = makeShared<examples::CalculatorService>();
  return calculator;
}
void BM_CalculatorAddLocalByHand(benchmark::State& state) {
  runAddByHand(state, localCalculator());
}
BENCHMARK(BM_CalculatorAddLocalByHand);
void BM_CalculatorAddLocalByProxy(benchmark::State& state) {
  runAddByProxy(state, localCalculator());
}
BENCHMARK(BM_CalculatorAddLocalByProxy);

// Relayed through plovexd to plovex-examples' calculator.
sp<IBinder> remoteCalculator() {
  sp<ServiceManager> manager = defaultServiceManager();
  return manager != nullptr ? manager->findService(String16("calculator")) : nullptr;
}
void BM_CalculatorAddRelayedByHand(benchmark::State& state) {
  runAddByHand(state, remoteCalculator());
}
BENCHMARK(BM_CalculatorAddRelayedByHand)->Unit(benchmark::kMicrosecond);
void BM_CalculatorAddRelayedByProxy(benchmark::State& state) {
  runAddByProxy(state, remoteCalculator());
}
BENCHMARK(BM_CalculatorAddRelayedByProxy)->Unit(benchmark::kMicrosecond);

// K client processes, each connected and waiting; the clock runs from "go" to the last exit.
void runLoadBatch(benchmark::State& state, const std::vector<std::string>& argv,
                  const Environment& env, int64_t clientCount = -1) {
  const auto clients = static_cast<size_t>(clientCount >= 0 ? clientCount : state.range(0));
  for (auto _ : state) {
    std::vector<Server> servers(clients);
    for (Server& s : servers) {
      if (!startServer(argv, env, s, true) || !waitForOutput(s, 60000)) {
        state.SkipWithError("a load client did not connect");
        for (Server& t : servers) stopServer(t);
        return;
      }
    }
    double start = now();
    for (Server& s : servers) {
      if (write(s.input.get(), "g", 1) != 1) state.SkipWithError("a load client went away");
    }
    bool failed = false;
    for (Server& s : servers) failed |= waitServer(s) != 0;
    state.SetIterationTime(now() - start);
    if (failed) {
      state.SkipWithError("a load client failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(clients * LOAD_CALLS));
}

void BM_ThroughputFloor(benchmark::State& state) {
  runLoadBatch(state,
               {gBenchBin + "/floor_client", gFloorSocket, "load", serviceName(0),
                std::to_string(LOAD_CALLS)},
               {});
}
BENCHMARK(BM_ThroughputFloor)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ThroughputPlovex(benchmark::State& state) {
  runLoadBatch(state,
               {gBenchBin + "/plovex_probe", "load", serviceName(0), std::to_string(LOAD_CALLS)},
               {"PLOVEX_SOCKET=" + gPlovexSocket});
}
BENCHMARK(BM_ThroughputPlovex)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with look-ups, which the middle process answers itself: its own throughput, with
// no service behind it to wait for.
void BM_ThroughputLookUpFloor(benchmark::State& state) {
  runLoadBatch(state,
               {gBenchBin + "/floor_client", gFloorSocket, "load-check", serviceName(0),
                std::to_string(LOAD_CALLS)},
               {});
}
BENCHMARK(BM_ThroughputLookUpFloor)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ThroughputLookUpPlovex(benchmark::State& state) {
  runLoadBatch(
      state,
      {gBenchBin + "/plovex_probe", "load-check", serviceName(0), std::to_string(LOAD_CALLS)},
      {"PLOVEX_SOCKET=" + gPlovexSocket});
}
BENCHMARK(BM_ThroughputLookUpPlovex)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Relayed calls from 16 clients to one object served on a pool of 1 or 4 threads (the first
// argument), answering at once or after a 100 us wait (the second): what the pool buys when
// the daemon is the limit, and when the service's own waiting is.
constexpr int64_t POOL_CLIENTS = 16;
std::string poolName(int64_t threads, int64_t waitUs) {
  return "bench.pool.t" + std::to_string(threads) + ".w" + std::to_string(waitUs);
}

void BM_ThroughputPool(benchmark::State& state) {
  runLoadBatch(state,
               {gBenchBin + "/plovex_probe", "load", poolName(state.range(0), state.range(1)),
                std::to_string(LOAD_CALLS)},
               {"PLOVEX_SOCKET=" + gPlovexSocket}, POOL_CLIENTS);
}
BENCHMARK(BM_ThroughputPool)
    ->ArgNames({"threads", "wait_us"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 100})
    ->Args({4, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

bool startAndWait(const std::vector<std::string>& argv, const Environment& env, Server& s,
                  int passFd = -1, int readyFd = -1) {
  if (!startUntilReady(argv, env, s, 60000, passFd, readyFd)) {
    std::fprintf(stderr, "bench_micro: %s did not get ready\n", argv[0].c_str());
    return false;
  }
  return true;
}

}  // namespace
}  // namespace plovex::bench

int main(int argc, char** argv) {
  using namespace plovex::bench;
  std::string bin;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--bench-bin" && i + 1 < argc)
      gBenchBin = argv[++i];
    else
      rest.push_back(argv[i]);
  }
  if (bin.empty() || gBenchBin.empty()) {
    std::fprintf(stderr, "usage: bench_micro --bin DIR --bench-bin DIR [benchmark flags]\n");
    return 2;
  }
  char pattern[] = "/tmp/plovex-micro-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  gFloorSocket = dir + "/floor.sock";
  gPlovexSocket = dir + "/plovexd.sock";
  // The in-process client below connects to this daemon on its first defaultServiceManager().
  setenv("PLOVEX_SOCKET", gPlovexSocket.c_str(), 1);

  // A stack that does not start leaves its benchmarks to skip with an error; the rest run.
  Server relay, floorService, daemon, host, examples;
  std::vector<Server> pools(4);
  if (startAndWait({gBenchBin + "/floor_relay", gFloorSocket, "10"}, {}, relay))
    startAndWait({gBenchBin + "/floor_service", gFloorSocket}, {}, floorService);
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) == 0) {
    if (startAndWait(
            {bin + "/plovexd", "--socket", gPlovexSocket, "--ready-fd", std::to_string(ready[1])},
            {}, daemon, ready[1], ready[0])) {
      startAndWait({gBenchBin + "/bench_host", "10"}, {}, host);
      startAndWait({bin + "/plovex-examples"}, {}, examples);
      size_t next = 0;
      for (int64_t threads : {1, 4}) {
        for (int64_t waitUs : {0, 100}) {
          startAndWait({gBenchBin + "/bench_host", "--pool", std::to_string(threads),
                        std::to_string(waitUs), poolName(threads, waitUs)},
                       {}, pools[next++]);
        }
      }
    }
    close(ready[0]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Server& s : pools) stopServer(s);
  for (Server* s : {&examples, &host, &daemon, &floorService, &relay}) stopServer(*s);
  unlink(gFloorSocket.c_str());
  unlink(gPlovexSocket.c_str());
  rmdir(dir.c_str());
  return 0;
}
