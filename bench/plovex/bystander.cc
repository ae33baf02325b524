// SPDX-License-Identifier: Apache-2.0
// bench_bystander --socket PATH --name NAME [--callers N] [--samples K] [--relayed]: how long
// a bystander's look-up takes while N clients (64 by default) each call NAME as fast as its
// answers come, against the same look-up on a quiet daemon. Every client has a connection of
// its own and one call waiting at a time, as a blocking client has. The calls are descriptor
// queries, which plovexd answers itself for a library service (so the daemon is the busy
// part); with --relayed they are ECHO_CODE calls that go on to the service's process.
// Prints the median and the 90th percentile of K look-ups (201 by default) quiet and busy,
// and their ratio. It asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/names.h"
#include "platform/binder.h"
#include "platform/deadline.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/parcel_layout.h"
#include "platform/wire/frame.h"

namespace plovex::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t MAX_BODY = 1u << 20;

// One blocking connection to plovexd, past its handshake.
class Client {
 public:
  bool open(const std::string& socket) {
    if (stream_.connect(socket, deadlineInMs(5000)) != OK) return false;
    std::vector<uint8_t> hello;
    wire::appendHello(hello);
    wire::Frame frame;
    return stream_.send(hello, deadlineInMs(5000)) &&
           stream_.read(frame, deadlineInMs(5000)) == wire::FrameStream::Read::FRAME &&
           frame.header.type == wire::WELCOME;
  }

  // One two-way call and its reply's status; false when the stream failed.
  bool call(uint32_t handle, uint32_t code, const std::vector<uint8_t>& data, wire::Frame& reply) {
    out_.clear();
    wire::appendTransact(out_, ++id_, handle, code, 0, data, {});
    if (!stream_.send(out_, deadlineInMs(10000))) return false;
    do {
      if (stream_.read(reply, deadlineInMs(10000)) != wire::FrameStream::Read::FRAME) return false;
    } while (reply.header.type != wire::REPLY || reply.header.id != id_);
    return true;
  }

  // The handle NAME has in this connection's table, 0 when it is not registered.
  uint32_t lookUp(const std::vector<uint8_t>& request) {
    wire::Frame reply;
    if (!call(wire::MANAGER_HANDLE, wire::CHECK_SERVICE, request, reply)) return 0;
    wire::ReplyHeader header{};
    wire::Payload payload;
    if (wire::parseReply(reply.body, header, payload) != OK || header.status != OK ||
        payload.offsets.size() != 1) {
      return 0;
    }
    ObjectRecord record = wire::readRecord(payload.data.data(), payload.offsets[0]);
    return record.kind == ObjectRecord::HANDLE ? static_cast<uint32_t>(record.value) : 0;
  }

 private:
  wire::FrameStream stream_{MAX_BODY};
  std::vector<uint8_t> out_;
  uint32_t id_ = 0;
};

std::vector<uint8_t> nameRequest(const std::string& name) {
  std::u16string units(name.begin(), name.end());
  std::vector<uint8_t> request(static_cast<size_t>(parcel_layout::string16Size(units.size())));
  parcel_layout::storeString16(request.data(), units);
  return request;
}

struct Figures {
  double median = 0, p90 = 0;
};

// `samples` look-ups one after another, in microseconds.
bool timeLookUps(Client& client, const std::vector<uint8_t>& request, int samples, Figures& out) {
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    if (client.lookUp(request) == 0) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  out.median = us[us.size() / 2];
  out.p90 = us[us.size() * 9 / 10];
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_bystander --socket PATH --name NAME [--callers N] [--samples K] "
               "[--relayed]\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string socket, name;
  int callers = 64, samples = 201;
  bool relayed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--relayed") {
      relayed = true;
    } else if (i + 1 < argc && arg == "--socket") {
      socket = argv[++i];
    } else if (i + 1 < argc && arg == "--name") {
      name = argv[++i];
    } else if (i + 1 < argc && arg == "--callers") {
      callers = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--samples") {
      samples = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (socket.empty() || name.empty() || callers < 1 || samples < 1) return usage();
  const std::vector<uint8_t> request = nameRequest(name);

  Client bystander;
  Figures quiet, busy;
  if (!bystander.open(socket) || !timeLookUps(bystander, request, samples, quiet)) {
    std::fprintf(stderr, "bench_bystander: no daemon, or no %s, at %s\n", name.c_str(),
                 socket.c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  std::vector<uint8_t> echo(4);
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      Client client;
      uint32_t handle = client.open(socket) ? client.lookUp(request) : 0;
      ready.fetch_add(1);
      if (handle == 0) return;
      const uint32_t code = relayed ? ECHO_CODE : INTERFACE_DESCRIPTOR_CODE;
      const std::vector<uint8_t> data = relayed ? echo : std::vector<uint8_t>{};
      wire::Frame reply;
      uint64_t made = 0;
      while (!stop.load(std::memory_order_relaxed) && client.call(handle, code, data, reply)) {
        ++made;
      }
      calls.fetch_add(made);
    });
  }
  while (ready.load() < callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every caller at full speed
  auto start = Clock::now();
  bool measured = timeLookUps(bystander, request, samples, busy);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  if (!measured) {
    std::fprintf(stderr, "bench_bystander: a look-up failed while the callers ran\n");
    return 1;
  }
  std::printf("bystander look-up, quiet: median %.1f us, p90 %.1f us\n", quiet.median, quiet.p90);
  std::printf("bystander look-up, %d callers (%s): median %.1f us, p90 %.1f us\n", callers,
              relayed ? "relayed calls" : "descriptor queries", busy.median, busy.p90);
  std::printf("busy / quiet: median %.2f, p90 %.2f; the callers made %.0f calls/s\n",
              busy.median / quiet.median, busy.p90 / quiet.p90,
              static_cast<double>(calls.load()) / std::max(seconds, 1e-9));
  return 0;
}

}  // namespace
}  // namespace plovex::bench

int main(int argc, char** argv) { return plovex::bench::run(argc, argv); }
