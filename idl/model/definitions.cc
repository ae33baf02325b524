// SPDX-License-Identifier: Apache-2.0
#include "idl/model/definitions.h"

namespace plovex::idl {

std::string Error::text() const {
  return file + ":" + std::to_string(position.line) + ":" + std::to_string(position.column) + ": " +
         message;
}

std::string typeString(const Type& type) {
  switch (type.kind) {
    case Type::BOOL: return "bool";
    case Type::I32: return "i32";
    case Type::U32: return "u32";
    case Type::I64: return "i64";
    case Type::S16: return type.nullable ? "s16?" : "s16";
    case Type::BYTES: return "bytes";
    case Type::BINDER: return "binder";
    case Type::LIST: return "list<" + typeString(type.element.front()) + ">";
    case Type::RECORD: return type.name;
    case Type::INTERFACE: return type.nullable ? type.name + "?" : type.name;
  }
  return "";
}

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
