// SPDX-License-Identifier: Apache-2.0
// The older file's interfaces are matched to the newer file's by name (the name is the
// descriptor every request carries), their methods by code (the code is what travels), and
// records by name, their fields by position (fields travel in order, unnamed). Each mismatch is
// reported once, at the newer file's place for it when there is one, so that a CI log points
// at the line to mend.
#include "idl/compatibility.h"

#include <algorithm>
#include <map>
#include <set>

namespace plovex::idl {

// Gives the place first, as in a.idl:12:3: breaking: followed by the message. The line and column
// are printed as stored, with no adjustment.
std::string BreakingChange::text() const {
  return file + ":" + std::to_string(position.line) + ":" + std::to_string(position.column) +
         ": breaking: " + message;
}

// Used for the wording of messages; sameType decides equality without it. The mark for nullable is
// added after the switch, so it lands outside the brackets of a list: a nullable list of nullable
// i32 comes out as list<i32?>?. A list must have its element type in place, since front() on an
// empty vector is undefined.
std::string spellType(const Type& type) {
  std::string out;
  switch (type.kind) {
    case Type::BOOL: out = "bool"; break;
    case Type::I32: out = "i32"; break;
    case Type::U32: out = "u32"; break;
    case Type::I64: out = "i64"; break;
    case Type::F32: out = "f32"; break;
    case Type::F64: out = "f64"; break;
    case Type::S16: out = "s16"; break;
    case Type::BYTES: out = "bytes"; break;
    case Type::BINDER: out = "binder"; break;
    case Type::LIST: out = "list<" + spellType(type.element.front()) + ">"; break;
    case Type::RECORD:
    case Type::INTERFACE:
    case Type::ENUM: out = type.name; break;
  }
  if (type.nullable) out += "?";
  return out;
}

namespace {

// Nullability counts as part of the type at each level, so list<i32> and list<i32?> differ even
// though the outer kinds agree. Names are compared for records and interfaces; two enum types
// match by kind and nullability alone. What is inside a record is left to compareRecord.
bool sameType(const Type& a, const Type& b) {
  if (a.kind != b.kind || a.nullable != b.nullable) return false;
  if (a.kind == Type::LIST) return sameType(a.element.front(), b.element.front());
  if (a.kind == Type::RECORD || a.kind == Type::INTERFACE) return a.name == b.name;
  return true;
}

// Parameter names play no part here, so two methods whose parameters are merely named differently
// still have the same shape. The size check comes first because the loop indexes both vectors with
// one counter.
bool sameParameters(const std::vector<Field>& a, const std::vector<Field>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameType(a[i].type, b[i].type)) return false;
  }
  return true;
}

// Finds the owner by address, not by name, so the pointer must refer to an element inside this
// very program; a copy would not be found. Callers pass null for the kinds they are not looking
// for, and null never equals the address of an element. When nothing matches, the first file
// stands in, which needs a non-empty file list.
const File* fileOf(const Program& program, const Interface* interface, const Record* record,
                   const Enum* enumeration = nullptr) {
  for (const File& file : program.files) {
    for (const Enum& candidate : file.enums) {
      if (&candidate == enumeration) return &file;
    }
    for (const Interface& candidate : file.interfaces) {
      if (&candidate == interface) return &file;
    }
    for (const Record& candidate : file.records) {
      if (&candidate == record) return &file;
    }
  }
  return &program.files.front();
}

// Holds references to both programs, so they must outlive it. An object serves for one run,
// because run hands its collected changes away.
class Comparison {
 public:
  Comparison(const Program& before, const Program& after) : before_(before), after_(after) {}

  // Starts from the first file of the older program and reaches definitions elsewhere as far as
  // its interfaces and records use them. Interfaces are compared while records are still being
  // gathered, then records, then enums, and the reports keep that order.
  std::vector<BreakingChange> run() {
    const File& older = before_.files.front();
    std::vector<const Record*> records;
    // Names already taken. insert(...).second is true for the first insertion alone, so a record
    // used by several interfaces is compared and reported once.
    std::set<std::string> listed;
    // Records declared in the first file are taken up front, so one that no interface uses is
    // still compared.
    for (const Record& record : older.records) {
      if (listed.insert(record.name).second) records.push_back(&record);
    }
    for (const Interface& interface : older.interfaces) {
      compareInterface(older, interface);
      for (const Record* record : before_.recordsUsedBy(interface)) {
        if (listed.insert(record->name).second) records.push_back(record);
      }
    }
    for (const Record* record : records) {
      compareRecord(*fileOf(before_, nullptr, record), *record);
    }
    // This has to follow the gathering of records, because enumsUsedBy is given the finished list.
    // Duplicates are recognised by address here, unlike the records above.
    std::vector<const Enum*> enums;
    for (const Enum& enumeration : older.enums) enums.push_back(&enumeration);
    std::vector<const Interface*> interfaces;
    for (const Interface& interface : older.interfaces) interfaces.push_back(&interface);
    for (const Enum* enumeration : before_.enumsUsedBy(interfaces, records)) {
      if (std::find(enums.begin(), enums.end(), enumeration) == enums.end()) {
        enums.push_back(enumeration);
      }
    }
    for (const Enum* enumeration : enums) compareEnum(older, *enumeration);
    // A member is not moved implicitly on return, so without std::move the vector would be copied.
    return std::move(changes_);
  }

 private:
  void report(const File& file, Position position, std::string message) {
    changes_.push_back({file.path, position, std::move(message)});
  }

  void compareInterface(const File& olderFile, const Interface& older) {
    const Interface* newer = after_.findInterface(older.name);
    if (newer == nullptr) {
      report(olderFile, older.position,
             "interface " + inQuotes(older.name) + " is gone (renamed or removed)");
      return;
    }
    const File& newerFile = *fileOf(after_, newer, nullptr);
    // The lookup by code decides which methods are compared. The one by name serves the message
    // alone, telling a method that moved to another code from one that is gone. emplace keeps the
    // first entry should a key occur twice.
    std::map<uint32_t, const Method*> byCode;
    std::map<std::string, const Method*> byName;
    for (const Method& method : newer->methods) {
      byCode.emplace(method.code, &method);
      byName.emplace(method.name, &method);
    }
    // Walks the older methods alone, so a newer method under a code that was unused before is
    // compatible and goes unreported. If ping had code 3 and now has 5 with nothing at 3, the
    // report says its code changed from 3 to 5. If another method now sits at 3, compareMethod
    // handles that pair instead.
    for (const Method& method : older.methods) {
      auto same = byCode.find(method.code);
      if (same == byCode.end()) {
        auto moved = byName.find(method.name);
        if (moved != byName.end()) {
          report(newerFile, moved->second->codePosition,
                 "method " + inQuotes(method.name) + " changed its code from " +
                     std::to_string(method.code) + " to " + std::to_string(moved->second->code));
        } else {
          report(newerFile, newer->position,
                 "method " + inQuotes(method.name) + " (code " + std::to_string(method.code) +
                     ") is removed");
        }
        continue;
      }
      compareMethod(newerFile, method, *same->second);
    }
  }

  void compareMethod(const File& file, const Method& older, const Method& newer) {
    std::string code = std::to_string(older.code);
    if (older.name != newer.name) {
      // An equal shape under a new name is taken for a rename, a different shape for another
      // method on the same code. After a rename the checks below find nothing more, since the
      // shape covers all they look at; after a reuse the return keeps unrelated parameters from
      // being compared.
      bool sameShape = older.oneway == newer.oneway && sameParameters(older.in, newer.in) &&
                       sameParameters(older.out, newer.out);
      report(file, newer.codePosition,
             sameShape ? "method " + inQuotes(older.name) + " (code " + code + ") is renamed " +
                             inQuotes(newer.name)
                       : "code " + code + " of " + inQuotes(older.name) + " is reused by " +
                             inQuotes(newer.name));
      if (!sameShape) return;
    }
    // One report stands for the whole method here, and its parameters are not compared further.
    if (older.oneway != newer.oneway) {
      report(file, newer.position,
             "method " + inQuotes(newer.name) +
                 (newer.oneway ? " became oneway" : " is no longer oneway"));
      return;
    }
    compareParameters(file, newer, "input", older.in, newer.in);
    compareParameters(file, newer, "result", older.out, newer.out);
  }

  void compareParameters(const File& file, const Method& method, const std::string& what,
                         const std::vector<Field>& older, const std::vector<Field>& newer) {
    std::string of = " of " + inQuotes(method.name);
    // Covers the positions both lists have. A parameter that only changed its name is not
    // reported; the older name appears in the message just to help when the type changed too.
    for (size_t i = 0; i < older.size() && i < newer.size(); ++i) {
      if (!sameType(older[i].type, newer[i].type)) {
        report(file, newer[i].type.position,
               what + " " + inQuotes(newer[i].name) + of + " changed its type from " +
                   spellType(older[i].type) + " to " + spellType(newer[i].type) +
                   (older[i].name != newer[i].name ? " (it was " + inQuotes(older[i].name) + ")"
                                                   : ""));
      }
    }
    // At most one of the two tail loops runs. With two older and three newer parameters, index 2
    // is reported as added: unlike a record field, a parameter is breaking even at the end. A
    // removed one has no place in the newer file, so the method's position is used.
    for (size_t i = older.size(); i < newer.size(); ++i) {
      report(file, newer[i].position,
             what + " " + inQuotes(newer[i].name) + " is added to " + inQuotes(method.name) +
                 ", which exists: make a new method instead");
    }
    for (size_t i = newer.size(); i < older.size(); ++i) {
      report(file, method.position, what + " " + inQuotes(older[i].name) + of + " is removed");
    }
  }

  // Values travel as their numbers: a value may be added, and a newer reader keeps one it does
  // not know; one that changes its number, goes or is renamed breaks a peer or its code.
  void compareEnum(const File& olderFile, const Enum& older) {
    const Enum* newer = after_.findEnum(older.name);
    if (newer == nullptr) {
      report(olderFile, older.position,
             "enum " + inQuotes(older.name) + " is gone (renamed or removed)");
      return;
    }
    const File& file = *fileOf(after_, nullptr, nullptr, newer);
    std::string of = " of " + inQuotes(older.name);
    // Each older value is looked up by name first and by number second. With RED = 1 before, RED =
    // 4 now is a changed number, CRIMSON = 1 without any RED is a rename, and neither name nor
    // number present is a removal. Values that exist only in the newer enum are never visited, so
    // additions pass.
    for (const Enumerator& was : older.values) {
      const Enumerator* same = nullptr;
      for (const Enumerator& is : newer->values) {
        if (is.name == was.name) same = &is;
      }
      if (same != nullptr) {
        if (same->value != was.value) {
          report(file, same->position,
                 "value " + inQuotes(was.name) + of + " changed from " + std::to_string(was.value) +
                     " to " + std::to_string(same->value));
        }
        continue;
      }
      const Enumerator* renamed = newer->find(was.value);
      if (renamed != nullptr) {
        report(file, renamed->position,
               "value " + inQuotes(was.name) + of + " (" + std::to_string(was.value) +
                   ") is renamed " + inQuotes(renamed->name));
      } else {
        report(
            file, newer->position,
            "value " + inQuotes(was.name) + of + " (" + std::to_string(was.value) + ") is removed");
      }
    }
  }

  void compareRecord(const File& olderFile, const Record& older) {
    const Record* newer = after_.findRecord(older.name);
    if (newer == nullptr) {
      report(olderFile, older.position,
             "record " + inQuotes(older.name) + " is gone (renamed or removed)");
      return;
    }
    const File& file = *fileOf(after_, nullptr, newer);
    std::string of = " of " + inQuotes(older.name);
    // Place of each older field by name, needed to tell a field that moved from one that is new.
    std::map<std::string, size_t> olderIndex;
    for (size_t i = 0; i < older.fields.size(); ++i) olderIndex.emplace(older.fields[i].name, i);
    for (size_t i = 0; i < older.fields.size() && i < newer->fields.size(); ++i) {
      const Field& was = older.fields[i];
      const Field& is = newer->fields[i];
      // Names are checked before types, because a type difference between two different fields
      // would say nothing useful. With a, b, c before and a, c now, index 1 holds c, whose older
      // index is 2, so the report reads moved from place 3 to 2; places are counted from 1. With
      // a, x, b now, x is unknown to the older record and counts as inserted.
      if (was.name != is.name) {
        auto at = olderIndex.find(is.name);
        std::string how = at == olderIndex.end()
                              ? "field " + inQuotes(is.name) + " is inserted before the end" + of
                              : "field " + inQuotes(is.name) + of + " moved from place " +
                                    std::to_string(at->second + 1) + " to " + std::to_string(i + 1);
        report(file, is.position, how + ": fields are added only at the end");
        return;  // every later field is shifted: one report says it
      }
      if (!sameType(was.type, is.type)) {
        report(file, is.type.position,
               "field " + inQuotes(is.name) + of + " changed its type from " + spellType(was.type) +
                   " to " + spellType(is.type));
      }
    }
    // Reached only when the names agree at every shared position, so what is left over was cut
    // from the end. Fields appended to the newer record lie beyond both loops and are accepted.
    for (size_t i = newer->fields.size(); i < older.fields.size(); ++i) {
      report(file, newer->position, "field " + inQuotes(older.fields[i].name) + of + " is removed");
    }
  }

  const Program& before_;
  const Program& after_;
  std::vector<BreakingChange> changes_;
};

}  // namespace

// The check protects the calls to front() in run and fileOf, which need at least one file on each
// side. With either program empty the result is empty, the same as for two compatible programs.
std::vector<BreakingChange> findBreakingChanges(const Program& before, const Program& after) {
  if (before.files.empty() || after.files.empty()) return {};
  return Comparison(before, after).run();
}

}  // namespace plovex::idl
