// SPDX-License-Identifier: Apache-2.0
#include "ctl/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace plovex::ctl {
namespace {

// Runs the command-line parser on lists of words and compares the options it fills in or the error
// it writes. Each case goes through one helper, which puts the program's name in front, as argv
// has it, and passes a null environment socket unless the test gives one. Accepted and refused
// inputs stand in tables, so a new case is usually one more row. Nothing here needs a daemon.
bool parse(std::vector<const char*> words, CtlOptions& options, std::string& error,
           const char* environmentSocket = nullptr) {
  words.insert(words.begin(), "plovexctl");
  return parseCtlOptions(static_cast<int>(words.size()), words.data(), environmentSocket, options,
                         error);
}

TEST(CtlOptionsTest, TakesOptionsAnywhereAndOperandsInOrder) {
  CtlOptions options;
  std::string error;
  // Mixes the forms on one line: an option before the verb, a value after a space and one after
  // "=", negative numbers among the operands, and behind "--" a word that would otherwise be an
  // unknown option.
  ASSERT_TRUE(parse({"--socket", "/s", "call", "calc", "--timeout=0.25", "add", "-2", "b=3", "-inf",
                     "--json", "--", "--odd"},
                    options, error))
      << error;
  EXPECT_EQ(Verb::CALL, options.verb);
  EXPECT_EQ((std::vector<std::string>{"calc", "add", "-2", "b=3", "-inf", "--odd"}),
            options.operands);
  EXPECT_EQ("/s", options.socketPath);
  // 0.25 seconds: the decimals read as 25 and are scaled by the one digit they lack.
  EXPECT_EQ(250, options.timeoutMs);
  EXPECT_TRUE(options.json);
}

TEST(CtlOptionsTest, SocketFromTheEnvironmentThenTheDefault) {
  CtlOptions options;
  std::string error;
  ASSERT_TRUE(parse({"list"}, options, error, "/env.sock"));
  EXPECT_EQ("/env.sock", options.socketPath);
  // An empty variable counts like an unset one and leads to the default path.
  ASSERT_TRUE(parse({"list"}, options, error, ""));
  EXPECT_EQ("/run/plovex/plovexd.sock", options.socketPath);
  // The same object still holds the path of the parse before; a successful parse replaces it
  // whole, so nothing carries over.
  ASSERT_TRUE(parse({"--socket=/mine", "list"}, options, error, "/env.sock"));
  EXPECT_EQ("/mine", options.socketPath);
}

TEST(CtlOptionsTest, TimeoutInSeconds) {
  // The whole seconds end at INT32_MAX / 1000 = 2147483, so that row is the last one accepted and
  // 2147484 the first refused. The other refusals cover a missing digit on either side of the
  // point, a fourth decimal, a sign, an exponent, an empty text and a leading space.
  const struct {
    const char* text;
    int ms;  // -1: refused
  } CASES[] = {
      {"2", 2000},     {"0.5", 500}, {"1.25", 1250},
      {"0", 0},        {"0.001", 1}, {"2147483", 2147483000},
      {"2147484", -1}, {"1.", -1},   {".5", -1},
      {"1.2345", -1},  {"-1", -1},   {"1e3", -1},
      {"", -1},        {" 1", -1},
  };
  for (const auto& row : CASES) {
    CtlOptions options;
    std::string error;
    // The value is a word of its own, so "-1" is consumed as the value of --timeout and must fail
    // as a number of seconds, not pass as an operand.
    bool parsed = parse({"wait", "x", "--timeout", row.text}, options, error);
    EXPECT_EQ(row.ms >= 0, parsed) << row.text;
    if (parsed) {
      EXPECT_EQ(row.ms, options.timeoutMs) << row.text;
    } else {
      // The common start of two messages: the empty text gives "needs a number of seconds", the
      // other refusals "needs seconds from 0 to ...".
      EXPECT_NE(std::string::npos, error.find("--timeout needs")) << row.text << ": " << error;
    }
  }
}

TEST(CtlOptionsTest, UsageErrorsSayWhatIsWrong) {
  // Whole messages are compared, suggestions included: "lsit" is close enough to a verb to get
  // one, "frobnicate" is not. Changing any wording in the parser means changing its row here.
  const struct {
    std::vector<const char*> words;
    const char* error;
  } CASES[] = {
      {{}, "no verb given (see --help)"},
      {{"lsit"}, "unknown verb \"lsit\" (did you mean list?) (see --help)"},
      {{"frobnicate"}, "unknown verb \"frobnicate\" (see --help)"},
      {{"list", "--jsno"}, "unknown option --jsno (did you mean --json?) (see --help)"},
      {{"-x", "list"}, "unknown option -x (see --help)"},
      {{"list", "extra"}, "list takes no operand, not \"extra\""},
      {{"check"}, "check needs a service name"},
      {{"wait", "a", "b"}, "wait takes one service name, not \"b\""},
      {{"call"}, "call needs a service name and a method"},
      {{"call", "calc"}, "call needs a method"},
      {{"describe"}, "describe needs a service name, or --interface NAME"},
      {{"describe", "a", "b", "c"}, "describe takes a service and a method, not \"c\""},
      {{"describe", "--interface", "x.I", "m", "n"}, "describe takes at most a method, not \"n\""},
      {{"describe", "calc", "--template"}, "--template needs a method"},
      {{"describe", "calc", "add", "--template", "--json"},
       "--template and --json cannot be used together"},
      {{"list", "--template"}, "--template is an option of describe, not of list"},
      {{"check", "x", "--json"}, "--json is an option of list, describe and call, not of check"},
      {{"describe", "x", "--json-args", "{}"}, "--json-args is an option of call, not of describe"},
      {{"list", "--socket"}, "option --socket needs a value"},
      {{"list", "--socket="}, "--socket needs a path"},
      {{"list", "--json=yes"}, "option --json takes no value"},
  };
  for (const auto& row : CASES) {
    CtlOptions options;
    // A mark that a refused parse must leave alone; it would be lost if the parser wrote to the
    // caller's options before its last check.
    options.socketPath = "unchanged";
    std::string error;
    EXPECT_FALSE(parse(row.words, options, error));
    EXPECT_EQ(row.error, error);
    EXPECT_EQ("unchanged", options.socketPath);
  }
}

TEST(CtlOptionsTest, HelpAndVersionNeedNoVerb) {
  for (const char* word : {"--help", "-h", "--version"}) {
    CtlOptions options;
    std::string error;
    ASSERT_TRUE(parse({word}, options, error)) << word << ": " << error;
    EXPECT_TRUE(options.help || options.version) << word;
  }
  CtlOptions options;
  std::string error;
  // Help does not excuse the rest of the line: the unknown option still fails the parse.
  EXPECT_FALSE(parse({"--help", "--bogus"}, options, error));
}

TEST(CtlOptionsTest, UsageNamesEveryOptionAndVerb) {
  const std::string usage = ctlUsage();
  for (const char* option : {"--socket", "--interfaces", "--timeout", "--json", "--template",
                             "--interface", "--json-args", "--help", "--version"}) {
    EXPECT_NE(std::string::npos, usage.find(option)) << option;
  }
  for (const std::string& verb : verbNames()) {
    // The spaces tie the name to the start of a synopsis line, so a verb in the middle of a
    // sentence does not count. `complete` is not among verbNames() and need not appear.
    EXPECT_NE(std::string::npos, usage.find("  " + verb + " ")) << verb;
  }
}

}  // namespace
}  // namespace plovex::ctl
