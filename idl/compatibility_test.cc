// SPDX-License-Identifier: Apache-2.0
#include "idl/compatibility.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "idl/program.h"

namespace plovex::idl {
namespace {

// The older version every case edits: one interface, one record.
constexpr char BEFORE[] = R"(package shop;
interface IStore {
    1: put(s16 key, i32 value) -> (bool replaced);
    2: get(s16 key) -> (Item item);
    3: oneway forget(s16 key);
}
record Item { s16 key; i32 value; }
enum Shade { LIGHT = 1; DARK = 2; }
)";

// Parses one interface file held in memory. The reader knows just `path`, so an import in `text`
// finds nothing and fails with the message below. A failed load is recorded as a test failure, yet
// the program is still returned and the caller goes on with it.
Program load(const std::string& path, const std::string& text) {
  std::map<std::string, std::string> files{{path, text}};
  // Holds `files` by reference, so the reader must not outlive this call.
  FileReader reader = [&files](const std::string& name, std::string& content, std::string& why) {
    auto found = files.find(name);
    if (found == files.end()) {
      why = "No such file or directory";
      return false;
    }
    content = found->second;
    return true;
  };
  Program program;
  Error error;
  // EXPECT rather than ASSERT: an ASSERT returns without a value, which a function that returns a
  // Program cannot do.
  EXPECT_TRUE(loadProgram(path, reader, program, error)) << error.text();
  return program;
}

// The older version is always loaded as old.idl and the edited one as new.idl, so the prefix of a
// message shows which of the two its position lies in.
std::vector<std::string> changesTo(const std::string& after) {
  std::vector<std::string> texts;
  // Both programs are temporaries, while each change holds its file name and message as strings of
  // its own.
  for (const BreakingChange& change :
       findBreakingChanges(load("old.idl", BEFORE), load("new.idl", after))) {
    texts.push_back(change.text());
  }
  return texts;
}

// Replaces the one occurrence of `from` in the older version.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = BEFORE;
  // Finds the first match and does not check that there is no second, so `from` needs enough
  // context to be unique.
  size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  // Should `from` be missing, `at` is npos and replace throws std::out_of_range, which ends the
  // test after the failure above has named the text.
  return text.replace(at, from.size(), to);
}

// Stacks three additions in one text: a method with the unused code 4, a field at the end of the
// record, and a new enumerator.
TEST(CompatibilityTest, SafeGrowthPasses) {
  std::string grown = edited("3: oneway forget(s16 key);",
                             "3: oneway forget(s16 key);\n"
                             "    /// New.\n"
                             "    4: count() -> (i32 n);\n");
  // 12 is the length of "i32 value; }". The closing brace makes the match the record's field, not
  // the input of `put`. The 9 below is likewise the length of "DARK = 2;".
  grown = grown.replace(grown.find("i32 value; }"), 12, "i32 value; s16? note; }");
  grown = grown.replace(grown.find("DARK = 2;"), 9, "DARK = 2; DIM = 3;");
  // Comparing with an empty list, rather than testing for emptiness, prints the unexpected
  // messages on failure.
  EXPECT_EQ(std::vector<std::string>{}, changesTo(grown));
  // Renaming an input or a result keeps every byte: not a breaking change.
  EXPECT_EQ(std::vector<std::string>{}, changesTo(edited("(bool replaced)", "(bool existed)")));
  EXPECT_EQ(std::vector<std::string>{}, changesTo(BEFORE));
}

TEST(CompatibilityTest, EachBreakingEditIsReportedAtItsPlace) {
  struct Case {
    std::string from, to, expected;
  };
  // Positions count from 1. In "    1: put(s16 key, i32 value)" the code stands at column 5, the
  // name at 8 and the second input's type at 21, so a changed type is expected at 3:21. An added
  // input is placed at its name instead, as in 3:37.
  const Case cases[] = {
      {"1: put", "5: put", "new.idl:3:5: breaking: method 'put' changed its code from 1 to 5"},
      {"    2: get(s16 key) -> (Item item);\n", "",
       "new.idl:2:11: breaking: method 'get' (code 2) is removed"},
      {"2: get", "2: fetch", "new.idl:4:5: breaking: method 'get' (code 2) is renamed 'fetch'"},
      {"2: get(s16 key) -> (Item item)", "2: size() -> (i32 n)",
       "new.idl:4:5: breaking: code 2 of 'get' is reused by 'size'"},
      {"(s16 key, i32 value)", "(s16 key, i64 value)",
       "new.idl:3:21: breaking: input 'value' of 'put' changed its type from i32 to i64"},
      {"(s16 key, i32 value)", "(i32 value, s16 key)",
       "new.idl:3:12: breaking: input 'value' of 'put' changed its type from s16 to i32 (it was "
       "'key')"},
      {"(s16 key, i32 value)", "(s16 key, i32 value, bool overwrite)",
       "new.idl:3:37: breaking: input 'overwrite' is added to 'put', which exists: make a new "
       "method instead"},
      {"(bool replaced)", "(bool replaced, i32 old)",
       "new.idl:3:55: breaking: result 'old' is added to 'put', which exists: make a new "
       "method instead"},
      {"(bool replaced)", "()", "new.idl:3:8: breaking: result 'replaced' of 'put' is removed"},
      {"3: oneway forget", "3: forget",
       "new.idl:5:8: breaking: method 'forget' is no longer oneway"},
      {"{ s16 key; i32 value; }", "{ s16 key; s16 note; i32 value; }",
       "new.idl:7:28: breaking: field 'note' is inserted before the end of 'shop.Item': fields are "
       "added only at the end"},
      {"{ s16 key; i32 value; }", "{ i32 value; s16 key; }",
       "new.idl:7:19: breaking: field 'value' of 'shop.Item' moved from place 2 to 1: fields are "
       "added only at the end"},
      {"{ s16 key; i32 value; }", "{ s16 key; }",
       "new.idl:7:8: breaking: field 'value' of 'shop.Item' is removed"},
      {"{ s16 key; i32 value; }", "{ s16? key; i32 value; }",
       "new.idl:7:15: breaking: field 'key' of 'shop.Item' changed its type from s16 to s16?"},
      {"DARK = 2;", "DARK = 3;",
       "new.idl:8:25: breaking: value 'DARK' of 'shop.Shade' changed from 2 to 3"},
      {"DARK = 2;", "DIM = 2;",
       "new.idl:8:25: breaking: value 'DARK' of 'shop.Shade' (2) is renamed 'DIM'"},
      {" DARK = 2;", "", "new.idl:8:6: breaking: value 'DARK' of 'shop.Shade' (2) is removed"},
      {"enum Shade", "enum Tint",
       "old.idl:8:6: breaking: enum 'shop.Shade' is gone (renamed or removed)"},
      {"interface IStore", "interface IShop",
       "old.idl:2:11: breaking: interface 'shop.IStore' is gone (renamed or removed)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> changes = changesTo(edited(c.from, c.to));
    // ASSERT, since front() of an empty vector is undefined; it also skips the remaining cases.
    ASSERT_FALSE(changes.empty()) << c.from << " -> " << c.to;
    // Only the first change is compared, so a case still passes when its edit causes further ones.
    EXPECT_EQ(c.expected, changes.front()) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace plovex::idl
