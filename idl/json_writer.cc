// SPDX-License-Identifier: Apache-2.0
// Written by hand, in a fixed layout (two spaces of indent per level, one method, record or
// field per line), so that the output is the same for the same file and reads well in a diff.
#include "idl/json_writer.h"

#include <vector>

namespace plovex::idl {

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

std::string jsonString(const std::string& text) {
  static const char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;  // the parser let only valid UTF-8 through
    }
  }
  return out + "\"";
}

namespace {

std::string parameters(const std::vector<Field>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"name\": " + jsonString(fields[i].name) +
           ", \"type\": " + jsonString(typeString(fields[i].type)) + "}";
  }
  return out + "]";
}

void writeRecord(std::string& out, const Record& record, const std::string& indent) {
  out += indent + "{\"name\": " + jsonString(record.name) + ", \"doc\": " +
         jsonString(record.doc) + ",\n";
  out += indent + " \"fields\": [";
  for (size_t i = 0; i < record.fields.size(); ++i) {
    const Field& field = record.fields[i];
    out += i == 0 ? "\n" : ",\n";
    out += indent + "   {\"name\": " + jsonString(field.name) + ", \"type\": " +
           jsonString(typeString(field.type)) + ", \"doc\": " + jsonString(field.doc) + "}";
  }
  out += "]}";
}

void writeRecords(std::string& out, const std::vector<const Record*>& records,
                  const std::string& indent) {
  out += "[";
  for (size_t i = 0; i < records.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    writeRecord(out, *records[i], indent + "  ");
  }
  out += records.empty() ? "]" : "\n" + indent + "]";
}

void writeInterface(std::string& out, const Interface& interface, const std::string& indent,
                    const std::vector<const Record*>* records) {
  out += indent + "{\n";
  out += indent + "  \"name\": " + jsonString(interface.name) + ",\n";
  out += indent + "  \"doc\": " + jsonString(interface.doc) + ",\n";
  out += indent + "  \"methods\": [";
  for (size_t i = 0; i < interface.methods.size(); ++i) {
    const Method& method = interface.methods[i];
    out += i == 0 ? "\n" : ",\n";
    out += indent + "    {\"code\": " + std::to_string(method.code) +
           ", \"name\": " + jsonString(method.name) +
           ", \"oneway\": " + (method.oneway ? "true" : "false") +
           ", \"doc\": " + jsonString(method.doc) + ",\n";
    out += indent + "     \"in\": " + parameters(method.in) + ",\n";
    out += indent + "     \"out\": " + parameters(method.out) + "}";
  }
  out += interface.methods.empty() ? "]" : "\n" + indent + "  ]";
  if (records != nullptr) {
    out += ",\n" + indent + "  \"records\": ";
    writeRecords(out, *records, indent + "  ");
  }
  out += "\n" + indent + "}";
}

}  // namespace

std::string describeFile(const Program& program) {
  const File& file = program.files.front();
  std::string out = "{\n  \"interfaces\": [";
  for (size_t i = 0; i < file.interfaces.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    writeInterface(out, file.interfaces[i], "    ", nullptr);
  }
  out += file.interfaces.empty() ? "],\n" : "\n  ],\n";
  out += "  \"records\": ";
  std::vector<const Record*> records;
  for (const Record& record : file.records) records.push_back(&record);
  writeRecords(out, records, "  ");
  return out + "\n}\n";
}

std::string describeInterface(const Program& program, const Interface& interface) {
  std::vector<const Record*> records = program.recordsUsedBy(interface);
  std::string out;
  writeInterface(out, interface, "", &records);
  return out + "\n";
}

}  // namespace plovex::idl
