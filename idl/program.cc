// SPDX-License-Identifier: Apache-2.0
// Loading walks the imports breadth first, each file once (by its lexically normal path), so
// that a cycle of imports is harmless. The checks then run over all files together; each
// reports the later of two clashing definitions, at its own position, naming where the first
// one is.
#include "idl/program.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "idl/model/description.h"
#include "idl/parser.h"

namespace plovex::idl {

namespace {

std::string where(const File& file, Position position) {
  return file.path + ":" + std::to_string(position.line) + ":" + std::to_string(position.column);
}

Error errorAt(const File& file, Position position, std::string message) {
  return {file.path, position, std::move(message)};
}

struct Definition {
  const File* file = nullptr;
  Position position;
  const Record* record = nullptr;
  const Interface* interface = nullptr;
  const Enum* enumeration = nullptr;
};

class Checker {
 public:
  Checker(Program& program, Error& error) : program_(program), error_(error) {}

  bool check() {
    // Imported files first, each in the order of its text: of two clashing definitions, the
    // one reported is the later in the file that imports the other.
    for (auto file = program_.files.rbegin(); file != program_.files.rend(); ++file) {
      std::vector<Definition> inOrder;
      for (const Interface& interface : file->interfaces) {
        inOrder.push_back({&*file, interface.position, nullptr, &interface});
      }
      for (const Record& record : file->records) {
        inOrder.push_back({&*file, record.position, &record, nullptr});
      }
      for (const Enum& enumeration : file->enums) {
        inOrder.push_back({&*file, enumeration.position, nullptr, nullptr, &enumeration});
      }
      std::sort(inOrder.begin(), inOrder.end(), [](const Definition& a, const Definition& b) {
        return a.position.line != b.position.line ? a.position.line < b.position.line
                                                  : a.position.column < b.position.column;
      });
      for (const Definition& definition : inOrder) {
        if (!define(definition)) return false;
      }
    }
    for (const auto& [name, definition] : definitions_) {
      if (!checkPackage(name, definition)) return false;
    }
    for (File& file : program_.files) {
      for (Interface& interface : file.interfaces) {
        if (!checkInterface(file, interface)) return false;
      }
      for (Record& record : file.records) {
        if (!checkRecord(file, record)) return false;
      }
      for (const Enum& enumeration : file.enums) {
        if (!checkEnum(file, enumeration)) return false;
      }
    }
    return checkContainment();
  }

 private:
  bool fail(const File& file, Position position, std::string message) {
    error_ = errorAt(file, position, std::move(message));
    return false;
  }

  bool define(const Definition& definition) {
    const std::string& name = definition.record != nullptr      ? definition.record->name
                              : definition.interface != nullptr ? definition.interface->name
                                                                : definition.enumeration->name;
    auto [it, added] = definitions_.emplace(name, definition);
    if (!added) {
      return fail(*definition.file, definition.position,
                  inQuotes(name) + " is defined already, at " +
                      where(*it->second.file, it->second.position));
    }
    return true;
  }

  // A definition's package becomes C++ namespaces: none of them may be a class as well.
  bool checkPackage(const std::string& name, const Definition& definition) {
    std::string prefix;
    for (const std::string& part : splitQualified(name)) {
      if (!prefix.empty() && definitions_.count(prefix) != 0 && prefix != name) {
        return fail(*definition.file, definition.position,
                    "the package of '" + name + "' is the name of '" + prefix + "'");
      }
      prefix += (prefix.empty() ? "" : ".") + part;
    }
    if (splitQualified(name).front() == "std") {
      return fail(*definition.file, definition.position, "the package 'std' is C++'s own");
    }
    return true;
  }

  // Names and values unique within an enum: a value names one enumerator, so that a reader
  // shows one name for it.
  bool checkEnum(const File& file, const Enum& enumeration) {
    std::map<std::string, Position> names;
    std::map<int32_t, const Enumerator*> values;
    for (const Enumerator& enumerator : enumeration.values) {
      auto [known, added] = names.emplace(enumerator.name, enumerator.position);
      if (!added) {
        return fail(
            file, enumerator.position,
            inQuotes(enumerator.name) + " is defined already, at " + where(file, known->second));
      }
      auto [value, valueAdded] = values.emplace(enumerator.value, &enumerator);
      if (!valueAdded) {
        return fail(file, enumerator.position,
                    "value " + std::to_string(enumerator.value) + " is taken by '" +
                        value->second->name + "'");
      }
    }
    return true;
  }

  bool checkInterface(const File& file, Interface& interface) {
    std::string simple = splitQualified(interface.name).back();
    std::map<uint32_t, const Method*> codes;
    // Methods and constants are members of one class: one set of names.
    std::map<std::string, Position> names;
    for (const Constant& constant : interface.constants) {
      if (constant.name == simple) {
        return fail(file, constant.position, "a constant may not take the interface's name");
      }
      auto [known, added] = names.emplace(constant.name, constant.position);
      if (!added) {
        return fail(
            file, constant.position,
            inQuotes(constant.name) + " is defined already, at " + where(file, known->second));
      }
    }
    for (Method& method : interface.methods) {
      if (method.name == simple) {
        return fail(file, method.position, "a method may not take the interface's name");
      }
      auto [code, codeAdded] = codes.emplace(method.code, &method);
      if (!codeAdded) {
        return fail(
            file, method.codePosition,
            "code " + std::to_string(method.code) + " is taken by '" + code->second->name + "'");
      }
      auto [name, nameAdded] = names.emplace(method.name, method.position);
      if (!nameAdded) {
        return fail(file, method.position,
                    inQuotes(method.name) + " is defined already, at " + where(file, name->second));
      }
      // Inputs and results are parameters of one C++ function: one set of names.
      std::map<std::string, Position> parameters;
      for (auto* list : {&method.in, &method.out}) {
        for (Field& field : *list) {
          auto [known, added] = parameters.emplace(field.name, field.position);
          if (!added) {
            return fail(
                file, field.position,
                inQuotes(field.name) + " is defined already, at " + where(file, known->second));
          }
          if (!resolve(file, field.type)) return false;
        }
      }
    }
    return true;
  }

  bool checkRecord(const File& file, Record& record) {
    std::string simple = splitQualified(record.name).back();
    std::map<std::string, Position> fields;
    for (Field& field : record.fields) {
      if (field.name == simple) {
        return fail(file, field.position, "a field may not take the record's name");
      }
      auto [known, added] = fields.emplace(field.name, field.position);
      if (!added) {
        return fail(file, field.position,
                    inQuotes(field.name) + " is defined already, at " + where(file, known->second));
      }
      if (!resolve(file, field.type)) return false;
    }
    return true;
  }

  // A name as written: a simple name is looked for in the file's package first.
  bool resolve(const File& file, Type& type) {
    if (type.kind == Type::LIST) return resolve(file, type.element.front());
    if (type.kind != Type::RECORD) return true;
    auto found = definitions_.end();
    if (type.name.find('.') == std::string::npos && !file.package.empty()) {
      found = definitions_.find(file.package + "." + type.name);
    }
    if (found == definitions_.end()) found = definitions_.find(type.name);
    if (found == definitions_.end()) {
      return fail(file, type.position, "unknown type '" + type.name + "'");
    }
    type.name = found->first;
    if (found->second.interface != nullptr) {
      type.kind = Type::INTERFACE;
    } else if (found->second.enumeration != nullptr) {
      type.kind = Type::ENUM;
      if (type.nullable) return fail(file, type.position, "an enum may not be null");
    } else if (type.nullable) {
      return fail(file, type.position, "a record may not be null");
    }
    return true;
  }

  // A record that holds itself by value, directly or through other records, has no end (a list
  // of it is fine: a list may be empty). A depth-first walk without recursion, each record
  // finished once, so that neither a long chain nor a wide one costs more than its size.
  bool checkContainment() {
    enum State { NEW, OPEN, DONE };
    std::map<std::string, State> state;
    struct Step {
      const Definition* definition;
      size_t field;
    };
    for (const auto& [name, start] : definitions_) {
      if (start.record == nullptr || state[name] != NEW) continue;
      std::vector<Step> stack{{&start, 0}};
      state[name] = OPEN;
      while (!stack.empty()) {
        Step& step = stack.back();
        const Record& record = *step.definition->record;
        if (step.field == record.fields.size()) {
          state[record.name] = DONE;
          stack.pop_back();
          continue;
        }
        const Field& field = record.fields[step.field++];
        if (field.type.kind != Type::RECORD) continue;
        State& inner = state[field.type.name];
        if (inner == OPEN) {
          return fail(*step.definition->file, field.position,
                      "record '" + field.type.name + "' holds itself through '" + field.name + "'");
        }
        if (inner == NEW) {
          inner = OPEN;
          stack.push_back({&definitions_.at(field.type.name), 0});
        }
      }
    }
    return true;
  }

  Program& program_;
  Error& error_;
  std::map<std::string, Definition> definitions_;
};

// Adds the records that `type` names, and the records theirs name, to `found` (each once, as
// `seen` remembers, so that a long chain of records costs its length, not its square).
void collectRecords(const Program& program, const Type& type, std::vector<const Record*>& found,
                    std::unordered_set<const Record*>& seen) {
  std::vector<const Type*> pending{&type};
  while (!pending.empty()) {
    const Type* next = pending.back();
    pending.pop_back();
    while (next->kind == Type::LIST) next = &next->element.front();
    if (next->kind != Type::RECORD) continue;
    const Record* record = program.findRecord(next->name);
    if (record == nullptr || !seen.insert(record).second) continue;
    found.push_back(record);
    for (auto field = record->fields.rbegin(); field != record->fields.rend(); ++field) {
      pending.push_back(&field->type);
    }
  }
}

}  // namespace

const Record* Program::findRecord(const std::string& name) const {
  auto found = records_.find(name);
  return found == records_.end() ? nullptr
                                 : &files[found->second.file].records[found->second.index];
}

const Interface* Program::findInterface(const std::string& name) const {
  auto found = interfaces_.find(name);
  return found == interfaces_.end() ? nullptr
                                    : &files[found->second.file].interfaces[found->second.index];
}

const Enum* Program::findEnum(const std::string& name) const {
  auto found = enums_.find(name);
  return found == enums_.end() ? nullptr : &files[found->second.file].enums[found->second.index];
}

std::vector<const Enum*> Program::enumsUsedBy(const std::vector<const Interface*>& interfaces,
                                              const std::vector<const Record*>& records) const {
  std::vector<const Enum*> found;
  auto add = [&](const Type& type) {
    const Type* named = &type;
    while (named->kind == Type::LIST) named = &named->element.front();
    if (named->kind != Type::ENUM) return;
    const Enum* enumeration = findEnum(named->name);
    if (enumeration != nullptr &&
        std::find(found.begin(), found.end(), enumeration) == found.end()) {
      found.push_back(enumeration);
    }
  };
  for (const Interface* interface : interfaces) {
    for (const Method& method : interface->methods) {
      for (const Field& field : method.in) add(field.type);
      for (const Field& field : method.out) add(field.type);
    }
  }
  for (const Record* record : records) {
    for (const Field& field : record->fields) add(field.type);
  }
  return found;
}

void Program::indexDefinitions() {
  records_.clear();
  interfaces_.clear();
  enums_.clear();
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t i = 0; i < files[f].records.size(); ++i) {
      records_.emplace(files[f].records[i].name, Place{f, i});
    }
    for (size_t i = 0; i < files[f].interfaces.size(); ++i) {
      interfaces_.emplace(files[f].interfaces[i].name, Place{f, i});
    }
    for (size_t i = 0; i < files[f].enums.size(); ++i) {
      enums_.emplace(files[f].enums[i].name, Place{f, i});
    }
  }
}

std::vector<const Record*> Program::recordsUsedBy(const Interface& interface) const {
  std::vector<const Record*> found;
  std::unordered_set<const Record*> seen;
  for (const Method& method : interface.methods) {
    for (const Field& field : method.in) collectRecords(*this, field.type, found, seen);
    for (const Field& field : method.out) collectRecords(*this, field.type, found, seen);
  }
  return found;
}

bool loadProgram(const std::string& path, const FileReader& reader, Program& program,
                 Error& error) {
  program = Program();
  struct Pending {
    std::string path;
    Error importedAt;  // where the import that named it is, for a file that cannot be read
  };
  std::set<std::string> seen{std::filesystem::path(path).lexically_normal().string()};
  std::vector<Pending> queue{{path, {}}};
  for (size_t next = 0; next < queue.size(); ++next) {
    std::string text;
    std::string why;
    if (!reader(queue[next].path, text, why)) {
      if (next == 0) {
        error = {path, {1, 1}, why};
      } else {
        error = queue[next].importedAt;
        error.message += why;
      }
      return false;
    }
    File file;
    if (!parseFile(queue[next].path, text, file, error)) return false;
    for (const Import& import : file.imports) {
      std::filesystem::path named =
          std::filesystem::path(import.path).is_absolute()
              ? std::filesystem::path(import.path)
              : std::filesystem::path(file.path).parent_path() / import.path;
      std::string normal = named.lexically_normal().string();
      if (!seen.insert(normal).second) continue;
      if (queue.size() >= MAX_FILES) {
        error = errorAt(file, import.position,
                        "more than " + std::to_string(MAX_FILES) + " files to read");
        return false;
      }
      queue.push_back(
          {normal, errorAt(file, import.position, "cannot import '" + import.path + "': ")});
    }
    program.files.push_back(std::move(file));
  }
  Checker checker(program, error);
  if (!checker.check()) return false;
  program.indexDefinitions();
  return true;
}

bool loadDescriptionProgram(const std::string& path, const FileReader& reader, Program& program,
                            Error& error) {
  program = Program();
  std::string text;
  std::string why;
  if (!reader(path, text, why)) {
    error = {path, {1, 1}, why};
    return false;
  }
  Description description;
  if (!readDescription(text, description, why)) {
    error = {path, {1, 1}, why};
    return false;
  }
  File file;
  file.path = path;
  file.interfaces = std::move(description.interfaces);
  file.records = std::move(description.records);
  file.enums = std::move(description.enums);
  program.files.push_back(std::move(file));
  program.indexDefinitions();
  return true;
}

bool readFileFromDisk(const std::string& path, std::string& text, std::string& why) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    why = S_ISDIR(status.st_mode) ? "Is a directory" : "not a regular file";
    ::close(fd);
    return false;
  }
  // Read one byte more than the parser takes, so that it sees the file is too large.
  text.assign(MAX_FILE_SIZE + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return true;
}

FileReader limitReads(FileReader reader, size_t& budget) {
  return [reader = std::move(reader), &budget](const std::string& path, std::string& text,
                                               std::string& why) {
    if (budget == 0) {
      why = "more than " + std::to_string(MAX_FILES) + " files to read in one run";
      return false;
    }
    --budget;
    return reader(path, text, why);
  };
}

}  // namespace plovex::idl
