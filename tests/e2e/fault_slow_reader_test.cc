// A caller that sends calls and never reads its replies: the daemon queues replies toward it
// only up to the queue limit, its own memory grows by no more than that limit and one largest
// transaction, and a caller of another uid is served all along.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {
namespace {

constexpr uint64_t QUEUE_LIMIT = 4u << 20;
constexpr uint32_t LARGEST_DATA = 256u << 10;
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

using SlowReaderTest = e2e::DaemonTest;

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

TEST_F(SlowReaderTest, StopsAtTheQueueLimitWhileAnotherUidIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  startDaemon({"--max-queued-bytes", std::to_string(QUEUE_LIMIT), "--max-transaction-data",
               std::to_string(LARGEST_DATA), "--max-objects", std::to_string(MOST_OBJECTS)});
  std::string error;
  std::unique_ptr<harness::Process> service = startFaultService(socket_, {"echo"}, &error);
  ASSERT_NE(nullptr, service) << error;
  auto observer = client();
  auto slow = client();
  uint32_t handle = lookUpHandle(*slow, u"echo");
  ASSERT_NE(0u, handle);

  // One largest call answered in full first, so that the daemon's buffers for a transaction of
  // that size exist before the baseline is taken.
  std::vector<uint8_t> data(LARGEST_DATA, 0x5a);
  e2e::Received reply;
  BodyWriter none;
  uint32_t warmId = slow->transact(handle, FAULT_ECHO, 0, data);
  ASSERT_TRUE(slow->waitReply(warmId, reply));
  ASSERT_EQ(OK, reply.status);
  ASSERT_EQ(data.size(), reply.data.size());
  ASSERT_TRUE(otherUidCallWorks(dir_.path(), socket_));
  const int64_t baseline = residentBytes(daemon_->pid());
  ASSERT_GT(baseline, 0);

  // From here the slow client only sends.
  int fd = slow->fd();
  ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
  std::vector<uint8_t> frame;
  wire::appendTransact(frame, 1u << 30, handle, FAULT_ECHO, 0, data, {});
  size_t sent = 0, done = 0;
  int64_t peak = baseline;
  uint64_t peakQueued = 0;
  bool closed = false;
  bool dropped = pollUntil([&] {
    if (!sendWithoutBlocking(fd, frame, done)) {
      closed = true;
      return true;
    }
    if (done == frame.size()) {
      ++sent;
      done = 0;
    }
    peak = std::max(peak, residentBytes(daemon_->pid()));
    if (std::optional<Accounting> totals = totalsNow(*observer)) {
      peakQueued = std::max(peakQueued, totals->queuedBytes);
    }
    return daemon_->stderrText().find("stopped reading") != std::string::npos;
  });
  const int64_t growth = peak - baseline;
  printFigure("slow reader: calls sent without reading", std::to_string(sent));
  printFigure("slow reader: most bytes seen queued toward it", std::to_string(peakQueued));
  printFigure("slow reader: queue limit + one largest frame", std::to_string(QUEUE_LIMIT + LARGEST_FRAME));
  printFigure("slow reader: daemon RSS growth at the limit (bytes)", std::to_string(growth));
  EXPECT_TRUE(dropped || closed) << daemon_->stderrText();
  EXPECT_LE(peakQueued, QUEUE_LIMIT + LARGEST_FRAME);
  // The queue is one contiguous buffer: when it grows, the old and the new copy are resident
  // together for a moment, so the peak may reach twice what is queued, never more.
  if (!RESIDENT_MEMORY_IS_THE_DAEMONS) {
    std::printf("(the sanitizer's allocator holds freed memory: RSS not compared)\n");
  } else {
    EXPECT_LE(growth, static_cast<int64_t>(2 * (QUEUE_LIMIT + LARGEST_FRAME)));
  }
  EXPECT_TRUE(otherUidCallWorks(dir_.path(), socket_));
}

}  // namespace
}  // namespace plovex::fault
