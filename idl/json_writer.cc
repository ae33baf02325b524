// SPDX-License-Identifier: Apache-2.0
// Written by hand, in a fixed layout (two spaces of indent per level, one method, record or
// field per line), so that the output is the same for the same file and reads well in a diff,
// and its digest is the same wherever it is made.
#include "idl/json_writer.h"

#include <algorithm>
#include <vector>

#include "idl/model/description.h"
#include "platform/json_string.h"

namespace plovex::idl {

namespace {

// Docs keep their tabs and line ends readable: \t and \n.
std::string quoted(const std::string& text) {
  return jsonString(text, JsonControls::SHORT_ESCAPES);
}

// Describes a type as a nested object, one level per list, down to the element that is not a list.
// A LIST must have its element set, as front() is taken without a test.
std::string typeObject(const Type& type) {
  std::string kind(kindWord(type.kind));
  std::string out = "{\"kind\": " + quoted(kind);
  if (type.kind == Type::RECORD || type.kind == Type::INTERFACE || type.kind == Type::ENUM) {
    out += ", \"name\": " + quoted(type.name);
  }
  // The key appears only when true, so a reader takes its absence as false; for a binder it is
  // left out even when the flag is set.
  if (type.nullable && type.kind != Type::BINDER) out += ", \"nullable\": true";
  if (type.kind == Type::LIST) out += ", \"element\": " + typeObject(type.element.front());
  return out + "}";
}

// Builds the JSON by appending to `out`, so the order of the calls is the order of the keys.
// Versions below 2 write types as strings and leave out empty enums and constants; from 2 on types
// are objects, those lists always appear, and the interfaces referred to are described too. Pieces
// that may be absent bring their own leading comma, so that the text stays valid without them.
class Writer {
 public:
  explicit Writer(int version) : version_(version) {}

  void writeFile(std::string& out, const File& file,
                 const std::vector<const Interface*>& importedInterfaces,
                 const std::vector<const Record*>& importedRecords,
                 const std::vector<const Enum*>& importedEnums) const {
    out += "{\n";
    if (version_ >= 2) out += "  \"version\": " + std::to_string(version_) + ",\n";
    out += "  \"interfaces\": [";
    for (size_t i = 0; i < file.interfaces.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      // writeInterface leaves the object open, so the brace is closed here, at the indent passed
      // in.
      writeInterface(out, file.interfaces[i], "    ");
      out += "\n    }";
    }
    // An empty list closes on the same line, as "[]"; otherwise the bracket gets a line of its
    // own.
    out += file.interfaces.empty() ? "],\n" : "\n  ],\n";
    out += "  \"records\": ";
    // Lists of pointers let the file's own definitions and the imported ones go through the same
    // functions. They point into `file`, which outlives them here.
    std::vector<const Record*> records;
    for (const Record& record : file.records) records.push_back(&record);
    writeRecords(out, records, "  ");
    std::vector<const Enum*> enums;
    for (const Enum& enumeration : file.enums) enums.push_back(&enumeration);
    // No comma is written before this call: writeEnums may write nothing, and a comma here would
    // then be left dangling.
    writeEnums(out, enums, "  ");
    if (version_ >= 2) {
      out += ",\n  \"imported\": {\n    \"interfaces\": ";
      writeInterfaces(out, importedInterfaces, "    ");
      out += ",\n    \"records\": ";
      writeRecords(out, importedRecords, "    ");
      writeEnums(out, importedEnums, "    ");
      out += "\n  }";
    }
    out += "\n}\n";
  }

  // Unlike writeFile, this makes the interface itself the top-level object: its name, doc and
  // methods stand beside "version" and "records".
  void writeSubject(std::string& out, const Interface& subject,
                    const std::vector<const Interface*>& others,
                    const std::vector<const Record*>& records,
                    const std::vector<const Enum*>& enums) const {
    out += "{\n";
    if (version_ >= 2) out += "  \"version\": " + std::to_string(version_) + ",\n";
    // The empty indent tells writeInterface that the brace is already open; the one closing it
    // comes at the end of this function.
    writeInterface(out, subject, "");
    out += ",\n  \"records\": ";
    writeRecords(out, records, "  ");
    writeEnums(out, enums, "  ");
    if (version_ >= 2) {
      out += ",\n  \"interfaces\": ";
      writeInterfaces(out, others, "  ");
    }
    out += "\n}\n";
  }

 private:
  // ",\n  "enums": [...]" after the records: always in version 2, in version 1 only when there
  // are enums (so that a file without them describes itself as it always did).
  void writeEnums(std::string& out, const std::vector<const Enum*>& enums,
                  const std::string& indent) const {
    if (enums.empty() && version_ < 2) return;
    out += ",\n" + indent + "\"enums\": [";
    for (size_t i = 0; i < enums.size(); ++i) {
      const Enum& enumeration = *enums[i];
      out += i == 0 ? "\n" : ",\n";
      out += indent + "  {\"name\": " + quoted(enumeration.name) +
             ", \"doc\": " + quoted(enumeration.doc) + ",\n";
      out += indent + "   \"values\": [";
      for (size_t v = 0; v < enumeration.values.size(); ++v) {
        const Enumerator& value = enumeration.values[v];
        out += v == 0 ? "\n" : ",\n";
        out += indent + "     {\"name\": " + quoted(value.name) +
               ", \"value\": " + std::to_string(value.value) + ", \"doc\": " + quoted(value.doc) +
               "}";
      }
      out += "]}";
    }
    out += enums.empty() ? "]" : "\n" + indent + "]";
  }

  void writeInterfaces(std::string& out, const std::vector<const Interface*>& interfaces,
                       const std::string& indent) const {
    out += "[";
    for (size_t i = 0; i < interfaces.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      writeInterface(out, *interfaces[i], indent + "  ");
      out += "\n" + indent + "  }";
    }
    out += interfaces.empty() ? "]" : "\n" + indent + "]";
  }

  // The one place where the version decides how a type looks; parameters, record fields and
  // constants all come through here.
  std::string type(const Type& type) const {
    return version_ >= 2 ? typeObject(type) : quoted(typeString(type));
  }

  // Parameters stay on one line and without their docs, which only the fields of records carry
  // into the output.
  std::string parameters(const std::vector<Field>& fields) const {
    std::string out = "[";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += "{\"name\": " + quoted(fields[i].name) + ", \"type\": " + type(fields[i].type) + "}";
    }
    return out + "]";
  }

  // Writes the whole object with both braces, unlike writeInterface, but no line end after it: the
  // caller puts the comma or the closing bracket.
  void writeRecord(std::string& out, const Record& record, const std::string& indent) const {
    out +=
        indent + "{\"name\": " + quoted(record.name) + ", \"doc\": " + quoted(record.doc) + ",\n";
    out += indent + " \"fields\": [";
    for (size_t i = 0; i < record.fields.size(); ++i) {
      const Field& field = record.fields[i];
      out += i == 0 ? "\n" : ",\n";
      out += indent + "   {\"name\": " + quoted(field.name) + ", \"type\": " + type(field.type) +
             ", \"doc\": " + quoted(field.doc) + "}";
    }
    out += "]}";
  }

  void writeRecords(std::string& out, const std::vector<const Record*>& records,
                    const std::string& indent) const {
    out += "[";
    for (size_t i = 0; i < records.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      writeRecord(out, *records[i], indent + "  ");
    }
    out += records.empty() ? "]" : "\n" + indent + "]";
  }

  // The interface's members, without its closing brace: the caller adds what follows them.
  void writeInterface(std::string& out, const Interface& interface,
                      const std::string& indent) const {
    if (!indent.empty()) out += indent + "{\n";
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
    // Constants after the methods: always in version 2, in version 1 only when there are any.
    if (version_ < 2 && interface.constants.empty()) return;
    out += ",\n" + indent + "  \"constants\": [";
    for (size_t i = 0; i < interface.constants.size(); ++i) {
      const Constant& constant = interface.constants[i];
      // A bool goes out as a bare true or false, a string constant quoted, and every other kind as
      // a decimal number.
      std::string value = constant.type.kind == Type::BOOL  ? (constant.boolean ? "true" : "false")
                          : constant.type.kind == Type::S16 ? quoted(constant.text)
                                                            : std::to_string(constant.integer);
      out += i == 0 ? "\n" : ",\n";
      out += indent + "    {\"name\": " + quoted(constant.name) +
             ", \"type\": " + type(constant.type) + ", \"value\": " + value +
             ", \"doc\": " + quoted(constant.doc) + "}";
    }
    out += interface.constants.empty() ? "]" : "\n" + indent + "  ]";
  }

  int version_;
};

// The interfaces that `subject` refers to, through its methods and the records they use, and
// theirs in turn, in the order they are first met; `records` gets every record any of them
// uses.
std::vector<const Interface*> interfacesUsedBy(const Program& program,
                                               std::vector<const Interface*> found,
                                               std::vector<const Record*>& records) {
  // `found` is both the work list and the result: the first `given` entries are the starting
  // points, and interfaces met on the way are added behind them.
  size_t given = found.size();
  // Goes by index because push_back may move the vector's storage. The loop ends because an
  // interface is added only once, even when two refer to each other.
  for (size_t next = 0; next < found.size(); ++next) {
    std::vector<const Record*> used = program.recordsUsedBy(*found[next]);
    for (const Record* record : used) {
      // Compared by address, so a record that several interfaces use is listed once, where it was
      // first met.
      if (std::find(records.begin(), records.end(), record) == records.end()) {
        records.push_back(record);
      }
    }
    // Gathers the types in which another interface can be named: inputs, outputs and the fields of
    // the records in use.
    std::vector<const Type*> pending;
    for (const Method& method : found[next]->methods) {
      for (const Field& field : method.in) pending.push_back(&field.type);
      for (const Field& field : method.out) pending.push_back(&field.type);
    }
    for (const Record* record : used) {
      for (const Field& field : record->fields) pending.push_back(&field.type);
    }
    // Lists are peeled off first, so that an interface inside a list of lists is found as well.
    for (const Type* type : pending) {
      while (type->kind == Type::LIST) type = &type->element.front();
      if (type->kind != Type::INTERFACE) continue;
      const Interface* named = program.findInterface(type->name);
      // A name the program does not know is passed over rather than reported.
      if (named != nullptr && std::find(found.begin(), found.end(), named) == found.end()) {
        found.push_back(named);
      }
    }
  }
  // Takes the starting points off again: from A, with B and C found, the result is B, C. An
  // interface that refers to itself is therefore not in its own result.
  found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(given));
  return found;
}

}  // namespace

// Describes the first file of `program`, which must have at least one. For version 2 it also works
// out what that file uses from others: interfaces first, then records, then the enums that both
// lead to.
std::string describeFile(const Program& program, int version) {
  const File& file = program.files.front();
  std::vector<const Interface*> importedInterfaces;
  std::vector<const Record*> importedRecords;
  std::vector<const Enum*> importedEnums;
  if (version >= 2) {
    // What the file's definitions use from other files, so that the description stands alone.
    std::vector<const Interface*> own;
    for (const Interface& interface : file.interfaces) own.push_back(&interface);
    // A record of the file's own is reached as a pretend interface's field would be.
    Interface records;
    // One method per record, each with that record as its input, so that records no method
    // mentions still have their references followed.
    for (const Record& record : file.records) {
      Method holder;
      Field field;
      field.type.kind = Type::RECORD;
      field.type.name = record.name;
      holder.in.push_back(field);
      records.methods.push_back(std::move(holder));
    }
    // `own` now holds the address of a local, which has to live until enumsUsedBy has run. As a
    // starting point it is taken off the result, so it is never printed.
    own.push_back(&records);
    std::vector<const Record*> used;
    // `own` is passed by value, so it still holds just the starting points when it is used again
    // below.
    for (const Interface* interface : interfacesUsedBy(program, own, used)) {
      if (program.findInterface(interface->name) != nullptr &&
          std::find_if(file.interfaces.begin(), file.interfaces.end(), [&](const Interface& i) {
            return i.name == interface->name;
          }) == file.interfaces.end()) {
        importedInterfaces.push_back(interface);
      }
    }
    for (const Record* record : used) {
      // A record whose address lies within the file's own vector belongs to this file, any other
      // is imported. This relies on `used` pointing at the program's own records, not at copies.
      if (record < file.records.data() || record >= file.records.data() + file.records.size()) {
        importedRecords.push_back(record);
      }
    }
    // Enums are looked for from the imported interfaces too, since those are printed and may name
    // enums that the file itself does not use.
    std::vector<const Interface*> all = own;
    all.insert(all.end(), importedInterfaces.begin(), importedInterfaces.end());
    std::vector<const Record*> allRecords = used;
    // Appended whether or not `used` already has them; this list only feeds the search for enums
    // and is not printed.
    for (const Record& record : file.records) allRecords.push_back(&record);
    for (const Enum* enumeration : program.enumsUsedBy(all, allRecords)) {
      // The same address test as for records: enums of this file are already in its own "enums"
      // list.
      if (enumeration < file.enums.data() || enumeration >= file.enums.data() + file.enums.size()) {
        importedEnums.push_back(enumeration);
      }
    }
  }
  std::string out;
  Writer(version).writeFile(out, file, importedInterfaces, importedRecords, importedEnums);
  return out;
}

// Describes a single interface with what it needs to be read alone. Version 2 follows references
// to other interfaces; below that they are only named, and the records are those of `interface`
// itself.
std::string describeInterface(const Program& program, const Interface& interface, int version) {
  std::vector<const Record*> records;
  std::vector<const Interface*> others;
  if (version >= 2) {
    // Fills `records` as well, with the records of `interface` and of every interface reached from
    // it.
    others = interfacesUsedBy(program, {&interface}, records);
  } else {
    records = program.recordsUsedBy(interface);
  }
  // interfacesUsedBy leaves its starting point out, so the subject is put back in front for the
  // enum search. Below version 2 `others` is empty and the subject stands alone.
  std::vector<const Interface*> all{&interface};
  all.insert(all.end(), others.begin(), others.end());
  std::vector<const Enum*> enums = program.enumsUsedBy(all, records);
  std::string out;
  Writer(version).writeSubject(out, interface, others, records, enums);
  return out;
}

}  // namespace plovex::idl
