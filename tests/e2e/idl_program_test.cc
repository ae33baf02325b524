// SPDX-License-Identifier: Apache-2.0
// plovex-idl as a program: what it writes where, the error line and status of a bad file, and
// that a run with a bad file writes nothing, not even the outputs of the good files before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/daemon_harness.h"

namespace plovex {
namespace {

// Runs the plovex-idl binary on small interface files written into a temporary directory, then
// compares its exit status, both output streams and the files it leaves behind. Tests put inputs
// in place with write(), start the program with idl() and list a result folder with written().
// GoogleTest builds a new fixture for each test, so each one starts with its own directory. Within
// a test the order of runs matters, because later runs find the files that earlier ones left.
class IdlProgramTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any program can read it. A second write to the same name replaces the text.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name)) << text;
  }
  // Takes the arguments by value, so putting the program's path in front leaves a caller's vector,
  // such as a row of a table, as it was.
  harness::ProgramResult idl(std::vector<std::string> args) {
    args.insert(args.begin(), harness::binaryPath("plovex-idl"));
    return harness::runProgram(args, {});
  }
  // Directory iteration has no specified order, so the names are sorted to compare with a literal
  // list. Subdirectories are listed too but not entered, and a folder that does not exist makes
  // the iterator throw.
  std::vector<std::string> written(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  harness::TempDir dir_;
};

TEST_F(IdlProgramTest, WritesAHeaderAndASourcePerFileOrTheDescriptions) {
  write("calc.idl", "interface a.ICalc { 1: add(i32 x, i32 y) -> (i32 sum); }\n");
  // Two interfaces in one file, plus an import, tell the output modes apart: sources come one pair
  // per input file, descriptions one per interface.
  write("other.idl",
        "import \"calc.idl\";\ninterface a.IOther { 1: f(a.ICalc c); }\n"
        "interface a.IThird {}\n");
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
  harness::ProgramResult result =
      idl({"--out", out, dir_.file("calc.idl"), dir_.file("other.idl")});
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("", result.out + result.err);
  EXPECT_EQ((std::vector<std::string>{"calc.cc", "calc.h", "other.cc", "other.h"}), written(out));

  const std::string descriptions = dir_.file("descriptions");
  mkdir(descriptions.c_str(), 0755);
  result = idl({"--json", "--out", descriptions, dir_.file("other.idl")});
  EXPECT_EQ(0, result.exitCode) << result.err;
  result = idl({"--tables", "--out", descriptions, dir_.file("calc.idl")});
  EXPECT_EQ(0, result.exitCode) << result.err;
  // Both runs above share this folder. There is no a.ICalc.json: the --json run was given only
  // other.idl, and importing calc.idl does not make it an input to describe.
  EXPECT_EQ((std::vector<std::string>{"a.ICalc.table", "a.IOther.json", "a.IThird.json"}),
            written(descriptions));

  // The current version of the format by default, the first one when asked for.
  result = idl({"--json", dir_.file("calc.idl")});
  EXPECT_EQ(0, result.exitCode) << result.err;
  // Comparing find() with 0 means "starts with", so only the opening of the description is fixed
  // here, not the rest of it.
  EXPECT_EQ(0u, result.out.find("{\n  \"version\": 2,\n  \"interfaces\": [\n    {\n      \"name\": "
                                "\"a.ICalc\","))
      << result.out;
  result = idl({"--json", "--json-version", "1", dir_.file("calc.idl")});
  EXPECT_EQ(0, result.exitCode) << result.err;
  // The first format has no "version" member; its text opens directly with the interfaces.
  EXPECT_EQ(0u, result.out.find("{\n  \"interfaces\": [\n    {\n      \"name\": \"a.ICalc\","))
      << result.out;
}

TEST_F(IdlProgramTest, ABadFileGetsItsPositionAndNothingIsWritten) {
  write("good.idl", "interface a.IGood {}\n");
  // The expected position 2:12 counts from 1: on the second line, two spaces and "1: f(i32 " fill
  // columns 1 to 11, so "class" starts at column 12.
  write("bad.idl", "interface a.IBad {\n  1: f(i32 class);\n}\n");
  const std::string out = dir_.file("out");
  // Made in advance because written() needs an existing folder even when the runs leave it empty.
  mkdir(out.c_str(), 0755);
  // The good file comes first, so output written as each file is finished would show up in the
  // folder. The last row has no --out, which makes standard output the place that must stay empty.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--out", out, dir_.file("good.idl"), dir_.file("bad.idl")},
        std::vector<std::string>{"--json", "--out", out, dir_.file("good.idl"),
                                 dir_.file("bad.idl")},
        std::vector<std::string>{"--json", dir_.file("bad.idl")}}) {
    harness::ProgramResult result = idl(args);
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ(dir_.file("bad.idl") + ":2:12: 'class' is a C++ keyword\n", result.err);
    EXPECT_EQ("", result.out);
    EXPECT_TRUE(written(out).empty());
  }
  harness::ProgramResult missing = idl({"--out", out, dir_.file("none.idl")});
  EXPECT_EQ(1, missing.exitCode);
  // A file that cannot be opened has no position of its own, so the error uses 1:1 and keeps the
  // same shape as a syntax error.
  EXPECT_EQ(dir_.file("none.idl") + ":1:1: No such file or directory\n", missing.err);
}

TEST_F(IdlProgramTest, AWrongCommandLineIsStatusTwoWithOneLineNamingIt) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // None of the files named here exist. Status 2 with these messages therefore also shows that the
  // command line is judged before an input is opened, since a missing input gives status 1.
  const Case cases[] = {
      {{}, "no interface file given"},
      {{"--bogus", "x.idl"}, "unknown option --bogus"},
      {{"--json", "a.idl", "b.idl"},
       "--json without --out prints the description of one FILE (2 given)"},
      {{"--tables", "a.idl"}, "--tables needs --out DIR"},
      {{"--out"}, "option --out needs a value"},
      {{"--depfile"}, "option --depfile needs a value"},
      {{"--json", "--json-version", "3", "a.idl"}, "--json-version is 1 or 2, not \"3\""},
      {{"line\nend.idl"}, "a file name holds a control character: \"line\\nend.idl\""},
      {{"check", "a.idl"}, "check takes two files, OLD and NEW (1 given)"},
  };
  for (const Case& c : cases) {
    harness::ProgramResult result = idl(c.args);
    EXPECT_EQ(2, result.exitCode) << c.message;
    EXPECT_EQ("plovex-idl: " + c.message + " (see 'plovex-idl --help')\n", result.err);
    EXPECT_EQ("", result.out);
  }
  harness::ProgramResult version = idl({"--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(0u, version.out.find("plovex-idl ")) << version.out;
  harness::ProgramResult help = idl({"--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_EQ(0u, help.out.find("usage: plovex-idl")) << help.out;
}

// What stands where an input or an output should be is never waited on, and a run that cannot
// write one output writes none.
TEST_F(IdlProgramTest, OnlyRegularFilesAreReadAndWritten) {
  const std::string fifo = dir_.file("pipe.idl");
  // Nothing opens the writing end, so an ordinary blocking open for reading would hang the run,
  // and the test with it.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  write("a.idl", "import \"pipe.idl\";\ninterface a.I {}\n");
  harness::ProgramResult result = idl({"--out", dir_.file("out"), dir_.file("a.idl")});
  EXPECT_EQ(1, result.exitCode);
  // A bad import is reported at the import statement of the importing file; the same pipe given
  // directly, below, is reported under its own path.
  EXPECT_EQ(dir_.file("a.idl") + ":1:1: cannot import 'pipe.idl': not a regular file\n",
            result.err);
  result = idl({"--out", dir_.file("out"), fifo});
  EXPECT_EQ(fifo + ":1:1: not a regular file\n", result.err);

  write("greet.idl", "interface a.IGreet {}\n");
  const std::string out = dir_.file("made/on/demand");
  // A directory takes the name of one output, so greet.cc cannot be written while nothing stands
  // in the way of greet.h.
  ASSERT_TRUE(std::filesystem::create_directories(out + "/greet.cc"));
  result = idl({"--out", out, dir_.file("greet.idl")});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("plovex-idl: cannot write " + out + "/greet.cc: not a regular file\n", result.err);
  // The one entry is the directory made above; a greet.h here would mean the run had written half
  // of its outputs.
  EXPECT_EQ(std::vector<std::string>{"greet.cc"}, written(out));
}

TEST_F(IdlProgramTest, WritesOnlyWhatChangedAndNeverAFileItDidNotWrite) {
  write("greeter.idl", "interface a.IGreeter { 1: greet(s16 name) -> (s16 text); }\n");
  write("greeter.cc", "// my own greeter\n");
  const std::string folder = dir_.path();
  harness::ProgramResult result = idl({"--out", folder, dir_.file("greeter.idl")});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("plovex-idl: " + dir_.file("greeter.cc") +
                " exists and was not written by plovex-idl; remove it or pass --force\n",
            result.err);
  std::ifstream mine(dir_.file("greeter.cc"));
  // The first 17 characters are the whole comment without its newline.
  EXPECT_EQ("// my own greeter",
            std::string(std::istreambuf_iterator<char>(mine), {}).substr(0, 17));
  // Nothing blocked the header, yet it must be absent too: one refused output stops them all.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("greeter.h")));

  const std::string out = dir_.file("out");
  ASSERT_EQ(0, idl({"--out", out, dir_.file("greeter.idl")}).exitCode);
  // An output whose content stays is not touched: its time stays what it was set to.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets access and modification time to second 1000 of the epoch, far enough back that any
  // rewrite by the next run would visibly move it.
  ASSERT_EQ(0, utimensat(AT_FDCWD, (out + "/greeter.h").c_str(), old, 0));
  ASSERT_EQ(0, idl({"--out", out, dir_.file("greeter.idl")}).exitCode);
  struct stat status {};
  ASSERT_EQ(0, stat((out + "/greeter.h").c_str(), &status));
  EXPECT_EQ(1000, status.st_mtim.tv_sec);

  EXPECT_EQ(0, idl({"--force", "--out", folder, dir_.file("greeter.idl")}).exitCode);
  std::ifstream replaced(dir_.file("greeter.cc"));
  std::string text(std::istreambuf_iterator<char>(replaced), {});
  EXPECT_NE(std::string::npos, text.find("Generated by plovex-idl")) << text;
}

TEST_F(IdlProgramTest, TheDepfileNamesEveryFileRead) {
  write("base.idl", "package b;\nrecord Thing { i32 x; }\n");
  write("top.idl", "import \"base.idl\";\ninterface t.ITop { 1: f(b.Thing t); }\n");
  const std::string out = dir_.file("gen");
  const std::string depfile = dir_.file("top.d");
  ASSERT_EQ(0, idl({"--out", out, "--depfile", depfile, dir_.file("top.idl")}).exitCode);
  std::ifstream in(depfile);
  std::string rule(std::istreambuf_iterator<char>(in), {});
  // base.idl was never on the command line, only imported, and must still be a prerequisite, or a
  // build would not regenerate when it changes. Both outputs are targets of the one rule.
  EXPECT_EQ(out + "/top.h " + out + "/top.cc: \\\n  " + dir_.file("base.idl") + " \\\n  " +
                dir_.file("top.idl") + "\n",
            rule);
}

TEST_F(IdlProgramTest, OneRunReadsAtMostTwoHundredFiftySixFiles) {
  std::vector<std::string> args{"--out", dir_.file("out")};
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i) + ".idl";
    // Packages p0 ... p299: "f32" and "f64" are words of the language.
    write(name, "interface p" + std::to_string(i) + ".I {}\n");
    args.push_back(dir_.file(name));
  }
  harness::ProgramResult result = idl(args);
  EXPECT_EQ(1, result.exitCode);
  // Counting starts at f0, so f0 to f255 use up the 256 and f256 is the first file over the limit.
  EXPECT_EQ(dir_.file("f256.idl") + ":1:1: more than 256 files to read in one run\n", result.err);
}

// The project's own pair of versions, both ways, as a CI step would run it.
TEST_F(IdlProgramTest, CheckSaysWhetherANewVersionStillTalksToTheOld) {
  const std::string v1 = std::string(PLOVEX_SOURCE_DIR) + "/tests/e2e/store_v1.idl";
  const std::string v2 = std::string(PLOVEX_SOURCE_DIR) + "/tests/e2e/store_v2.idl";
  harness::ProgramResult grown = idl({"check", v1, v2});
  EXPECT_EQ(0, grown.exitCode) << grown.out << grown.err;
  EXPECT_EQ(v2 + ": compatible with " + v1 + "\n", grown.out);
  // Swapping the arguments makes v1 the NEW side, so a method found only in v2 counts as removed.
  harness::ProgramResult shrunk = idl({"check", v2, v1});
  EXPECT_EQ(1, shrunk.exitCode);
  // The position lies in v1, the file given as NEW, although the method named is the one it lacks.
  EXPECT_NE(std::string::npos,
            shrunk.out.find(v1 + ":11:11: breaking: method 'clear' (code 3) is removed\n"))
      << shrunk.out;
  harness::ProgramResult json = idl({"check", "--json", v2, v1});
  EXPECT_EQ(1, json.exitCode);
  EXPECT_EQ(0u, json.out.find("{\"compatible\": false, \"breaking\": [\n  {\"file\": "))
      << json.out;
  // The same pair as the descriptions plovex-idl writes for them (version 2), and mixed.
  const std::string old = dir_.file("old");
  const std::string now = dir_.file("new");
  // Both versions declare compat.IStore and so produce the same file name; separate folders keep
  // the second run from colliding with the first.
  ASSERT_EQ(0, idl({"--json", "--out", old, v1}).exitCode);
  ASSERT_EQ(0, idl({"--json", "--out", now, v2}).exitCode);
  harness::ProgramResult described =
      idl({"check", old + "/compat.IStore.json", now + "/compat.IStore.json"});
  EXPECT_EQ(0, described.exitCode) << described.out << described.err;
  described = idl({"check", now + "/compat.IStore.json", v1});
  EXPECT_EQ(1, described.exitCode);
  EXPECT_EQ(0u, described.out.find(v1 + ":11:11: breaking: method 'clear' (code 3) is removed\n"))
      << described.out;
  write("broken.json", "{\"name\": 3}");
  harness::ProgramResult broken = idl({"check", dir_.file("broken.json"), v1});
  // For check, status 1 means the versions were compared and found incompatible, while 2 means an
  // input could not be used, so a script can tell them apart.
  EXPECT_EQ(2, broken.exitCode);
  EXPECT_EQ(0u, broken.err.find(dir_.file("broken.json") + ":1:1: ")) << broken.err;

  harness::ProgramResult bad = idl({"check", v1, dir_.file("none.idl")});
  EXPECT_EQ(2, bad.exitCode);
  EXPECT_EQ(dir_.file("none.idl") + ":1:1: No such file or directory\n", bad.err);
}

}  // namespace
}  // namespace plovex
