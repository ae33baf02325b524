// SPDX-License-Identifier: Apache-2.0
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "idl/json_writer.h"
#include "idl/model/description.h"
#include "idl/program.h"

namespace plovex::idl {
namespace {

// Builds a program from texts held in memory, path to content, so no test touches the disk. A path
// that is not in `files` fails with "missing", as an unreadable import would. A failed load is
// recorded with its position but does not stop here: the caller still gets the program, as far as
// it was filled.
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

// The documentation holds a quote and a backslash followed by an n, which are two characters and
// not a line end. The writer has to double the backslash, or a JSON reader would turn the pair
// into a newline. The two lines of the record's documentation do hold a line end between them, and
// that one is written as \n.
TEST(JsonWriterTest, DescribesAFile) {
  Program program = load({{"a.idl",
                           "/// Says \"hi\"\\n.\n"
                           "interface a.IHello {\n"
                           "  /// Greets.\n  7: greet(s16? name) -> (s16 text);\n"
                           "  8: oneway poke();\n}\n"
                           "/// Two lines\n/// of doc.\nrecord a.Pair {\n"
                           "  /// The left.\n  i32 left;\n  list<bytes> right;\n}\n"}},
                         "a.idl");
  // The whole text is compared, so spacing, member order and the final line end are all part of
  // what is checked. No version is passed, which gives version 1 and its type strings.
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

// b.Outer is reached through a list in a method, b.Inner only through a field of b.Outer, and both
// are defined in the imported file.
TEST(JsonWriterTest, AnInterfaceCarriesEveryRecordItUsesFromAnyFile) {
  Program program =
      load({{"a.idl", "import \"b.idl\";\ninterface a.I { 1: f(list<b.Outer> x); }\n"},
            {"b.idl", "record b.Outer { b.Inner inner; }\nrecord b.Inner { i32 v; }\n"}},
           "a.idl");
  std::string text = describeInterface(program, program.files.front().interfaces.front());
  EXPECT_NE(std::string::npos, text.find("\"name\": \"b.Outer\""));
  EXPECT_NE(std::string::npos, text.find("\"name\": \"b.Inner\""));
  // Records come in the order they are reached. Were b.Inner written first, its own name would
  // match ahead of b.Outer.
  EXPECT_LT(text.find("b.Outer\", \"doc\""), text.find("b.Inner\", \"doc\""));
}

// The carriage return before the line end is not part of the documentation, so it is absent from
// the expected text. The appended literal is in two pieces because \x takes every hex digit that
// follows: "\x01c" would be the single character 0x1c.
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

// The reader takes back what the writer writes, in either version, into the same model.
TEST(JsonWriterTest, TheReaderTakesBackBothVersionsAsTheyWereParsed) {
  // The two files cover each kind of type, a record that holds a list of itself, the smallest i64,
  // and b.IOther, which a.IStore reaches only through b.IPeer's method and b.Leaf's field.
  Program program = load(
      {{"a.idl",
        "import \"b.idl\";\n/// The store.\ninterface a.IStore {\n"
        "  /// Puts.\n  1: put(a.Entry e, b.IPeer? p, binder any) -> (list<list<s16?>> keys);\n"
        "  2: oneway poke(u32 n, i64 m, bool on, bytes data, f32 f, list<f64> d);\n"
        "  /// Least.\n  const i64 LEAST = -9223372036854775808;\n  const s16 WORD = \"w\";\n"
        "  const bool ON = true;\n}\n"
        "enum a.Color { /// Red.\n RED = 1; BLUE = -2; }\n"
        "record a.Entry { /// The key.\n s16 key; list<a.Entry> kids; b.Leaf leaf; list<Color> c; "
        "}\n"},
       {"b.idl",
        "interface b.IPeer { 1: back(b.IOther o); }\ninterface b.IOther { }\n"
        "record b.Leaf { b.IOther? other; }\n"}},
      "a.idl");
  const Interface& store = program.files.front().interfaces.front();
  // Kinds are compared beside the type strings because typeString writes a record, an enum and an
  // interface that may not be null alike, by name alone.
  auto sameTypes = [](const std::vector<Field>& a, const std::vector<Field>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name || typeString(a[i].type) != typeString(b[i].type) ||
          a[i].type.kind != b[i].type.kind || a[i].doc != b[i].doc) {
        return false;
      }
    }
    return true;
  };
  for (int version : {1, 2}) {
    Description read;
    std::string error;
    // Asserted, not expected: what follows follows pointers into `read`, which is filled only on
    // success.
    ASSERT_TRUE(readDescription(describeInterface(program, store, version), read, error)) << error;
    EXPECT_EQ(version, read.version);
    const Interface* subject = read.subjectInterface();
    ASSERT_NE(nullptr, subject);
    EXPECT_EQ(store.doc, subject->doc);
    ASSERT_EQ(store.methods.size(), subject->methods.size());
    for (size_t m = 0; m < store.methods.size(); ++m) {
      EXPECT_EQ(store.methods[m].code, subject->methods[m].code);
      EXPECT_EQ(store.methods[m].oneway, subject->methods[m].oneway);
      EXPECT_EQ(store.methods[m].doc, subject->methods[m].doc);
      EXPECT_TRUE(sameTypes(store.methods[m].in, subject->methods[m].in)) << version;
      EXPECT_TRUE(sameTypes(store.methods[m].out, subject->methods[m].out)) << version;
    }
    for (const char* name : {"a.Entry", "b.Leaf"}) {
      ASSERT_NE(nullptr, read.findRecord(name)) << name;
      EXPECT_TRUE(sameTypes(program.findRecord(name)->fields, read.findRecord(name)->fields));
    }
    ASSERT_EQ(3u, subject->constants.size());
    // A negative number takes the signed path of the reader's range check, here at its very edge.
    EXPECT_EQ(INT64_MIN, subject->constants[0].integer);
    EXPECT_EQ("Least.", subject->constants[0].doc);
    EXPECT_EQ(Type::I64, subject->constants[0].type.kind);
    EXPECT_EQ("w", subject->constants[1].text);
    EXPECT_TRUE(subject->constants[2].boolean);
    const Enum* color = read.findEnum("a.Color");
    ASSERT_NE(nullptr, color);
    ASSERT_EQ(2u, color->values.size());
    EXPECT_EQ("Red.", color->values[0].doc);
    EXPECT_EQ(-2, color->values[1].value);
    // Version 2 stands alone: every interface reached, through records and methods too.
    for (const char* name : {"b.IPeer", "b.IOther"}) {
      // In version 1 these interfaces are absent, yet the read above succeeded: a name that is
      // neither a record nor an enum there is taken for a reference to an interface.
      EXPECT_EQ(version == 2, read.findInterface(name) != nullptr) << name;
    }
    // A file's description: in version 2, with what it uses of the file it imports.
    ASSERT_TRUE(readDescription(describeFile(program, version), read, error)) << error;
    // Version 1 holds a.IStore and a.Entry alone. Version 2 adds b.IPeer, b.IOther and b.Leaf,
    // giving three interfaces and two records. The second read replaced the content of `read`, so
    // `subject` and `color` must not be used from here on.
    EXPECT_EQ(version == 2 ? 3u : 1u, read.interfaces.size());
    EXPECT_EQ(version == 2 ? 2u : 1u, read.records.size());
  }
}

}  // namespace
}  // namespace plovex::idl
