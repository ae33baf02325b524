// SPDX-License-Identifier: Apache-2.0
#include "idl/cpp_generator.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "idl/cpp_printer.h"
#include "idl/program.h"

namespace plovex::idl {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whatever the model holds (the parser refuses most of it, the emitter does not count on
// that), text of the file lands in comments as text: no line end, no splice, nothing after
// the comment's end that a compiler would read.
TEST(CppGeneratorTest, TextOfTheFileNeverBecomesCode) {
  Program program;
  File file;
  file.path = "dir/evil\nint injected;\r\n.idl";
  file.package = "a";
  Record record;
  record.name = "a.R";
  record.doc = "first evil\rint injected_cr;\nsecond evil \\\nthird evil\x1b[2J\xff";
  Field field;
  field.name = "x";
  field.doc = "evil \\   ";
  record.fields.push_back(field);
  file.records.push_back(record);
  Interface interface;
  interface.name = "a.IEvil";
  interface.doc = "evil\x0b\x0cint injected_vt;";
  file.interfaces.push_back(interface);
  program.files.push_back(file);
  program.indexDefinitions();
  GeneratedCode code = generateCpp(program);
  for (const std::string* text : {&code.header, &code.source}) {
    EXPECT_EQ(std::string::npos, text->find('\r'));
    EXPECT_EQ(std::string::npos, text->find('\x0b'));
    EXPECT_EQ(std::string::npos, text->find('\x1b'));
    for (const std::string& line : linesOf(*text)) {
      EXPECT_FALSE(!line.empty() && line.back() == '\\') << line;
      if (line.find("evil") == std::string::npos && line.find("injected") == std::string::npos) {
        continue;
      }
      // A comment, a piece of the description's string, or the name between an #include's
      // quotes (which only a file name can take).
      std::string start = line.substr(line.find_first_not_of(' '));
      EXPECT_TRUE(start.starts_with("//") || start.starts_with("\"") ||
                  start.starts_with("#include \""))
          << line;
    }
  }
  EXPECT_NE(std::string::npos, code.header.find("/// first evil\\x0dint injected_cr;\n"));
  EXPECT_NE(std::string::npos, code.header.find("/// second evil \\x5c\n"));
  EXPECT_NE(std::string::npos, code.header.find("/// third evil\\x1b[2J\\xff\n"));
  EXPECT_NE(std::string::npos, code.header.find("from evil\\x0aint injected;\\x0d\\x0a.idl;"));
}

TEST(CppPrinterTest, BreaksLongLinesBetweenParametersWithinTheColumns) {
  CppPrinter printer;
  printer.indent();
  std::string call = "::plovex::status_t someRatherLongName(";
  for (int i = 0; i < 8; ++i)
    call += std::string(i == 0 ? "" : ", ") + "std::int32_t p" + std::to_string(i) + "xxxxxxxx";
  call += ") override;";
  printer.line(call);
  std::vector<std::string> lines = linesOf(printer.text());
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), CppPrinter::MAX_COLUMNS) << line;
    joined += (joined.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
  }
  // Only white space changed, and the continuation lines stand under the first parameter.
  EXPECT_EQ(call, joined);
  EXPECT_EQ(lines[0].find('(') + 1, lines[1].find_first_not_of(' '));
}

TEST(CppPrinterTest, StringBodiesEscapeEveryByteOutsidePrintableAscii) {
  EXPECT_EQ("a\\\"b\\\\c\\n\\001\\377\\077\\0770", cppStringBody("a\"b\\c\n\x01\xff??0"));
}

}  // namespace
}  // namespace plovex::idl
