// SPDX-License-Identifier: Apache-2.0
// plovex-monitor: asks plovexd to make its connection a monitor, then prints every event that
// passes the filters, as text, JSON Lines or pcap. Output is buffered and written out whenever
// the socket has nothing more to read, so a burst of events costs few writes.
//
// SIGINT and SIGTERM end it with status 0, whatever it waits for. They are blocked and read
// from a descriptor, which every wait polls beside what it waits for (the socket, room in the
// output), so the events shown so far are written out whole. The calls that can block without
// a descriptor to poll (opening a FIFO no reader has opened yet, connecting to a daemon whose
// backlog is full, a write that a terminal or pipe takes only in part) run with the signals let
// through to a handler that ends the process at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "idl/model/description_folders.h"
#include "monitor/filter.h"
#include "monitor/options.h"
#include "monitor/output.h"
#include "monitor/served_descriptions.h"
#include "platform/deadline.h"
#include "platform/event/event.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/service_manager.h"
#include "platform/wire/frame.h"
#include "plovex_version.h"

namespace {

using namespace plovex;
using Clock = std::chrono::steady_clock;

constexpr size_t FLUSH_AT = 1 << 16;
// How long a service may take to say what it serves (each look-up and each query).
constexpr int SERVED_DESCRIPTION_TIMEOUT_MS = 1000;
// Events carry at most a transaction's data and the names of one connection.
constexpr uint64_t EVENT_FRAME_LIMIT = 256ull << 20;

int g_signalFd = -1;       // SIGINT and SIGTERM, once they are read from a descriptor
bool g_signalled = false;  // one came while output waited for room

void exitAtOnce(int) { _exit(0); }

// Lets SIGINT and SIGTERM through to exitAtOnce while it lives (they are blocked otherwise).
class SignalsLetThrough {
 public:
  SignalsLetThrough() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &signals_, nullptr);
  }
  ~SignalsLetThrough() { sigprocmask(SIG_BLOCK, &signals_, nullptr); }
  SignalsLetThrough(const SignalsLetThrough&) = delete;
  SignalsLetThrough& operator=(const SignalsLetThrough&) = delete;

 private:
  sigset_t signals_;
};

// Writes all of `text`; false when writing failed, or when SIGINT or SIGTERM came while it
// waited for room (g_signalled is then set, and the rest is not written).
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    if (g_signalFd >= 0) {
      pollfd watched[2] = {{fd, POLLOUT, 0}, {g_signalFd, POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((watched[1].revents & POLLIN) != 0) {
        g_signalled = true;
        return false;
      }
    }
    ssize_t n = 0;
    {
      SignalsLetThrough interruptible;
      n = write(fd, text.data() + done, text.size() - done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether `token` is a qualified name of the language, the only tokens a service is asked about.
bool isInterfaceName(std::string_view token) {
  if (token.empty() || token.size() > 1024 || token.front() == '.' || token.back() == '.') {
    return false;
  }
  char before = '.';
  for (char c : token) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (c == '.' ? before == '.' : !(letter || (digit && before != '.'))) return false;
    before = c;
  }
  return true;
}

void say(const std::string& line) { writeAll(2, "plovex-monitor: " + line + "\n"); }

// The folders of interface descriptions: --interfaces, else share/plovex/interfaces of the
// prefix this program is installed in (/usr/bin/plovex-monitor: /usr/share/plovex/interfaces)
// and the folders of $PLOVEX_INTERFACES, separated by ':'.
std::vector<std::string> interfaceFolders(const monitor::MonitorOptions& options) {
  if (!options.interfaceFolders.empty()) return options.interfaceFolders;
  return idl::installedDescriptionFolders();
}

class Session {
 public:
  Session(const monitor::MonitorOptions& options, int outFd, std::string outName,
          const monitor::InterfaceCatalog& catalog, monitor::InterfaceLookup lookup)
      : options_(options),
        outFd_(outFd),
        outName_(std::move(outName)),
        decoder_(catalog, &monitor::escapeText, std::move(lookup)) {}

  // Returns the exit status.
  int run(int signalFd);

 private:
  enum class Step { GO_ON, DONE, FAILED };
  Step connectAndAsk(wire::FrameStream& stream);
  Step takeFrame(wire::Frame& frame);
  bool flush();

  const monitor::MonitorOptions& options_;
  int outFd_;
  std::string outName_;
  std::string pending_;
  bool started_ = false;
  uint64_t shown_ = 0;
  const int32_t ownPid_ = getpid();
  monitor::CallDecoder decoder_;
};

Session::Step Session::connectAndAsk(wire::FrameStream& stream) {
  status_t connected = OK;
  {
    SignalsLetThrough interruptible;  // waits while the daemon's backlog is full
    connected = stream.connect(options_.socketPath, NO_DEADLINE);
  }
  if (connected == -ENAMETOOLONG) {
    say("socket path too long: " + options_.socketPath);
    return Step::FAILED;
  }
  if (connected != OK) {
    say("no daemon at " + options_.socketPath + ": " + strerror(-connected));
    return Step::FAILED;
  }
  std::vector<uint8_t> out;
  wire::appendHello(out);
  int32_t snap = options_.snapLength ? static_cast<int32_t>(*options_.snapLength) : -1;
  uint8_t body[4];
  wire::store(body, snap);
  wire::appendTransact(out, 1, 0, wire::MONITOR, 0, body, {});
  // A failed send is read as the daemon's answer (a refusal) or its end, below.
  SignalsLetThrough interruptible;
  (void)stream.send(out, NO_DEADLINE);
  return Step::GO_ON;
}

bool Session::flush() {
  if (pending_.empty()) return true;
  bool ok = writeAll(outFd_, pending_);
  pending_.clear();
  if (!ok && !g_signalled) say("cannot write to " + outName_ + ": " + strerror(errno));
  return ok;
}

Session::Step Session::takeFrame(wire::Frame& frame) {
  status_t why = OK;
  if (wire::isRefused(frame, why)) {
    const char* name = statusName(why);
    say("the daemon refused the connection (" + std::string(name ? name : "status") + " " +
        std::to_string(why) + ")");
    return Step::FAILED;
  }
  if (frame.header.type == wire::REPLY && frame.header.id == 1 && !started_) {
    wire::ReplyHeader header{};
    wire::Payload payload;
    if (wire::parseReply(frame.body, header, payload) != OK) {
      say("malformed answer from the daemon");
      return Step::FAILED;
    }
    if (header.status == PERMISSION_DENIED) {
      say("permission denied: only root and the daemon's own user may monitor");
      return Step::FAILED;
    }
    if (header.status != OK) {
      const char* name = statusName(header.status);
      say("the daemon refused to monitor (" + std::string(name ? name : "status") + " " +
          std::to_string(header.status) + ")");
      return Step::FAILED;
    }
    started_ = true;
    if (options_.format == monitor::Format::PCAP) monitor::appendPcapHeader(pending_);
    if (options_.readyFd) {
      // Attached: what the daemon handles from now on reaches this monitor.
      (void)writeAll(*options_.readyFd, "ready\n");
      close(*options_.readyFd);
    }
    return Step::GO_ON;
  }
  if (frame.header.type != wire::EVENT || !started_) return Step::GO_ON;
  wire::Event event;
  if (wire::parseEvent(frame.body, event) != OK) {
    say("malformed event from the daemon");
    return Step::FAILED;
  }
  if (event.header.dropped != 0) {
    // Written out in order with what was shown before the gap.
    if (!flush()) return Step::FAILED;
    say(std::to_string(event.header.dropped) +
        " events dropped by the daemon: the monitor did not keep up");
  }
  // This process's own connections (the one that asks services for their descriptions) are
  // not shown.
  if (event.header.callerPid == ownPid_) return Step::GO_ON;
  if (!monitor::passes(options_, event)) return Step::GO_ON;
  monitor::DecodedParcel decoded;
  const monitor::DecodedParcel* shown = nullptr;
  if (options_.format != monitor::Format::PCAP && decoder_.decode(event, decoded)) {
    shown = &decoded;
  }
  // The event holds its own copy of the bytes; text and JSON need nothing else of the frame.
  if (options_.format != monitor::Format::PCAP) std::vector<uint8_t>().swap(frame.body);
  // A large parcel is written out as it is formatted, not held as text several times its size.
  bool spilled = true;
  const monitor::Spill spill = [&](std::string&) { return spilled = flush(); };
  switch (options_.format) {
    case monitor::Format::TEXT: monitor::appendText(pending_, event, shown, spill); break;
    case monitor::Format::JSON: monitor::appendJson(pending_, event, shown, spill); break;
    case monitor::Format::PCAP:
      monitor::appendPcapRecord(pending_, event.header.timeNs, frame.body);
      break;
  }
  if (!spilled) return Step::FAILED;
  ++shown_;
  if (options_.count && shown_ >= *options_.count) return Step::DONE;
  if (pending_.size() >= FLUSH_AT && !flush()) return Step::FAILED;
  return Step::GO_ON;
}

int Session::run(int signalFd) {
  wire::FrameStream stream(EVENT_FRAME_LIMIT);
  if (connectAndAsk(stream) != Step::GO_ON) return 1;
  int status = -1;
  // What has arrived is taken without waiting; the output is written out before each wait.
  Deadline deadline = Clock::now();
  while (status < 0) {
    wire::Frame frame;
    wire::FrameStream::Read next = stream.read(frame, deadline, signalFd);
    if (next == wire::FrameStream::Read::TIMED_OUT) {
      if (!flush()) {
        status = 1;
        break;
      }
      deadline = NO_DEADLINE;
      continue;
    }
    deadline = Clock::now();
    switch (next) {
      case wire::FrameStream::Read::INTERRUPTED: status = 0; break;
      case wire::FrameStream::Read::FAILED:
        say(std::string("poll failed: ") + strerror(errno));
        status = 1;
        break;
      case wire::FrameStream::Read::CLOSED:
        flush();
        say("the daemon at " + options_.socketPath + " closed the connection");
        status = 1;
        break;
      case wire::FrameStream::Read::TOO_LARGE:
        say("the daemon sent a frame over " + std::to_string(EVENT_FRAME_LIMIT) + " bytes");
        status = 1;
        break;
      case wire::FrameStream::Read::FRAME: {
        // The stream keeps the room the largest frame took; after a large one it is given
        // back before the event is formatted.
        if (frame.body.size() > FLUSH_AT) stream.releaseRoom();
        Step step = takeFrame(frame);
        if (step == Step::DONE) status = 0;
        if (step == Step::FAILED) status = 1;
        break;
      }
      case wire::FrameStream::Read::TIMED_OUT: break;
    }
  }
  if (!flush() && status == 0) status = 1;
  return g_signalled ? 0 : status;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  monitor::MonitorOptions options;
  std::string error;
  if (monitor::parseMonitorOptions(argc, argv, getenv(wire::SOCKET_VARIABLE), options, error) !=
      OK) {
    say(error);
    return 2;
  }
  if (options.help) {
    writeAll(1, monitor::monitorUsage());
    return 0;
  }
  if (options.version) {
    writeAll(1, "plovex-monitor " PLOVEX_VERSION "\n");
    return 0;
  }
  // SIGINT and SIGTERM are read from a descriptor, so they end the loop between two events;
  // let through (SignalsLetThrough), they end the process at once.
  struct sigaction atOnce {};
  atOnce.sa_handler = exitAtOnce;
  sigemptyset(&atOnce.sa_mask);
  sigaction(SIGINT, &atOnce, nullptr);
  sigaction(SIGTERM, &atOnce, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    say(std::string("cannot watch signals: ") + strerror(errno));
    return 1;
  }
  g_signalFd = signalFd;
  if (options.readyFd && fcntl(*options.readyFd, F_GETFD) < 0) {
    say("--ready-fd " + std::to_string(*options.readyFd) + " is not an open descriptor");
    return 2;
  }
  int outFd = 1;
  std::string outName = "standard output";
  if (options.format == monitor::Format::PCAP && options.pcapFile != "-") {
    SignalsLetThrough interruptible;  // a FIFO's open waits for its reader
    outFd = open(options.pcapFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
      say("cannot open " + options.pcapFile + ": " + strerror(errno));
      return 1;
    }
    outName = options.pcapFile;
  }
  monitor::InterfaceCatalog catalog;
  std::vector<std::string> skipped;
  // A signal ends it between two files, however many there are.
  auto signalled = [signalFd] {
    pollfd watched{signalFd, POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
  };
  bool loaded = catalog.loadFolders(interfaceFolders(options), skipped, signalled);
  for (const std::string& why : skipped) say("skipped the interface description " + why);
  if (!loaded) return 0;
  // Without --interfaces, a service's own description is asked for (served_descriptions.h)
  // and taken when it is not the installed one.
  std::unique_ptr<monitor::ServedDescriptions> served;
  monitor::InterfaceLookup lookup;
  if (options.interfaceFolders.empty()) {
    const std::string socketPath = options.socketPath;
    served = std::make_unique<monitor::ServedDescriptions>(
        [socketPath] {
          // The library finds the daemon by $PLOVEX_SOCKET; --socket is handed over through it.
          setenv(wire::SOCKET_VARIABLE, socketPath.c_str(), 1);
          return defaultServiceManager();
        },
        SERVED_DESCRIPTION_TIMEOUT_MS);
    lookup = [&catalog, &served](const wire::Event& call, std::string_view token) {
      monitor::FoundInterface installed = catalog.find(token);
      if (call.targetNames.empty() || call.header.calleeConnection == 0 ||
          !isInterfaceName(token)) {
        return installed;
      }
      std::optional<monitor::ServedDescriptions::Answer> answer = served->answer(
          call.header.calleeConnection, call.targetNames.front(), std::string(token));
      if (!answer || answer->description == nullptr) return installed;
      if (installed.interface != nullptr && installed.digest == answer->digest) return installed;
      return monitor::FoundInterface{answer->description, answer->description->subjectInterface(),
                                     answer->digest};
    };
  }
  Session session(options, outFd, outName, catalog, std::move(lookup));
  int status = session.run(signalFd);
  if (outFd != 1 && close(outFd) != 0 && status == 0) {
    say("cannot write to " + outName + ": " + strerror(errno));
    status = 1;
  }
  return status;
}
