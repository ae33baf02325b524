// SPDX-License-Identifier: Apache-2.0
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "idl/json_writer.h"
#include "idl/parser.h"
#include "idl/program.h"

namespace plovex::idl {
namespace {

// Files in memory, by path.
struct Files {
  // The key has to equal the path asked for, character by character, because the reader does a
  // plain map lookup. A file reached as "../c.idl" from "a/sub/b.idl" is therefore found only if
  // the loader asks for "a/c.idl".
  std::map<std::string, std::string> content;

  // The returned function keeps a pointer to this object and not a copy of the map, so the Files
  // must outlive each use of the reader. The tests hold it in a local variable that lives past the
  // loadProgram call.
  FileReader reader() const {
    return [this](const std::string& path, std::string& text, std::string& why) {
      auto found = content.find(path);
      if (found == content.end()) {
        // This text comes back in the import error, after "cannot import 'missing.idl': ", so the
        // expected messages below contain it word for word. On this path `text` is left as it was.
        why = "No such file or directory";
        return false;
      }
      text = found->second;
      return true;
    };
  }
};

// Loads `text` as "dir/a.idl" and gives back the error's text, or "(loaded)" when there was none.
// Errors start with a path, so the two results cannot be confused. Program and Error are new for
// each call, so nothing defined by one text can clash with the next.
std::string errorOf(const std::string& text) {
  // The neighbour lets a text import a file that exists. Its own layout matters too: the row that
  // defines other.Thing twice expects the first definition at dir/other.idl:2:8, the place of
  // `Thing` in this string. Both files sit in a folder, so the import "other.idl" has to be
  // resolved against the importer's path.
  Files files{
      {{"dir/a.idl", text}, {"dir/other.idl", "package other;\nrecord Thing { i32 x; }\n"}}};
  Program program;
  Error error;
  if (loadProgram("dir/a.idl", files.reader(), program, error)) return "(loaded)";
  return error.text();
}

// One valid file that exercises names, documentation, codes and types together. It uses Entry and
// IGreeter before they are defined, so loading must resolve names regardless of their order in the
// file.
TEST(ParserTest, ReadsTheCalculator) {
  Files files{{{"calc.idl", R"(// SPDX-License-Identifier: Apache-2.0
/// A calculator over 32-bit integers.
///
/// Second paragraph.
interface example.ICalculator {
    /// a + b; BAD_VALUE when the sum does not fit in 32 bits.
    1: add(i32 a, i32 b) -> (i32 sum);
    2: divide(i32 a, i32 b) -> (i32 quotient, i32 remainder);
    0x3: oneway reset();
    4: history() -> (list<Entry> entries);
    5: greeter(example.IGreeter? maybe, IGreeter surely, binder any) -> ();
}
interface example.IGreeter {}
record Entry { i32 a; i32 b; i32 result; s16 op; s16? note; }
)"}}};
  Program program;
  Error error;
  // ASSERT and not EXPECT, since the rest of the test reads the loaded program and would have
  // nothing to read after a failure. The parser's message is printed with it.
  ASSERT_TRUE(loadProgram("calc.idl", files.reader(), program, error)) << error.text();
  const File& file = program.files.at(0);
  // There is no package line in the text: the package is taken from the qualified name
  // example.ICalculator, and the unqualified Entry then belongs to it.
  EXPECT_EQ("example", file.package);
  ASSERT_EQ(2u, file.interfaces.size());
  const Interface& calculator = file.interfaces[0];
  EXPECT_EQ("example.ICalculator", calculator.name);
  // The markers and the space after them are gone, and the bare "///" line survives as the empty
  // line between the paragraphs. The "//" line above is an ordinary comment and does not become
  // documentation.
  EXPECT_EQ("A calculator over 32-bit integers.\n\nSecond paragraph.", calculator.doc);
  ASSERT_EQ(5u, calculator.methods.size());
  EXPECT_EQ("a + b; BAD_VALUE when the sum does not fit in 32 bits.", calculator.methods[0].doc);
  // The code is written 0x3 in the text, so this also covers hexadecimal numbers.
  EXPECT_EQ(3u, calculator.methods[2].code);
  EXPECT_TRUE(calculator.methods[2].oneway);
  // The text says list<Entry>; the type prints with the full name once it is resolved, inside the
  // list as well.
  EXPECT_EQ("list<example.Entry>", typeString(calculator.methods[3].out.at(0).type));
  const Method& greeter = calculator.methods[4];
  // The "?" of a reference that may be null is part of the printed type. The next argument names
  // the same interface without its package and without "?", and must give the same full name with
  // no mark.
  EXPECT_EQ("example.IGreeter?", typeString(greeter.in.at(0).type));
  EXPECT_EQ("example.IGreeter", typeString(greeter.in.at(1).type));
  // The name alone does not tell an interface from a record, so the kind shows that the reference
  // was resolved to its definition.
  EXPECT_EQ(Type::INTERFACE, greeter.in.at(1).type.kind);
  EXPECT_EQ("binder", typeString(greeter.in.at(2).type));
  // An empty "-> ()" is allowed on a method that is not oneway and gives no results; on a oneway
  // method the same text is an error, as a row of BAD_FILES shows.
  EXPECT_TRUE(greeter.out.empty());
  ASSERT_EQ(1u, file.records.size());
  EXPECT_EQ("example.Entry", file.records[0].name);
  EXPECT_EQ("s16?", typeString(file.records[0].fields.at(4).type));
}

// The files form a cycle, main to c and back to main, and c is reached by two routes: "c.idl" from
// a/main.idl and "../c.idl" from a/sub/b.idl. Loading must end, and must see both routes as the
// one path a/c.idl; reading c twice would define c.C twice.
TEST(ParserTest, ImportsAreReadOnceFromTheImportersFolder) {
  Files files{{{"a/main.idl",
                "import \"sub/b.idl\";\nimport \"c.idl\";\n"
                "interface m.I { 1: f(b.B x, c.C y); }\n"},
               {"a/sub/b.idl", "import \"../c.idl\";\nrecord b.B { c.C inner; }\n"},
               {"a/c.idl", "import \"main.idl\";\nrecord c.C { i32 v; }\n"}}};
  Program program;
  Error error;
  ASSERT_TRUE(loadProgram("a/main.idl", files.reader(), program, error)) << error.text();
  // The size is asserted before the entries are indexed. The file given to loadProgram comes
  // first, and its imports follow.
  ASSERT_EQ(3u, program.files.size());
  EXPECT_EQ("a/sub/b.idl", program.files[1].path);
  EXPECT_EQ("a/c.idl", program.files[2].path);
  ASSERT_NE(nullptr, program.findInterface("m.I"));
  // c.C is used twice, directly by the argument y and through the field of b.B, yet it is listed
  // once. The order checked below puts b.B ahead of the c.C it holds.
  std::vector<const Record*> used = program.recordsUsedBy(*program.findInterface("m.I"));
  ASSERT_EQ(2u, used.size());
  EXPECT_EQ("b.B", used[0]->name);
  EXPECT_EQ("c.C", used[1]->name);
}

// Each bad file, with the error it gets: the message and where it points.
struct BadFile {
  // A C string, so a row cannot contain a zero byte: the conversion to std::string in errorOf
  // would stop there.
  const char* text;
  // Path, line and column, both counted from 1, then the message; or "(loaded)" for a text that
  // must be accepted.
  const char* error;
};

// Accepted rows stand beside refused ones to pin a limit from both sides. Sixteen nested lists
// load; with seventeen the error is at column 102, because the first `list<` starts at column 22
// and the seventeenth 16 * 5 characters later. Likewise 0x1000000 is 16777216, one above the
// largest code. When adding a row, note that a hex escape takes in the hex digits that follow it,
// so split the literal if one comes next.
const BadFile BAD_FILES[] = {
    {"", "(loaded)"},
    {"interface I {}",
     "dir/a.idl:1:11: 'I' needs a package: write 'package NAME;' first or a "
     "qualified name"},
    {"interface a.I {", "dir/a.idl:1:16: expected a method code, found the end of the file"},
    {"interface a.I { add(); }", "dir/a.idl:1:17: expected a method code, found 'add'"},
    {"interface a.I { 0: f(); }", "dir/a.idl:1:17: a method code is from 1 to 16777215"},
    {"interface a.I { 0x1000000: f(); }", "dir/a.idl:1:17: a method code is from 1 to 16777215"},
    {"interface a.I { 99999999999: f(); }", "dir/a.idl:1:17: a method code is from 1 to 16777215"},
    {"interface a.I { 9223372036854775809: f(); }", "dir/a.idl:1:17: number out of range"},
    {"interface a.I { 12x: f(); }", "dir/a.idl:1:17: malformed number"},
    {"interface a.I { 1: f(); 1: g(); }", "dir/a.idl:1:25: code 1 is taken by 'f'"},
    {"interface a.I { 1: f(); 2: f(); }",
     "dir/a.idl:1:28: 'f' is defined already, at "
     "dir/a.idl:1:20"},
    {"interface a.I { 1: f(i32 x) -> (i32 x); }",
     "dir/a.idl:1:37: 'x' is defined already, at dir/a.idl:1:26"},
    {"interface a.I { 1: oneway f() -> (i32 x); }",
     "dir/a.idl:1:31: a oneway method answers nothing, not even its status: it takes no '->'"},
    {"interface a.I { 1: f(i32 class); }", "dir/a.idl:1:26: 'class' is a C++ keyword"},
    {"interface a.I { 1: delete(); }", "dir/a.idl:1:20: 'delete' is a C++ keyword"},
    {"interface a.I { 1: f(i32 _x); }",
     "dir/a.idl:1:26: '_x' is reserved: a name neither starts nor ends with '_' nor holds '__'"},
    {"interface a.I { 1: f(i32 x_); }",
     "dir/a.idl:1:26: 'x_' is reserved: a name neither starts nor ends with '_' nor holds '__'"},
    {"interface a.I { 1: f(i32 a__b); }",
     "dir/a.idl:1:26: 'a__b' is reserved: a name neither starts nor ends with '_' nor holds '__'"},
    {"interface a.I { 1: f(i32 list); }",
     "dir/a.idl:1:26: 'list' is a word of the interface language"},
    {"interface a.I { 1: Proxy(); }", "dir/a.idl:1:20: 'Proxy' is a name of the generated classes"},
    {"interface a.I { 1: onTransact(); }",
     "dir/a.idl:1:20: 'onTransact' is a name of the generated classes"},
    {"interface a.I { 1: I(); }", "dir/a.idl:1:20: a method may not take the interface's name"},
    {"interface a.I { 1: f(Nothing x); }", "dir/a.idl:1:22: unknown type 'Nothing'"},
    {"interface a.I { 1: f(i32? x); }",
     "dir/a.idl:1:25: only s16 and interface references may be null"},
    {"interface a.I { 1: f(binder? x); }",
     "dir/a.idl:1:28: only s16 and interface references may be null"},
    {"record a.R { i32 x; }\ninterface a.I { 1: f(R? x); }",
     "dir/a.idl:2:22: a record may not be null"},
    {"interface a.I { 1: f(list<i32 x); }", "dir/a.idl:1:31: expected '>', found 'x'"},
    {"interface a.I { 1: f(i32 x) }", "dir/a.idl:1:29: expected ';', found '}'"},
    {"interface a.I { 1: f(i32 x,); }", "dir/a.idl:1:28: expected a type, found ')'"},
    {"record a.R { i32 x; i32 x; }", "dir/a.idl:1:25: 'x' is defined already, at dir/a.idl:1:18"},
    {"record a.R { i32 R; }", "dir/a.idl:1:18: a field may not take the record's name"},
    {"record a.R { a.S s; }\nrecord a.S { list<a.R> many; a.R one; }",
     "dir/a.idl:2:34: record 'a.R' holds itself through 'one'"},
    {"record a.R { a.R self; }", "dir/a.idl:1:18: record 'a.R' holds itself through 'self'"},
    {"record a.R { list<a.R> children; }", "(loaded)"},
    {"record a.R {}\ninterface a.R {}",
     "dir/a.idl:2:11: 'a.R' is defined already, at "
     "dir/a.idl:1:8"},
    {"record a.R {}\nrecord a.R.S {}",
     "dir/a.idl:2:8: the package of 'a.R.S' is the name of "
     "'a.R'"},
    {"record std.R {}", "dir/a.idl:1:8: the package 'std' is C++'s own"},
    {"import \"other.idl\";\nrecord other.Thing {}",
     "dir/a.idl:2:8: 'other.Thing' is defined already, at dir/other.idl:2:8"},
    {"import \"missing.idl\";",
     "dir/a.idl:1:1: cannot import 'missing.idl': No such file or "
     "directory"},
    {"import \"other.idl\";\ninterface a.I { 1: f(Thing t); }",
     "dir/a.idl:2:22: unknown type 'Thing'"},
    {"import \"other.idl\";\ninterface a.I { 1: f(other.Thing t); }", "(loaded)"},
    {"record a.R {}\nimport \"other.idl\";", "dir/a.idl:2:1: import comes before definitions"},
    {"package a;\npackage b;", "dir/a.idl:2:1: a second package"},
    {"package a;\nimport \"other.idl\";", "dir/a.idl:2:1: import comes before the package"},
    {"package std;", "dir/a.idl:1:9: the package 'std' is C++'s own"},
    {"package std.x;\nrecord R {}", "dir/a.idl:1:9: the package 'std' is C++'s own"},
    {"interface a.I { 1: oneway f() -> (); }",
     "dir/a.idl:1:31: a oneway method answers nothing, not even its status: it takes no '->'"},
    // Documentation lands in generated comments: a lone carriage return would end the comment's
    // line there and make the rest of it code; an escape would steer a terminal.
    {"/// a\rstatic_assert(false);\ninterface a.I {}",
     "dir/a.idl:1:6: documentation holds the control character U+000D"},
    {"/// \x1b[2J\ninterface a.I {}",
     "dir/a.idl:1:5: documentation holds the control character U+001B"},
    {"/// tab\tand CRLF\r\ninterface a.I {}", "(loaded)"},
    {"import other.idl;", "dir/a.idl:1:8: expected the path of the file to import, found 'other'"},
    {"import \"other.idl;", "dir/a.idl:1:8: unterminated string"},
    {"/// Orphan.\n", "dir/a.idl:1:1: documentation stands before a definition"},
    {"interface a.I {\n  /// Orphan.\n}", "dir/a.idl:2:3: documentation stands before nothing"},
    {"interface a.I { 1: f(\n/// Here?\ni32 x); }",
     "dir/a.idl:2:1: documentation stands before an interface, a record, a method or a field"},
    {"/// \xff\ninterface a.I {}", "dir/a.idl:1:1: documentation is not valid UTF-8"},
    {"interface a.I { 1: f(i32 x); } $", "dir/a.idl:1:32: unexpected character '$'"},
    {"interface a.I\x01 {}", "dir/a.idl:1:14: unexpected byte 0x01"},
    {"interface a.I {}\nrecord", "dir/a.idl:2:7: expected a name, found the end of the file"},
    {"interface a.I {};;", "dir/a.idl:1:18: expected 'interface', 'record' or 'enum', found ';'"},
    {"// A comment.\n//// Also a comment.\ninterface a.I {} // trailing\n", "(loaded)"},
    {"interface a.I { 1: f(list<list<list<list<list<list<list<list<list<list<list<list<list<"
     "list<list<list<i32>>>>>>>>>>>>>>>> x); }",
     "(loaded)"},
    {"interface a.I { 1: f(list<list<list<list<list<list<list<list<list<list<list<list<list<"
     "list<list<list<list<i32>>>>>>>>>>>>>>>>> x); }",
     "dir/a.idl:1:102: lists nest at most 16 deep"},
    // Enums: int32 values written out, each name and value once, never null.
    {"enum a.E { A = -2147483648; B = 2147483647; }\ninterface a.I { 1: f(E e); }", "(loaded)"},
    {"enum a.E { A = 2147483648; }", "dir/a.idl:1:16: an enumerator's value is an i32"},
    {"enum a.E { A = -2147483649; }", "dir/a.idl:1:17: an enumerator's value is an i32"},
    {"enum a.E { A = 1; B = 1; }", "dir/a.idl:1:19: value 1 is taken by 'A'"},
    {"enum a.E { A = 1; A = 2; }", "dir/a.idl:1:19: 'A' is defined already, at dir/a.idl:1:12"},
    {"enum a.E { A; }", "dir/a.idl:1:13: expected '=', found ';'"},
    {"enum a.E { class = 1; }", "dir/a.idl:1:12: 'class' is a C++ keyword"},
    {"enum a.E { A = 1; }\ninterface a.I { 1: f(E? e); }",
     "dir/a.idl:2:22: an enum may not be null"},
    // Constants: a bool, an integer within its type or a string, one name per class member.
    {"interface a.I { const i64 LEAST = -9223372036854775808; const u32 MOST = 4294967295;\n"
     "const bool ON = true; const s16 HELLO = \"h\xc3\xa9\"; }",
     "(loaded)"},
    {"interface a.I { const i32 X = 2147483648; }", "dir/a.idl:1:31: the value is not i32"},
    {"interface a.I { const u32 X = -1; }", "dir/a.idl:1:32: the value is not u32"},
    {"interface a.I { const bool X = 1; }",
     "dir/a.idl:1:32: expected true or false, found the number 1"},
    {"interface a.I { const s16? X = \"x\"; }",
     "dir/a.idl:1:23: a constant is a bool, an i32, a u32, an i64 or an s16"},
    {"interface a.I { const bytes X = 1; }",
     "dir/a.idl:1:23: a constant is a bool, an i32, a u32, an i64 or an s16"},
    {"interface a.I { const i32 f = 1; 1: f(); }",
     "dir/a.idl:1:37: 'f' is defined already, at dir/a.idl:1:27"},
    {"interface a.I { const i32 Codes = 1; }",
     "dir/a.idl:1:27: 'Codes' is a name of the generated classes"},
    {"enum a.E { A = 1; }\nrecord a.E { }",
     "dir/a.idl:2:8: 'a.E' is defined already, at dir/a.idl:1:6"},
};

// EXPECT lets the loop go on after a mismatch, so one run reports the failing rows together, each
// with its text.
TEST(ParserTest, BadFilesGetTheirMessageAndPosition) {
  for (const BadFile& bad : BAD_FILES) {
    EXPECT_EQ(bad.error, errorOf(bad.text)) << bad.text;
  }
}

// docs/interfaces.md shows these messages; each file here is one that gives it, so that the
// page and the tool agree on the text and on where it points.
TEST(ParserTest, TheDocumentedMessagesPointWhereThePageSays) {
  const std::pair<std::string, std::string> cases[] = {
      {"interface example.ICalculator {\n"
       "    /// a + b.\n"
       "    1: add(i32 a, i32 b) -> (i32 sum);\n"
       "    1: subtract(i32 a, i32 b) -> (i32 difference);\n"
       "}\n",
       "calc.idl:4:5: code 1 is taken by 'add'"},
      {"interface example.ICalculator {\n"
       "    1: add(i32 a, i32 b) -> (i32 sum);\n"
       "    2: divide(i32 a, i32 b) -> (i32 quotient, i32 remainder);\n"
       "    3: oneway reset();\n"
       "\n"
       "    /// What was computed.\n"
       "    4: history() -> (Entyr entries);\n"
       "}\n",
       "calc.idl:7:22: unknown type 'Entyr'"},
      {"interface example.ICalculator {\n"
       "    1: divide(i32 a, i32 class) -> (i32 quotient);\n"
       "}\n",
       "calc.idl:2:26: 'class' is a C++ keyword"},
      {"package example;\n"
       "interface ICalculator {\n"
       "    1: add(i32 a, i32 b) -> (i32 sum);\n"
       "}\n"
       "\n"
       "/// A chain that never ends.\n"
       "record Node {\n"
       "  i32 value;\n"
       "  Node next;\n"
       "}\n",
       "calc.idl:9:8: record 'example.Node' holds itself through 'next'"},
      {"import \"missing.idl\";\ninterface example.ICalculator {}\n",
       "calc.idl:1:1: cannot import 'missing.idl': No such file or directory"},
  };
  for (const auto& [text, message] : cases) {
    // Only calc.idl exists, without a folder, so the paths in the messages are bare and the import
    // of missing.idl fails.
    Files files{{{"calc.idl", text}}};
    Program program;
    Error error;
    EXPECT_FALSE(loadProgram("calc.idl", files.reader(), program, error)) << text;
    EXPECT_EQ(message, error.text()) << text;
  }
}

TEST(ParserTest, RefusesAFileLargerThanTheLimit) {
  // One byte over the limit, and nothing but spaces, so there is no other mistake in the text that
  // could be reported instead. The expected message spells out 1048576, so it must be edited if
  // MAX_FILE_SIZE changes.
  std::string big(MAX_FILE_SIZE + 1, ' ');
  EXPECT_EQ("dir/a.idl:1:1: larger than 1048576 bytes", errorOf(big));
}

TEST(ParserTest, LongNamesAreRefused) {
  // 129 characters, one too many. The error points at column 13, right after the 12 characters of
  // "interface a.", so at the part that is too long and not at the start of the qualified name.
  std::string name(MAX_IDENTIFIER + 1, 'x');
  EXPECT_EQ("dir/a.idl:1:13: a name is at most 128 characters",
            errorOf("interface a." + name + " {}"));
  // Dropping one character leaves 128, which is accepted. With "a." in front the whole name is 130
  // characters long, which shows that the limit applies to each part separately.
  EXPECT_EQ("(loaded)", errorOf("interface a." + name.substr(1) + " {}"));
}

}  // namespace
}  // namespace plovex::idl
