// SPDX-License-Identifier: Apache-2.0
// Names in the generated code: the user's names are used as they are (the parser refused the
// C++ keywords and reserved identifiers); everything the generated code adds ends in '_'
// (request_, reply_, sum_out_, ICalculator_descriptor_), which no name in an interface file
// can, so the two never meet. Types are written fully qualified (::plovex::String16,
// ::example::Entry, std::int32_t), so that a parameter named like a type does not hide it.
//
// Records go out in an order where each comes after the records it holds by value; one held
// only through a list needs just its declaration (a vector takes an incomplete type), so two
// records that hold each other through a list compile in either order. Files that import each
// other, directly or through others, form a cycle whose headers include each other, and one of
// them is always read first: so the header of each file of a cycle holds the records of the
// whole cycle, each behind a guard of its own, and whichever header comes first defines them
// all, in an order that works across the files.
#include "idl/cpp_generator.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "idl/cpp_printer.h"
#include "idl/json_writer.h"
#include "idl/model/description.h"

namespace plovex::idl {

namespace {

std::string cppName(const std::string& qualified) {
  std::string out;
  for (const std::string& part : splitQualified(qualified)) out += "::" + part;
  return out;
}

std::string namespaceOf(const std::string& qualified) {
  size_t dot = qualified.rfind('.');
  std::string package = qualified.substr(0, dot == std::string::npos ? 0 : dot);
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
    case Type::F32: return "float";
    case Type::F64: return "double";
    case Type::S16:
      return type.nullable ? "std::optional<::plovex::String16>" : "::plovex::String16";
    case Type::BYTES: return "std::vector<std::uint8_t>";
    case Type::BINDER: return "::plovex::sp<::plovex::IBinder>";
    case Type::INTERFACE: return "::plovex::InterfaceRef<" + cppName(type.name) + ">";
    case Type::LIST: return "std::vector<" + cppType(type.element.front()) + ">";
    case Type::RECORD:
    case Type::ENUM: return cppName(type.name);
  }
  return "";
}

bool passedByValue(const Type& type) {
  return type.kind == Type::BOOL || type.kind == Type::I32 || type.kind == Type::U32 ||
         type.kind == Type::I64 || type.kind == Type::F32 || type.kind == Type::F64 ||
         type.kind == Type::ENUM;
}

std::string inputType(const Type& type) {
  return passedByValue(type) ? cppType(type) : "const " + cppType(type) + "&";
}

std::string zeroInitializer(const Type& type) {
  if (type.kind == Type::BOOL) return " = false";
  if (type.kind == Type::ENUM) return " = {}";
  if (passedByValue(type)) return " = 0";
  return "";
}

bool holdsRequiredReference(const Type& type) {
  if (type.kind == Type::INTERFACE) return !type.nullable;
  if (type.kind == Type::LIST) return holdsRequiredReference(type.element.front());
  return false;
}

// Statements that mark `decoder` failed when a reference that may not be null reads as null,
// in `expression` of `type` or in the lists it holds.
void nullChecks(CppPrinter& out, const Type& type, const std::string& expression,
                const std::string& decoder, int depth = 0) {
  if (!holdsRequiredReference(type)) return;
  if (type.kind == Type::INTERFACE) {
    out.line("if (" + expression + " == nullptr) " + decoder + ".fail();");
    return;
  }
  std::string element = "element" + std::to_string(depth) + "_";
  out.open("for (const auto& " + element + " : " + expression + ") {");
  nullChecks(out, type.element.front(), element, decoder, depth + 1);
  out.close("}");
}

std::string signature(const Method& method, const std::string& qualifier, bool withMessage) {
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
  if (withMessage) out += std::string(first ? "" : ", ") + "::plovex::String16& message_";
  return out + ")";
}

std::string constantDefinition(const Constant& constant) {
  switch (constant.type.kind) {
    case Type::BOOL:
      return "static constexpr bool " + constant.name + " = " +
             (constant.boolean ? "true" : "false") + ";";
    case Type::S16:
      // UTF-8, as the file wrote it; String16(NAME) makes the UTF-16.
      return "static constexpr char " + constant.name + "[] = \"" + cppStringBody(constant.text) +
             "\";";
    default: {
      // The least i64 has no literal of its own: its magnitude does not fit.
      std::string value = constant.integer == INT64_MIN ? "-9223372036854775807 - 1"
                                                        : std::to_string(constant.integer);
      if (constant.type.kind == Type::U32) value += "u";
      return "static constexpr " + cppType(constant.type) + " " + constant.name + " = " + value +
             ";";
    }
  }
}

std::string arguments(const Method& method) {
  std::string out;
  for (const auto* list : {&method.in, &method.out}) {
    for (const Field& field : *list) out += (out.empty() ? "" : ", ") + field.name;
  }
  return out;
}

// `records` in an order where each comes after those it holds by value (fields of a record
// type; lists do not count). The containment check has refused cycles of values.
std::vector<const Record*> inValueOrder(const std::vector<const Record*>& records) {
  std::map<std::string, const Record*> byName;
  for (const Record* record : records) byName[record->name] = record;
  std::vector<const Record*> order;
  std::set<std::string> placed;
  struct Step {
    const Record* record;
    size_t field;
  };
  for (const Record* start : records) {
    if (!placed.insert(start->name).second) continue;
    std::vector<Step> stack{{start, 0}};
    while (!stack.empty()) {
      Step& step = stack.back();
      if (step.field == step.record->fields.size()) {
        order.push_back(step.record);
        stack.pop_back();
        continue;
      }
      const Type& type = step.record->fields[step.field++].type;
      if (type.kind != Type::RECORD) continue;
      auto inner = byName.find(type.name);
      if (inner == byName.end() || !placed.insert(type.name).second) continue;
      stack.push_back({inner->second, 0});
    }
  }
  return order;
}

// The macro that guards a record's definition in the headers of a cycle: each part of the
// name with its length before it, so that no two names give one macro.
std::string guardOf(const std::string& qualified) {
  std::string out = "PLOVEX_IDL_RECORD";
  for (const std::string& part : splitQualified(qualified)) {
    out += "_" + std::to_string(part.size()) + part;
  }
  return out + "_";
}

// What a header name may hold: the file stem as it is when it is safe between the quotes of
// an #include (the parser refuses the rest), '_' for any other byte.
std::string includeName(const std::string& stem) {
  std::string out;
  for (char c : stem) {
    auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' ? '_' : c;
  }
  return out;
}

std::string normalPath(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// The files of `program` that import the first one and are imported by it, directly or not
// (the first included): the files whose headers include each other.
std::vector<const File*> cycleOfFirst(const Program& program) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < program.files.size(); ++i) index[normalPath(program.files[i].path)] = i;
  std::vector<std::vector<size_t>> edges(program.files.size());
  for (size_t i = 0; i < program.files.size(); ++i) {
    const File& file = program.files[i];
    for (const Import& import : file.imports) {
      std::filesystem::path named =
          std::filesystem::path(import.path).is_absolute()
              ? std::filesystem::path(import.path)
              : std::filesystem::path(file.path).parent_path() / import.path;
      auto found = index.find(named.lexically_normal().string());
      if (found != index.end()) edges[i].push_back(found->second);
    }
  }
  auto reach = [&](size_t from, const std::vector<std::vector<size_t>>& graph) {
    std::vector<bool> seen(graph.size(), false);
    std::vector<size_t> pending{from};
    seen[from] = true;
    while (!pending.empty()) {
      size_t next = pending.back();
      pending.pop_back();
      for (size_t to : graph[next]) {
        if (!seen[to]) {
          seen[to] = true;
          pending.push_back(to);
        }
      }
    }
    return seen;
  };
  std::vector<std::vector<size_t>> reversed(program.files.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    for (size_t to : edges[i]) reversed[to].push_back(i);
  }
  std::vector<bool> forward = reach(0, edges);
  std::vector<bool> backward = reach(0, reversed);
  std::vector<const File*> cycle;
  for (size_t i = 0; i < program.files.size(); ++i) {
    if (forward[i] && backward[i]) cycle.push_back(&program.files[i]);
  }
  return cycle;
}

class Writer {
 public:
  explicit Writer(const Program& program) : program_(program), file_(program.files.front()) {
    cycle_ = cycleOfFirst(program);
    std::vector<const Record*> records;
    for (const File* file : cycle_) {
      for (const Record& record : file->records) records.push_back(&record);
    }
    headerRecords_ = inValueOrder(records);
    for (const File* file : cycle_) {
      for (const Enum& enumeration : file->enums) headerEnums_.push_back(&enumeration);
    }
  }

  GeneratedCode generate() {
    GeneratedCode code;
    std::string stem = fileStem(file_.path);
    code.headerName = stem + ".h";
    code.sourceName = stem + ".cc";
    code.header = header();
    code.source = source(includeName(code.headerName));
    return code;
  }

 private:
  bool inCycle() const { return cycle_.size() > 1; }
  bool ownRecord(const Record* record) const {
    return record >= file_.records.data() && record < file_.records.data() + file_.records.size();
  }

  void banner(CppPrinter& out) const {
    out.line("// SPDX-License-Identifier: Apache-2.0");
    out.comment("Generated by plovex-idl from " +
                commentText(file_.path.substr(file_.path.rfind('/') + 1)) + "; do not edit.");
  }

  // Definitions go out in namespaces of their own packages, one block per run of the same.
  void openNamespace(CppPrinter& out, const std::string& name) {
    std::string wanted = namespaceOf(name);
    if (wanted == current_) return;
    closeNamespace(out);
    out.line("namespace " + wanted + " {");
    out.blank();
    current_ = wanted;
  }
  void closeNamespace(CppPrinter& out) {
    if (current_.empty()) return;
    out.blank();
    out.line("}  // namespace " + current_);
    out.blank();
    current_.clear();
  }

  std::string header() {
    CppPrinter out;
    banner(out);
    out.line("#pragma once");
    out.blank();
    for (const char* name : {"cstddef", "cstdint", "optional", "vector"}) {
      out.line(std::string("#include <") + name + ">");
    }
    out.blank();
    for (const char* name : {"binder", "interface_codec", "local_object", "parcel", "status",
                             "strings", "strong_pointer"}) {
      out.line(std::string("#include \"platform/") + name + ".h\"");
    }
    // In a cycle, this header defines the records of every file of it: it needs what each of
    // them imports.
    std::set<std::string> included{fileStem(file_.path)};
    for (const File* file : cycle_) {
      for (const Import& import : file->imports) {
        std::string stem = fileStem(import.path);
        if (included.insert(stem).second) out.line("#include \"" + includeName(stem) + ".h\"");
      }
    }
    out.blank();
    // Every record defined here is declared first: one held through a list may come later.
    bool declared = false;
    std::vector<const Record*> byName = headerRecords_;
    std::sort(byName.begin(), byName.end(),
              [](const Record* a, const Record* b) { return a->name < b->name; });
    // And every interface of the file (of the cycle), which records and methods may refer to
    // before its class.
    std::vector<std::pair<std::string, std::string>> declarations;
    for (const Record* record : byName) declarations.emplace_back(record->name, "struct ");
    for (const File* file : cycle_) {
      for (const Interface& interface : file->interfaces) {
        declarations.emplace_back(interface.name, "class ");
      }
    }
    std::sort(declarations.begin(), declarations.end());
    for (const auto& [name, keyword] : declarations) {
      openNamespace(out, name);
      out.line(keyword + simpleName(name) + ";");
      declared = true;
    }
    if (declared) out.blank();
    for (const Enum* enumeration : headerEnums_) enumDeclaration(out, *enumeration);
    for (const Record* record : headerRecords_) recordDeclaration(out, *record);
    for (const Interface& interface : file_.interfaces) interfaceDeclaration(out, interface);
    closeNamespace(out);
    return trimmed(out.text());
  }

  static std::string trimmed(std::string text) {
    while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') {
      text.pop_back();
    }
    return text;
  }

  // An enum class over int32: a value that no enumerator names is held as it is, and
  // interface_codec.h reads and writes every enum as its int32.
  void enumDeclaration(CppPrinter& out, const Enum& enumeration) {
    openNamespace(out, enumeration.name);
    if (inCycle()) {
      out.line("#ifndef " + guardOf(enumeration.name));
      out.line("#define " + guardOf(enumeration.name));
    }
    out.doc(enumeration.doc);
    out.open("enum class " + simpleName(enumeration.name) + " : std::int32_t {");
    for (const Enumerator& value : enumeration.values) {
      out.doc(value.doc);
      out.line(value.name + " = " + std::to_string(value.value) + ",");
    }
    out.close("};");
    if (inCycle()) out.line("#endif");
    out.blank();
  }

  void recordDeclaration(CppPrinter& out, const Record& record) {
    openNamespace(out, record.name);
    std::string name = simpleName(record.name);
    if (inCycle()) {
      out.line("#ifndef " + guardOf(record.name));
      out.line("#define " + guardOf(record.name));
    }
    out.doc(record.doc);
    out.open("struct " + name + " {");
    for (const Field& field : record.fields) {
      out.doc(field.doc);
      out.line(cppType(field.type) + " " + field.name + zeroInitializer(field.type) + ";");
    }
    if (!record.fields.empty()) out.blank();
    out.line("friend bool operator==(const " + name + "&, const " + name + "&) = default;");
    out.close("};");
    out.blank();
    out.line("void writeValue(::plovex::Parcel& parcel, const " + name + "& value);");
    out.line("void readValue(::plovex::ParcelDecoder& decoder, " + name + "& value);");
    if (inCycle()) out.line("#endif");
    out.blank();
  }

  void interfaceDeclaration(CppPrinter& out, const Interface& interface) {
    openNamespace(out, interface.name);
    std::string name = simpleName(interface.name);
    std::string description = describeInterface(program_, interface, DESCRIPTION_VERSION);
    out.doc(interface.doc);
    out.open("class " + name + " {");
    out.access("public");
    out.line("static constexpr char DESCRIPTOR[] = \"" + interface.name + "\";");
    out.comment("The digest of the description that the description query answers with.");
    out.line("static constexpr char DESCRIPTION_DIGEST[] =");
    out.line("    \"" + descriptionDigest(description) + "\";");
    out.blank();
    for (const Constant& constant : interface.constants) {
      out.doc(constant.doc);
      out.line(constantDefinition(constant));
    }
    if (!interface.constants.empty()) out.blank();
    out.line("/// The transaction code of each method.");
    out.open("struct Codes {");
    for (const Method& method : interface.methods) {
      out.line("static constexpr std::uint32_t " + method.name + " = " +
               std::to_string(method.code) + ";");
    }
    out.close("};");
    out.blank();
    out.line("class Proxy;");
    out.line("class Service;");
    out.blank();
    out.line("virtual ~" + name + "() = default;");
    for (const Method& method : interface.methods) {
      out.blank();
      out.doc(method.doc);
      out.line("virtual " + signature(method, "", false) + " = 0;");
    }
    out.close("};");
    out.blank();

    out.comment("Typed calls to a remote " + interface.name +
                ": each writes the token and the inputs, sends, and returns the callee's "
                "status (the platform's when the call failed); outputs are set only on OK. "
                "DEAD_OBJECT for a null binder; BAD_VALUE for a reply that does not decode. The "
                "overload with `message_` also gives the message a failing reply carries "
                "(empty when it carries none).");
    out.open("class " + name + "::Proxy : public " + name + " {");
    out.access("public");
    out.line("explicit Proxy(::plovex::sp<::plovex::IBinder> remote);");
    out.line("const ::plovex::sp<::plovex::IBinder>& remote() const { return remote_; }");
    for (const Method& method : interface.methods) {
      out.line(signature(method, "", false) + " override;");
      if (!method.oneway) out.line(signature(method, "", true) + ";");
    }
    out.blank();
    out.access("private");
    out.line("::plovex::sp<::plovex::IBinder> remote_;");
    out.close("};");
    out.blank();

    out.comment(
        "The service side: derive, implement the methods, register an instance. onTransact "
        "answers a code it does not know UNKNOWN_TRANSACTION, and a request with another token "
        "or that does not decode BAD_VALUE, without calling a method; it answers the "
        "description query with the interface's description. A method that fails may say why "
        "with ::plovex::failWithMessage(status, message).");
    out.open("class " + name + "::Service : public ::plovex::LocalObject, public " + name + " {");
    out.access("public");
    out.line("Service();");
    out.blank();
    out.access("protected");
    out.line(
        "::plovex::status_t onTransact(std::uint32_t code, const ::plovex::Parcel& request, "
        "::plovex::Parcel* reply, std::uint32_t flags) override;");
    out.close("};");
    out.blank();
  }

  std::string source(const std::string& headerName) {
    CppPrinter out;
    banner(out);
    out.line("#include \"" + headerName + "\"");
    out.blank();
    out.line("#include <utility>");
    out.blank();
    for (const Record* record : headerRecords_) {
      if (ownRecord(record)) recordDefinition(out, *record);
    }
    for (const Interface& interface : file_.interfaces) interfaceDefinition(out, interface);
    closeNamespace(out);
    return trimmed(out.text());
  }

  void recordDefinition(CppPrinter& out, const Record& record) {
    openNamespace(out, record.name);
    std::string name = simpleName(record.name);
    // A record without fields writes only its size: its value is not looked at.
    std::string value = record.fields.empty() ? "" : " value";
    out.open("void writeValue(::plovex::Parcel& parcel, const " + name + "&" + value + ") {");
    if (!record.fields.empty()) out.line("using ::plovex::writeValue;");
    out.line("std::size_t start = ::plovex::beginRecord(parcel);");
    for (const Field& field : record.fields)
      out.line("writeValue(parcel, value." + field.name + ");");
    out.line("::plovex::endRecord(parcel, start);");
    out.close("}");
    out.blank();
    out.open("void readValue(::plovex::ParcelDecoder& decoder, " + name + "&" + value + ") {");
    if (!record.fields.empty()) out.line("using ::plovex::readValue;");
    out.line("std::size_t outer = decoder.enterRecord();");
    // A field that an older writer did not know stays at its zero value.
    for (const Field& field : record.fields) {
      out.open("if (decoder.hasField()) {");
      out.line("readValue(decoder, value." + field.name + ");");
      nullChecks(out, field.type, "value." + field.name, "decoder");
      out.close("}");
    }
    out.line("decoder.leaveRecord(outer);");
    out.close("}");
    out.blank();
  }

  void interfaceDefinition(CppPrinter& out, const Interface& interface) {
    openNamespace(out, interface.name);
    std::string name = simpleName(interface.name);
    std::string descriptor = name + "_descriptor_";
    std::string description = name + "_description_";
    out.line("namespace {");
    out.blank();
    out.comment("Made once: every request opens with it.");
    out.open("const ::plovex::String16& " + descriptor + "() {");
    out.line("static const ::plovex::String16 descriptor(" + name + "::DESCRIPTOR);");
    out.line("return descriptor;");
    out.close("}");
    out.blank();
    out.comment(
        "The description query's answer: the interface's JSON description, whose "
        "digest is " +
        name + "::DESCRIPTION_DIGEST.");
    out.line("constexpr char " + description + "[] =");
    out.indent();
    out.indent();
    descriptionLiteral(out, describeInterface(program_, interface, DESCRIPTION_VERSION));
    out.outdent();
    out.outdent();
    out.blank();
    out.line("}  // namespace");
    out.blank();

    out.line(name + "::Proxy::Proxy(::plovex::sp<::plovex::IBinder> remote) : remote_(std::move(" +
             "remote)) {}");
    out.blank();
    for (const Method& method : interface.methods) proxyMethods(out, name, descriptor, method);

    out.line(name + "::Service::Service() : ::plovex::LocalObject(" + descriptor + "()) {}");
    out.blank();
    out.open("::plovex::status_t " + name +
             "::Service::onTransact(std::uint32_t code_, const ::plovex::Parcel& request_, "
             "::plovex::Parcel* reply_, std::uint32_t flags_) {");
    bool reads = false;
    bool writes = false;
    for (const Method& method : interface.methods) {
      reads = reads || !method.in.empty();
      writes = writes || !method.out.empty();
    }
    if (reads) out.line("using ::plovex::readValue;");
    if (writes) out.line("using ::plovex::writeValue;");
    out.open("switch (code_) {");
    for (const Method& method : interface.methods) serviceCase(out, descriptor, method);
    out.line("case ::plovex::INTERFACE_DESCRIPTION_CODE:");
    out.indent();
    out.line("return ::plovex::writeInterfaceDescription(reply_, DESCRIPTION_DIGEST, " +
             description + ", sizeof " + description + " - 1);");
    out.outdent();
    out.line("default:");
    out.indent();
    out.line("break;");
    out.outdent();
    out.close("}");
    out.line("return ::plovex::LocalObject::onTransact(code_, request_, reply_, flags_);");
    out.close("}");
    out.blank();
  }

  // The JSON as string literals, one per line of it (long lines in pieces), that the compiler
  // joins; the last one ends the statement.
  static void descriptionLiteral(CppPrinter& out, const std::string& json) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < json.size()) {
      size_t end = json.find('\n', start);
      end = end == std::string::npos ? json.size() : end + 1;
      std::string_view line(json.data() + start, end - start);
      // Pieces of at most 84 characters once escaped, that end between escapes, never inside
      // one.
      while (!line.empty()) {
        std::string body;
        size_t taken = 0;
        while (taken < line.size()) {
          std::string next = cppStringBody(line.substr(taken, 1));
          if (!body.empty() && body.size() + next.size() > 84) break;
          body += next;
          ++taken;
        }
        pieces.push_back("\"" + body + "\"");
        line.remove_prefix(taken);
      }
      start = end;
    }
    if (pieces.empty()) pieces.push_back("\"\"");
    for (size_t i = 0; i < pieces.size(); ++i) {
      out.line(pieces[i] + (i + 1 == pieces.size() ? ";" : ""));
    }
  }

  void proxyMethods(CppPrinter& out, const std::string& name, const std::string& descriptor,
                    const Method& method) {
    std::string code = "Codes::" + method.name;
    if (!method.oneway) {
      out.open(signature(method, name + "::Proxy::", false) + " {");
      out.line("::plovex::String16 message_;");
      std::string args = arguments(method);
      out.line("return " + method.name + "(" + args + (args.empty() ? "" : ", ") + "message_);");
      out.close("}");
      out.blank();
    }
    out.open(signature(method, name + "::Proxy::", !method.oneway) + " {");
    if (!method.in.empty()) out.line("using ::plovex::writeValue;");
    if (!method.out.empty()) out.line("using ::plovex::readValue;");
    if (!method.oneway) out.line("message_ = ::plovex::String16();");
    out.line("if (remote_ == nullptr) return ::plovex::DEAD_OBJECT;");
    out.line("::plovex::Parcel request_;");
    out.line("request_.writeInterfaceToken(" + descriptor + "());");
    for (const Field& field : method.in) out.line("writeValue(request_, " + field.name + ");");
    if (method.oneway) {
      out.line("return remote_->sendTransaction(" + code +
               ", request_, nullptr, ::plovex::FLAG_ONE_WAY);");
      out.close("}");
      out.blank();
      return;
    }
    out.line("::plovex::Parcel reply_;");
    out.line("::plovex::status_t status_ = remote_->sendTransaction(" + code +
             ", request_, &reply_, 0);");
    out.open("if (status_ != ::plovex::OK) {");
    out.line("::plovex::readStatusMessage(reply_, message_);");
    out.line("return status_;");
    out.close("}");
    if (!method.out.empty()) {
      out.line("::plovex::ParcelDecoder out_(reply_);");
      for (const Field& field : method.out) {
        out.line(cppType(field.type) + " " + field.name + "_out_{};");
        out.line("readValue(out_, " + field.name + "_out_);");
        nullChecks(out, field.type, field.name + "_out_", "out_");
      }
      out.line("if (out_.failed()) return ::plovex::BAD_VALUE;");
      for (const Field& field : method.out) {
        out.line(field.name + " = std::move(" + field.name + "_out_);");
      }
    }
    out.line("return ::plovex::OK;");
    out.close("}");
    out.blank();
  }

  void serviceCase(CppPrinter& out, const std::string& descriptor, const Method& method) {
    out.open("case Codes::" + method.name + ": {");
    out.line("if (!request_.enforceInterface(" + descriptor + "())) return ::plovex::BAD_VALUE;");
    if (!method.in.empty()) {
      out.line("::plovex::ParcelDecoder in_(request_);");
      for (const Field& field : method.in) {
        out.line(cppType(field.type) + " " + field.name + "{};");
        out.line("readValue(in_, " + field.name + ");");
        nullChecks(out, field.type, field.name, "in_");
      }
      out.line("if (in_.failed()) return ::plovex::BAD_VALUE;");
    }
    for (const Field& field : method.out) out.line(cppType(field.type) + " " + field.name + "{};");
    out.line("::plovex::StatusMessageScope message_;");
    out.line("::plovex::status_t status_ = message_.finish(this->" + method.name + "(" +
             arguments(method) + "), reply_);");
    if (!method.out.empty()) {
      out.line("if (status_ != ::plovex::OK || reply_ == nullptr) return status_;");
      for (const Field& field : method.out) out.line("writeValue(*reply_, " + field.name + ");");
      out.line("return ::plovex::OK;");
    } else {
      out.line("return status_;");
    }
    out.close("}");
  }

  const Program& program_;
  const File& file_;
  std::vector<const File*> cycle_;
  std::vector<const Record*> headerRecords_;
  std::vector<const Enum*> headerEnums_;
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
