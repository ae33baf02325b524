// SPDX-License-Identifier: Apache-2.0
// plovex-mock against a real plovexd: each scripted behaviour, seen from a client.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "tests/e2e/mock_test_support.h"

namespace plovex::mocktest {
namespace {

Parcel emptyRequest() { return Parcel(); }

// What a reply holding these values looks like, built by the same writers a service uses.
Bytes descriptorReply(const char* descriptor, bool extra = false) {
  Parcel parcel;
  parcel.writeString16(String16(descriptor));
  if (extra) {
    parcel.writeInt32(1);
    parcel.writeString16(String16("extra"));
  }
  return bytesOf(parcel);
}

struct DescriptorCase {
  const char* service;
  std::vector<std::string> options;
  status_t status;
  Bytes reply;
};

TEST(MockServiceTest, DescriptorQueryFollowsTheScript) {
  const DescriptorCase cases[] = {
      {"d-default", {}, OK, descriptorReply("plovex.IMock")},
      {"d-text", {"--descriptor", "demo.IThing"}, OK, descriptorReply("demo.IThing")},
      // The empty descriptor is a length of 0, the 0 unit and padding: not a missing reply.
      {"d-empty", {"--descriptor", ""}, OK, Bytes{0, 0, 0, 0, 0, 0, 0, 0}},
      {"d-utf8", {"--descriptor", "d\xc3\xa9mo"}, OK, descriptorReply("d\xc3\xa9mo")},
      // A failing query still carries the descriptor in its reply.
      {"d-failing",
       {"--descriptor", "a.IFail", "--descriptor-status", "-5"},
       -5,
       descriptorReply("a.IFail")},
      {"d-positive", {"--descriptor-status", "7"}, 7, descriptorReply("plovex.IMock")},
      {"d-extra",
       {"--descriptor", "a.IMore", "--descriptor-extra"},
       OK,
       descriptorReply("a.IMore", true)},
      {"d-delayed",
       {"--descriptor", "a.ISlow", "--descriptor-delay", "5"},
       OK,
       descriptorReply("a.ISlow")},
  };
  std::vector<std::string> args;
  for (const DescriptorCase& row : cases) {
    args.push_back("--service");
    args.push_back(row.service);
    args.insert(args.end(), row.options.begin(), row.options.end());
  }
  auto mock = startMock(args);
  ASSERT_TRUE(mock != nullptr);
  for (const DescriptorCase& row : cases) {
    CallResult result = call(row.service, INTERFACE_DESCRIPTOR_CODE, emptyRequest());
    EXPECT_EQ(row.status, result.status) << row.service;
    EXPECT_EQ(row.reply, result.reply) << row.service;
  }
  // Scripting the descriptor touches nothing else: a call still gets the default answer.
  CallResult other = call("d-failing", 1, emptyRequest());
  EXPECT_EQ(OK, other.status);
  EXPECT_TRUE(other.reply.empty());
  stopCleanly(*mock);
}

TEST(MockServiceTest, RepliesAndStatusesFollowTheScript) {
  auto mock = startMock({"--service",  "r-echo",    "--descriptor", "a.IEcho", "--reply",
                         "echo",       "--service", "r-hex",        "--reply", "hex:0aFF07",
                         "--status",   "-74",       "--service",    "r-empty", "--status",
                         "2147483647", "--service", "r-empty-hex",  "--reply", "hex:"});
  ASSERT_TRUE(mock != nullptr);

  // echo: everything after the token, whichever token it is, byte for byte.
  Parcel request;
  request.writeInterfaceToken(String16("some.IOther"));
  request.writeInt32(7);
  request.writeString16(String16("hi"));
  request.writeStrongBinder(nullptr);
  Parcel arguments;
  arguments.writeInt32(7);
  arguments.writeString16(String16("hi"));
  arguments.writeStrongBinder(nullptr);
  CallResult echoed = call("r-echo", 3, request);
  EXPECT_EQ(OK, echoed.status);
  EXPECT_EQ(bytesOf(arguments), echoed.reply);

  // A token alone echoes nothing; so does a request too short to hold a token.
  Parcel tokenOnly;
  tokenOnly.writeInterfaceToken(String16("a.IEcho"));
  EXPECT_EQ(Bytes{}, call("r-echo", 1, tokenOnly).reply);
  Parcel tooShort;
  tooShort.writeInt32(40);
  EXPECT_EQ(Bytes{}, call("r-echo", 1, tooShort).reply);

  // hex: exactly those bytes, unpadded, with the scripted status.
  CallResult hex = call("r-hex", 9, request);
  EXPECT_EQ(UNKNOWN_TRANSACTION, hex.status);
  EXPECT_EQ((Bytes{0x0a, 0xff, 0x07}), hex.reply);

  CallResult empty = call("r-empty", 0xffffffffu, request);
  EXPECT_EQ(2147483647, empty.status);
  EXPECT_TRUE(empty.reply.empty());
  EXPECT_TRUE(call("r-empty-hex", 1, request).reply.empty());
  stopCleanly(*mock);
}

TEST(MockServiceTest, LogHasOneExactLinePerTransactionAppendedToTheFile) {
  const std::string log = SharedDaemon::instance().folder() + "/log-format.log";
  {
    std::ofstream earlier(log);
    earlier << "earlier line\n";
  }
  auto mock =
      startMock({"--log", log, "--service", "log-a", "--reply", "echo", "--service", "log-b"});
  ASSERT_TRUE(mock != nullptr);

  EXPECT_EQ(OK, call("log-a", INTERFACE_DESCRIPTOR_CODE, emptyRequest()).status);
  Parcel request;
  request.writeInterfaceToken(String16("ab"));
  request.writeInt32(7);
  EXPECT_EQ(OK, call("log-a", 3, request).status);
  // A one-way call: logged with its flags. The two-way call after it, on the same connection,
  // is dispatched after it, so once that returns both are in the file.
  sp<IBinder> b = findRegistered("log-b");
  ASSERT_TRUE(b != nullptr);
  Parcel oneByte;
  oneByte.writeRaw("\x7f", 1);
  b->sendTransaction(0xffffffffu, oneByte, nullptr, FLAG_ONE_WAY);
  EXPECT_EQ(OK, call("log-b", 16, emptyRequest()).status);

  EXPECT_EQ(
      "earlier line\n"
      "log-a 0x5f4e5446 0\n"
      "log-a 0x00000003 0 02000000610062000000000007000000\n"
      "log-b 0xffffffff 1 7f\n"
      "log-b 0x00000010 0\n",
      waitForLines(log, 5));
  stopCleanly(*mock);
}

TEST(MockServiceTest, DieOnCallExitsWithoutReplyingAfterLoggingTheCall) {
  const std::string log = SharedDaemon::instance().folder() + "/die.log";
  auto mock = startMock({"--log", log, "--service", "dying", "--die-on-call", "--reply", "hex:01"});
  ASSERT_TRUE(mock != nullptr);
  // The descriptor query is not a call: the service answers it and lives on.
  EXPECT_EQ(descriptorReply("plovex.IMock"),
            call("dying", INTERFACE_DESCRIPTOR_CODE, emptyRequest()).reply);

  CallResult died = call("dying", 5, emptyRequest());
  EXPECT_EQ(DEAD_OBJECT, died.status);
  EXPECT_TRUE(died.reply.empty());
  EXPECT_EQ(3, mock->waitExit());
  EXPECT_EQ("dying 0x5f4e5446 0\ndying 0x00000005 0\n", readFile(log));
}

TEST(MockServiceTest, DelayedDescriptorQueryIsLoggedAtOnceAndAnsweredWhenStopped) {
  const std::string log = SharedDaemon::instance().folder() + "/delay.log";
  // Ten minutes: far longer than the test, so only the stop request can end it.
  auto mock = startMock({"--log", log, "--service", "slow", "--descriptor", "a.ISlow",
                         "--descriptor-delay", "600000"});
  ASSERT_TRUE(mock != nullptr);
  sp<IBinder> slow = findRegistered("slow");
  ASSERT_TRUE(slow != nullptr);

  std::atomic<bool> answered{false};
  status_t status = UNKNOWN_TRANSACTION;
  Parcel reply;
  std::thread caller([&] {
    Parcel request;
    status = slow->sendTransaction(INTERFACE_DESCRIPTOR_CODE, request, &reply, 0);
    answered = true;
  });
  EXPECT_EQ("slow 0x5f4e5446 0\n", waitForLines(log, 1));
  EXPECT_FALSE(answered) << "the query was answered before its delay";

  mock->signal(SIGTERM);
  caller.join();
  EXPECT_EQ(OK, status);
  EXPECT_EQ(descriptorReply("a.ISlow"), bytesOf(reply));
  EXPECT_EQ(0, mock->waitExit());
}

TEST(MockServiceTest, StopsCleanlyOnTermAndInt) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    const std::string name = "stopping-" + std::to_string(signalNumber);
    auto mock = startMock({"--service", name});
    ASSERT_TRUE(mock != nullptr);
    EXPECT_TRUE(findRegistered(name) != nullptr);
    mock->signal(signalNumber);
    EXPECT_EQ(0, mock->waitExit()) << "signal " << signalNumber;
  }
}

}  // namespace
}  // namespace plovex::mocktest
