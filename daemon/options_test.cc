// SPDX-License-Identifier: Apache-2.0
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace plovex::daemon {
namespace {

// Drives parseDaemonOptions through a wrapper that puts a program name in front of the arguments,
// and checks both the fields it sets and the exact error text. The tests go from where the socket
// path is taken from, through flags and limits in both value spellings, to a table of refused
// command lines. The vector is taken by value, so a braced list can be passed and the insertion
// changes only the copy. No null entry follows the last argument, so the parser has to stop at
// argc.
status_t parse(std::vector<const char*> args, const char* environment, DaemonOptions& options,
               std::string& error) {
  args.insert(args.begin(), "plovexd");
  return parseDaemonOptions(static_cast<int>(args.size()), args.data(), environment, options,
                            error);
}

// One options object goes through all the calls, so an accepted parse must set socketPath anew and
// not keep the earlier result. A null and an empty environment value both give the default.
TEST(DaemonOptionsTest, SocketComesFromTheOptionThenTheEnvironmentThenTheDefault) {
  DaemonOptions options;
  std::string error;
  ASSERT_EQ(OK, parse({}, nullptr, options, error));
  EXPECT_EQ("/run/plovex/plovexd.sock", options.socketPath);
  ASSERT_EQ(OK, parse({}, "", options, error));
  EXPECT_EQ("/run/plovex/plovexd.sock", options.socketPath);
  ASSERT_EQ(OK, parse({}, "/tmp/env.sock", options, error));
  EXPECT_EQ("/tmp/env.sock", options.socketPath);
  ASSERT_EQ(OK, parse({"--socket", "/tmp/opt.sock"}, "/tmp/env.sock", options, error));
  EXPECT_EQ("/tmp/opt.sock", options.socketPath);
  ASSERT_EQ(OK, parse({"--socket=/tmp/eq.sock"}, nullptr, options, error));
  EXPECT_EQ("/tmp/eq.sock", options.socketPath);
}

TEST(DaemonOptionsTest, FlagsAndLimitsAreTaken) {
  DaemonOptions options;
  std::string error;
  // Values stand both as a separate argument and after '='. A separate value that its option
  // failed to consume would be met as an argument of its own and refused, as "extra" is in the
  // error table.
  ASSERT_EQ(
      OK, parse({"--verbose", "--ready-fd", "7", "--policy", "/etc/p", "--stats",
                 "--max-transaction-data", "4096", "--max-queued-bytes=65536", "--max-connections",
                 "9", "--handshake-timeout-ms", "250", "--max-descriptors=0"},
                nullptr, options, error))
      << error;
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(options.stats);
  EXPECT_FALSE(options.json);
  // An unset descriptor reads as -1 here, so the check fails cleanly without dereferencing an
  // empty optional.
  EXPECT_EQ(7, options.readyFd.value_or(-1));
  EXPECT_EQ("/etc/p", options.policyFile);
  EXPECT_EQ("", options.checkPolicy);
  EXPECT_EQ(4096u, options.limits.maxTransactionData);
  EXPECT_EQ(65536u, options.limits.maxQueuedBytes);
  EXPECT_EQ(9u, options.limits.maxConnections);
  EXPECT_EQ(250u, options.limits.handshakeTimeoutMs);
  EXPECT_EQ(0u, options.limits.maxDescriptors);  // none kept: every query goes to its object
  // Compared with a fresh Limits, not a number, so the check for an option that was not given
  // still holds when the default changes.
  EXPECT_EQ(Limits{}.maxConnectionsPerUid, options.limits.maxConnectionsPerUid);

  DaemonOptions check;
  ASSERT_EQ(OK, parse({"--check-policy", "/etc/plovex/policy"}, nullptr, check, error)) << error;
  EXPECT_EQ("/etc/plovex/policy", check.checkPolicy);

  // --json asks --stats for the JSON document, wherever each stands.
  for (const auto& args : {std::vector<const char*>{"--stats", "--json"},
                           std::vector<const char*>{"--json", "--socket", "/s", "--stats"}}) {
    // A fresh object for each order, so flags set by the first command line cannot make the second
    // one pass.
    DaemonOptions json;
    ASSERT_EQ(OK, parse(args, nullptr, json, error)) << error;
    EXPECT_TRUE(json.stats && json.json);
  }
}

TEST(DaemonOptionsTest, ErrorsSayWhatIsWrongAndChangeNothing) {
  // The numeric rows sit just outside a range (0 where 1 is the least, 4097 where 4096 is the
  // most), carry trailing text ("12a"), or exceed 64 bits, which must be refused and not wrap
  // round to a small number.
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{"--nope"}, "unknown option --nope (see --help)"},
      {{"extra"}, "unknown option extra (see --help)"},
      {{"--socket"}, "option --socket needs a value"},
      {{"--socket="}, "--socket needs a path"},
      {{"--check-policy"}, "option --check-policy needs a value"},
      {{"--check-policy="}, "--check-policy needs a path"},
      {{"--verbose=yes"}, "option --verbose takes no value"},
      {{"--json"}, "--json goes with --stats"},
      {{"--verbose", "--json", "--socket", "/s"}, "--json goes with --stats"},
      {{"--stats", "--json=1"}, "option --json takes no value"},
      {{"--ready-fd", "-1"}, "--ready-fd needs a descriptor number, not \"-1\""},
      {{"--max-objects", "0"}, "--max-objects needs a number from 1 to 1048576, not \"0\""},
      {{"--max-handles", "12a"}, "--max-handles needs a number from 1 to 4294967294, not \"12a\""},
      {{"--max-descriptors", "4097"},
       "--max-descriptors needs a number from 0 to 4096, not \"4097\""},
      {{"--max-connections", "99999999999999999999999"},
       "--max-connections needs a number from 1 to 4294967295, not \"99999999999999999999999\""},
  };
  for (const auto& [args, message] : cases) {
    DaemonOptions options;
    // A marker no parse would produce. The row with "--json" and "--socket /s" holds a good path
    // and still fails, so the parser may not store the path in the caller's object before the
    // whole line is accepted.
    options.socketPath = "unchanged";
    std::string error;
    EXPECT_EQ(BAD_VALUE, parse(args, nullptr, options, error)) << args[0];
    EXPECT_EQ(message, error);
    EXPECT_EQ("unchanged", options.socketPath);
  }
}

}  // namespace
}  // namespace plovex::daemon
