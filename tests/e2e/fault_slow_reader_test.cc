// SPDX-License-Identifier: Apache-2.0
// A client that sends requests and never reads the answers, to a service or to the manager: the
// daemon queues answers toward it only up to the queue limit and one frame, then drops it; its
// resident memory grows by no more than the queue limit and one largest transaction; and a
// caller of another uid is served all along.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/utf.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {

using harness::BodyBytes;

namespace {

constexpr uint64_t QUEUE_LIMIT = 4u << 20;
// The daemon's default transaction limit; the requests and answers of the test are smaller, as
// most are, so that the bound below is about the queue and not about one oversized answer.
constexpr uint32_t LARGEST_DATA = 1u << 20;
constexpr uint32_t REQUEST_DATA = 128u << 10;
constexpr uint32_t MOST_OBJECTS = 64;
// The largest frame the daemon queues toward a connection: a DELIVER header with the most data
// and the most object offsets (a REPLY's header is smaller).
constexpr uint64_t LARGEST_FRAME =
    wire::HEADER_SIZE + sizeof(wire::DeliverHeader) + LARGEST_DATA + 4 * MOST_OBJECTS;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = false;
#else
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = true;
#endif

// Sends what the socket takes now without blocking: false when the daemon closed it.
bool sendWithoutBlocking(int fd, const std::vector<uint8_t>& frame, size_t& done) {
  while (done < frame.size()) {
    ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// `plovex call echo 1 i32 7` as another uid: true when the reply came back.
bool otherUidCallWorks(const std::string& dir, const std::string& socket) {
  harness::ProcessOptions asNobody;
  asNobody.uid = NOBODY;
  asNobody.gid = NOBODY;
  asNobody.env.push_back("PLOVEX_SOCKET=" + socket);
  std::unique_ptr<harness::Process> call = harness::Process::start(
      {copyForOtherUid(dir, "plovex"), "call", "echo", "1", "i32", "7"}, asNobody);
  if (!call) return false;
  std::string line;
  bool replied = call->readLine(line) && line.rfind("Result: Parcel(", 0) == 0;
  return call->waitExit() == 0 && replied;
}

class SlowReaderTest : public e2e::DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    startDaemon({"--max-queued-bytes", std::to_string(QUEUE_LIMIT), "--max-transaction-data",
                 std::to_string(LARGEST_DATA), "--max-objects", std::to_string(MOST_OBJECTS)});
    std::string error;
    service_ = startFaultService(socket_, {"echo"}, &error);
    ASSERT_NE(nullptr, service_) << error;
    observer_ = client();
    slow_ = client();
  }

  // Sends `frame` over and over on the slow connection, never reading, until the daemon drops
  // it; checks the queue and the daemon's memory on the way, and another uid before and after.
  // The caller has had one largest answer read in full already, so that the daemon's buffers
  // for a transaction of that size exist before the baseline is taken.
  void sendWithoutReading(const std::string& what, const std::vector<uint8_t>& frame) {
    ASSERT_TRUE(otherUidCallWorks(dir_.path(), socket_));
    const int64_t baseline = residentBytes(daemon_->pid());
    ASSERT_GT(baseline, 0);
    int fd = slow_->fd();
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
    size_t sent = 0, done = 0;
    int64_t peak = baseline;
    uint64_t peakQueued = 0;
    bool closed = false;
    bool dropped = harness::waitUntil([&] {
      if (!sendWithoutBlocking(fd, frame, done)) {
        closed = true;
        return true;
      }
      if (done == frame.size()) {
        ++sent;
        done = 0;
      }
      peak = std::max(peak, residentBytes(daemon_->pid()));
      if (std::optional<Accounting> totals = totalsNow(*observer_)) {
        peakQueued = std::max(peakQueued, totals->queuedBytes);
      }
      return daemon_->stderrText().find("stopped reading") != std::string::npos;
    });
    const int64_t growth = peak - baseline;
    printFigure(what + ": requests sent without reading", std::to_string(sent));
    printFigure(what + ": most bytes seen queued toward it", std::to_string(peakQueued));
    printFigure(what + ": queue limit + one largest frame",
                std::to_string(QUEUE_LIMIT + LARGEST_FRAME));
    printFigure(what + ": daemon RSS growth at the limit (bytes)", std::to_string(growth));
    EXPECT_TRUE(dropped || closed) << daemon_->stderrText();
    EXPECT_LE(peakQueued, QUEUE_LIMIT + LARGEST_FRAME);
    // Resident memory also holds the working copies of the answer being queued (a listing's
    // body, then its frame) and what the allocator keeps back; all of it must fit in the queue
    // limit and one largest transaction.
    if (!RESIDENT_MEMORY_IS_THE_DAEMONS) {
      std::printf("(the sanitizer's allocator holds freed memory: RSS not compared)\n");
    } else {
      EXPECT_LE(growth, static_cast<int64_t>(QUEUE_LIMIT + LARGEST_FRAME));
    }
    EXPECT_TRUE(otherUidCallWorks(dir_.path(), socket_));
  }

  std::unique_ptr<harness::Process> service_;
  std::unique_ptr<e2e::RawClient> observer_;
  std::unique_ptr<e2e::RawClient> slow_;
};

TEST_F(SlowReaderTest, CallerThatNeverReadsItsRepliesStopsAtTheQueueLimit) {
  uint32_t handle = lookUpHandle(*slow_, u"echo");
  ASSERT_NE(0u, handle);
  std::vector<uint8_t> data(REQUEST_DATA, 0x5a);
  e2e::Received reply;
  ASSERT_TRUE(slow_->waitReply(slow_->transact(handle, FAULT_ECHO, 0, data), reply));
  ASSERT_EQ(OK, reply.status);
  ASSERT_EQ(data.size(), reply.data.size());

  std::vector<uint8_t> frame;
  wire::appendTransact(frame, 1u << 30, handle, FAULT_ECHO, 0, data, {});
  sendWithoutReading("slow caller", frame);
}

TEST_F(SlowReaderTest, ManagerRequestsThatAreNeverReadStopAtTheQueueLimit) {
  // Enough long names that one listing is as large as the other test's answers: a request of a
  // few bytes asks for about 128 KiB.
  auto registrar = client();
  std::u16string base(120, u'n');
  for (int i = 0; i < 520; ++i) {
    ASSERT_EQ(OK, registrar->addService(base + utf8ToUtf16(std::to_string(1000 + i)),
                                        e2e::localObject(static_cast<uint64_t>(i) + 1)));
  }
  BodyBytes start;
  start.writeInt32(0);
  e2e::Received reply;
  ASSERT_TRUE(slow_->call(0, wire::LIST_SERVICES, start, reply));
  ASSERT_EQ(OK, reply.status);
  ASSERT_GT(reply.data.size(), REQUEST_DATA * 3 / 4);

  std::vector<uint8_t> frame;
  wire::appendTransact(frame, 1u << 30, 0, wire::LIST_SERVICES, 0, start.data(), {});
  sendWithoutReading("slow manager client", frame);
}

}  // namespace
}  // namespace plovex::fault
