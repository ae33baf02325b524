// SPDX-License-Identifier: Apache-2.0
// The model of interfaces: interfaces with numbered methods, records with named fields, and the
// types they use. plovex-idl parses an interface file into it; the description reader
// (description.h) loads a JSON description into it; the value codec (value_codec.h) encodes and
// decodes by it. docs/interfaces.md is the language and the JSON; this is their one tree.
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
  enum Kind { BOOL, I32, U32, I64, F32, F64, S16, BYTES, BINDER, LIST, RECORD, INTERFACE, ENUM };
  Kind kind = I32;
  /// `s16?` and `a.IFoo?`; `binder` may always be null.
  bool nullable = false;
  /// The element type of a list: exactly one entry.
  std::vector<Type> element;
  /// RECORD, INTERFACE and ENUM: the name as written, then (once resolved) the qualified name.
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

/// A named value of an interface: a bool, an integer or an s16, usable in its docs and code.
struct Constant {
  Type type;
  std::string name;
  bool boolean = false;  // BOOL
  int64_t integer = 0;   // I32, U32, I64
  std::string text;      // S16, as UTF-8
  std::string doc;
  Position position;
};

struct Interface {
  /// Qualified: "example.ICalculator". This is also the descriptor.
  std::string name;
  std::vector<Method> methods;
  std::vector<Constant> constants;
  std::string doc;
  Position position;
};

struct Record {
  std::string name;  // qualified: "example.Entry"
  std::vector<Field> fields;
  std::string doc;
  Position position;
};

/// One named value of an enum.
struct Enumerator {
  std::string name;
  int32_t value = 0;
  std::string doc;
  Position position;
};

/// An enum: named int32 values. A value that none names is a value all the same (a newer
/// peer's), kept as its number.
struct Enum {
  std::string name;  // qualified: "example.Color"
  std::vector<Enumerator> values;
  std::string doc;
  Position position;

  /// The enumerator of `value`, or null.
  const Enumerator* find(int32_t value) const {
    for (const Enumerator& enumerator : values) {
      if (enumerator.value == value) return &enumerator;
    }
    return nullptr;
  }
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

/// The word of a kind, as the language and the JSON description write it: "i32", "f64",
/// "list", "record", "interface".
std::string_view kindWord(Type::Kind kind);
/// The kind that a word of the language names ("bool" ... "binder", "list"); false for any
/// other word, "record" and "interface" included (a record or an interface is named by its
/// own name).
bool builtinKind(std::string_view word, Type::Kind& kind);

/// The type as the language writes it: "i32", "s16?", "list<example.Entry>", ...
std::string typeString(const Type& type);

/// Splits "a.b.IFoo" at its dots.
std::vector<std::string> splitQualified(const std::string& name);

}  // namespace plovex::idl
