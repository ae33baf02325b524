// SPDX-License-Identifier: Apache-2.0
// plovex-idl as a program: what it writes where, the error line and status of a bad file, and
// that a run with a bad file writes nothing, not even the outputs of the good files before it.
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

class IdlProgramTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name)) << text;
  }
  harness::ProgramResult idl(std::vector<std::string> args) {
    args.insert(args.begin(), harness::binaryPath("plovex-idl"));
    return harness::runProgram(args, {});
  }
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
  EXPECT_EQ((std::vector<std::string>{"a.ICalc.table", "a.IOther.json", "a.IThird.json"}),
            written(descriptions));

  result = idl({"--json", dir_.file("calc.idl")});
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ(0u, result.out.find("{\n  \"interfaces\": [\n    {\n      \"name\": \"a.ICalc\","))
      << result.out;
}

TEST_F(IdlProgramTest, ABadFileGetsItsPositionAndNothingIsWritten) {
  write("good.idl", "interface a.IGood {}\n");
  write("bad.idl", "interface a.IBad {\n  1: f(i32 class);\n}\n");
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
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
  EXPECT_EQ(dir_.file("none.idl") + ":1:1: No such file or directory\n", missing.err);
}

TEST_F(IdlProgramTest, AWrongCommandLineIsStatusTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--bogus", "x.idl"},
                                               {"--json", "a.idl", "b.idl"},
                                               {"--tables", "a.idl"},
                                               {"--out"}}) {
    harness::ProgramResult result = idl(args);
    EXPECT_EQ(2, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("usage: plovex-idl")) << result.err;
  }
}

}  // namespace
}  // namespace plovex
