// SPDX-License-Identifier: Apache-2.0
// bench_attack: one unprivileged uid against plovexd, one attack at a time, and what it costs
// everyone else. For each attack the driver starts a private plovexd, registers a name as root
// and looks it up as root (the bystander) every few milliseconds, while a forked child, switched
// to uid nobody, attacks through nothing but the socket. It reports the daemon's resident size
// before, at the peak and after the child has gone (read until it settles), and the bystander's
// look-up times during the attack and while the daemon cleans up after it. Every tenth look-up
// is also made from a new connection of root's, which needs a new handle: "failed" counts the
// look-ups that found nothing or got no answer.
//
//   bench_attack --plovexd PATH [--hold MS] [--show-totals] [ATTACK...]
//       (as root; default: every attack; --show-totals prints the uid's line of the daemon's
//       report while the attack holds what it made)
//
// The targets it is read against: growth at most 176 MiB, a look-up median under 20 ms and the
// worst under 1 s, resident size after within 8 MiB of where it started. It asserts nothing.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/wire/frame.h"
#include "platform/wire/wire.h"

namespace {

using namespace plovex;
using Clock = std::chrono::steady_clock;
constexpr uid_t NOBODY = 65534;
// Root's services that read nothing: room for 5 x 16384 handles, past root's total of 65536.
constexpr int BUSY_SERVICES = 5;

// --- the bytes of a request ---------------------------------------------------------------

void putInt32(std::vector<uint8_t>& out, int32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

void putString16(std::vector<uint8_t>& out, const std::u16string& text) {
  putInt32(out, static_cast<int32_t>(text.size()));
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  while (out.size() % 4 != 0) out.push_back(0);
}

// Appends a record and lists its offset.
void putRecord(std::vector<uint8_t>& out, std::vector<uint32_t>& offsets, uint32_t kind,
               uint64_t value) {
  offsets.push_back(static_cast<uint32_t>(out.size()));
  out.resize(out.size() + wire::RECORD_SIZE);
  wire::writeRecord(out.data(), offsets.back(), ObjectRecord{kind, 0, value});
}

std::u16string numbered(const std::u16string& stem, size_t n, size_t units) {
  std::u16string name = stem;
  for (char c : std::to_string(n)) name += static_cast<char16_t>(c);
  if (name.size() < units) name.append(units - name.size(), u'x');
  return name;
}

// --- a blocking client connection, on the frame stream --------------------------------------

class Client {
 public:
  bool open(const std::string& socketPath) {
    if (stream_.connect(socketPath, deadlineIn(SEND_DEADLINE)) != OK) return false;
    std::vector<uint8_t> hello;
    wire::appendHello(hello);
    wire::Frame frame;
    return send(hello) && read(frame, 10000) && frame.header.type == wire::WELCOME;
  }
  void close() { stream_.close(); }
  int fd() const { return stream_.fd(); }
  bool send(const std::vector<uint8_t>& bytes) {
    return stream_.send(bytes, deadlineIn(SEND_DEADLINE));
  }
  uint32_t transact(uint32_t handle, uint32_t code, uint32_t flags,
                    const std::vector<uint8_t>& data, const std::vector<uint32_t>& offsets = {}) {
    std::vector<uint8_t> out;
    uint32_t id = nextId_++;
    wire::appendTransact(out, id, handle, code, flags, data, offsets);
    return send(out) ? id : 0;
  }
  void cancel(uint32_t id) {
    std::vector<uint8_t> out;
    wire::appendCancel(out, id);
    send(out);
  }
  /// The next frame, waiting at most `timeoutMs`.
  bool read(wire::Frame& frame, int timeoutMs) {
    return stream_.read(frame, deadlineIn(std::chrono::milliseconds(timeoutMs))) ==
           wire::FrameStream::Read::FRAME;
  }
  /// Reads frames until the reply to `id`; its status, or 1 when none came in time.
  int32_t waitReply(uint32_t id, int timeoutMs, std::vector<uint8_t>* data = nullptr) {
    wire::Frame frame;
    while (read(frame, timeoutMs)) {
      if (frame.header.type != wire::REPLY || frame.header.id != id) continue;
      wire::ReplyHeader header{};
      wire::Payload payload;
      if (wire::parseReply(frame.body, header, payload) != OK) return 1;
      if (data != nullptr) data->assign(payload.data.begin(), payload.data.end());
      return header.status;
    }
    return 1;
  }
  /// Reads and drops the frames that have arrived, without waiting.
  void drain() {
    wire::Frame frame;
    while (stream_.read(frame, Clock::now()) == wire::FrameStream::Read::FRAME) {
    }
  }
  /// The handle the manager gives for `name`, or 0.
  uint32_t lookUp(const std::u16string& name) {
    std::vector<uint8_t> request, reply;
    putString16(request, name);
    uint32_t id = transact(0, wire::CHECK_SERVICE, 0, request);
    if (waitReply(id, 60000, &reply) != OK || reply.size() < 16) return 0;
    ObjectRecord record = wire::readRecord(reply.data(), 0);
    return record.kind == ObjectRecord::HANDLE ? static_cast<uint32_t>(record.value) : 0;
  }
  int32_t addService(const std::u16string& name, uint64_t object) {
    std::vector<uint8_t> request;
    std::vector<uint32_t> offsets;
    putString16(request, name);
    putRecord(request, offsets, ObjectRecord::LOCAL, object);
    return waitReply(transact(0, wire::ADD_SERVICE, 0, request, offsets), 60000);
  }

 private:
  // A daemon that stops reading an attacker holds its sends this long at most.
  static constexpr std::chrono::seconds SEND_DEADLINE{60};

  wire::FrameStream stream_{wire::frameLimitFor(64u << 20, 1u << 16)};
  uint32_t nextId_ = 1;
};

// --- the attacks, run in the child as nobody ------------------------------------------------

struct Attack {
  const char* name;
  const char* what;
  // Attacks, then returns once it holds what it made; the connections stay in `held`.
  std::function<void(const std::string& socket, std::vector<std::unique_ptr<Client>>& held)> run;
  // When the parent says the attack is over: how the child lets go (default: it exits).
  std::function<void(std::vector<std::unique_ptr<Client>>& held)> release;
};

std::vector<std::unique_ptr<Client>> openMany(const std::string& socket, size_t count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<Client>();
    if (!c->open(socket)) break;
    clients.push_back(std::move(c));
  }
  return clients;
}

// `perConnection` waits for names from each connection, all for `name` when it is not empty.
void parkWaits(std::vector<std::unique_ptr<Client>>& clients, size_t perConnection,
               const std::u16string& name, size_t units) {
  for (size_t c = 0; c < clients.size(); ++c) {
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < perConnection; ++i) {
      std::vector<uint8_t> request;
      putString16(request, name.empty() ? numbered(u"w", c * perConnection + i, units) : name);
      wire::appendTransact(batch, static_cast<uint32_t>(i + 1), 0, wire::WAIT_FOR_SERVICE, 0,
                           request, {});
    }
    clients[c]->send(batch);
    clients[c]->drain();
  }
}

// One-way calls of about 1 MiB, `perService` to each of `names`, from `caller`.
void floodServices(Client& caller, const std::vector<std::u16string>& names, int perService) {
  std::vector<uint8_t> data((1u << 20) - 64, 0);
  for (const std::u16string& name : names) {
    uint32_t handle = caller.lookUp(name);
    for (int call = 0; handle != 0 && call < perService; ++call) {
      caller.transact(handle, 1, FLAG_ONE_WAY, data);
    }
  }
}

std::vector<std::u16string> busyNames() {
  std::vector<std::u16string> names;
  for (int s = 0; s < BUSY_SERVICES; ++s) names.push_back(numbered(u"root.busy", s, 0));
  return names;
}

// Every total of one uid filled at once: its names, its waits, its handles in root's busy
// services, its own services' queues and its calls waiting toward root's busy services, and
// frames it never finishes. The connections are appended to `held`.
void fillEveryTotal(const std::string& socket, std::vector<std::unique_ptr<Client>>& held) {
  auto more = [&](size_t count) {
    std::vector<std::unique_ptr<Client>> opened = openMany(socket, count);
    size_t first = held.size();
    for (auto& c : opened) held.push_back(std::move(c));
    return first;
  };
  // Names: 1016 of 1024 units, leaving room for the 8 services below.
  size_t names = more(1);
  if (held.size() <= names) return;
  for (size_t i = 0; i < 1016; ++i) held[names]->addService(numbered(u"n", i, 1024), i + 1);
  // Waits: 16 connections x 1024 waits of 1024-unit names, past the 32 MiB of waits.
  size_t waits = more(16);
  std::vector<std::unique_ptr<Client>> waiting;
  for (size_t i = waits; i < held.size(); ++i) waiting.push_back(std::move(held[i]));
  parkWaits(waiting, 1024, u"", 1024);
  for (size_t i = 0; i < waiting.size(); ++i) held[waits + i] = std::move(waiting[i]);
  // Handles: parcels of 1024 objects to root's busy services, past the uid's 65536.
  size_t handles = more(1);
  if (held.size() <= handles) return;
  uint64_t object = 1000;
  for (const std::u16string& name : busyNames()) {
    uint32_t handle = held[handles]->lookUp(name);
    for (int call = 0; handle != 0 && call < 16; ++call) {
      std::vector<uint8_t> data;
      std::vector<uint32_t> offsets;
      for (int r = 0; r < 1024; ++r) putRecord(data, offsets, ObjectRecord::LOCAL, object++);
      held[handles]->transact(handle, 1, FLAG_ONE_WAY, data, offsets);
    }
  }
  // Queues: 8 services of its own that read nothing, and root's busy ones, 10 MiB sent to each.
  size_t services = more(9);
  if (held.size() < services + 9) return;
  std::vector<std::u16string> own;
  for (size_t s = 0; s < 8; ++s) {
    own.push_back(numbered(u"q", s, 0));
    held[services + 1 + s]->addService(own.back(), 1);
  }
  floodServices(*held[services], own, 10);
  floodServices(*held[services], busyNames(), 10);
  // Frames never finished: 17 connections each send 2,000,000 bytes of a 2,100,000-byte frame.
  size_t frames = more(17);
  std::vector<uint8_t> start;
  wire::appendRaw(start, wire::TRANSACT, 1, std::vector<uint8_t>(2100000, 0));
  start.resize(2000000);
  for (size_t i = frames; i < held.size(); ++i) held[i]->send(start);
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> all = {
      {"waits", "128 connections x 1024 waits of 1024-unit names",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 128);
         parkWaits(held, 1024, u"", 1024);
       },
       nullptr},
      {"wait-close", "250 connections x 1024 waits for one name, closed last-first",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 250);
         parkWaits(held, 1024, u"one.name", 0);
       },
       [](auto& held) {
         while (!held.empty()) held.pop_back();
       }},
      {"cancel", "250 connections x 1024 waits for one name, each cancelled last-first",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 250);
         parkWaits(held, 1024, u"one.name", 0);
       },
       [](auto& held) {
         for (auto it = held.rbegin(); it != held.rend(); ++it) {
           std::vector<uint8_t> batch;
           for (uint32_t id = 1024; id >= 1; --id) wire::appendCancel(batch, id);
           (*it)->send(batch);
           (*it)->drain();
         }
         for (auto& c : held) c->drain();
       }},
      {"handles", "one-way calls of 1024 objects each to root's 5 busy services",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 1);
         if (held.empty()) return;
         uint64_t object = 1000;
         for (int s = 0; s < BUSY_SERVICES; ++s) {
           uint32_t handle = held[0]->lookUp(numbered(u"root.busy", s, 0));
           // Parcels of 1024 objects, then of one, to fill whatever room is left to the last.
           for (int call = 0; handle != 0 && call < 16 + 1024; ++call) {
             std::vector<uint8_t> data;
             std::vector<uint32_t> offsets;
             for (int r = 0; r < (call < 16 ? 1024 : 1); ++r) {
               putRecord(data, offsets, ObjectRecord::LOCAL, object++);
             }
             held[0]->transact(handle, 1, FLAG_ONE_WAY, data, offsets);
           }
         }
       },
       nullptr},
      {"frames", "200 connections each send one whole largest frame and stay",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 200);
         std::vector<uint8_t> data(2000000, 0);
         for (auto& c : held) {
           c->waitReply(c->transact(1, 1, 0, data), 60000);
         }
       },
       nullptr},
      {"queues", "7 one-way calls of 1 MiB to each of 40 services that read all but ~200 KB",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 41);
         if (held.size() < 41) return;
         for (int s = 0; s < 40; ++s) held[s + 1]->addService(numbered(u"q", s, 0), 1);
         std::vector<uint8_t> data((1u << 20) - 64, 0);
         for (int s = 0; s < 40; ++s) {
           uint32_t handle = held[0]->lookUp(numbered(u"q", s, 0));
           for (int call = 0; call < 7; ++call) held[0]->transact(handle, 1, FLAG_ONE_WAY, data);
           // The service reads what it was sent, but for its last 200 KB.
           size_t toRead = 7 * (data.size() + 52) - 200 * 1024;
           uint8_t buffer[65536];
           while (toRead > 0) {
             pollfd p{held[s + 1]->fd(), POLLIN, 0};
             if (poll(&p, 1, 1000) <= 0) break;
             ssize_t n = recv(held[s + 1]->fd(), buffer, std::min(sizeof buffer, toRead), 0);
             if (n <= 0) break;
             toRead -= static_cast<size_t>(n);
           }
         }
       },
       nullptr},
      {"slow-root", "10 one-way calls of 1 MiB to each of root's 5 busy services",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 1);
         if (!held.empty()) floodServices(*held[0], busyNames(), 10);
       },
       nullptr},
      {"every-total",
       "names, waits, handles, queues, calls toward root and unfinished frames at once",
       fillEveryTotal, nullptr},
      {"listing", "8 connections re-register a name and ask for a page of a 2 MiB listing",
       [](const std::string& socket, auto& held) {
         held = openMany(socket, 9);
         if (held.size() < 9) return;
         for (size_t i = 0; i < 1000; ++i) held[0]->addService(numbered(u"n", i, 1024), i + 1);
         auto until = Clock::now() + std::chrono::seconds(5);
         std::vector<uint8_t> page;
         putInt32(page, 0);
         // Each round, the eight send their two requests at once, then read the answers.
         std::vector<uint8_t> again[9];
         std::vector<uint32_t> offsets[9];
         for (size_t c = 1; c < 9; ++c) {
           putString16(again[c], numbered(u"mine", c, 0));
           putRecord(again[c], offsets[c], ObjectRecord::LOCAL, 1);
         }
         while (Clock::now() < until) {
           uint32_t last[9] = {};
           for (size_t c = 1; c < 9; ++c) {
             held[c]->transact(0, wire::ADD_SERVICE, 0, again[c], offsets[c]);
             last[c] = held[c]->transact(0, wire::LIST_SERVICES, 0, page);
           }
           for (size_t c = 1; c < 9; ++c) held[c]->waitReply(last[c], 60000);
         }
       },
       nullptr},
  };
  return all;
}

// --- the parent: the daemon, the bystander, the figures ---------------------------------------

int64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    long long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

// VmRSS once two readings 100 ms apart agree (or after `seconds`).
int64_t settledResident(pid_t pid, int seconds) {
  int64_t last = residentBytes(pid);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    poll(nullptr, 0, 100);
    int64_t now = residentBytes(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

struct Daemon {
  pid_t pid = -1;
  std::string socket;
};

bool startDaemon(const std::string& plovexd, const std::string& dir, Daemon& daemon) {
  daemon.socket = dir + "/plovexd.sock";
  int ready[2];
  if (pipe(ready) != 0) return false;
  daemon.pid = fork();
  if (daemon.pid == 0) {
    close(ready[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::string fd = std::to_string(ready[1]);
    execl(plovexd.c_str(), plovexd.c_str(), "--socket", daemon.socket.c_str(), "--ready-fd",
          fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char line[16] = {};
  bool up = read(ready[0], line, sizeof line) > 0;
  close(ready[0]);
  return up;
}

void stopDaemon(Daemon& daemon) {
  if (daemon.pid <= 0) return;
  kill(daemon.pid, SIGTERM);
  waitpid(daemon.pid, nullptr, 0);
  daemon.pid = -1;
}

struct Figures {
  int64_t before = 0, peak = 0, after = 0;
  std::vector<double> lookUps;  // ms
  int failed = 0;               // look-ups that found nothing, or no answer
};

std::string mib(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

void runAttack(const std::string& plovexd, const Attack& attack, int holdMs, bool showTotals) {
  char folder[] = "/tmp/plovex-attack-XXXXXX";
  if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0) return;
  Daemon daemon;
  if (!startDaemon(plovexd, folder, daemon)) {
    std::fprintf(stderr, "bench_attack: %s did not start\n", plovexd.c_str());
    return;
  }
  Client service, bystander;
  std::vector<std::unique_ptr<Client>> busy;  // root's services that read nothing (handles)
  if (!service.open(daemon.socket) || !bystander.open(daemon.socket) ||
      service.addService(u"bystander.svc", 1) != OK) {
    stopDaemon(daemon);
    return;
  }
  for (int s = 0; s < BUSY_SERVICES; ++s) {
    busy.push_back(std::make_unique<Client>());
    busy.back()->open(daemon.socket);
    busy.back()->addService(numbered(u"root.busy", s, 0), 1);
  }
  Figures figures;
  bystander.lookUp(u"bystander.svc");
  figures.before = settledResident(daemon.pid, 2);
  figures.peak = figures.before;

  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0) {
      _exit(1);
    }
    std::vector<std::unique_ptr<Client>> held;
    attack.run(daemon.socket, held);
    (void)!write(fromChild[1], "h", 1);  // holding
    char go;
    (void)!read(toChild[0], &go, 1);
    if (attack.release) attack.release(held);
    (void)!write(fromChild[1], "r", 1);  // released
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);

  // The bystander looks up its name until the child has gone and the daemon has settled.
  auto lookUpOnce = [&] {
    auto start = Clock::now();
    uint32_t handle = bystander.lookUp(u"bystander.svc");
    figures.lookUps.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (handle == 0) ++figures.failed;
    // Every tenth time, also from a new connection of root's, which needs a new handle.
    if (figures.lookUps.size() % 10 == 0) {
      Client fresh;
      if (!fresh.open(daemon.socket) || fresh.lookUp(u"bystander.svc") == 0) ++figures.failed;
    }
    figures.peak = std::max(figures.peak, residentBytes(daemon.pid));
  };
  auto lookUpUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      lookUpOnce();
      poll(nullptr, 0, 5);
    }
  };
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  char note;
  lookUpUntil([&] { return readable(fromChild[0]); });
  (void)!read(fromChild[0], &note, 1);
  if (showTotals) {
    // The uid's line of the daemon's report while it holds what it made.
    std::vector<uint8_t> report;
    bystander.waitReply(bystander.transact(0, wire::GET_STATS, 0, {}), 60000, &report);
    std::string text;
    for (size_t i = 4; i + 1 < report.size(); i += 2) {
      if (report[i] == 0 && report[i + 1] == 0) break;
      text += static_cast<char>(report[i]);
    }
    size_t line = text.find("uid " + std::to_string(NOBODY) + ":");
    if (line != std::string::npos) {
      std::printf("  %s\n", text.substr(line, text.find('\n', line) - line).c_str());
    }
  }
  auto holdUntil = Clock::now() + std::chrono::milliseconds(holdMs);
  lookUpUntil([&] { return Clock::now() >= holdUntil; });
  (void)!write(toChild[1], "g", 1);
  lookUpUntil([&] { return waitpid(child, nullptr, WNOHANG) == child; });
  auto settleUntil = Clock::now() + std::chrono::seconds(1);
  lookUpUntil([&] { return Clock::now() >= settleUntil; });
  figures.after = settledResident(daemon.pid, 5);
  close(toChild[1]);
  close(fromChild[0]);

  std::vector<double> sorted = figures.lookUps;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  double worst = sorted.empty() ? 0 : sorted.back();
  std::printf("%-11s %8s %8s %10zu %10.2f %10.1f %7d   %s\n", attack.name,
              mib(figures.peak - figures.before).c_str(),
              mib(figures.after - figures.before).c_str(), sorted.size(), median, worst,
              figures.failed, attack.what);
  std::fflush(stdout);
  busy.clear();
  stopDaemon(daemon);
  std::string cleanup = std::string("rm -rf ") + folder;
  (void)!system(cleanup.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string plovexd;
  int holdMs = 1000;
  bool showTotals = false;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--plovexd" && i + 1 < argc) {
      plovexd = argv[++i];
    } else if (word == "--show-totals") {
      showTotals = true;
    } else if (word == "--hold" && i + 1 < argc) {
      holdMs = std::atoi(argv[++i]);
    } else {
      chosen.push_back(word);
    }
  }
  if (plovexd.empty() || geteuid() != 0) {
    std::fprintf(
        stderr,
        "usage: bench_attack --plovexd PATH [--hold MS] [--show-totals] [ATTACK...] (as root)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::printf("%-11s %8s %8s %10s %10s %10s %7s   %s\n", "attack", "peak MiB", "after", "look-ups",
              "median ms", "worst ms", "failed", "what");
  for (const Attack& attack : attacks()) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), attack.name) == chosen.end()) {
      continue;
    }
    runAttack(plovexd, attack, holdMs, showTotals);
  }
  return 0;
}
