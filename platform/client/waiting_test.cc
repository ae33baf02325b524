// SPDX-License-Identifier: Apache-2.0
// How a waiting call reads, against a daemon end played by the test: alone (no thread serves)
// it waits in recv with a receive time-out, which restarts at every recv and so must not stand
// for the deadline; it hands the reader role to a serving thread that comes, which then waits
// in poll beside the wake descriptor; and text held while it waits alone goes out within the
// grace, on any standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/binder.h"
#include "platform/client/connection.h"
#include "platform/local_object.h"
#include "platform/text_output.h"
#include "testing/connection_peer.h"
#include "testing/daemon_end.h"
#include "testing/scripted_connection_test.h"

namespace plovex {
namespace {

using testing::DaemonEnd;
using testing::recordAt;
using Clock = std::chrono::steady_clock;

using WaitingTest = testing::ScriptedConnectionTest;

struct TrickleCase {
  const char* name;
  int pauseMs;    // before each byte of the reply
  int timeoutMs;  // the call's
  status_t expected;
};

// Shown by name in the test's listing, not as its bytes (which hold a pointer).
void PrintTo(const TrickleCase& row, std::ostream* out) { *out << row.name; }

// The reply is about 30 bytes: each comes well within the time-out; whether the whole frame
// does decides.
const TrickleCase TRICKLES[] = {
    {"WholeWithinTheDeadline", 1, 20000, OK},
    {"WholeOnlyPastTheDeadline", 40, 200, TIMED_OUT},
};

class TrickleTest : public WaitingTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(TrickleTest, AReplyReadInPiecesCountsFromTheCallsStartNotFromEachPiece) {
  const TrickleCase& row = GetParam();
  playDaemon([this, &row] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    Parcel answer;
    answer.writeInt32(1234);
    std::vector<uint8_t> reply;
    wire::appendReply(reply, id, OK, {answer.data(), answer.dataSize()}, {});
    for (uint8_t byte : reply) {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.pauseMs));
      ASSERT_EQ(1, ::send(daemon_->fd(), &byte, 1, MSG_NOSIGNAL));
    }
    if (row.expected == TIMED_OUT) {
      wire::Frame frame;
      ASSERT_TRUE(daemon_->readFrame(frame));
      EXPECT_EQ(wire::CANCEL, frame.header.type);
      EXPECT_EQ(id, frame.header.id);
    }
  });
  Parcel reply;
  CallTimeoutScope scope(row.timeoutMs);
  EXPECT_EQ(row.expected, connection_->transact(2, 1, Parcel(), &reply, 0));
  if (row.expected == OK) {
    EXPECT_EQ(1234, reply.readInt32());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TrickleTest, ::testing::ValuesIn(TRICKLES),
                         [](const auto& row) { return std::string(row.param.name); });

class Counter : public LocalObject {
 public:
  Counter() : LocalObject(String16("test.ICounter")) {}
  std::atomic<int> calls{0};

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    ++calls;
    if (reply != nullptr) reply->writeInt32(calls);
    return OK;
  }
};

// A wake descriptor of the test's own for the time of one test.
class WakeDescriptor {
 public:
  WakeDescriptor() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), saved_(Connection::wakeFd()) {
    Connection::setWakeFd(fd_);
  }
  ~WakeDescriptor() {
    Connection::setWakeFd(saved_);
    ::close(fd_);
  }
  void wake() {
    uint64_t one = 1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof one), ::write(fd_, &one, sizeof one));
  }

 private:
  int fd_;
  int saved_;
};

// A thread's result, waited for with a bound: a reader that does not watch the wake descriptor
// would leave serve() blocked for good.
template <typename T>
bool ready(std::future<T>& result) {
  return result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST_F(WaitingTest, AServingThreadThatComesWhileACallWaitsAloneTakesOverAndStops) {
  WakeDescriptor wake;
  sp<Counter> counter = makeShared<Counter>();
  std::atomic<bool> stop{false};
  std::promise<void> published;
  playDaemon([&] {
    uint32_t first = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(first, header, request));
    const uint64_t object = recordAt(request, 0).value;
    published.set_value();
    // Whichever thread reads it, the call made back into the process is served and answered.
    wire::DeliverHeader deliver{};
    deliver.objectId = object;
    deliver.code = 7;
    daemon_->sendDeliver(40, deliver, Parcel());
    uint32_t id = 0;
    status_t status = 0;
    Parcel answer;
    ASSERT_TRUE(daemon_->readReply(id, status, answer));
    EXPECT_EQ(40u, id);
    EXPECT_EQ(1, answer.readInt32());
    daemon_->sendReply(first, OK, Parcel());
    // The second call, made once the serving thread is gone, waits alone again.
    uint32_t second = 0;
    ASSERT_TRUE(daemon_->readTransact(second, header, request));
    Parcel last;
    last.writeInt32(5);
    daemon_->sendReply(second, OK, last);
  });
  auto call = std::async(std::launch::async, [&] {
    Parcel request;
    request.writeStrongBinder(counter);
    return connection_->transact(3, 1, request, nullptr, 0);
  });
  published.get_future().wait();
  auto serving = std::async(std::launch::async, [&] { return connection_->serve(stop); });

  ASSERT_TRUE(ready(call));
  EXPECT_EQ(OK, call.get());
  EXPECT_EQ(1, counter->calls);
  // The serving thread reads now, in poll: a stop request reaches it through the descriptor.
  stop = true;
  wake.wake();
  if (!ready(serving)) connection_->disconnect();  // unblocks it, so that the test can end
  EXPECT_EQ(OK, serving.get());

  Parcel reply;
  EXPECT_EQ(OK, connection_->transact(3, 2, Parcel(), &reply, 0));
  EXPECT_EQ(5, reply.readInt32());
}

// A handler that holds its thread until the test lets it go.
class Gate : public LocalObject {
 public:
  Gate() : LocalObject(String16("test.IGate")) {}
  std::promise<void> entered;
  std::promise<void> leave;

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    entered.set_value();
    leave.get_future().wait();
    return OK;
  }
};

TEST_F(WaitingTest, AStopReachesAServingThreadWhileACallReadsForIt) {
  WakeDescriptor wake;
  sp<Gate> gate = makeShared<Gate>();
  std::atomic<bool> stop{false};
  std::promise<uint64_t> object;
  std::promise<uint32_t> called;
  // The object is published by a first call, answered at once.
  playDaemon([&] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    object.set_value(recordAt(request, 0).value);
    daemon_->sendReply(id, OK, Parcel());
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    called.set_value(id);
  });
  {
    Parcel request;
    request.writeStrongBinder(gate);
    ASSERT_EQ(OK, connection_->transact(3, 1, request, nullptr, 0));
  }
  const uint64_t objectId = object.get_future().get();
  // The serving thread reads a one-way call and holds it; meanwhile a call comes, and its
  // thread takes the reader role: it must read in poll, for the serving thread's sake.
  auto serving = std::async(std::launch::async, [&] { return connection_->serve(stop); });
  daemon_->sendDeliver(
      50,
      [&] {
        wire::DeliverHeader deliver{};
        deliver.objectId = objectId;
        deliver.flags = FLAG_ONE_WAY;
        return deliver;
      }(),
      Parcel());
  gate->entered.get_future().wait();
  auto call = std::async(std::launch::async,
                         [&] { return connection_->transact(3, 2, Parcel(), nullptr, 0); });
  const uint32_t pending = called.get_future().get();
  gate->leave.set_value();
  // Once the serving thread waits behind the call's reader (bounded only against a hang).
  for (auto until = Clock::now() + std::chrono::seconds(30);
       ConnectionTestPeer(*connection_).waitingThreads() == 0 && Clock::now() < until;) {
    std::this_thread::yield();
  }
  stop = true;
  wake.wake();
  bool stopped = ready(serving);
  if (!stopped) connection_->disconnect();  // unblocks both, so that the test can end
  EXPECT_TRUE(stopped);
  EXPECT_EQ(OK, serving.get());
  daemon_->sendReply(pending, OK, Parcel());
  ASSERT_TRUE(ready(call));
  EXPECT_EQ(stopped ? OK : DEAD_OBJECT, call.get());
}

// Coalescing cannot be undone, so this runs in a child, whose standard output is a file: there
// a call that waits alone holds the text for the grace too, and must still write it out while
// the reply is held back. The child's exit status is the verdict.
TEST(WaitingAloneTest, HeldTextGoesOutWithinTheGraceOnAFileToo) {
  char path[] = "/tmp/plovex-waiting-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  flushStandardStreams();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(file, 1);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) _exit(10);
    DaemonEnd daemon(fds[1]);
    daemon.sendWelcome();
    sp<Connection> connection = Connection::fromSocket(fds[0]);
    if (connection == nullptr || !daemon.expectHello()) _exit(11);
    coalesceStandardStreams();
    const std::string text = "0\tname: [";
    std::thread play([&] {
      uint32_t id = 0;
      wire::TransactHeader header{};
      Parcel request;
      if (!daemon.readTransact(id, header, request)) _exit(12);
      // No reply until the text is in the file (bounded only against a hang).
      struct stat status {};
      for (auto until = Clock::now() + std::chrono::seconds(30);
           Clock::now() < until &&
           (::fstat(file, &status) != 0 || status.st_size < static_cast<off_t>(text.size()));) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      daemon.sendReply(id, OK, Parcel());
    });
    aout << text.c_str();
    status_t status = connection->transact(1, 1, Parcel(), nullptr, 0);
    play.join();
    struct stat written {};
    bool seen = ::fstat(file, &written) == 0 && written.st_size == static_cast<off_t>(text.size());
    _exit(status == OK && seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::close(file);
  ::unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace plovex
