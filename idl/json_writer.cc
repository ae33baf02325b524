// SPDX-License-Identifier: Apache-2.0
// Written by hand, in a fixed layout (two spaces of indent per level, one method, record or
// field per line), so that the output is the same for the same file and reads well in a diff.
#include "idl/json_writer.h"

#include <vector>

#include "platform/json_string.h"

namespace plovex::idl {

// Renders parsed definitions as JSON by appending to one string, with no tree in between. The two
// public describe functions pick what to show and lay down the outer object; the helpers below add
// interfaces, records and parameter lists, and names, types and docs pass through quoted(). The
// helpers end without a line break, so whoever calls them adds the comma or newline that follows.
// Types are written as typeString() spells them, which for a list means recursing into its single
// element: a list of nullable s16 comes out as "list<s16?>".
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

namespace {

// Docs keep their tabs and line ends readable: \t and \n.
std::string quoted(const std::string& text) {
  return jsonString(text, JsonControls::SHORT_ESCAPES);
}

// Inputs or results on one line, "[]" when there are none. Parameter docs have no key here because
// the parser refuses documentation inside parentheses, so nothing is lost.
std::string parameters(const std::vector<Field>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"name\": " + quoted(fields[i].name) +
           ", \"type\": " + quoted(typeString(fields[i].type)) + "}";
  }
  return out + "]";
}

void writeRecord(std::string& out, const Record& record, const std::string& indent) {
  out += indent + "{\"name\": " + quoted(record.name) + ", \"doc\": " + quoted(record.doc) + ",\n";
  out += indent + " \"fields\": [";
  for (size_t i = 0; i < record.fields.size(); ++i) {
    const Field& field = record.fields[i];
    // The separator goes before each item rather than after it, so the last field has no trailing
    // comma and a record without fields closes as "[]" on the same line.
    out += i == 0 ? "\n" : ",\n";
    out += indent + "   {\"name\": " + quoted(field.name) +
           ", \"type\": " + quoted(typeString(field.type)) + ", \"doc\": " + quoted(field.doc) +
           "}";
  }
  out += "]}";
}

// `indent` is that of the line holding the key, so the opening bracket gets none. With "  " from
// describeFile, records start at four spaces and the closing bracket at two.
void writeRecords(std::string& out, const std::vector<const Record*>& records,
                  const std::string& indent) {
  out += "[";
  for (size_t i = 0; i < records.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    writeRecord(out, *records[i], indent + "  ");
  }
  out += records.empty() ? "]" : "\n" + indent + "]";
}

// A null `records` leaves the "records" key out; an empty vector still writes it, as "[]".
void writeInterface(std::string& out, const Interface& interface, const std::string& indent,
                    const std::vector<const Record*>* records) {
  out += indent + "{\n";
  out += indent + "  \"name\": " + quoted(interface.name) + ",\n";
  out += indent + "  \"doc\": " + quoted(interface.doc) + ",\n";
  out += indent + "  \"methods\": [";
  for (size_t i = 0; i < interface.methods.size(); ++i) {
    const Method& method = interface.methods[i];
    out += i == 0 ? "\n" : ",\n";
    out += indent + "    {\"code\": " + std::to_string(method.code) +
           ", \"name\": " + quoted(method.name) +
           ", \"oneway\": " + (method.oneway ? "true" : "false") +
           ", \"doc\": " + quoted(method.doc) + ",\n";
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
  // The loop variable must stay a reference: the pointers have to lead into `file.records`, which
  // outlives this call, not to a copy that dies with each turn.
  for (const Record& record : file.records) records.push_back(&record);
  writeRecords(out, records, "  ");
  return out + "\n}\n";
}

std::string describeInterface(const Program& program, const Interface& interface) {
  // The order returned here is the order written out.
  std::vector<const Record*> records = program.recordsUsedBy(interface);
  std::string out;
  writeInterface(out, interface, "", &records);
  return out + "\n";
}

}  // namespace plovex::idl
