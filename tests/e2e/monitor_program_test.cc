// SPDX-License-Identifier: Apache-2.0
// plovex-monitor against a real plovexd and plovex-mock: the --service filter over a handle
// taken before the monitor started, a monitor that stops reading while calls go on, the daemon
// going away, a capture read back by tshark with the project's dissector, the descriptor
// queries that the daemon answers for the example services, calls decoded by the example
// interfaces' descriptions, and SIGINT or SIGTERM ending it whatever it waits for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "testing/body_bytes.h"
#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;

namespace {

class MonitorProgramTest : public DaemonTest {
 protected:
  std::unique_ptr<harness::Process> startMonitor(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {harness::binaryPath("plovex-monitor"), "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Descriptions installed on this machine do not change what a test sees: none are read
    // unless a test names a folder.
    if (std::find(args.begin(), args.end(), "--interfaces") == args.end()) {
      argv.insert(argv.end(), {"--interfaces", dir_.file("no-interfaces")});
    }
    std::string error;
    auto monitor = harness::Process::start(argv, {}, &error);
    EXPECT_TRUE(monitor != nullptr) << error;
    return monitor;
  }

  // Starts the monitor with --ready-fd and waits until it says it is attached; null when it
  // did not (its standard error then says why).
  std::unique_ptr<harness::Process> startAttachedMonitor(const std::vector<std::string>& args) {
    int ends[2];
    EXPECT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    std::vector<std::string> argv = {harness::binaryPath("plovex-monitor"), "--socket", socket_,
                                     "--ready-fd", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::ProcessOptions options;
    options.passFds = {{writeEnd.get(), 3}};
    options.unsetEnv = {"PLOVEX_INTERFACES"};
    std::string error;
    auto monitor = harness::Process::start(argv, options, &error);
    EXPECT_TRUE(monitor != nullptr) << error;
    writeEnd.reset();
    std::string said;
    char buffer[16];
    pollfd readable{readEnd.get(), POLLIN, 0};
    while (said.size() < 6 && ::poll(&readable, 1, harness::SAFETY_DEADLINE_MS) == 1) {
      ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ("ready\n", said) << (monitor ? monitor->stderrText() : error);
    return said == "ready\n" ? std::move(monitor) : nullptr;
  }

  // The daemon's statistics, through a connection of this process.
  std::string stats() {
    if (!statsClient_) statsClient_ = client();
    std::string report;
    EXPECT_EQ(OK, statsClient_->stats(report));
    return report;
  }

  // Waits until the daemon lists `count` monitors, for the tests whose monitor gives no
  // --ready-fd.
  bool waitForMonitors(size_t count) {
    const std::string line = "monitors: " + std::to_string(count) + "\n";
    return harness::waitUntil([&] { return stats().find(line) != std::string::npos; });
  }

  // The next line of the monitor's text that is an event, not a parcel row.
  static bool nextEventLine(harness::Process& monitor, std::string& line,
                            int deadlineMs = harness::SAFETY_DEADLINE_MS) {
    while (monitor.readLine(line, deadlineMs)) {
      if (!line.starts_with("  ") && !line.starts_with("Parcel(")) return true;
    }
    return false;
  }

  std::unique_ptr<RawClient> statsClient_;
};

TEST_F(MonitorProgramTest, ServiceFilterShowsCallsThroughAHandleTakenBeforeItStarted) {
  startDaemon();
  std::string error;
  auto mock = harness::startMock(
      socket_, {"--service", "alpha", "--reply", "echo", "--service", "beta", "--reply", "echo"},
      &error);
  ASSERT_TRUE(mock != nullptr) << error;
  auto caller = client();  // connection 17, after the mock's 16
  std::optional<ObjectRecord> alpha = caller->checkService(u"alpha");
  std::optional<ObjectRecord> beta = caller->checkService(u"beta");
  ASSERT_TRUE(alpha && beta && alpha->kind == ObjectRecord::HANDLE);

  auto monitor = startMonitor({"--service", "alpha", "--count", "3"});
  ASSERT_TRUE(monitor && waitForMonitors(1));
  BodyBytes args;
  args.writeInt32(5);
  Received reply;
  ASSERT_TRUE(caller->call(static_cast<uint32_t>(beta->value), 5, args, reply));
  ASSERT_TRUE(caller->call(static_cast<uint32_t>(alpha->value), 6, args, reply));
  ASSERT_TRUE(caller->checkService(u"beta"));
  ASSERT_TRUE(caller->checkService(u"alpha"));
  EXPECT_EQ(0, monitor->waitExit()) << monitor->stderrText();

  const std::string mockPid = std::to_string(mock->pid());
  const std::string me = "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
  std::string line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_NE(std::string::npos,
            line.find(" CALL tx 4 " + me + " conn 17 -> service alpha pid " + mockPid +
                      " conn 16 handle " + std::to_string(alpha->value) +
                      " code 6 two-way data 4 objects 0"))
      << line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_EQ("Parcel(4 bytes)", line);
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_EQ("  00000000  05 00 00 00                                       |....|", line);
  ASSERT_TRUE(nextEventLine(*monitor, line));
  EXPECT_NE(std::string::npos, line.find(" REPLY tx 4 " + me + " conn 17")) << line;
  EXPECT_NE(std::string::npos, line.find("<- service alpha pid " + mockPid)) << line;
  EXPECT_NE(std::string::npos, line.find(" code 6 status OK (0) latency ")) << line;
  ASSERT_TRUE(nextEventLine(*monitor, line));
  EXPECT_NE(std::string::npos,
            line.find(" CHECK_SERVICE tx 6 " + me + " conn 17 service alpha found status OK (0)"))
      << line;
  EXPECT_FALSE(nextEventLine(*monitor, line)) << "one more: " << line;
}

// --ready-fd says when it is attached, so that nothing else (no statistics request) is needed
// before the events a test counts; descriptions that are FIFOs, devices or folders are passed
// over without waiting on them, each named on standard error.
TEST_F(MonitorProgramTest, ReadyFdSaysItIsAttachedPastHostileDescriptionFiles) {
  startDaemon();
  const std::string folder = dir_.file("interfaces");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, ::mkfifo((folder + "/a.fifo.json").c_str(), 0644));
  ASSERT_EQ(0, ::symlink("/dev/zero", (folder + "/b.zero.json").c_str()));
  ASSERT_EQ(0, ::mkdir((folder + "/c.folder.json").c_str(), 0755));
  {
    std::ofstream huge(folder + "/d.huge.json");
    huge << "{";
  }
  ASSERT_EQ(0, ::truncate((folder + "/d.huge.json").c_str(), 600 << 20));
  std::string error;
  auto mock = harness::startMock(socket_, {"--service", "echo", "--reply", "echo"}, &error);
  ASSERT_TRUE(mock != nullptr) << error;

  auto monitor = startAttachedMonitor({"--interfaces", folder, "--interfaces",
                                       PLOVEX_INTERFACES_DIR, "--service", "echo", "--count", "1"});
  ASSERT_TRUE(monitor);
  auto caller = client();
  ASSERT_TRUE(caller->checkService(u"echo"));
  EXPECT_EQ(0, monitor->waitExit()) << monitor->stderrText();
  std::string line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" CHECK_SERVICE tx ")) << line;
  const std::string skipped = "plovex-monitor: skipped the interface description " + folder + "/";
  EXPECT_EQ(skipped + "a.fifo.json: not a regular file\n" + skipped +
                "b.zero.json: not a regular file\n" + skipped +
                "c.folder.json: not a regular file\n" + skipped +
                "d.huge.json: larger than 1048576 bytes\n",
            monitor->stderrText());
}

// Without --interfaces, a service that describes itself is asked for its description, on a
// connection of the monitor's own whose events are not shown, and its calls decode by it (a
// failing reply's message too); services whose answer is hostile (too large, too deep, not
// JSON, a digest that is not its bytes', another interface, a count past the data, or none at
// all) stay hex, and the one that never answers holds up no event.
TEST_F(MonitorProgramTest, CallsDecodeByTheDescriptionTheServiceServes) {
  startDaemon();
  std::string error;
  auto services =
      harness::startServing(socket_, {harness::binaryPath("ctl-test-service"), "serve"}, &error);
  ASSERT_TRUE(services != nullptr) << error;
  auto monitor = startAttachedMonitor({"--pid", std::to_string(getpid())});
  ASSERT_TRUE(monitor);
  auto caller = client();
  auto handleOf = [&](const std::u16string& name) {
    std::optional<ObjectRecord> found = caller->checkService(name);
    EXPECT_TRUE(found && found->kind == ObjectRecord::HANDLE);
    return found ? static_cast<uint32_t>(found->value) : 0u;
  };
  BodyBytes ping;
  ping.writeString16(u"test.IHostile");
  const std::vector<std::u16string> hostile = {
      u"silent", u"huge", u"deep", u"malformed", u"bad-digest", u"count-lie", u"other-interface"};
  Received reply;
  for (int round = 0; round < 2; ++round) {
    for (const std::u16string& name : hostile) {
      ASSERT_TRUE(caller->call(handleOf(name), 1, ping, reply));
    }
  }
  // The sound service's calls decode once its answer has come (the silent one's question is
  // asked first, and takes its whole deadline).
  const uint32_t described = handleOf(u"described");
  bool decoded = false;
  for (int attempt = 0; attempt < 100 && !decoded; ++attempt) {
    ASSERT_TRUE(caller->call(described, 1, ping, reply));
    std::string line;
    while (!decoded && monitor->readLine(line, 200)) decoded = line == "  test.IHostile.ping()";
  }
  ASSERT_TRUE(decoded) << monitor->stdoutText();
  ASSERT_TRUE(caller->call(described, 2, ping, reply));
  for (const std::u16string& name : hostile) {
    ASSERT_TRUE(caller->call(handleOf(name), 1, ping, reply));
  }
  ASSERT_TRUE(caller->call(described, 1, ping, reply));
  ASSERT_TRUE(caller->checkService(u"the-end"));  // a last event to wait for
  std::vector<std::string> lines;
  std::string line;
  while (monitor->readLine(line)) {
    lines.push_back(line);
    if (line.find(" CHECK_SERVICE ") != std::string::npos &&
        line.find(" service the-end ") != std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(monitor->signal(SIGTERM));
  EXPECT_EQ(0, monitor->waitExit());

  const std::string monitorPid = "pid " + std::to_string(monitor->pid()) + " ";
  size_t decodedCalls = 0;
  bool message = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(std::string::npos, lines[i].find(monitorPid)) << "the monitor's own: " << lines[i];
    const bool toDescribed = lines[i].find(" service described ") != std::string::npos;
    if (lines[i].find(" CALL tx ") != std::string::npos && !toDescribed) {
      EXPECT_TRUE(lines[i + 1].starts_with("Parcel(")) << lines[i] << "\n" << lines[i + 1];
    }
    if (lines[i].find(" CALL tx ") != std::string::npos && toDescribed &&
        lines[i + 1] == "  test.IHostile.ping()") {
      ++decodedCalls;
      EXPECT_TRUE(i + 3 < lines.size() && lines[i + 3] == "  -> (n=7)") << lines[i + 2];
    }
    message = message || lines[i + 1] == "  message \"no good: \\x1b[2J\\u202edlrow\"";
  }
  EXPECT_EQ(1u, decodedCalls);  // the last one: the first decoded one was read above
  EXPECT_TRUE(message);
}

// An installed description decodes the calls until the service has said what it serves; one
// whose digest is not the served one's then gives way to the served one.
TEST_F(MonitorProgramTest, TheInstalledDescriptionGivesWayToADifferentServedOne) {
  startDaemon();
  std::string error;
  auto services =
      harness::startServing(socket_, {harness::binaryPath("ctl-test-service"), "serve"}, &error);
  ASSERT_TRUE(services != nullptr) << error;
  const std::string installed = dir_.file("installed");
  ASSERT_EQ(0, ::mkdir(installed.c_str(), 0755));
  std::ofstream(installed + "/test.IHostile.json")
      << R"({"name": "test.IHostile", "methods": [{"code": 1, "name": "pong", "in": [],)"
      << R"( "out": [{"name": "n", "type": "i32"}]}]})";
  std::vector<std::string> argv = {harness::binaryPath("plovex-monitor"), "--socket", socket_,
                                   "--service", "described"};
  harness::ProcessOptions options;
  options.env = {"PLOVEX_INTERFACES=" + installed};
  auto monitor = harness::Process::start(argv, options, &error);
  ASSERT_TRUE(monitor != nullptr) << error;
  ASSERT_TRUE(waitForMonitors(1));
  auto caller = client();
  std::optional<ObjectRecord> described = caller->checkService(u"described");
  ASSERT_TRUE(described && described->kind == ObjectRecord::HANDLE);
  BodyBytes ping;
  ping.writeString16(u"test.IHostile");
  Received reply;
  std::vector<std::string> decoded;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ASSERT_TRUE(caller->call(static_cast<uint32_t>(described->value), 1, ping, reply));
    std::string line;
    while (monitor->readLine(line, 200)) {
      if (line.starts_with("  test.IHostile.")) decoded.push_back(line);
    }
    if (!decoded.empty() && decoded.back() == "  test.IHostile.ping()") break;
  }
  ASSERT_FALSE(decoded.empty()) << monitor->stdoutText();
  // The first call was decoded before the service was asked: by the installed description.
  EXPECT_EQ("  test.IHostile.pong()", decoded.front());
  EXPECT_EQ("  test.IHostile.ping()", decoded.back());
  ASSERT_TRUE(monitor->signal(SIGTERM));
  EXPECT_EQ(0, monitor->waitExit());
}

TEST_F(MonitorProgramTest, AMonitorThatStopsReadingLosesEventsNotCalls) {
  startDaemon({"--max-monitor-queued-bytes", "4096"});
  auto service = client();
  ASSERT_EQ(OK, service->addService(u"sink", localObject(1)));
  auto caller = client();
  std::optional<ObjectRecord> sink = caller->checkService(u"sink");
  ASSERT_TRUE(sink && sink->kind == ObjectRecord::HANDLE);
  const auto handle = static_cast<uint32_t>(sink->value);

  auto monitor = startMonitor({"--code", "4242"});
  ASSERT_TRUE(monitor && waitForMonitors(1));
  ASSERT_TRUE(monitor->signal(SIGSTOP));
  // Far more event bytes than the socket buffers and the monitor queue hold.
  std::vector<uint8_t> data(8192, 0x5A);
  for (int i = 0; i < 300; ++i) {
    uint32_t id = caller->transact(handle, 1, 0, data);
    Received delivery, reply;
    ASSERT_TRUE(service->nextDelivery(delivery));
    service->reply(delivery.header.id, OK);
    ASSERT_TRUE(caller->waitReply(id, reply));
    ASSERT_EQ(OK, reply.status) << "call " << i;
  }
  std::string report = stats();
  size_t at = report.find("monitor connection");
  ASSERT_NE(std::string::npos, at) << "the monitor was closed: " << report;
  size_t dropped = report.find(", dropped ", at);
  ASSERT_NE(std::string::npos, dropped) << report;
  EXPECT_GT(std::stoul(report.substr(dropped + 10)), 0u) << report;

  ASSERT_TRUE(monitor->signal(SIGCONT));
  EXPECT_TRUE(monitor->waitForStderr(" events dropped by the daemon: the monitor did not keep up"))
      << monitor->stderrText();
  // It still gets events once it reads again: calls go on until their reply shows (the first
  // may meet a queue still full of what piled up while it was stopped).
  bool shown = false;
  for (int attempt = 0; attempt < 100 && !shown; ++attempt) {
    uint32_t id = caller->transact(handle, 4242, 0);
    Received delivery, reply;
    ASSERT_TRUE(service->nextDelivery(delivery));
    service->reply(delivery.header.id, WOULD_BLOCK);
    ASSERT_TRUE(caller->waitReply(id, reply));
    std::string line;
    while (!shown && nextEventLine(*monitor, line, 200)) {
      shown = line.find(" REPLY ") != std::string::npos &&
              line.find(" code 4242 status WOULD_BLOCK (-11) ") != std::string::npos;
    }
  }
  EXPECT_TRUE(shown) << monitor->stdoutText();
  ASSERT_TRUE(monitor->signal(SIGTERM));
  EXPECT_EQ(0, monitor->waitExit());
}

TEST_F(MonitorProgramTest, TheDaemonGoingAwayEndsItWithOneLineAndStatusOne) {
  startDaemon();
  auto monitor = startMonitor({"--json"});
  ASSERT_TRUE(monitor && waitForMonitors(1));
  statsClient_.reset();
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  EXPECT_EQ(0, daemon_->waitExit());
  EXPECT_EQ(1, monitor->waitExit());
  EXPECT_EQ("plovex-monitor: the daemon at " + socket_ + " closed the connection\n",
            monitor->stderrText());
  // What it had seen was written out first, as JSON Lines: the statistics client's requests.
  std::string out = monitor->stdoutText();
  EXPECT_TRUE(out.starts_with("{\"time\":\"") && out.ends_with("}\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\"kind\":\"MANAGER\",\"request\":\"GET_STATS\"")) << out;
}

// Whether `pid` has a handler installed for `signalNumber` (the SigCgt mask of its status).
bool catches(pid_t pid, int signalNumber) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signalNumber - 1) & 1) != 0;
  }
  return false;
}

struct SignalCase {
  const char* name;
  int signalNumber;
  bool readerOpen;  // the FIFO has a reader (which never reads); else it has none yet
};

// Shown by name in the test's listing, not as its bytes (which hold a pointer).
void PrintTo(const SignalCase& row, std::ostream* out) { *out << row.name; }

const SignalCase SIGNAL_CASES[] = {
    {"SigintWhileTheCaptureFifoHasNoReader", SIGINT, false},
    {"SigtermWhileTheCaptureFifoHasNoReader", SIGTERM, false},
    {"SigintWhileTheFifosReaderTakesNothing", SIGINT, true},
    {"SigtermWhileTheFifosReaderTakesNothing", SIGTERM, true},
};

class MonitorSignalTest : public MonitorProgramTest,
                          public ::testing::WithParamInterface<SignalCase> {};

// plovex-monitor(1): status 0 after SIGINT or SIGTERM, also while it waits in an open that has
// no descriptor to poll, or for room in an output nobody empties.
TEST_P(MonitorSignalTest, EndsItWithStatusZero) {
  const SignalCase& row = GetParam();
  startDaemon();
  const std::string fifo = dir_.path() + "/capture";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  UniqueFd reader, probe;
  if (row.readerOpen) {
    reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    ::fcntl(reader.get(), F_SETPIPE_SZ, 4096);  // fills with fewer events
    // A writer of the test's own, which writes nothing: it polls for the room left.
    probe.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(probe.valid());
  }
  auto monitor = startMonitor({"--pcap", fifo});
  ASSERT_TRUE(monitor);
  if (row.readerOpen) {
    ASSERT_TRUE(waitForMonitors(1));
    // Each look-up is an event; the capture fills the FIFO, and the monitor waits for room
    // instead of reading: events queue up toward it in the daemon, past the 64 KiB at which
    // the daemon writes them out at once (so its socket takes no more).
    auto looker = client();
    EXPECT_TRUE(harness::waitUntil([&] {
      for (int i = 0; i < 100; ++i) looker->checkService(u"absent");
      pollfd room{probe.get(), POLLOUT, 0};
      if (::poll(&room, 1, 0) != 0) return false;
      const std::string report = stats();
      const size_t monitorLine = report.find("\nmonitor connection ");
      const size_t queued = report.find("queued bytes ", monitorLine);
      return monitorLine != std::string::npos && queued != std::string::npos &&
             std::stoull(report.substr(queued + 13)) > 64 * 1024;
    }));
  } else {
    // Blocked in the open, or about to be, once its handlers are in place.
    EXPECT_TRUE(harness::waitUntil(
        [&] { return catches(monitor->pid(), SIGINT) && catches(monitor->pid(), SIGTERM); }));
  }
  ASSERT_TRUE(monitor->signal(row.signalNumber));
  EXPECT_EQ(0, monitor->waitExit());
  EXPECT_EQ("", monitor->stderrText());
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorSignalTest, ::testing::ValuesIn(SIGNAL_CASES),
                         [](const ::testing::TestParamInfo<SignalCase>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(MonitorProgramTest, TsharkReadsTheCaptureWithTheDissector) {
  if (access("/usr/bin/tshark", X_OK) != 0) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  }
  startDaemon();
  std::string error;
  auto mock = harness::startMock(socket_, {"--service", "echo", "--reply", "echo"}, &error);
  ASSERT_TRUE(mock != nullptr) << error;
  const std::string capture = dir_.file("events.pcap");
  auto monitor = startMonitor({"--pcap", capture, "--service", "echo", "--count", "5"});
  ASSERT_TRUE(monitor && waitForMonitors(1));
  harness::ProgramResult call = harness::runProgram(
      {harness::binaryPath("plovex"), "call", "echo", "3", "i32", "5", "s16", "hi"},
      {"PLOVEX_SOCKET=" + socket_});
  ASSERT_EQ(0, call.exitCode) << call.err;
  ASSERT_EQ(0, monitor->waitExit()) << monitor->stderrText();

  harness::ProgramResult read =
      harness::runProgram({"/usr/bin/tshark",
                           "-X",
                           "lua_script:" PLOVEX_SOURCE_DIR "/packaging/wireshark/plovex.lua",
                           "-r",
                           capture,
                           "-T",
                           "fields",
                           "-E",
                           "separator=,",
                           "-e",
                           "plovex.kind",
                           "-e",
                           "plovex.request",
                           "-e",
                           "plovex.code",
                           "-e",
                           "plovex.status_name",
                           "-e",
                           "plovex.target_name",
                           "-e",
                           "plovex.interface",
                           "-e",
                           "plovex.data_size",
                           "-e",
                           "plovex.captured"},
                          {"HOME=" + dir_.path()});
  ASSERT_EQ(0, read.exitCode) << read.err;
  EXPECT_EQ(
      "MANAGER,CHECK_SERVICE,0x00000002,OK,echo,,16,16\n"
      "CALL,,0x5f4e5446,OK,echo,,0,0\n"
      "REPLY,,0x5f4e5446,OK,echo,,32,32\n"
      "CALL,,0x00000003,OK,echo,plovex.IMock,48,48\n"
      "REPLY,,0x00000003,OK,echo,,16,16\n",
      read.out);
}

// The example services are plain LocalObjects: their library told the daemon their descriptors,
// so `plovex list` gets those from the daemon, which shows each as ANSWERED with the reply in
// it. plovex-mock's services answer the query themselves, so theirs is still a CALL and a REPLY.
TEST_F(MonitorProgramTest, DescriptorQueriesTheDaemonAnswersShowAsAnswered) {
  startDaemon();
  std::string error;
  auto examples = harness::startServing(socket_, {harness::binaryPath("plovex-examples")}, &error);
  ASSERT_TRUE(examples != nullptr) << error;
  auto mock = harness::startMock(socket_, {"--service", "mocked"}, &error);
  ASSERT_TRUE(mock != nullptr) << error;

  const std::vector<std::string> filter = {"--code", "0x5F4E5446", "--count", "4"};
  auto monitor = startMonitor(filter);
  const std::string capture = dir_.file("answered.pcap");
  std::vector<std::string> pcapArgs = {"--pcap", capture};
  pcapArgs.insert(pcapArgs.end(), filter.begin(), filter.end());
  auto pcapMonitor = startMonitor(pcapArgs);
  ASSERT_TRUE(monitor && pcapMonitor && waitForMonitors(2));
  harness::ProgramResult list =
      harness::runProgram({harness::binaryPath("plovex"), "list"}, {"PLOVEX_SOCKET=" + socket_});
  ASSERT_EQ(0, list.exitCode) << list.err;
  EXPECT_EQ(
      "Found 3 services:\n0\tcalculator: [example.ICalculator]\n1\techo: [example.IEcho]\n"
      "2\tmocked: [plovex.IMock]\n",
      list.out);
  EXPECT_EQ(0, monitor->waitExit()) << monitor->stderrText();
  EXPECT_EQ(0, pcapMonitor->waitExit()) << pcapMonitor->stderrText();

  const std::string examplesPid = std::to_string(examples->pid());
  const std::string query =
      " code INTERFACE_DESCRIPTOR (1598968902) two-way status OK (0) by the daemon ";
  std::string line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" ANSWERED tx ")) << line;
  EXPECT_NE(std::string::npos, line.find("-> service calculator pid " + examplesPid + " conn "))
      << line;
  EXPECT_NE(std::string::npos, line.find(query + "data 44 objects 0")) << line;
  // The reply the caller got, the descriptor, by name.
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_EQ("  -> (descriptor=\"example.ICalculator\")", line);
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" ANSWERED tx ")) << line;
  EXPECT_NE(std::string::npos, line.find("-> service echo pid " + examplesPid + " conn ")) << line;
  EXPECT_NE(std::string::npos, line.find(query + "data 32 objects 0")) << line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_EQ("  -> (descriptor=\"example.IEcho\")", line);

  const std::string mockPid = std::to_string(mock->pid());
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" CALL tx ")) << line;
  EXPECT_NE(std::string::npos, line.find("-> service mocked pid " + mockPid + " conn ")) << line;
  EXPECT_NE(std::string::npos,
            line.find(" code INTERFACE_DESCRIPTOR (1598968902) two-way data 0 objects 0"))
      << line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_EQ("  INTERFACE_DESCRIPTOR()", line);
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" REPLY tx ")) << line;
  EXPECT_NE(std::string::npos, line.find("<- service mocked pid " + mockPid + " conn ")) << line;
  EXPECT_NE(std::string::npos, line.find(" code INTERFACE_DESCRIPTOR (1598968902) status OK (0) "))
      << line;
  ASSERT_TRUE(monitor->readLine(line));
  EXPECT_EQ("  -> (descriptor=\"plovex.IMock\")", line);
  EXPECT_FALSE(monitor->readLine(line)) << "one more: " << line;

  if (access("/usr/bin/tshark", X_OK) != 0) return;  // the text has shown it all
  harness::ProgramResult read = harness::runProgram(
      {"/usr/bin/tshark", "-X", "lua_script:" PLOVEX_SOURCE_DIR "/packaging/wireshark/plovex.lua",
       "-r", capture, "-T", "fields", "-E", "separator=,", "-e", "plovex.kind", "-e",
       "plovex.target_name", "-e", "plovex.status_name", "-e", "plovex.data_size"},
      {"HOME=" + dir_.path()});
  ASSERT_EQ(0, read.exitCode) << read.err;
  EXPECT_EQ(
      "ANSWERED,calculator,OK,44\n"
      "ANSWERED,echo,OK,32\n"
      "CALL,mocked,OK,0\n"
      "REPLY,mocked,OK,32\n",
      read.out);
}

// Calls and replies of the example services shown by what their interface files say, from the
// descriptions the build writes; what has no description stays hex.
TEST_F(MonitorProgramTest, CallsAndRepliesDecodeByTheirInterfaceDescriptions) {
  startDaemon();
  std::string error;
  auto examples = harness::startServing(socket_, {harness::binaryPath("plovex-examples")}, &error);
  ASSERT_TRUE(examples != nullptr) << error;

  auto text = startMonitor({"--interfaces", PLOVEX_INTERFACES_DIR, "--code", "1", "--count", "4"});
  auto json = startMonitor(
      {"--interfaces", PLOVEX_INTERFACES_DIR, "--json", "--code", "1", "--count", "2"});
  const std::string capture = dir_.file("decoded.pcap");
  auto pcap = startMonitor({"--pcap", capture, "--code", "1", "--count", "4"});
  ASSERT_TRUE(text && json && pcap && waitForMonitors(3));
  auto plovex = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{harness::binaryPath("plovex")};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::runProgram(argv, {"PLOVEX_SOCKET=" + socket_});
  };
  EXPECT_EQ(0, plovex({"call", "calculator", "1", "i32", "2", "i32", "3"}).exitCode);
  EXPECT_EQ(0, plovex({"call", "echo", "1", "s16", "hi\x1b"}).exitCode);
  EXPECT_EQ(0, text->waitExit()) << text->stderrText();
  EXPECT_EQ(0, json->waitExit()) << json->stderrText();
  EXPECT_EQ(0, pcap->waitExit()) << pcap->stderrText();

  std::string line;
  ASSERT_TRUE(text->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" CALL tx ")) << line;
  ASSERT_TRUE(text->readLine(line));
  EXPECT_EQ("  example.ICalculator.add(a=2, b=3)", line);
  ASSERT_TRUE(text->readLine(line));
  EXPECT_NE(std::string::npos, line.find(" REPLY tx ")) << line;
  ASSERT_TRUE(text->readLine(line));
  EXPECT_EQ("  -> (sum=5)", line);
  ASSERT_TRUE(text->readLine(line));
  ASSERT_TRUE(text->readLine(line));
  // plovex call made the escape an ESC character; the monitor escapes it again.
  EXPECT_EQ("  example.IEcho.echo(text=\"hi\\x1b\")", line);
  ASSERT_TRUE(text->readLine(line));
  ASSERT_TRUE(text->readLine(line));
  EXPECT_EQ("  -> (echoed=\"hi\\x1b\")", line);

  ASSERT_TRUE(json->readLine(line));
  EXPECT_TRUE(
      line.ends_with(",\"decoded\":{\"interface\":\"example.ICalculator\",\"method\":"
                     "\"add\",\"in\":{\"a\":2,\"b\":3}}}"))
      << line;
  ASSERT_TRUE(json->readLine(line));
  EXPECT_TRUE(
      line.ends_with(",\"decoded\":{\"interface\":\"example.ICalculator\",\"method\":"
                     "\"add\",\"out\":{\"sum\":5}}}"))
      << line;

  // The dissector decodes the capture by the tables written beside the descriptions, and
  // escapes the ESC as the text form does.
  if (access("/usr/bin/tshark", X_OK) != 0) return;
  harness::ProgramResult read = harness::runProgram(
      {"/usr/bin/tshark", "-X", "lua_script:" PLOVEX_SOURCE_DIR "/packaging/wireshark/plovex.lua",
       "-r", capture, "-T", "fields", "-E", "separator=|", "-e", "plovex.kind", "-e", "plovex.call",
       "-e", "plovex.reply"},
      {"HOME=" + dir_.path(), std::string("PLOVEX_INTERFACES=") + PLOVEX_INTERFACES_DIR});
  ASSERT_EQ(0, read.exitCode) << read.err;
  EXPECT_EQ(
      "CALL|example.ICalculator.add(a=2, b=3)|\n"
      "REPLY||-> (sum=5)\n"
      "CALL|example.IEcho.echo(text=\"hi\\x1b\")|\n"
      "REPLY||-> (echoed=\"hi\\x1b\")\n",
      read.out);
}

}  // namespace
}  // namespace plovex::e2e
