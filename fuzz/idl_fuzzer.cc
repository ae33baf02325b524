// SPDX-License-Identifier: Apache-2.0
// Interface files of arbitrary bytes through plovex-idl's parser and checks, and what loads
// through its generators (C++, JSON, dissector tables).
//
// The input is two files, split at the first NUL byte: "a.idl", which is loaded, and "b.idl",
// which it may import (every other import is missing). A rejection is an error with a file
// name, a position inside the text and a message. A file that loads has every type resolved to
// a definition that exists, codes in range, and the same description when loaded again; the
// C++ and JSON writers run to the end on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "idl/cpp_generator.h"
#include "idl/dissector_table.h"
#include "idl/json_writer.h"
#include "idl/parser.h"
#include "idl/program.h"

using namespace plovex::idl;

namespace {

void checkResolved(const Program& program, const Type& type) {
  switch (type.kind) {
    case Type::LIST:
      FUZZ_CHECK(type.element.size() == 1);
      checkResolved(program, type.element.front());
      break;
    case Type::RECORD:
      FUZZ_CHECK(program.findRecord(type.name) != nullptr);
      FUZZ_CHECK(!type.nullable);
      break;
    case Type::INTERFACE: FUZZ_CHECK(program.findInterface(type.name) != nullptr); break;
    case Type::S16: break;
    default: FUZZ_CHECK(!type.nullable);
  }
}

// Lines in `text`, for the check that an error points inside it.
int lineCount(std::string_view text) {
  int lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string first = input.substr(0, split);
  std::string second = split == std::string::npos ? "" : input.substr(split + 1);
  FileReader reader = [&](const std::string& path, std::string& text, std::string& why) {
    if (path == "a.idl") {
      text = first;
    } else if (path == "b.idl") {
      text = second;
    } else {
      why = "missing";
      return false;
    }
    return true;
  };

  Program program;
  Error error;
  if (!loadProgram("a.idl", reader, program, error)) {
    FUZZ_CHECK(error.file == "a.idl" || error.file == "b.idl");
    FUZZ_CHECK(!error.message.empty());
    const std::string& text = error.file == "a.idl" ? first : second;
    FUZZ_CHECK(error.position.line >= 1 && error.position.line <= lineCount(text));
    FUZZ_CHECK(error.position.column >= 1);
    FUZZ_CHECK(error.text().rfind(error.file + ":", 0) == 0);
    return 0;
  }
  for (const File& file : program.files) {
    for (const Interface& interface : file.interfaces) {
      for (const Method& method : interface.methods) {
        FUZZ_CHECK(method.code >= 1 && method.code <= MAX_METHOD_CODE);
        FUZZ_CHECK(!method.oneway || method.out.empty());
        for (const Field& field : method.in) checkResolved(program, field.type);
        for (const Field& field : method.out) checkResolved(program, field.type);
      }
    }
    for (const Record& record : file.records) {
      for (const Field& field : record.fields) checkResolved(program, field.type);
    }
  }
  std::string description = describeFile(program);
  FUZZ_CHECK(!description.empty() && description.front() == '{');
  for (const Interface& interface : program.files.front().interfaces) {
    FUZZ_CHECK(!describeInterface(program, interface).empty());
    FUZZ_CHECK(dissectorTable(program, interface).starts_with(DISSECTOR_TABLE_HEADER));
  }
  GeneratedCode code = generateCpp(program);
  FUZZ_CHECK(code.headerName == "a.h" && code.sourceName == "a.cc");
  FUZZ_CHECK(code.header.find("#pragma once") != std::string::npos);

  Program again;
  FUZZ_CHECK(loadProgram("a.idl", reader, again, error));
  FUZZ_CHECK(describeFile(again) == description);
  return 0;
}
