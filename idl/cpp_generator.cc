// SPDX-License-Identifier: Apache-2.0
// Names in the generated code: the user's names are used as they are (the parser refused the
// C++ keywords and reserved identifiers); everything the generated code adds ends in '_'
// (request_, reply_, sum_out_, ICalculator_descriptor_), which no name in an interface file
// can, so the two never meet. Types are written fully qualified (::plovex::String16,
// ::example::Entry, std::int32_t), so that a parameter named like a type does not hide it.
#include "idl/cpp_generator.h"

#include <map>
#include <set>
#include <vector>

namespace plovex::idl {

namespace {

std::string cppName(const std::string& qualified) {
  std::string out;
  for (const std::string& part : splitQualified(qualified)) out += "::" + part;
  return out;
}

std::string namespaceOf(const std::string& qualified) {
  size_t dot = qualified.rfind('.');
  std::string package = qualified.substr(0, dot);
  std::string out;
  for (const std::string& part : splitQualified(package)) out += (out.empty() ? "" : "::") + part;
  return out;
}

std::string simpleName(const std::string& qualified) { return splitQualified(qualified).back(); }

std::string cppType(const Type& type) {
  switch (type.kind) {
    case Type::BOOL: return "bool";
    case Type::I32: return "std::int32_t";
    case Type::U32: return "std::uint32_t";
    case Type::I64: return "std::int64_t";
    case Type::S16:
      return type.nullable ? "std::optional<::plovex::String16>" : "::plovex::String16";
    case Type::BYTES: return "std::vector<std::uint8_t>";
    case Type::BINDER:
    case Type::INTERFACE: return "::plovex::sp<::plovex::IBinder>";
    case Type::LIST: return "std::vector<" + cppType(type.element.front()) + ">";
    case Type::RECORD: return cppName(type.name);
  }
  return "";
}

bool passedByValue(const Type& type) {
  return type.kind == Type::BOOL || type.kind == Type::I32 || type.kind == Type::U32 ||
         type.kind == Type::I64;
}

std::string inputType(const Type& type) {
  return passedByValue(type) ? cppType(type) : "const " + cppType(type) + "&";
}

std::string zeroInitializer(const Type& type) {
  if (type.kind == Type::BOOL) return " = false";
  if (passedByValue(type)) return " = 0";
  return "";
}

std::string comment(const std::string& doc, const std::string& indent) {
  if (doc.empty()) return "";
  std::string out;
  size_t start = 0;
  while (start <= doc.size()) {
    size_t end = doc.find('\n', start);
    if (end == std::string::npos) end = doc.size();
    std::string line = doc.substr(start, end - start);
    out += indent + (line.empty() ? "///" : "/// " + line) + "\n";
    start = end + 1;
  }
  return out;
}

bool holdsRequiredReference(const Type& type) {
  if (type.kind == Type::INTERFACE) return !type.nullable;
  if (type.kind == Type::LIST) return holdsRequiredReference(type.element.front());
  return false;
}

// Statements that mark `decoder` failed when a reference that may not be null reads as null,
// in `expression` of `type` or in the lists it holds.
std::string nullChecks(const Type& type, const std::string& expression, const std::string& decoder,
                       const std::string& indent, int depth = 0) {
  if (!holdsRequiredReference(type)) return "";
  if (type.kind == Type::INTERFACE) {
    return indent + "if (" + expression + " == nullptr) " + decoder + ".fail();\n";
  }
  std::string element = "element" + std::to_string(depth) + "_";
  return indent + "for (const auto& " + element + " : " + expression + ") {\n" +
         nullChecks(type.element.front(), element, decoder, indent + "  ", depth + 1) + indent +
         "}\n";
}

std::string signature(const Method& method, const std::string& qualifier) {
  std::string out = "::plovex::status_t " + qualifier + method.name + "(";
  bool first = true;
  for (const Field& field : method.in) {
    out += (first ? "" : ", ") + inputType(field.type) + " " + field.name;
    first = false;
  }
  for (const Field& field : method.out) {
    out += (first ? "" : ", ") + cppType(field.type) + "& " + field.name;
    first = false;
  }
  return out + ")";
}

// The file's records in an order where each comes after the records it holds (by value or in
// a list); the records of imported files come from their headers.
std::vector<const Record*> recordsInOrder(const File& file) {
  std::map<std::string, const Record*> mine;
  for (const Record& record : file.records) mine[record.name] = &record;
  std::vector<const Record*> order;
  std::set<std::string> placed;
  std::set<std::string> open;
  struct Step {
    const Record* record;
    size_t field;
  };
  for (const Record& start : file.records) {
    if (placed.count(start.name) != 0) continue;
    std::vector<Step> stack{{&start, 0}};
    open.insert(start.name);
    while (!stack.empty()) {
      Step& step = stack.back();
      if (step.field == step.record->fields.size()) {
        placed.insert(step.record->name);
        order.push_back(step.record);
        stack.pop_back();
        continue;
      }
      const Type* type = &step.record->fields[step.field++].type;
      while (type->kind == Type::LIST) type = &type->element.front();
      if (type->kind != Type::RECORD) continue;
      auto inner = mine.find(type->name);
      if (inner == mine.end() || placed.count(type->name) != 0 || open.count(type->name) != 0) {
        continue;  // imported, done, or a cycle through a list (a vector takes an incomplete type)
      }
      open.insert(type->name);
      stack.push_back({inner->second, 0});
    }
  }
  return order;
}

class Writer {
 public:
  explicit Writer(const Program& program) : file_(program.files.front()) {}

  GeneratedCode generate() {
    GeneratedCode code;
    std::string stem = fileStem(file_.path);
    code.headerName = stem + ".h";
    code.sourceName = stem + ".cc";
    code.header = header();
    code.source = source(code.headerName);
    return code;
  }

 private:
  std::string banner() const {
    return "// SPDX-License-Identifier: Apache-2.0\n// Generated by plovex-idl from " +
           file_.path.substr(file_.path.rfind('/') + 1) + "; do not edit.\n";
  }

  // Definitions go out in namespaces of their own packages, one block per run of the same.
  void openNamespace(std::string& out, const std::string& name) {
    std::string wanted = namespaceOf(name);
    if (wanted == current_) return;
    closeNamespace(out);
    out += "namespace " + wanted + " {\n\n";
    current_ = wanted;
  }
  void closeNamespace(std::string& out) {
    if (current_.empty()) return;
    out += "}  // namespace " + current_ + "\n\n";
    current_.clear();
  }

  std::string header() {
    std::string out = banner() + "#pragma once\n\n";
    out += "#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <vector>\n\n";
    out +=
        "#include \"platform/binder.h\"\n#include \"platform/interface_codec.h\"\n"
        "#include \"platform/local_object.h\"\n#include \"platform/parcel.h\"\n"
        "#include \"platform/status.h\"\n#include \"platform/strings.h\"\n"
        "#include \"platform/strong_pointer.h\"\n";
    for (const Import& import : file_.imports) {
      out += "#include \"" + fileStem(import.path) + ".h\"\n";
    }
    out += "\n";
    for (const Record* record : recordsInOrder(file_)) recordDeclaration(out, *record);
    for (const Interface& interface : file_.interfaces) interfaceDeclaration(out, interface);
    closeNamespace(out);
    return out;
  }

  void recordDeclaration(std::string& out, const Record& record) {
    openNamespace(out, record.name);
    std::string name = simpleName(record.name);
    out += comment(record.doc, "");
    out += "struct " + name + " {\n";
    for (const Field& field : record.fields) {
      out += comment(field.doc, "  ");
      out += "  " + cppType(field.type) + " " + field.name + zeroInitializer(field.type) + ";\n";
    }
    out += "\n  friend bool operator==(const " + name + "&, const " + name + "&) = default;\n";
    out += "};\n\n";
    out += "void writeValue(::plovex::Parcel& parcel, const " + name + "& value);\n";
    out += "void readValue(::plovex::ParcelDecoder& decoder, " + name + "& value);\n\n";
  }

  void interfaceDeclaration(std::string& out, const Interface& interface) {
    openNamespace(out, interface.name);
    std::string name = simpleName(interface.name);
    out += comment(interface.doc, "");
    out += "class " + name + " {\n public:\n";
    out += "  static constexpr char DESCRIPTOR[] = \"" + interface.name + "\";\n\n";
    out += "  /// The transaction code of each method.\n  struct Codes {\n";
    for (const Method& method : interface.methods) {
      out += "    static constexpr std::uint32_t " + method.name + " = " +
             std::to_string(method.code) + ";\n";
    }
    out += "  };\n\n";
    out += "  class Proxy;\n  class Service;\n\n";
    out += "  virtual ~" + name + "() = default;\n";
    for (const Method& method : interface.methods) {
      out += '\n';
      out += comment(method.doc, "  ");
      out += "  virtual " + signature(method, "") + " = 0;\n";
    }
    out += "};\n\n";

    out += "/// Typed calls to a remote " + interface.name +
           ": each writes the token and the "
           "inputs,\n/// sends, and returns the callee's status (the platform's when the call "
           "failed);\n/// outputs are set only on OK. DEAD_OBJECT for a null binder; BAD_VALUE "
           "for a\n/// reply that does not decode.\n";
    out += "class " + name + "::Proxy : public " + name + " {\n public:\n";
    out += "  explicit Proxy(::plovex::sp<::plovex::IBinder> remote);\n";
    out += "  const ::plovex::sp<::plovex::IBinder>& remote() const { return remote_; }\n";
    for (const Method& method : interface.methods) {
      out += "  " + signature(method, "") + " override;\n";
    }
    out += "\n private:\n  ::plovex::sp<::plovex::IBinder> remote_;\n};\n\n";

    out +=
        "/// The service side: derive, implement the methods, register an instance. onTransact\n"
        "/// answers a code it does not know UNKNOWN_TRANSACTION, and a request with another\n"
        "/// token or that does not decode BAD_VALUE, without calling a method.\n";
    out += "class " + name + "::Service : public ::plovex::LocalObject, public " + name + " {\n";
    out += " public:\n  Service();\n\n protected:\n";
    out +=
        "  ::plovex::status_t onTransact(std::uint32_t code, const ::plovex::Parcel& request,\n"
        "                               ::plovex::Parcel* reply, std::uint32_t flags) "
        "override;\n};\n\n";
  }

  std::string source(const std::string& headerName) {
    std::string out = banner() + "#include \"" + headerName + "\"\n\n#include <utility>\n\n";
    for (const Record* record : recordsInOrder(file_)) recordDefinition(out, *record);
    for (const Interface& interface : file_.interfaces) interfaceDefinition(out, interface);
    closeNamespace(out);
    return out;
  }

  void recordDefinition(std::string& out, const Record& record) {
    openNamespace(out, record.name);
    std::string name = simpleName(record.name);
    out += "void writeValue(::plovex::Parcel& parcel, const " + name + "& value) {\n";
    out += "  using ::plovex::writeValue;\n";
    out += "  std::size_t start = ::plovex::beginRecord(parcel);\n";
    for (const Field& field : record.fields) {
      out += "  writeValue(parcel, value." + field.name + ");\n";
    }
    out += "  ::plovex::endRecord(parcel, start);\n}\n\n";
    out += "void readValue(::plovex::ParcelDecoder& decoder, " + name + "& value) {\n";
    out += "  using ::plovex::readValue;\n";
    out += "  std::size_t outer = decoder.enterRecord();\n";
    // A field that an older writer did not know stays at its zero value.
    for (const Field& field : record.fields) {
      std::string checks = nullChecks(field.type, "value." + field.name, "decoder", "    ");
      out += "  if (decoder.hasField()) {\n    readValue(decoder, value." + field.name + ");\n" +
             checks + "  }\n";
    }
    out += "  decoder.leaveRecord(outer);\n}\n\n";
  }

  void interfaceDefinition(std::string& out, const Interface& interface) {
    openNamespace(out, interface.name);
    std::string name = simpleName(interface.name);
    std::string descriptor = name + "_descriptor_";
    out += "namespace {\n\n// Made once: every request opens with it.\n";
    out += "const ::plovex::String16& " + descriptor + "() {\n";
    out += "  static const ::plovex::String16 descriptor(" + name + "::DESCRIPTOR);\n";
    out += "  return descriptor;\n}\n\n}  // namespace\n\n";

    out += name +
           "::Proxy::Proxy(::plovex::sp<::plovex::IBinder> remote) : remote_(std::move("
           "remote)) {}\n\n";
    for (const Method& method : interface.methods) proxyMethod(out, name, descriptor, method);

    out += name + "::Service::Service() : ::plovex::LocalObject(" + descriptor + "()) {}\n\n";
    out += "::plovex::status_t " + name +
           "::Service::onTransact(std::uint32_t code_, "
           "const ::plovex::Parcel& request_,\n    ::plovex::Parcel* reply_, std::uint32_t flags_) "
           "{\n";
    if (!interface.methods.empty()) {
      out += "  using ::plovex::readValue;\n  using ::plovex::writeValue;\n";
      out += "  switch (code_) {\n";
      for (const Method& method : interface.methods) serviceCase(out, descriptor, method);
      out += "    default:\n      break;\n  }\n";
    }
    out += "  return ::plovex::LocalObject::onTransact(code_, request_, reply_, flags_);\n}\n\n";
  }

  void proxyMethod(std::string& out, const std::string& name, const std::string& descriptor,
                   const Method& method) {
    out += signature(method, name + "::Proxy::") + " {\n";
    if (!method.in.empty()) out += "  using ::plovex::writeValue;\n";
    if (!method.out.empty()) out += "  using ::plovex::readValue;\n";
    out += "  if (remote_ == nullptr) return ::plovex::DEAD_OBJECT;\n";
    out += "  ::plovex::Parcel request_;\n";
    out += "  request_.writeInterfaceToken(" + descriptor + "());\n";
    for (const Field& field : method.in) out += "  writeValue(request_, " + field.name + ");\n";
    if (method.oneway) {
      out += "  return remote_->sendTransaction(" + std::to_string(method.code) +
             ", request_, nullptr, ::plovex::FLAG_ONE_WAY);\n}\n\n";
      return;
    }
    out += "  ::plovex::Parcel reply_;\n";
    out += "  ::plovex::status_t status_ = remote_->sendTransaction(" +
           std::to_string(method.code) + ", request_, &reply_, 0);\n";
    out += "  if (status_ != ::plovex::OK) return status_;\n";
    if (!method.out.empty()) {
      out += "  ::plovex::ParcelDecoder out_(reply_);\n";
      for (const Field& field : method.out) {
        out += "  " + cppType(field.type) + " " + field.name + "_out_{};\n";
        out += "  readValue(out_, " + field.name + "_out_);\n";
        out += nullChecks(field.type, field.name + "_out_", "out_", "  ");
      }
      out += "  if (out_.failed()) return ::plovex::BAD_VALUE;\n";
      for (const Field& field : method.out) {
        out += "  " + field.name + " = std::move(" + field.name + "_out_);\n";
      }
    }
    out += "  return ::plovex::OK;\n}\n\n";
  }

  void serviceCase(std::string& out, const std::string& descriptor, const Method& method) {
    out += "    case " + std::to_string(method.code) + ": {\n";
    out +=
        "      if (!request_.enforceInterface(" + descriptor + "())) return ::plovex::BAD_VALUE;\n";
    if (!method.in.empty()) {
      out += "      ::plovex::ParcelDecoder in_(request_);\n";
      for (const Field& field : method.in) {
        out += "      " + cppType(field.type) + " " + field.name + "{};\n";
        out += "      readValue(in_, " + field.name + ");\n";
        out += nullChecks(field.type, field.name, "in_", "      ");
      }
      out += "      if (in_.failed()) return ::plovex::BAD_VALUE;\n";
    }
    for (const Field& field : method.out) {
      out += "      " + cppType(field.type) + " " + field.name + "{};\n";
    }
    std::string arguments;
    for (const auto* list : {&method.in, &method.out}) {
      for (const Field& field : *list) arguments += (arguments.empty() ? "" : ", ") + field.name;
    }
    out += "      ::plovex::status_t status_ = this->" + method.name + "(" + arguments + ");\n";
    if (!method.out.empty()) {
      out += "      if (status_ != ::plovex::OK || reply_ == nullptr) return status_;\n";
      for (const Field& field : method.out) {
        out += "      writeValue(*reply_, " + field.name + ");\n";
      }
      out += "      return ::plovex::OK;\n";
    } else {
      out += "      return status_;\n";
    }
    out += "    }\n";
  }

  const File& file_;
  std::string current_;
};

}  // namespace

std::string fileStem(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

GeneratedCode generateCpp(const Program& program) { return Writer(program).generate(); }

}  // namespace plovex::idl
