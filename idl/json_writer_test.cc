// SPDX-License-Identifier: Apache-2.0
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "idl/json_writer.h"
#include "idl/program.h"

namespace plovex::idl {
namespace {

Program load(const std::map<std::string, std::string>& files, const std::string& first) {
  FileReader reader = [&files](const std::string& path, std::string& text, std::string& why) {
    auto found = files.find(path);
    if (found == files.end()) {
      why = "missing";
      return false;
    }
    text = found->second;
    return true;
  };
  Program program;
  Error error;
  EXPECT_TRUE(loadProgram(first, reader, program, error)) << error.text();
  return program;
}

TEST(JsonWriterTest, DescribesAFile) {
  Program program = load({{"a.idl",
                           "/// Says \"hi\"\\n.\n"
                           "interface a.IHello {\n"
                           "  /// Greets.\n  7: greet(s16? name) -> (s16 text);\n"
                           "  8: oneway poke();\n}\n"
                           "/// Two lines\n/// of doc.\nrecord a.Pair {\n"
                           "  /// The left.\n  i32 left;\n  list<bytes> right;\n}\n"}},
                         "a.idl");
  EXPECT_EQ(R"({
  "interfaces": [
    {
      "name": "a.IHello",
      "doc": "Says \"hi\"\\n.",
      "methods": [
        {"code": 7, "name": "greet", "oneway": false, "doc": "Greets.",
         "in": [{"name": "name", "type": "s16?"}],
         "out": [{"name": "text", "type": "s16"}]},
        {"code": 8, "name": "poke", "oneway": true, "doc": "",
         "in": [],
         "out": []}
      ]
    }
  ],
  "records": [
    {"name": "a.Pair", "doc": "Two lines\nof doc.",
     "fields": [
       {"name": "left", "type": "i32", "doc": "The left."},
       {"name": "right", "type": "list<bytes>", "doc": ""}]}
  ]
}
)",
            describeFile(program));
}

TEST(JsonWriterTest, AnInterfaceCarriesEveryRecordItUsesFromAnyFile) {
  Program program =
      load({{"a.idl", "import \"b.idl\";\ninterface a.I { 1: f(list<b.Outer> x); }\n"},
            {"b.idl", "record b.Outer { b.Inner inner; }\nrecord b.Inner { i32 v; }\n"}},
           "a.idl");
  std::string text = describeInterface(program, program.files.front().interfaces.front());
  EXPECT_NE(std::string::npos, text.find("\"name\": \"b.Outer\""));
  EXPECT_NE(std::string::npos, text.find("\"name\": \"b.Inner\""));
  EXPECT_LT(text.find("b.Outer\", \"doc\""), text.find("b.Inner\", \"doc\""));
}

TEST(JsonWriterTest, DocsKeepTabsAsTabsAndOtherControlsAsCodes) {
  Program program = load({{"a.idl", "/// a\tb\r\ninterface a.I {\n  1: f();\n}\n"}}, "a.idl");
  // The parser refuses other control characters in documentation; the writer escapes whatever
  // a model holds all the same.
  program.files.front().interfaces.front().doc +=
      "\x01"
      "c\x7f";
  std::string text = describeFile(program);
  EXPECT_NE(std::string::npos, text.find(R"("doc": "a\tb\u0001c\u007f")")) << text;
}

}  // namespace
}  // namespace plovex::idl
