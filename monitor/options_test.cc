// SPDX-License-Identifier: Apache-2.0
#include "monitor/options.h"
#include "platform/wire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plovex::monitor {
namespace {

// Puts a program name in front, as a real argv has one, so that each test lists only the words
// after it. `args` is a copy, so inserting into it leaves a Case's own list alone.
status_t parse(std::vector<const char*> args, MonitorOptions& options, std::string& error,
               const char* environment = nullptr) {
  args.insert(args.begin(), "plovex-monitor");
  return parseMonitorOptions(static_cast<int>(args.size()), args.data(), environment, options,
                             error);
}

TEST(MonitorOptionsTest, FiltersAccumulateAndValuesParse) {
  MonitorOptions o;
  std::string error;
  ASSERT_EQ(OK, parse({"--service", "echo", "--service=clock", "--pid", "12", "--uid=0", "--code",
                       "0x5F4E5446", "--code", "7", "--json", "--snaplen", "64", "--count", "3",
                       "--ready-fd", "5"},
                      o, error))
      << error;
  EXPECT_EQ((std::vector<std::string>{"echo", "clock"}), o.services);
  EXPECT_EQ((std::vector<int32_t>{12}), o.pids);
  EXPECT_EQ((std::vector<uint32_t>{0}), o.uids);
  EXPECT_EQ((std::vector<uint32_t>{0x5F4E5446, 7}), o.codes);
  EXPECT_EQ(Format::JSON, o.format);
  EXPECT_EQ(64u, o.snapLength.value_or(0));
  EXPECT_EQ(3u, o.count.value_or(0));
  EXPECT_EQ(5, o.readyFd.value_or(-1));
  EXPECT_EQ(wire::DEFAULT_SOCKET_PATH, o.socketPath);
}

TEST(MonitorOptionsTest, SocketComesFromTheOptionThenTheEnvironmentThenTheDefault) {
  MonitorOptions o;
  std::string error;
  ASSERT_EQ(OK, parse({"--socket", "/tmp/a.sock"}, o, error, "/tmp/env.sock"));
  EXPECT_EQ("/tmp/a.sock", o.socketPath);
  // The same `o` is used again on purpose: each parse starts from fresh defaults, so the path from
  // the call before must not survive.
  ASSERT_EQ(OK, parse({}, o, error, "/tmp/env.sock"));
  EXPECT_EQ("/tmp/env.sock", o.socketPath);
  // An empty environment value counts as not set, and the "-" after --pcap is taken as its value,
  // not as an option.
  ASSERT_EQ(OK, parse({"--pcap", "-"}, o, error, ""));
  EXPECT_EQ(wire::DEFAULT_SOCKET_PATH, o.socketPath);
  EXPECT_EQ(Format::PCAP, o.format);
  EXPECT_EQ("-", o.pcapFile);
  EXPECT_FALSE(o.snapLength.has_value());
}

TEST(MonitorOptionsTest, RefusesWithOneLineNamingTheProblem) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--json", "--pcap", "x"}, "--json and --pcap cannot be used together"},
      {{"--pid", "0"}, "--pid needs a process id, not \"0\""},
      {{"--pid", "2147483648"}, "--pid needs a process id, not \"2147483648\""},
      {{"--uid", "-1"}, "--uid needs a user id, not \"-1\""},
      {{"--code", "0x"}, "--code needs a transaction code (decimal or 0x...), not \"0x\""},
      {{"--code", "0x100000000"},
       "--code needs a transaction code (decimal or 0x...), not \"0x100000000\""},
      {{"--count", "0"}, "--count needs a number of events from 1, not \"0\""},
      {{"--snaplen"}, "option --snaplen needs a value"},
      {{"--service", ""}, "--service needs a name"},
      {{"--pcap="}, "--pcap needs a file (- for standard output)"},
      {{"--json=yes"}, "option --json takes no value"},
      {{"--follow"}, "unknown option --follow (see --help)"},
      {{"--ready-fd", "x"}, "--ready-fd needs a descriptor number, not \"x\""},
      {{"--ready-fd"}, "option --ready-fd needs a value"},
      {{"echo"}, "unexpected argument \"echo\" (see --help)"},
  };
  for (const Case& c : cases) {
    MonitorOptions o;
    o.socketPath = "unchanged";
    std::string error;
    EXPECT_EQ(BAD_VALUE, parse(c.args, o, error)) << c.error;
    EXPECT_EQ(c.error, error);
    EXPECT_EQ("unchanged", o.socketPath);
  }
}

}  // namespace
}  // namespace plovex::monitor
