// SPDX-License-Identifier: Apache-2.0
#include "idl/model/definitions.h"

#include <utility>

namespace plovex::idl {

std::string Error::text() const {
  return file + ":" + std::to_string(position.line) + ":" + std::to_string(position.column) + ": " +
         message;
}

namespace {

// Read in both directions, by kindWord and by builtinKind. A kind left out of it would be written
// as an empty word.
constexpr std::pair<Type::Kind, std::string_view> KIND_WORDS[] = {
    {Type::BOOL, "bool"}, {Type::I32, "i32"},       {Type::U32, "u32"},
    {Type::I64, "i64"},   {Type::F32, "f32"},       {Type::F64, "f64"},
    {Type::S16, "s16"},   {Type::BYTES, "bytes"},   {Type::BINDER, "binder"},
    {Type::LIST, "list"}, {Type::RECORD, "record"}, {Type::INTERFACE, "interface"},
    {Type::ENUM, "enum"},
};

}  // namespace

std::string_view kindWord(Type::Kind kind) {
  for (const auto& [known, word] : KIND_WORDS) {
    if (known == kind) return word;
  }
  return "";
}

// `kind` is set only when the result is true; the three kinds that are named by their own names
// are passed over.
bool builtinKind(std::string_view word, Type::Kind& kind) {
  for (const auto& [known, name] : KIND_WORDS) {
    if (name == word && known != Type::RECORD && known != Type::INTERFACE && known != Type::ENUM) {
      kind = known;
      return true;
    }
  }
  return false;
}

// Recurses into lists, so a list of nullable s16 gives "list<s16?>". A list must have its element,
// since front() of an empty vector is undefined. A binder gets no "?" although it may be null.
std::string typeString(const Type& type) {
  switch (type.kind) {
    case Type::LIST: return "list<" + typeString(type.element.front()) + ">";
    case Type::RECORD:
    case Type::ENUM: return type.name;
    case Type::INTERFACE: return type.nullable ? type.name + "?" : type.name;
    default:
      return std::string(kindWord(type.kind)) +
             (type.nullable && type.kind == Type::S16 ? "?" : "");
  }
}

// Empty parts are kept: "a." gives "a" and "", and an empty name gives one empty part.
std::vector<std::string> splitQualified(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace plovex::idl
