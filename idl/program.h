// SPDX-License-Identifier: Apache-2.0
// A file with everything it imports, its type names resolved and its definitions checked:
// one name per definition across all the files, unique codes and names within an interface,
// unique names within a method and a record, no record that holds itself.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "idl/definitions.h"

namespace plovex::idl {

/// Reads the whole file at `path` into `text`; false, with `why` set, when it cannot.
using FileReader =
    std::function<bool(const std::string& path, std::string& text, std::string& why)>;

/// How many files one program may read, the first included.
constexpr size_t MAX_FILES = 256;

struct Program {
  /// The file asked for first, then the files it imports (and theirs), each once.
  std::vector<File> files;

  /// The definition of that qualified name, or null: a look-up in an index that loadProgram
  /// builds (call indexDefinitions() after changing `files` by hand).
  const Record* findRecord(const std::string& name) const;
  const Interface* findInterface(const std::string& name) const;
  const Enum* findEnum(const std::string& name) const;
  /// The enums that `interfaces` and `records` use, in the order they are first met.
  std::vector<const Enum*> enumsUsedBy(const std::vector<const Interface*>& interfaces,
                                       const std::vector<const Record*>& records) const;
  void indexDefinitions();
  /// The records that `interface` uses, directly or through other records, in the order they
  /// are first met.
  std::vector<const Record*> recordsUsedBy(const Interface& interface) const;

 private:
  struct Place {
    size_t file;
    size_t index;
  };
  std::unordered_map<std::string, Place> records_;
  std::unordered_map<std::string, Place> interfaces_;
  std::unordered_map<std::string, Place> enums_;
};

/// Reads `path` and its imports through `reader` (an import's path is taken from the folder of
/// the file that names it, unless it is absolute). True with `program` filled, or false with
/// `error` set.
bool loadProgram(const std::string& path, const FileReader& reader, Program& program, Error& error);

/// Reads the JSON description at `path` (docs/interfaces.md, either version) through `reader`
/// into a program of one file that holds its interfaces and records, for what compares
/// programs (plovex-idl check). A description has no lines: everything in it is at 1:1.
bool loadDescriptionProgram(const std::string& path, const FileReader& reader, Program& program,
                            Error& error);

/// A reader of the file system, for plovex-idl: it opens only regular files, without blocking
/// (a FIFO or a device named like an interface file is refused, never waited on), and reads at
/// most one byte past the largest file the parser takes.
bool readFileFromDisk(const std::string& path, std::string& text, std::string& why);

/// A reader that passes at most `budget` reads on to `reader`, for a run over several files
/// that must read at most MAX_FILES in all, imports included; the reads past it fail with
/// `why` saying so.
FileReader limitReads(FileReader reader, size_t& budget);

}  // namespace plovex::idl
