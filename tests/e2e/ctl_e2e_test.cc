// SPDX-License-Identifier: Apache-2.0
// plovexctl against a real plovexd and the services of ctl-test-service: generated ones of
// every_type.idl, described by the JSON that plovex-idl writes for it (CTL_INTERFACES_DIR), and
// hand-written ones that serve their own description, sound or hostile. Each service writes a
// line for every call it gets before it answers, so that a test reads from its output what was
// sent and what was not.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/daemon_harness.h"

namespace plovex::e2e {
namespace {

using harness::ProgramResult;

// Runs plovexctl as a child process and compares its exit code, standard output and standard error
// with literal text. Each test gets a fresh daemon and a fresh service process from the fixture,
// and its runs go through ctl() or everything(). The service's output is the second witness:
// reading it shows which queries and calls arrived. Those lines are consumed as they are read, so
// checks on them must come in the order of the runs that caused them.
constexpr int EXIT_CALL_FAILED = 1;
// For a command line that is wrong as a whole: an unknown verb, or --json-args next to arguments
// given as words. A single input that does not read as its type is EXIT_BAD_ARGUMENT instead.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_SERVICE = 3;
constexpr int EXIT_NO_METHOD = 4;
constexpr int EXIT_BAD_ARGUMENT = 5;
// Shared by three waits that ran out: a call without an answer, a description query without an
// answer, and `wait` for a service that did not appear.
constexpr int EXIT_TIMEOUT = 6;
constexpr int EXIT_NO_DAEMON = 7;
constexpr int EXIT_BAD_DESCRIPTION = 8;

// Holds one daemon and one service process per test. The daemon is started first because the
// service is given its socket path. ctl() leaves the tool to find a description by itself, while
// everything() names the installed directory, which spares the description query and so keeps
// "describe" lines out of the service's output.
class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Replies up to 4 MiB, so that a description past plovexctl's own bound reaches it.
    daemon_ = harness::startDaemon(dir_.path(), {"--max-transaction-data", "4194304"}, &error);
    ASSERT_TRUE(daemon_ != nullptr) << error;
    socket_ = harness::daemonSocketPath(dir_.path());
    service_ =
        harness::startServing(socket_, {harness::binaryPath("ctl-test-service"), "serve"}, &error);
    ASSERT_TRUE(service_ != nullptr) << error;
  }

  // Runs after a failed SetUp too, when either pointer may still be null. SIGKILL cannot be
  // caught, so a service that is holding a call open does not delay the end, and waitExit() reaps
  // the process before the next test starts its own.
  void TearDown() override {
    for (harness::Process* process : {service_.get(), daemon_.get()}) {
      if (process != nullptr && process->running()) {
        process->signal(SIGKILL);
        process->waitExit();
      }
    }
  }

  /// plovexctl WORDS... on this test's daemon, with no installed description but those of
  /// `env` (PLOVEX_INTERFACES=...).
  ProgramResult ctl(const std::vector<std::string>& words, std::vector<std::string> env = {},
                    const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> argv{harness::binaryPath("plovexctl")};
    argv.insert(argv.end(), words.begin(), words.end());
    env.push_back("PLOVEX_SOCKET=" + socket_);
    // The empty entry is added only when the caller gave none: with two entries of one name it
    // would be unclear which one the program reads.
    if (std::none_of(env.begin(), env.end(), [](const std::string& entry) {
          return entry.starts_with("PLOVEX_INTERFACES=");
        })) {
      env.push_back("PLOVEX_INTERFACES=");
    }
    return harness::runProgram(argv, env, input);
  }
  /// The same for a service of every_type.idl, described by its installed JSON.
  ProgramResult everything(std::vector<std::string> words,
                           const std::optional<std::string>& input = std::nullopt) {
    // The option goes before the verb, as a global one. `words` is a copy, so the caller's list
    // stays as it was.
    words.insert(words.begin(), {"--interfaces", CTL_INTERFACES_DIR});
    return ctl(words, {}, input);
  }

  /// The lines the service wrote for calls since the last time, up to the one that a call of
  /// everything.remembered (code 8), made now, writes; that line left out.
  std::vector<std::string> callsSinceLastLook() {
    // The marker call is a fence. The service writes a line before it answers, so once this run is
    // back its line is in the output, behind those of earlier answered calls, and the absence of a
    // call can be shown without waiting for a timeout. After a refused `scalars` the next line is
    // "call everything 8" and the result is empty. A test that calls `remembered` itself would end
    // the look at its own call.
    ProgramResult marker = everything({"call", "everything", "remembered"});
    EXPECT_EQ(0, marker.exitCode) << marker.err;
    std::vector<std::string> lines;
    std::string line;
    while (service_->readLine(line)) {
      if (line == "call everything 8") return lines;
      lines.push_back(line);
    }
    ADD_FAILURE() << "the service did not see the marker call";
    return lines;
  }

  /// Each of `documents` read by Python's json module and written back with sorted keys.
  static std::vector<std::string> readByPython(const std::vector<std::string>& documents) {
    // The documents are joined as they are and Python reads them line by line, so each must fill
    // exactly one line and end in a newline. Callers with indented JSON turn its inner newlines
    // into spaces first. Sorted keys and ASCII escapes make the comparison independent of the
    // tool's key order and of how it writes characters; tests that care about those compare the
    // raw output.
    std::string input;
    for (const std::string& document : documents) input += document;
    ProgramResult python = harness::runProgram(
        {"/usr/bin/python3", "-c",
         "import json, sys\n"
         "for line in sys.stdin:\n"
         "    print(json.dumps(json.loads(line), sort_keys=True, ensure_ascii=True))\n"},
        {}, input);
    EXPECT_EQ(0, python.exitCode) << python.err;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < python.out.size()) {
      size_t end = python.out.find('\n', start);
      lines.push_back(python.out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Declared before the processes and therefore destroyed after them: the directory that holds the
  // socket outlives both process objects.
  harness::TempDir dir_;
  std::string socket_;
  std::unique_ptr<harness::Process> daemon_;
  std::unique_ptr<harness::Process> service_;
};

// Makes two runs per row, one for the text form and one for --json, and gathers the JSON of all
// rows for a single Python run at the end. The rows share one service, so what one row leaves
// there is seen by the next: `keep` must come before `callBack`, and `remember` before
// `remembered`.
TEST_F(CtlTest, CallsPrintTheirResultsByNameAndAsJson) {
  const std::string file = dir_.file("blob");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a program reads it. Its three bytes are 68 69 0a, which the row with blob=@ expects
  // back as <68690a>.
  std::ofstream(file) << "hi\n";
  // The first row sits on the edges of the types: 4294967295 is 2^32 - 1, the largest u32, and
  // -9223372036854775808 is -2^63, the smallest i64. In the second, -0x10 shows that a sign may
  // stand before hex digits and gives -16. In `callBack`, 5 comes back as 105 because the relay
  // adds its own offset, 100 here.
  const struct {
    std::vector<std::string> words;
    std::string text;  // what the call prints
    std::string json;  // what --json prints, as Python reads it back (sorted, ASCII)
  } CASES[] = {
      {{"scalars", "true", "-5", "4294967295", "-9223372036854775808"},
       "b2 = true\ni2 = -5\nu2 = 4294967295\nl2 = -9223372036854775808\n",
       R"({"b2": true, "i2": -5, "l2": -9223372036854775808, "u2": 4294967295})"},
      // By name, in any order, and in hex; the method by its code.
      {{"2", "l=0x7fffffffffffffff", "b=false", "i=-0x10", "u=0"},
       "b2 = false\ni2 = -16\nu2 = 0\nl2 = 9223372036854775807\n",
       R"({"b2": false, "i2": -16, "l2": 9223372036854775807, "u2": 0})"},
      {{"strings", "h\xc3\xa9llo \xf0\x9f\x98\x80", "null", "00ff10"},
       "text2 = \"h\xc3\xa9llo \xf0\x9f\x98\x80\"\nmaybe2 = null\nblob2 = <00ff10>\n",
       R"({"blob2": "00ff10", "maybe2": null, "text2": "h\u00e9llo \ud83d\ude00"})"},
      // What a terminal must not get raw is escaped, in the text and in the JSON.
      {{"strings", "a\x1b[31m\xe2\x80\xae\"\\", "maybe=null-ish", "blob=@" + file},
       "text2 = \"a\\x1b[31m\\u202e\\\"\\\\\"\nmaybe2 = \"null-ish\"\nblob2 = <68690a>\n",
       R"({"blob2": "68690a", "maybe2": "null-ish", "text2": "a\u001b[31m\u202e\"\\"})"},
      {{"strings", "", "", ""},
       "text2 = \"\"\nmaybe2 = \"\"\nblob2 = <>\n",
       R"({"blob2": "", "maybe2": "", "text2": ""})"},
      {{"same", R"({"flag": true, "small": -1, "count": 7, "big": 5, "text": "t", "maybe": null,
                   "blob": "0a", "numbers": [1, 2], "names": ["a", null], "switches": [true],
                   "points": [{"x": 1, "y": 2}], "grid": [[1], [2, 3]], "origin": {"x": 3, "y": 4},
                   "tree": {"value": 1, "children": [{"value": 2, "children": []}]},
                   "any": null, "relay": null})"},
       "copy = {flag=true, small=-1, count=7, big=5, text=\"t\", maybe=null, blob=<0a>, "
       "numbers=[1, 2], names=[\"a\", null], switches=[true], points=[{x=1, y=2}], "
       "grid=[[1], [2, 3]], origin={x=3, y=4}, tree={value=1, children=[{value=2, "
       "children=[]}]}, any=null, relay=null}\n",
       R"({"copy": {"any": null, "big": 5, "blob": "0a", "count": 7, "flag": true, )"
       R"("grid": [[1], [2, 3]], "maybe": null, "names": ["a", null], "numbers": [1, 2], )"
       R"("origin": {"x": 3, "y": 4}, "points": [{"x": 1, "y": 2}], "relay": null, )"
       R"("small": -1, "switches": [true], "text": "t", "tree": {"children": [{"children": )"
       R"([], "value": 2}], "value": 1}}})"},
      // A reference by the name of a service: kept, then called back through.
      {{"keep", "relay"}, "", "{}"},
      {{"callBack", "relay", "5"}, "result = 105\n", R"({"result": 105})"},
      // One-way: nothing comes back; the call ran all the same (remember 1, then 2 with --json).
      {{"remember", "1"}, "", "{}"},
      {{"remembered"}, "value = 2\n", R"({"value": 2})"},
  };
  std::vector<std::string> documents;
  for (const auto& row : CASES) {
    std::vector<std::string> words = {"call", "everything"};
    words.insert(words.end(), row.words.begin(), row.words.end());
    std::vector<std::string> json = words;
    json.push_back("--json");
    // The one-way call runs once: by text, with its JSON run as a call of `remembered`.
    if (row.words[0] == "remember") json = {"call", "everything", "remember", "2", "--json"};
    ProgramResult text = everything(words);
    EXPECT_EQ(0, text.exitCode) << row.words[0] << ": " << text.err;
    EXPECT_EQ(row.text, text.out) << row.words[0];
    EXPECT_EQ("", text.err) << row.words[0];
    ProgramResult asJson = everything(json);
    EXPECT_EQ(0, asJson.exitCode) << row.words[0] << ": " << asJson.err;
    documents.push_back(asJson.out);
  }
  // One line per document keeps read[i] in step with CASES[i]. The size is asserted fatally, since
  // with more lines than rows the loop below would index past the table.
  std::vector<std::string> read = readByPython(documents);
  ASSERT_EQ(std::size(CASES), read.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(CASES[i].json, read[i]) << CASES[i].words[0];
}

// Covers f32 and f64 inputs and results. The service is asked for its description here, as ctl()
// is used without an interfaces directory. NaN and the infinities have no number form in JSON, so
// inside JSON they are the strings "NaN" and "-Infinity", while the text form shows nan and -inf.
TEST_F(CtlTest, RealNumbersReadAndShownWithTheirWords) {
  // 1.5, -0.25 and 0.5 are exact in binary, so they pass through f32 unchanged and print short.
  // 1e39 is beyond the largest f32, about 3.4e38, and is refused rather than turned into infinity.
  // The fields missing from {} come back as 0. In the last row the quotes are part of the word, as
  // no shell strips them: a quoted inf is accepted inside JSON but not as a bare argument.
  const struct {
    std::vector<std::string> words;  // after "call reals reals"
    std::string out;
    std::string err;
    int exit;
  } CASES[] = {
      {{"1.5", "-0.25", R"([0.5, "NaN"])", R"({"narrow": 1, "wide": "-Infinity"})"},
       "narrow2 = 1.5\nwide2 = -0.25\nnarrows2 = [0.5, nan]\nboth2 = {narrow=1, wide=-inf}\n",
       "",
       0},
      {{"nan", "-inf", "[]", "{}", "--json"},
       R"({"narrow2": "NaN", "wide2": "-Infinity", "narrows2": [], "both2": {"narrow": 0, )"
       R"("wide": 0}})"
       "\n",
       "",
       0},
      {{"NaN", "Infinity", "[]", "{}"},
       "narrow2 = nan\nwide2 = inf\nnarrows2 = []\nboth2 = {narrow=0, wide=0}\n",
       "",
       0},
      {{"1e39", "1", "[]", "{}"},
       "",
       "plovexctl: argument narrow: out of the range of f32\n",
       EXIT_BAD_ARGUMENT},
      {{"1", "0x10", "[]", "{}"},
       "",
       "plovexctl: argument wide: \"0x10\" is not an f64 (a number, nan, inf or -inf)\n",
       EXIT_BAD_ARGUMENT},
      {{"1", "\"inf\"", "[]", "{}"},
       "",
       "plovexctl: argument wide: \"\\\"inf\\\"\" is not an f64 (a number, nan, inf or -inf)\n",
       EXIT_BAD_ARGUMENT},
  };
  for (const auto& row : CASES) {
    std::vector<std::string> words = {"call", "reals", "reals"};
    words.insert(words.end(), row.words.begin(), row.words.end());
    ProgramResult result = ctl(words);
    EXPECT_EQ(row.exit, result.exitCode) << row.words[0] << ": " << result.err;
    EXPECT_EQ(row.out, result.out) << row.words[0];
    // Standard error is compared in full for the successful rows too, so a stray warning on a good
    // call fails the test.
    EXPECT_EQ(row.err, result.err) << row.words[0];
  }
}

// Gives all inputs as one JSON object keyed by input name, first as a word on the command line and
// then, with "-" in its place, through standard input.
TEST_F(CtlTest, InputsFromJsonOnTheCommandLineOrStandardInput) {
  ProgramResult given = everything(
      {"call", "everything", "scalars", "--json-args", R"({"b": true, "i": 1, "u": 2, "l": 3})"});
  EXPECT_EQ(0, given.exitCode) << given.err;
  EXPECT_EQ("b2 = true\ni2 = 1\nu2 = 2\nl2 = 3\n", given.out);
  ProgramResult piped = everything({"call", "everything", "strings", "--json-args", "-"},
                                   R"({"text": "x", "maybe": null, "blob": "ff"})");
  EXPECT_EQ(0, piped.exitCode) << piped.err;
  EXPECT_EQ("text2 = \"x\"\nmaybe2 = null\nblob2 = <ff>\n", piped.out);
}

// Checks that inputs are judged before the request goes out: each row must fail with its own
// message, print nothing on standard output and leave no call line at the service. That holds as
// well for rows whose first inputs are good, such as `scalars true 1 1` with the last one missing.
TEST_F(CtlTest, AnArgumentThatDoesNotReadSendsNothing) {
  // The range rows go one past the limit: 2147483648 is 2^31 for i32, 9223372036854775808 is 2^63
  // for i64. The 23 digit number does not fit 64 bits at all, yet must be reported as out of range
  // and not as unreadable. In the `points` row 4294967296 is 2^32, which would become 0 if it were
  // cut to 32 bits. In `scalars true 1 i=2 1` the second word has already filled i, so naming it
  // again is a duplicate.
  const struct {
    std::vector<std::string> words;  // after "call everything"
    std::string error;               // the line on standard error, or its start (ending "...")
    int exit;
  } CASES[] = {
      {{"scalars", "true", "2147483648", "0", "0"},
       "argument i: 2147483648 is out of range for i32 (-2147483648 to 2147483647)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "-1", "0"},
       "argument u: -1 is out of range for u32 (0 to 4294967295)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "1", "9223372036854775808"},
       "argument l: 9223372036854775808 is out of range for i64 (-9223372036854775808 to "
       "9223372036854775807)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "99999999999999999999999", "0"},
       "argument u: 99999999999999999999999 is out of range for u32 (0 to 4294967295)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "yes", "1", "1", "1"},
       "argument b: \"yes\" is not a bool (true or false)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1.5", "1", "1"},
       "argument i: \"1.5\" is not an i32 (decimal, or 0x and hex digits)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "", "1", "1"},
       "argument i: \"\" is not an i32 (decimal, or 0x and hex digits)",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "1"}, "missing argument l (i64)", EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "1", "1", "1"},
       "scalars takes 4 inputs: \"1\" is one too many",
       EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "i=2", "1"}, "argument i is given twice", EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "1", "q=1"}, "scalars has no input q", EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "1", "1", "lx=1"},
       "scalars has no input lx (did you mean l?)",
       EXIT_BAD_ARGUMENT},
      {{"strings", "t", "null", "zz"},
       "argument blob: \"zz\" is not bytes (hex digits, two a byte, or @FILE)",
       EXIT_BAD_ARGUMENT},
      {{"strings", "t", "null", "@/nonexistent/blob"},
       "argument blob: cannot read /nonexistent/blob: No such file or directory",
       EXIT_BAD_ARGUMENT},
      {{"strings", "\xff", "null", ""}, "argument text: not UTF-8 text", EXIT_BAD_ARGUMENT},
      {{"same", R"({"flag": "yes"})"}, "argument value: ...", EXIT_BAD_ARGUMENT},
      {{"same", "[1"}, "argument value: ...", EXIT_BAD_ARGUMENT},
      {{"same", R"({"points": [{"x": 4294967296}]})"}, "argument value: ...", EXIT_BAD_ARGUMENT},
      {{"keep", "null"}, "argument relay: a test.IRelay may not be null", EXIT_BAD_ARGUMENT},
      {{"keep", "nosuch"}, "argument relay: no service \"nosuch\" to pass", EXIT_BAD_ARGUMENT},
      {{"scalars", "--json-args", R"({"b": true})"}, "--json-args: ...", EXIT_BAD_ARGUMENT},
      {{"scalars", "--json-args", "{"}, "--json-args: ...", EXIT_BAD_ARGUMENT},
      {{"scalars", "true", "--json-args", "{}"},
       "--json-args and arguments on the command line (\"true\") cannot be used together",
       EXIT_USAGE},
      {{"scalar"},
       "test.IEverything has no method \"scalar\" (did you mean scalars?)",
       EXIT_NO_METHOD},
      {{"99"}, "test.IEverything has no method of code 99", EXIT_NO_METHOD},
  };
  for (const auto& row : CASES) {
    std::vector<std::string> words = {"call", "everything"};
    words.insert(words.end(), row.words.begin(), row.words.end());
    ProgramResult result = everything(words);
    const std::string shown = row.words[0] + " " + (row.words.size() > 1 ? row.words[1] : "");
    EXPECT_EQ(row.exit, result.exitCode) << shown << ": " << result.err;
    EXPECT_EQ("", result.out) << shown;
    const std::string expected = "plovexctl: " + row.error;
    if (expected.ends_with("...")) {
      // An rfind that may match only at position 0 is a test for a prefix. The three dots are cut
      // off first, as they mark a message whose wording after that point is left open.
      EXPECT_EQ(0u, result.err.rfind(expected.substr(0, expected.size() - 3), 0))
          << shown << ": " << result.err;
      // The open part must still be one line: exactly one newline, at whatever length.
      EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    } else {
      EXPECT_EQ(expected + "\n", result.err) << shown;
    }
    // Looking after each row uses up that row's marker, so a call that slips through is blamed on
    // the row that caused it.
    EXPECT_EQ(std::vector<std::string>{}, callsSinceLastLook()) << shown;
  }
  ProgramResult missing = ctl({"call", "nosuch", "ping"});
  EXPECT_EQ(EXIT_NO_SERVICE, missing.exitCode);
  EXPECT_EQ("plovexctl: no service \"nosuch\"\n", missing.err);
}

// Uses no installed description at all, so the method name, its code and its result type must come
// from what the service serves. `describe` prints the same data back, doc comments included.
TEST_F(CtlTest, AServiceThatDescribesItselfNeedsNoInstalledDescription) {
  ProgramResult call = ctl({"call", "described", "ping"});
  EXPECT_EQ(0, call.exitCode) << call.err;
  EXPECT_EQ("n = 7\n", call.out);
  ProgramResult describe = ctl({"describe", "described"});
  EXPECT_EQ(0, describe.exitCode) << describe.err;
  EXPECT_EQ(
      "// test.IHostile, the interface of service \"described\" (served by service "
      "\"described\")\n"
      "/// A service that describes itself.\n"
      "interface test.IHostile {\n"
      "    /// Answers 7.\n"
      "    1: ping() -> (i32 n);\n"
      "    /// Answers BAD_VALUE with a message.\n"
      "    2: fail() -> ();\n"
      "    3: oneway poke(i32 value);\n"
      "    /// Never answers.\n"
      "    4: stall() -> ();\n"
      "}\n",
      describe.out);
  // One description query a run, and the calls themselves.
  std::vector<std::string> lines;
  std::string line;
  // Reads three lines at most. A second description query within the first run would push the call
  // out of its place and fail the comparison.
  for (int i = 0; i < 3 && service_->readLine(line); ++i) lines.push_back(line);
  EXPECT_EQ(
      (std::vector<std::string>{"describe described", "call described 1", "describe described"}),
      lines);
}

// Takes the description from the service first and from the installed file second, and expects the
// same text from both.
TEST_F(CtlTest, AGeneratedServiceServesItsOwnDescription) {
  ProgramResult call = ctl({"call", "everything", "scalars", "true", "1", "2", "3", "--json"});
  EXPECT_EQ(0, call.exitCode) << call.err;
  // Compared as raw bytes, so this also fixes the order of the keys: the order in which the
  // results are declared, not the sorted one that readByPython gives.
  EXPECT_EQ("{\"b2\": true, \"i2\": 1, \"u2\": 2, \"l2\": 3}\n", call.out);
  // `keep` takes a test.IRelay, and the expected text therefore has that interface after the
  // method, although it was not asked for.
  ProgramResult describe = ctl({"describe", "everything", "keep"});
  EXPECT_EQ(0, describe.exitCode) << describe.err;
  EXPECT_EQ(
      "// test.IEverything.keep, the interface of service \"everything\" (served by service "
      "\"everything\")\n"
      "/// Keeps `relay` for whoever calls fetch.\n"
      "4: keep(test.IRelay relay) -> ();\n"
      "\n"
      "/// Answers value + its own offset.\n"
      "interface test.IRelay {\n"
      "    1: relay(i32 value) -> (i32 result);\n"
      "}\n",
      describe.out);
  // The installed description that plovex-idl --json writes is the bytes the service serves:
  // one digest, so the installed file is taken, and it says the same.
  ProgramResult installed = ctl({"describe", "everything", "keep"},
                                {std::string("PLOVEX_INTERFACES=") + CTL_INTERFACES_DIR});
  EXPECT_EQ(0, installed.exitCode) << installed.err;
  // The first line names where the description came from and differs between the two runs. The
  // comparison is split at the first newline: the head is checked against the installed path, the
  // rest against the other run.
  size_t head = describe.out.find('\n');
  EXPECT_EQ("// test.IEverything.keep, the interface of service \"everything\" (" +
                std::string(CTL_INTERFACES_DIR) + "/test.IEverything.json)",
            installed.out.substr(0, installed.out.find('\n')));
  EXPECT_EQ(describe.out.substr(head), installed.out.substr(installed.out.find('\n')));
}

TEST_F(CtlTest, APythonServiceServesItsOwnDescription) {
#ifndef CTL_PYTHON
  GTEST_SKIP() << "the Python module is not built, or the build is sanitized";
#else
  harness::ProcessOptions options;
  // The service finds its description where the module looks; plovexctl is given none.
  options.env = {"PYTHONPATH=" CTL_PYTHON_PATH, "PYTHONDONTWRITEBYTECODE=1",
                 "PLOVEX_INTERFACES=" CTL_EXAMPLE_INTERFACES_DIR};
  std::string error;
  // The service is a script given to the interpreter on its command line. Its divide raises
  // whatever its arguments are, so the run further down tests how a status and message raised in
  // Python reach the tool, not arithmetic.
  std::unique_ptr<harness::Process> python = harness::startServing(
      socket_,
      {CTL_PYTHON, "-c",
       "import signal, plovex\n"
       "class Calculator(plovex.Service, interface='example.ICalculator'):\n"
       "    def add(self, a, b): return a + b\n"
       "    def multiply(self, a, b): return a * b\n"
       "    def divide(self, a, b):\n"
       "        raise plovex.StatusError(plovex.BAD_VALUE, 'division by zero')\n"
       "manager = plovex.connect()\n"
       "manager.add('pycalc', Calculator())\n"
       "signal.signal(signal.SIGTERM, lambda *_: plovex.stop())\n"
       "print('ready', flush=True)\n"
       "plovex.serve()\n"},
      &error, options);
  ASSERT_TRUE(python != nullptr) << error;
  ProgramResult add = ctl({"call", "pycalc", "add", "2", "3"});
  EXPECT_EQ(0, add.exitCode) << add.err;
  EXPECT_EQ("sum = 5\n", add.out);
  ProgramResult divide = ctl({"call", "pycalc", "divide", "1", "0"});
  EXPECT_EQ(EXIT_CALL_FAILED, divide.exitCode);
  EXPECT_EQ("plovexctl: pycalc.divide answered BAD_VALUE (-22): division by zero\n", divide.err);
  ProgramResult describe = ctl({"describe", "pycalc", "add"});
  EXPECT_EQ(0, describe.exitCode) << describe.err;
  EXPECT_EQ(0u, describe.out.find("// example.ICalculator.add, the interface of service "
                                  "\"pycalc\" (served by service \"pycalc\")\n"))
      << describe.out;
  // The script's handler for SIGTERM stops the serving loop and lets the script run to its end,
  // hence exit code 0. Without that handler the signal itself would end the process.
  python->signal(SIGTERM);
  EXPECT_EQ(0, python->waitExit());
#endif
}

// Tells apart the ways a call can end without results: a failing status with a message, one
// without, no answer in time, and a one-way call, which has no answer to wait for and succeeds.
TEST_F(CtlTest, AFailingStatusIsShownByNameWithTheRepliesMessage) {
  ProgramResult failed = ctl({"call", "described", "fail"});
  EXPECT_EQ(EXIT_CALL_FAILED, failed.exitCode);
  EXPECT_EQ("", failed.out);
  EXPECT_EQ("plovexctl: described.fail answered BAD_VALUE (-22): no good: \\x1b[2J\\u202edlrow\n",
            failed.err);
  ProgramResult stalled = ctl({"--timeout", "0.3", "call", "described", "stall"});
  EXPECT_EQ(EXIT_TIMEOUT, stalled.exitCode);
  EXPECT_EQ("plovexctl: described.stall: no answer within 0.3 s (TIMED_OUT)\n", stalled.err);
  ProgramResult oneway = ctl({"call", "described", "poke", "3"});
  EXPECT_EQ(0, oneway.exitCode) << oneway.err;
  // The generated code's messages, and a failing status without one.
  ProgramResult message = everything({"call", "everything", "fail", "not today"});
  EXPECT_EQ(EXIT_CALL_FAILED, message.exitCode);
  EXPECT_EQ("plovexctl: everything.fail answered BAD_VALUE (-22): not today\n", message.err);
  // An empty message makes this service fail with INVALID_OPERATION and no text. The line then
  // ends after the number, without a colon and an empty tail.
  ProgramResult bare = everything({"call", "everything", "fail", ""});
  EXPECT_EQ(EXIT_CALL_FAILED, bare.exitCode);
  EXPECT_EQ("plovexctl: everything.fail answered INVALID_OPERATION (-38)\n", bare.err);
}

// Each service in the table serves a description that must not be used, and the run has to stop
// there: an error on standard error, no result, and no call made on the strength of it.
TEST_F(CtlTest, AHostileDescriptionIsRefusedWithAClearError) {
  // "huge" is refused by the tool's own bound of 1048576 bytes, 1 MiB; the daemon lets replies of
  // up to 4 MiB through, so it is not the one that stops it. "silent" differs from the others in
  // its exit code: a missing answer is a timeout, not a bad description.
  const struct {
    const char* service;
    const char* error;
    int exit;
  } CASES[] = {
      {"huge", "the description that service \"huge\" serves: it is larger than 1048576 bytes",
       EXIT_BAD_DESCRIPTION},
      {"deep", "the description that service \"deep\" serves: ...", EXIT_BAD_DESCRIPTION},
      {"malformed", "the description that service \"malformed\" serves: ...", EXIT_BAD_DESCRIPTION},
      {"bad-digest",
       "the description that service \"bad-digest\" serves: its digest does not match its bytes",
       EXIT_BAD_DESCRIPTION},
      {"count-lie",
       "the description that service \"count-lie\" serves: its answer does not hold a digest and "
       "a description",
       EXIT_BAD_DESCRIPTION},
      {"silent", "service \"silent\" did not answer the description query in time", EXIT_TIMEOUT},
  };
  for (const auto& row : CASES) {
    // The half second is there for "silent", which uses all of it before the tool gives up.
    ProgramResult result = ctl({"--timeout", "0.5", "call", row.service, "ping"});
    EXPECT_EQ(row.exit, result.exitCode) << row.service << ": " << result.err;
    EXPECT_EQ("", result.out) << row.service;
    const std::string expected = std::string("plovexctl: ") + row.error;
    if (expected.ends_with("...")) {
      EXPECT_EQ(0u, result.err.rfind(expected.substr(0, expected.size() - 3), 0))
          << row.service << ": " << result.err;
    } else {
      EXPECT_EQ(expected + "\n", result.err) << row.service;
    }
    // Asked once, and never called.
    std::string line;
    // Takes one line per row. Had the tool gone on to call the service, that line would be left
    // over and appear as the first line of the next row, where it does not match.
    ASSERT_TRUE(service_->readLine(line));
    EXPECT_EQ(std::string("describe ") + row.service, line);
  }
  // A description of another interface than the service's descriptor: the interface it
  // describes is the one called; where the descriptor was asked (--interfaces), the two must
  // agree.
  ProgramResult other = ctl({"call", "other-interface", "ping"});
  EXPECT_EQ(0, other.exitCode) << other.err;
  EXPECT_EQ("n = 7\n", other.out);
  // An empty directory: --interfaces is given but holds no file for the interface, so the served
  // description is consulted after all and then checked against the descriptor.
  harness::TempDir none;
  ProgramResult checked = ctl({"--interfaces", none.path(), "call", "other-interface", "ping"});
  EXPECT_EQ(EXIT_BAD_DESCRIPTION, checked.exitCode);
  EXPECT_EQ(
      "plovexctl: the description that service \"other-interface\" serves: describes "
      "test.IOther, not test.IHostile\n",
      checked.err);
  // Two queries but one call: the second run read the description, found the wrong interface and
  // stopped before calling.
  std::vector<std::string> lines;
  std::string line;
  for (int i = 0; i < 3 && service_->readLine(line); ++i) lines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"describe other-interface", "call other-interface 1",
                                      "describe other-interface"}),
            lines);
  // The loop above stops at three lines whatever follows. This look shows that nothing did.
  EXPECT_EQ(std::vector<std::string>{}, callsSinceLastLook());
}

// The service changes its answer from query to query: ping, pong, ping, pong. That makes the
// number of queries visible, since a run that asked twice would see the other description and
// shift all runs after it.
TEST_F(CtlTest, ADescriptionThatChangesIsReadOnceARun) {
  ProgramResult first = ctl({"describe", "changing", "1"});
  ProgramResult second = ctl({"describe", "changing", "1"});
  EXPECT_EQ(0, first.exitCode) << first.err;
  EXPECT_EQ(0, second.exitCode) << second.err;
  EXPECT_NE(std::string::npos, first.out.find("1: ping() -> (i32 n);")) << first.out;
  EXPECT_NE(std::string::npos, second.out.find("1: pong() -> (s16 n);")) << second.out;
  // The third reads ping again and calls it; the fourth reads pong, whose reply does not hold
  // an s16: said, not misread.
  ProgramResult ping = ctl({"call", "changing", "ping"});
  EXPECT_EQ(0, ping.exitCode) << ping.err;
  EXPECT_EQ("n = 7\n", ping.out);
  // The fourth query gives pong, under the same code 1 that ping has, so the call does go out. The
  // reply is the 4 bytes of an i32. Read as an s16 they would be a length with no characters
  // behind it, and the tool must say so instead of printing a made-up string.
  ProgramResult pong = ctl({"call", "changing", "pong"});
  EXPECT_EQ(EXIT_CALL_FAILED, pong.exitCode);
  EXPECT_EQ(
      "plovexctl: changing.pong answered OK with a reply that does not hold its results "
      "(4 bytes)\n",
      pong.err);
  std::vector<std::string> lines;
  std::string line;
  // Four runs make four queries, and the two runs that call add one line each: six in all.
  for (int i = 0; i < 6 && service_->readLine(line); ++i) lines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"describe changing", "describe changing", "describe changing",
                                      "call changing 1", "describe changing", "call changing 1"}),
            lines);
}

// Compares three sources of one description: the file found through PLOVEX_INTERFACES, the file
// named by --interfaces, and the service itself. The first line of the output tells which one was
// taken.
TEST_F(CtlTest, TheInstalledDescriptionIsTakenWhenItsDigestMatches) {
  ProgramResult served =
      harness::runProgram({harness::binaryPath("ctl-test-service"), "description"});
  ASSERT_EQ(0, served.exitCode);
  harness::TempDir same, other, given;
  std::ofstream(same.file("test.IHostile.json")) << served.out;
  // One more space leaves the JSON's meaning alone but changes its bytes, and with them the
  // digest. The file must lose to the served description although it says the same.
  std::ofstream(other.file("test.IHostile.json")) << served.out << " ";
  std::string renamed = served.out;
  // The 6 counts the quotes around ping. The new name shows later which file was read, because
  // `echo` exists in this one alone.
  renamed.replace(renamed.find("\"ping\""), 6, "\"echo\"");
  std::ofstream(given.file("test.IHostile.json")) << renamed;
  // Row one has matching bytes, so the file is taken. Row two first names a directory that does
  // not exist, which is passed over, and then the file with the extra space, so the served
  // description wins. In row three the directory given by --interfaces wins over the environment,
  // even though the file there matches the digest and the given one does not.
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string origin;
  } CASES[] = {
      {{}, {"PLOVEX_INTERFACES=" + same.path()}, same.file("test.IHostile.json")},
      {{}, {"PLOVEX_INTERFACES=/nonexistent:" + other.path()}, "served by service \"described\""},
      {{"--interfaces", given.path()},
       {"PLOVEX_INTERFACES=" + same.path()},
       given.file("test.IHostile.json")},
  };
  for (const auto& row : CASES) {
    std::vector<std::string> words = row.words;
    // The method is asked for by its code because its name is not the same in all three files: 1
    // is `ping` in two of them and `echo` in the renamed one.
    words.insert(words.end(), {"describe", "described", "1"});
    ProgramResult result = ctl(words, row.env);
    EXPECT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(0u, result.out.find("// test.IHostile.")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("(" + row.origin + ")\n")) << result.out;
  }
  // Describes by interface name alone, with no service in the words. That `echo` is found proves
  // the given file was read, and a method without inputs has the empty object as its template.
  ProgramResult byName = ctl({"--interfaces", given.path(), "describe", "--interface",
                              "test.IHostile", "echo", "--template"});
  EXPECT_EQ(0, byName.exitCode) << byName.err;
  EXPECT_EQ("{}\n", byName.out);
  // A served description that does not read: the installed one stands in, and a warning says so.
  ProgramResult standIn = ctl({"call", "malformed", "ping"}, {"PLOVEX_INTERFACES=" + same.path()});
  EXPECT_EQ(0, standIn.exitCode) << standIn.err;
  EXPECT_EQ("n = 7\n", standIn.out);
  EXPECT_EQ(0u, standIn.err.find("plovexctl: warning: the description that service \"malformed\" "
                                 "serves: "))
      << standIn.err;
  // The warning must end with the path of the file that stands in, so a user can see which
  // description the call was made from.
  EXPECT_NE(std::string::npos,
            standIn.err.find("; taking " + same.file("test.IHostile.json") + "\n"))
      << standIn.err;
  // --interfaces answered without asking the service; the others asked once each.
  std::vector<std::string> lines;
  std::string line;
  for (int i = 0; i < 4 && service_->readLine(line); ++i) lines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"describe described", "describe described",
                                      "describe malformed", "call malformed 1"}),
            lines);
  EXPECT_EQ(std::vector<std::string>{}, callsSinceLastLook());
}

// Checks the forms of `describe`: text for one method and for the whole interface, JSON, and the
// request template, which is fed back into a call to prove that it is usable.
TEST_F(CtlTest, DescribeShowsTheInterfaceItsRecordsAndATemplate) {
  ProgramResult method = everything({"describe", "everything", "same"});
  EXPECT_EQ(0, method.exitCode) << method.err;
  EXPECT_EQ(0u, method.out.find("// test.IEverything.same, the interface of service "
                                "\"everything\" (" CTL_INTERFACES_DIR "/test.IEverything.json)\n"
                                "/// The same value back, through a decode and an encode.\n"
                                "1: same(test.Everything value) -> (test.Everything copy);\n"
                                "\n/// One field of every type.\nrecord test.Everything {\n"))
      << method.out;
  // These records are not in the method's signature. They are printed because a reader needs them
  // to fill in test.Everything.
  for (const char* record : {"record test.Point {", "record test.Tree {"}) {
    EXPECT_NE(std::string::npos, method.out.find(record)) << record;
  }
  ProgramResult all = everything({"describe", "everything"});
  EXPECT_NE(std::string::npos, all.out.find("    7: oneway remember(i32 value);\n")) << all.out;
  ProgramResult json = everything({"describe", "everything", "--json"});
  ProgramResult shape = everything({"describe", "everything", "scalars", "--json"});
  ProgramResult request = everything({"describe", "everything", "scalars", "--template"});
  EXPECT_EQ("{\n  \"b\": false,\n  \"i\": 0,\n  \"u\": 0,\n  \"l\": 0\n}\n", request.out);
  // The template is a request that a call takes as it is.
  ProgramResult call = everything({"call", "everything", "scalars", "--json-args", request.out});
  EXPECT_EQ("b2 = false\ni2 = 0\nu2 = 0\nl2 = 0\n", call.out) << call.err;
  ProgramResult record = everything({"describe", "everything", "same", "--template"});
  // The template has a field of every type, so this sends the default values of all of them
  // through an encode and a decode.
  ProgramResult again = everything({"call", "everything", "same", "--json-args", record.out});
  EXPECT_EQ(0, again.exitCode) << again.err;
  // All of them JSON that Python reads.
  std::vector<std::string> documents;
  for (const ProgramResult* result : {&json, &shape, &request, &record}) {
    EXPECT_EQ(0, result->exitCode) << result->err;
    std::string line = result->out;
    // Indented JSON spans many lines, while readByPython wants one per document. The swap is
    // harmless: a newline between JSON tokens is plain white space, and within a string it would
    // have to be escaped.
    std::replace(line.begin(), line.end(), '\n', ' ');
    documents.push_back(line + "\n");
  }
  EXPECT_EQ(4u, readByPython(documents).size());
}

// Covers the verbs that deal with services as a whole. `wait` is tried both ways: for a name
// nobody registers, and for one that appears while it waits.
TEST_F(CtlTest, ListCheckAndWait) {
  ProgramResult list = ctl({"list"});
  EXPECT_EQ(0, list.exitCode) << list.err;
  EXPECT_EQ(0u, list.out.find("NAME ")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("\neverything       test.IEverything ")) << list.out;
  ProgramResult json = ctl({"list", "--json"});
  std::string line = json.out;
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::vector<std::string> read = readByPython({line + "\n"});
  ASSERT_EQ(1u, read.size());
  // Python has sorted the keys, so "descriptor" stands before "name" and the pair can be searched
  // for as one piece of text.
  EXPECT_NE(std::string::npos, read[0].find(R"("descriptor": "test.IRelay", "name": "relay")"))
      << read[0];

  EXPECT_EQ(0, ctl({"check", "relay"}).exitCode);
  EXPECT_EQ(EXIT_NO_SERVICE, ctl({"check", "nosuch"}).exitCode);
  ProgramResult late = ctl({"wait", "late", "--timeout", "0.2"});
  EXPECT_EQ(EXIT_TIMEOUT, late.exitCode);
  EXPECT_EQ("plovexctl: service \"late\" did not appear within 0.2 s\n", late.err);
  // A wait that a registration ends.
  harness::ProcessOptions options;
  // This run bypasses ctl(), because it must stay in the background while the mock starts. The
  // socket therefore has to be set here.
  options.env = {"PLOVEX_SOCKET=" + socket_};
  // Started before the mock, so that the registration is what ends the wait. The 30 s are just a
  // cap for a run that goes wrong.
  std::unique_ptr<harness::Process> waiting = harness::Process::start(
      {harness::binaryPath("plovexctl"), "wait", "late", "--timeout", "30"}, options);
  ASSERT_TRUE(waiting != nullptr);
  std::string error;
  std::unique_ptr<harness::Process> mock =
      harness::startMock(socket_, {"--service", "late", "--descriptor", "test.ILate"}, &error);
  ASSERT_TRUE(mock != nullptr) << error;
  EXPECT_EQ(0, waiting->waitExit());
}

// Separates what needs a daemon from what does not. ctl() still puts the live daemon's socket into
// the environment, so EXIT_NO_DAEMON also shows that --socket overrides it.
TEST_F(CtlTest, NoDaemonIsSaidAndHelpNeedsNone) {
  const std::string nowhere = dir_.file("nowhere.sock");
  ProgramResult call = ctl({"--socket", nowhere, "call", "x", "y"});
  EXPECT_EQ(EXIT_NO_DAEMON, call.exitCode);
  EXPECT_EQ("plovexctl: no daemon answers at " + nowhere + "\n", call.err);
  EXPECT_EQ(EXIT_NO_DAEMON, ctl({"--socket", nowhere, "list"}).exitCode);
  for (const char* word : {"--help", "--version"}) {
    ProgramResult result = ctl({"--socket", nowhere, word});
    EXPECT_EQ(0, result.exitCode) << word;
    EXPECT_EQ("", result.err) << word;
  }
  // With no daemon to reach, the usage error shows that the verb is checked before any connection
  // is tried; otherwise the exit code would be EXIT_NO_DAEMON.
  ProgramResult typo = ctl({"--socket", nowhere, "lsit"});
  EXPECT_EQ(EXIT_USAGE, typo.exitCode);
  EXPECT_EQ("plovexctl: unknown verb \"lsit\" (did you mean list?) (see --help)\n", typo.err);
}

}  // namespace
}  // namespace plovex::e2e
