// SPDX-License-Identifier: Apache-2.0
// The blocking frame stream against the other end of a socketpair (or a listening socket),
// played by the test.
#include "platform/frame_stream/frame_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/listening_socket.h"

namespace plovex::wire {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Plays the far end of a socketpair, choosing which bytes reach a FrameStream, in what pieces and
// when the stream ends, and checks the result that read(), send() or waitClosed() gives. Later
// tests give isRefused() hand-built frames and connectUnixSocket() real paths and listening
// sockets. Waits that are meant to run out take SHORT, while those that should succeed or fail at
// once take SAFETY.
constexpr uint64_t LIMIT = 1024;
// Tests that time such a wait check that it did not end early and set no upper bound, so a slow
// machine does not fail them.
constexpr milliseconds SHORT{60};
// Only a hung stream reaches it.
constexpr milliseconds SAFETY{30000};

// Gives each test a connected pair: stream_ owns one end and peer_ the other. Resetting peer_ is
// how a test ends the stream.
class FrameStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    stream_ = std::make_unique<FrameStream>(UniqueFd(fds[0]), LIMIT);
    peer_.reset(fds[1]);
  }

  // The bytes must fit the socket's buffer, because the send blocks and the same thread reads them
  // later. A failed ASSERT here leaves this helper, not the test that called it.
  void peerSends(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

  std::unique_ptr<FrameStream> stream_;
  UniqueFd peer_;
};

// A whole frame, header included; the tests tell frames apart by `id`.
std::vector<uint8_t> replyFrame(uint32_t id, status_t status) {
  std::vector<uint8_t> bytes;
  appendReply(bytes, id, status);
  return bytes;
}

TEST_F(FrameStreamTest, FramesComeWholeWhateverPiecesTheyArriveIn) {
  std::vector<uint8_t> two = replyFrame(1, OK);
  std::vector<uint8_t> third = replyFrame(3, DEAD_OBJECT);
  std::vector<uint8_t> second = replyFrame(2, BAD_VALUE);
  two.insert(two.end(), second.begin(), second.end());
  // Two frames in one piece, then a third cut inside its header and inside its body.
  peerSends(two);
  peerSends({third.begin(), third.begin() + 5});
  Frame frame;
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, deadlineIn(SAFETY)));
  EXPECT_EQ(1u, frame.header.id);
  // Buffered already: it comes even with the deadline passed.
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, Clock::now()));
  EXPECT_EQ(2u, frame.header.id);
  // Five bytes of the third frame have been sent by now. A read that times out must keep them, or
  // the rest would be cut at the wrong place.
  EXPECT_EQ(FrameStream::Read::TIMED_OUT, stream_->read(frame, Clock::now()));
  peerSends({third.begin() + 5, third.end() - 2});
  peerSends({third.end() - 2, third.end()});
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, deadlineIn(SAFETY)));
  ReplyHeader header{};
  Payload payload;
  ASSERT_EQ(OK, parseReply(frame.body, header, payload));
  EXPECT_EQ(3u, frame.header.id);
  EXPECT_EQ(DEAD_OBJECT, header.status);
  EXPECT_EQ(0u, stream_->buffered());
}

TEST_F(FrameStreamTest, AWaitEndsAtItsDeadlineAndNotBeforeAndTheStreamGoesOn) {
  Frame frame;
  const Clock::time_point start = Clock::now();
  const Deadline deadline = start + SHORT;
  EXPECT_EQ(FrameStream::Read::TIMED_OUT, stream_->read(frame, deadline));
  // poll() counts whole milliseconds, so a timeout rounded down would end the wait early and fail
  // here.
  EXPECT_GE(Clock::now(), deadline);
  peerSends(replyFrame(9, OK));
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, deadlineIn(SAFETY)));
  EXPECT_EQ(9u, frame.header.id);
}

TEST_F(FrameStreamTest, AnEndInsideAFrameIsTheEndOfTheStream) {
  std::vector<uint8_t> bytes = replyFrame(4, OK);
  // One byte short of a whole frame: the part already buffered must not come out as a frame.
  peerSends({bytes.begin(), bytes.end() - 1});
  peer_.reset();
  Frame frame;
  EXPECT_EQ(FrameStream::Read::CLOSED, stream_->read(frame, deadlineIn(SAFETY)));
}

TEST_F(FrameStreamTest, AnAnnouncedBodyOverTheLimitEndsTheStreamBeforeItArrives) {
  // Only the header is sent: the stream must not wait for the body it announces.
  std::vector<uint8_t> header(HEADER_SIZE);
  // LIMIT + 1, 1025 bytes, is the smallest body over the limit. The peer stays open, so a stream
  // that waited for the body would end in TIMED_OUT.
  store(header.data(), FrameHeader{static_cast<uint32_t>(LIMIT + 1), REPLY, 1});
  peerSends(header);
  Frame frame;
  EXPECT_EQ(FrameStream::Read::TOO_LARGE, stream_->read(frame, deadlineIn(SAFETY)));
}

TEST_F(FrameStreamTest, AnotherReadableDescriptorInterruptsAWaitButNotABufferedFrame) {
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // Both frames are queued before the first receive, which takes them together.
  peerSends(replyFrame(5, OK));
  peerSends(replyFrame(6, OK));
  Frame frame;
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, deadlineIn(SAFETY), readEnd.get()));
  EXPECT_EQ(5u, frame.header.id);
  ASSERT_EQ(1, ::write(writeEnd.get(), "x", 1));
  // The pipe is readable by now, but the frame is already in the decoder and comes out without a
  // poll().
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, deadlineIn(SAFETY), readEnd.get()));
  EXPECT_EQ(6u, frame.header.id);
  EXPECT_EQ(FrameStream::Read::INTERRUPTED,
            stream_->read(frame, deadlineIn(SAFETY), readEnd.get()));
  // The stream goes on once the other descriptor is quiet again.
  char byte;
  // The stream does not read from the other descriptor; left there, the byte would interrupt the
  // next wait too.
  ASSERT_EQ(1, ::read(readEnd.get(), &byte, 1));
  peerSends(replyFrame(7, OK));
  ASSERT_EQ(FrameStream::Read::FRAME, stream_->read(frame, deadlineIn(SAFETY), readEnd.get()));
  EXPECT_EQ(7u, frame.header.id);
}

TEST_F(FrameStreamTest, SendingToAPeerThatDoesNotReadStopsAtTheDeadline) {
  // 8 MiB is far more than a Unix socket buffers by default, so send() fills the buffer and then
  // has to wait for room.
  std::vector<uint8_t> large(8 << 20, 0);
  const Deadline deadline = deadlineIn(SHORT);
  EXPECT_FALSE(stream_->send(large, deadline));
  EXPECT_GE(Clock::now(), deadline);
}

TEST_F(FrameStreamTest, SendingToAPeerThatIsGoneFailsWithoutASignal) {
  peer_.reset();
  // SIGPIPE would end the test program here.
  EXPECT_FALSE(stream_->send(replyFrame(1, OK), deadlineIn(SAFETY)));
}

TEST_F(FrameStreamTest, SentBytesArriveWholeAndInOrder) {
  std::vector<uint8_t> bytes(200000);
  // Steps of 7 go through all 256 byte values before repeating, so a lost or doubled byte shifts
  // what follows and shows in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> received;
  // Reading has to go on beside the send: 200000 bytes may not fit the buffer, and send() would
  // then wait until its deadline.
  std::thread reader([&] {
    uint8_t chunk[4096];
    while (received.size() < bytes.size()) {
      ssize_t n = ::recv(peer_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      received.insert(received.end(), chunk, chunk + n);
    }
  });
  // EXPECT rather than ASSERT, because returning before join() would destroy a joinable thread and
  // end the program.
  EXPECT_TRUE(stream_->send(bytes, deadlineIn(SAFETY)));
  reader.join();
  EXPECT_EQ(bytes, received);
}

TEST_F(FrameStreamTest, WaitingForTheEndDropsWhatComesFirst) {
  Frame frame;
  // The peer is still open and silent, so the deadline ends this wait.
  EXPECT_FALSE(stream_->waitClosed(deadlineIn(SHORT)));
  peerSends(replyFrame(1, OK));
  // Not even a frame over the limit stops the wait.
  std::vector<uint8_t> header(HEADER_SIZE);
  store(header.data(), FrameHeader{static_cast<uint32_t>(LIMIT * 2), REPLY, 1});
  peerSends(header);
  peer_.reset();
  EXPECT_TRUE(stream_->waitClosed(deadlineIn(SAFETY)));
}

TEST(FrameStreamRefusalTest, ARefusalCarriesItsStatusAndAMalformedOneIsBadValue) {
  Frame refused;
  std::vector<uint8_t> bytes;
  appendRefused(bytes, PERMISSION_DENIED);
  refused.header = load<FrameHeader>(bytes.data());
  refused.body.assign(bytes.begin() + HEADER_SIZE, bytes.end());
  status_t why = OK;
  EXPECT_TRUE(isRefused(refused, why));
  EXPECT_EQ(PERMISSION_DENIED, why);
  refused.body.pop_back();
  // The frame's type alone makes it a refusal. `why` still holds PERMISSION_DENIED from the call
  // before, so a status left unset would show.
  EXPECT_TRUE(isRefused(refused, why));
  EXPECT_EQ(BAD_VALUE, why);
  Frame welcome;
  welcome.header.type = WELCOME;
  EXPECT_FALSE(isRefused(welcome, why));
}

TEST(ConnectUnixSocketTest, FailuresSayWhy) {
  UniqueFd fd;
  // The path is 205 characters long, and a Unix socket address on Linux has room for 108 bytes.
  EXPECT_EQ(-ENAMETOOLONG,
            connectUnixSocket("/tmp/" + std::string(200, 'x'), deadlineIn(SAFETY), fd));
  EXPECT_EQ(-ENOENT, connectUnixSocket("/nonexistent/plovexd.sock", deadlineIn(SAFETY), fd));
  EXPECT_FALSE(fd.valid());
}

TEST(ConnectUnixSocketTest, AFullBacklogIsWaitedForUntilTheDeadline) {
  harness::ListeningSocket listening(0);
  ASSERT_TRUE(listening.valid());
  // Nobody accepts: the first connections fill the backlog, and one finds it full.
  std::vector<UniqueFd> held;
  status_t status = OK;
  Deadline deadline;
  // The number of tries is bounded, so the loop ends even if the backlog takes more than expected.
  for (int i = 0; i < 8 && status == OK; ++i) {
    UniqueFd fd;
    // Taken anew for each try, so that the check after the loop is against the deadline of the
    // connect that failed.
    deadline = deadlineIn(SHORT);
    status = connectUnixSocket(listening.path(), deadline, fd);
    if (status == OK) held.push_back(std::move(fd));
  }
  // At least one connect succeeded, so the failure comes from the full backlog and not from the
  // path.
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(-EAGAIN, status);
  EXPECT_GE(Clock::now(), deadline);
}

TEST(ConnectUnixSocketTest, TheDeadlineOfTheConnectDoesNotStayOnTheSocket) {
  harness::ListeningSocket listening(4);
  ASSERT_TRUE(listening.valid());
  UniqueFd fd;
  ASSERT_EQ(OK, connectUnixSocket(listening.path(), deadlineIn(SAFETY), fd));
  // A blocking send of the caller's own (one with descriptors attached) must not time out.
  timeval timeout{1, 1};
  // The timeval starts out non-zero, so the zeros expected below must come from getsockopt(). Zero
  // means that a send has no timeout.
  socklen_t size = sizeof timeout;
  ASSERT_EQ(0, ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size));
  EXPECT_EQ(0, timeout.tv_sec);
  EXPECT_EQ(0, timeout.tv_usec);
}

}  // namespace
}  // namespace plovex::wire
