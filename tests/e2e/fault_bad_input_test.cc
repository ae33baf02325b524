// SPDX-License-Identifier: Apache-2.0
// Bad input at volume: ten thousand connections, each sending one kind of malformed or hostile
// input, from a few threads at once. Every one must end as its kind promises (an error status
// with the connection kept, or a refusal and a disconnect), the daemon must log exactly one line
// for each disconnect it decides on, a well-behaved caller is answered all through, and
// afterwards the daemon serves on with the same number of open descriptors and no connection
// left in its accounting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {

using harness::BodyBytes;

namespace {

using e2e::RawClient;

// Spreads the connections over a few threads, each walking the same table of bad inputs with its
// own random generator and recording failures in its own slots. For each connection a row's sender
// writes the input, and the common runner then compares what comes back with the ending the row
// promises. Meanwhile a steady caller and service exchange calls on two more threads. Descriptors,
// accounting and log lines are sampled after the long-lived clients connect and compared again
// once all threads are joined, so that no call of the test's own is still under way.
constexpr int CONNECTIONS = 10000;
constexpr int THREADS = 4;

// Selects what runCase() waits for after the input has been sent.
enum class Ending {
  STATUS,   // a REPLY with `status`; the connection stays
  REFUSED,  // a REFUSED with `status`, then the daemon closes
  CLOSED,   // the daemon closes without a word
};

// One kind of bad input. `send` only writes; reading the answer is left to runCase(). It draws
// from the calling thread's generator, so the bytes vary between runs of a row but repeat from one
// test run to the next.
struct BadInputCase {
  const char* what;
  bool hello;  // says HELLO (and waits for WELCOME) first
  std::function<void(RawClient&, std::mt19937&)> send;
  Ending ending;
  // Not looked at for CLOSED rows, which carry OK to fill the field.
  status_t status;
  // Counts towards the exact number of log lines expected at the end, so a wrong value here fails
  // the whole test and not just its row.
  bool logged;  // the daemon logs one line for it
};

// A consistent frame with id 1 and flags 0, which makes it a two-way call: the STATUS rows depend
// on a REPLY being due.
std::vector<uint8_t> transactFrame(uint32_t handle, uint32_t code, const std::vector<uint8_t>& data,
                                   const std::vector<uint32_t>& offsets) {
  std::vector<uint8_t> frame;
  wire::appendTransact(frame, 1, handle, code, 0, data, offsets);
  return frame;
}

// The buffer is zeroed and must have room for the 16 bytes of the record from `offset` on.
std::vector<uint8_t> recordAt(size_t size, size_t offset, uint32_t kind, uint64_t value) {
  std::vector<uint8_t> data(size, 0);
  wire::writeRecord(data.data(), static_cast<uint32_t>(offset), ObjectRecord{kind, 0, value});
  return data;
}

// The descriptor can be closed straight after the send, because a message in flight holds its own
// reference to the open file.
void sendWithDescriptor(RawClient& client, const std::vector<uint8_t>& bytes) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  (void)client.sendWithDescriptors(bytes, std::span<const int>(&fd, 1));
  ::close(fd);
}

// The table is built once, on the first call, and is constant afterwards, so the threads can share
// it without a lock. A row's position decides which connections use it.
const std::vector<BadInputCase>& cases() {
  static const std::vector<BadInputCase> table = {
      {"a frame of an unknown type instead of HELLO", false,
       [](RawClient& c, std::mt19937& random) {
         std::vector<uint8_t> body(random() % 64);
         for (uint8_t& b : body) b = static_cast<uint8_t>(random());
         std::vector<uint8_t> frame;
         // The top bit puts the type at 2^31 or above, so the random low bits cannot happen to
         // form a small, valid type number.
         wire::appendRaw(frame, 0x80000000u | static_cast<uint32_t>(random()), 0, body);
         c.sendBytes(frame);
       },
       Ending::REFUSED, BAD_VALUE, true},
      {"a HELLO with the wrong magic", false,
       [](RawClient& c, std::mt19937& random) {
         std::vector<uint8_t> frame;
         // The mask runs from 1 to 65535. It must not be 0, which would leave the right magic in
         // place.
         wire::appendHello(frame, wire::HELLO_MAGIC ^ (1u + random() % 0xffff));
         c.sendBytes(frame);
       },
       Ending::REFUSED, BAD_VALUE, true},
      {"a length of 2^32-1", true,
       [](RawClient& c, std::mt19937&) {
         // Only the header is sent, so the daemon has to decide on the length alone; waiting for
         // the announced body would run into the deadline.
         std::vector<uint8_t> header(wire::HEADER_SIZE);
         wire::store(header.data(), wire::FrameHeader{UINT32_MAX, wire::TRANSACT, 1});
         c.sendBytes(header);
       },
       Ending::CLOSED, OK, true},
      {"a frame cut short by the end of the stream", true,
       [](RawClient& c, std::mt19937& random) {
         std::vector<uint8_t> frame =
             transactFrame(0, wire::CHECK_SERVICE, std::vector<uint8_t>(64), {});
         // Keeps at least one byte and drops at least one: of a frame of 100 bytes, between 1 and
         // 99 remain.
         frame.resize(1 + random() % (frame.size() - 1));
         c.sendBytes(frame);
         // Ends the stream in one direction only, so the client can still watch the daemon close
         // its side. Without it the daemon would go on waiting for the rest of the frame.
         shutdown(c.fd(), SHUT_WR);
       },
       Ending::CLOSED, OK, false},
      {"a TRANSACT body shorter than its header", true,
       [](RawClient& c, std::mt19937&) {
         std::vector<uint8_t> frame;
         wire::appendRaw(frame, wire::TRANSACT, 1, std::vector<uint8_t>(8));
         c.sendBytes(frame);
       },
       Ending::CLOSED, OK, true},
      {"a frame type only the daemon sends", true,
       [](RawClient& c, std::mt19937&) {
         std::vector<uint8_t> frame;
         wire::appendDeliver(frame, 1, wire::DeliverHeader{}, {}, {});
         c.sendBytes(frame);
       },
       Ending::CLOSED, OK, true},
      {"a file descriptor", true,
       [](RawClient& c, std::mt19937&) {
         sendWithDescriptor(c, transactFrame(0, wire::LIST_SERVICES, std::vector<uint8_t>(4), {}));
       },
       Ending::REFUSED, FDS_NOT_ALLOWED, true},
      {"an object offset outside the data", true,
       [](RawClient& c, std::mt19937&) {
         // Offset 8 is aligned and lies inside the 16 bytes, but a record there would end at 24.
         c.sendBytes(transactFrame(0, wire::CHECK_SERVICE, std::vector<uint8_t>(16), {8}));
       },
       Ending::STATUS, BAD_PARCEL, false},
      {"an unaligned object offset", true,
       [](RawClient& c, std::mt19937&) {
         // The record at 0 is well formed and one at 2 would end at 18 of 32 bytes, so only the
         // alignment can be at fault.
         c.sendBytes(transactFrame(0, wire::CHECK_SERVICE, recordAt(32, 0, 1, 1), {2}));
       },
       Ending::STATUS, BAD_PARCEL, false},
      {"overlapping object records", true,
       [](RawClient& c, std::mt19937&) {
         c.sendBytes(transactFrame(0, wire::CHECK_SERVICE, std::vector<uint8_t>(48), {0, 8}));
       },
       Ending::STATUS, BAD_PARCEL, false},
      {"an unknown object kind", true,
       [](RawClient& c, std::mt19937& random) {
         // Gives 3 to 1002, starting just past 2, the kind of a handle record.
         uint32_t kind = 3 + random() % 1000;
         c.sendBytes(transactFrame(0, wire::CHECK_SERVICE, recordAt(16, 0, kind, 1), {0}));
       },
       Ending::STATUS, BAD_PARCEL, false},
      {"a data size of 2^32-1", true,
       [](RawClient& c, std::mt19937&) {
         std::vector<uint8_t> body(sizeof(wire::TransactHeader));
         // The frame's own length is right and no data follows. TOO_LARGE is expected and not
         // BAD_PARCEL, so the limit takes precedence over the mismatch.
         wire::store(body.data(), wire::TransactHeader{0, wire::CHECK_SERVICE, 0, UINT32_MAX, 0});
         std::vector<uint8_t> frame;
         wire::appendRaw(frame, wire::TRANSACT, 1, body);
         c.sendBytes(frame);
       },
       Ending::STATUS, TOO_LARGE, false},
      {"a call to a handle it does not hold", true,
       [](RawClient& c, std::mt19937& random) {
         // Starts at 1 because 0 is the service manager. The client has only said HELLO and was
         // given no handle, so any other number is one it does not hold.
         c.sendBytes(transactFrame(1 + random() % 100000, 1, {}, {}));
       },
       Ending::STATUS, BAD_VALUE, false},
      {"a reference to a handle it does not hold", true,
       [](RawClient& c, std::mt19937& random) {
         BodyBytes request;
         request.writeString16(u"stolen");
         // Name and record are well formed; the handle, which this client was not given, is the
         // only reason to refuse the registration.
         request.writeRecord(ObjectRecord{ObjectRecord::HANDLE, 0, 1 + random() % 100000});
         c.sendBytes(transactFrame(0, wire::ADD_SERVICE, request.data(), request.offsets()));
       },
       Ending::STATUS, BAD_PARCEL, false},
      {"nothing at all", false, [](RawClient& c, std::mt19937&) { shutdown(c.fd(), SHUT_WR); },
       Ending::CLOSED, OK, false},
  };
  return table;
}

// Runs one case on a fresh connection: empty when it ended as promised, else what went wrong.
std::string runCase(const BadInputCase& badCase, const std::string& socket, std::mt19937& random) {
  // A local object, so its connection closes on every return path and a failed case does not
  // disturb the accounting.
  RawClient client;
  if (badCase.hello ? !client.open(socket) : !client.connect(socket)) return "cannot connect";
  badCase.send(client, random);
  wire::Frame frame;
  switch (badCase.ending) {
    case Ending::STATUS: {
      wire::ReplyHeader header{};
      wire::Payload payload;
      // The very next frame must be the REPLY; anything else that arrives first counts as a
      // failure.
      if (!client.readFrame(frame) || frame.header.type != wire::REPLY ||
          wire::parseReply(frame.body, header, payload) != OK) {
        return "no REPLY";
      }
      if (header.status != badCase.status) return "status " + std::to_string(header.status);
      return "";
    }
    case Ending::REFUSED: {
      status_t status = OK;
      if (!client.readFrame(frame) || frame.header.type != wire::REFUSED ||
          wire::parseRefused(frame.body, status) != OK) {
        return "no REFUSED";
      }
      if (status != badCase.status) return "refused with " + std::to_string(status);
      return client.waitClosed() ? "" : "not closed";
    }
    case Ending::CLOSED: return client.waitClosed() ? "" : "not closed";
  }
  return "";
}

// Counts occurrences of `piece`, which equals the number of lines as long as a line holds it once.
size_t countLines(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

using BadInputTest = e2e::DaemonTest;

TEST_F(BadInputTest, TenThousandBadConnectionsLeaveTheDaemonServingWithTheSameDescriptors) {
  startDaemon();
  auto observer = client();

  const std::vector<BadInputCase>& table = cases();
  // Indexed by kind and then by thread: each thread writes only its own elements, so no lock is
  // needed, and they are read after the join.
  std::vector<std::vector<int>> failures(table.size(), std::vector<int>(THREADS, 0));
  std::vector<std::vector<std::string>> firstFailure(table.size(),
                                                     std::vector<std::string>(THREADS));
  // A well-behaved pair goes on calling through the flood.
  auto service = client();
  auto caller = client();
  ASSERT_EQ(OK, service->addService(u"steady", e2e::localObject(3)));
  const uint32_t steadyHandle = lookUpHandle(*caller, u"steady");
  ASSERT_NE(0u, steadyHandle);
  // Sampled with the observer and the steady pair already connected, since they stay until the end
  // and must appear in both samples.
  std::optional<Accounting> before = totalsNow(*observer);
  ASSERT_TRUE(before.has_value());
  const int fdsBefore = harness::countOpenFds(daemon_->pid());
  ASSERT_GT(fdsBefore, 0);
  const size_t linesBefore = countLines(daemon_->stderrText(), "closing connection");
  std::atomic<bool> floodOver{false};
  // Plain integers are enough: only the caller's thread changes them, and they are read after it
  // has been joined.
  int goodCalls = 0, goodAnswers = 0;
  std::thread answerer([&] {
    e2e::Received delivery;
    while (service->nextDelivery(delivery)) {
      // The code comes back as the status, so the caller can tell that an answer belongs to its
      // own call.
      service->reply(delivery.header.id, static_cast<status_t>(delivery.deliver.code));
      if (delivery.deliver.code == 0) return;
    }
  });
  std::thread goodCaller([&] {
    e2e::Received reply;
    // Codes start at 1 because 0 is the signal that stops the answerer.
    for (uint32_t code = 1; !floodOver.load(); ++code, ++goodCalls) {
      if (caller->waitReply(caller->transact(steadyHandle, code, 0), reply) &&
          reply.status == static_cast<status_t>(code)) {
        ++goodAnswers;
      }
    }
    caller->waitReply(caller->transact(steadyHandle, 0, 0), reply);  // ends the answerer
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, 1 to 4, give each thread the same sequence in every run, though the
      // interleaving of the threads still varies.
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      // Thread 1 takes connections 1, 5, 9 and so on, 2500 in all. With 15 rows, connection 17
      // uses row 2; as 4 and 15 share no factor, each thread gets to every row.
      for (int i = t; i < CONNECTIONS; i += THREADS) {
        size_t kind = static_cast<size_t>(i) % table.size();
        std::string failure = runCase(table[kind], socket_, random);
        if (failure.empty()) continue;
        if (failures[kind][t]++ == 0) firstFailure[kind][t] = failure;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set only after the flood has ended, so that the good calls span all of it. The caller then
  // sends code 0, which lets the answerer finish, hence the order of the two joins.
  floodOver = true;
  goodCaller.join();
  answerer.join();
  // Without this, 0 calls and 0 answers would pass the comparison below.
  EXPECT_GT(goodCalls, 0);
  EXPECT_EQ(goodCalls, goodAnswers);
  printFigure("bad input: good calls answered during the flood", std::to_string(goodAnswers));

  size_t expectedLines = 0;
  for (size_t kind = 0; kind < table.size(); ++kind) {
    // The first rows take the remainder: 10000 over 15 rows is 666 each with 10 left over, so rows
    // 0 to 9 run 667 times. The six logged rows are among them, which makes 4002 lines.
    size_t runs = CONNECTIONS / table.size() + (kind < CONNECTIONS % table.size() ? 1 : 0);
    if (table[kind].logged) expectedLines += runs;
    for (int t = 0; t < THREADS; ++t) {
      EXPECT_EQ(0, failures[kind][t]) << table[kind].what << ": " << firstFailure[kind][t];
    }
  }

  // The daemon settles closes in its own time: wait for the descriptors and the accounting.
  EXPECT_TRUE(e2e::waitForFdCount(daemon_->pid(), fdsBefore))
      << "before " << fdsBefore << ", now " << harness::countOpenFds(daemon_->pid());
  std::optional<Accounting> after;
  EXPECT_TRUE(harness::waitUntil([&] {
    after = totalsNow(*observer);
    // A failed query leaves `after` empty, which differs from `before`, so the polling goes on.
    return after == before;
  })) << "before: "
      << describe(*before) << "\nafter: " << (after ? describe(*after) : "none");
  // Log lines may trail the disconnects, so this waits until enough have come; the exact
  // comparison that follows catches any surplus.
  EXPECT_TRUE(harness::waitUntil([&] {
    return countLines(daemon_->stderrText(), "closing connection") - linesBefore >= expectedLines;
  }));
  EXPECT_EQ(expectedLines, countLines(daemon_->stderrText(), "closing connection") - linesBefore);
  printFigure("bad input: connections",
              std::to_string(CONNECTIONS) + " of " + std::to_string(table.size()) + " kinds");
  printFigure(
      "bad input: daemon descriptors before/after",
      std::to_string(fdsBefore) + "/" + std::to_string(harness::countOpenFds(daemon_->pid())));

  // And it serves on: a registration, a look-up and a routed call.
  auto lateService = client();
  auto lateCaller = client();
  ASSERT_EQ(OK, lateService->addService(u"after", e2e::localObject(9)));
  uint32_t handle = lookUpHandle(*lateCaller, u"after");
  ASSERT_NE(0u, handle);
  uint32_t id = lateCaller->transact(handle, 5, 0);
  e2e::Received delivery, reply;
  ASSERT_TRUE(lateService->nextDelivery(delivery));
  EXPECT_EQ(5u, delivery.deliver.code);
  lateService->reply(delivery.header.id, 42);
  ASSERT_TRUE(lateCaller->waitReply(id, reply));
  // 42 differs from the call's code, 5, so it can only be the status the late service chose.
  EXPECT_EQ(42, reply.status);
}

}  // namespace
}  // namespace plovex::fault
