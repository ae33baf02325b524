// SPDX-License-Identifier: Apache-2.0
// What an interface file defines, after parsing: interfaces with numbered methods, records with
// named fields, and the types they use. docs/interfaces.md is the language; this is its tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plovex::idl {

/// Where something starts in its file: 1-based line and column (the column counts bytes).
struct Position {
  int line = 1;
  int column = 1;
};

/// One failure, printed as "FILE:LINE:COLUMN: message".
struct Error {
  std::string file;
  Position position;
  std::string message;

  std::string text() const;
};

struct Type {
  enum Kind { BOOL, I32, U32, I64, S16, BYTES, BINDER, LIST, RECORD, INTERFACE };
  Kind kind = I32;
  /// `s16?` and `a.IFoo?`; `binder` may always be null.
  bool nullable = false;
  /// The element type of a list: exactly one entry.
  std::vector<Type> element;
  /// RECORD and INTERFACE: the name as written, then (once resolved) the qualified name.
  std::string name;
  Position position;
};

struct Field {
  Type type;
  std::string name;
  std::string doc;
  Position position;
};

struct Method {
  uint32_t code = 0;
  /// Where the code is written; `position` is the name's.
  Position codePosition;
  std::string name;
  bool oneway = false;
  std::vector<Field> in;
  std::vector<Field> out;
  std::string doc;
  Position position;
};

struct Interface {
  /// Qualified: "example.ICalculator". This is also the descriptor.
  std::string name;
  std::vector<Method> methods;
  std::string doc;
  Position position;
};

struct Record {
  std::string name;  // qualified: "example.Entry"
  std::vector<Field> fields;
  std::string doc;
  Position position;
};

struct Import {
  std::string path;  // as written
  Position position;
};

/// One parsed file. Names of its interfaces and records are qualified by the parser; the types
/// they use are qualified once the file's imports are loaded (Program).
struct File {
  std::string path;
  std::string package;
  std::vector<Import> imports;
  std::vector<Interface> interfaces;
  std::vector<Record> records;
};

/// `name` in single quotes, as messages write names. (Built by appending: "'" + name + "'"
/// sets off a false -Wrestrict in GCC 12 at -O3.)
inline std::string inQuotes(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '\'';
  out += name;
  out += '\'';
  return out;
}

/// Splits "a.b.IFoo" at its dots.
std::vector<std::string> splitQualified(const std::string& name);

}  // namespace plovex::idl
