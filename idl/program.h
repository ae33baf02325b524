// SPDX-License-Identifier: Apache-2.0
// A file with everything it imports, its type names resolved and its definitions checked:
// one name per definition across all the files, unique codes and names within an interface,
// unique names within a method and a record, no record that holds itself.
#pragma once

#include <functional>
#include <string>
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

  const Record* findRecord(const std::string& name) const;
  const Interface* findInterface(const std::string& name) const;
  /// The records that `interface` uses, directly or through other records, in the order they
  /// are first met.
  std::vector<const Record*> recordsUsedBy(const Interface& interface) const;
};

/// Reads `path` and its imports through `reader` (an import's path is taken from the folder of
/// the file that names it, unless it is absolute). True with `program` filled, or false with
/// `error` set.
bool loadProgram(const std::string& path, const FileReader& reader, Program& program, Error& error);

/// A reader of the file system, for plovex-idl.
bool readFileFromDisk(const std::string& path, std::string& text, std::string& why);

}  // namespace plovex::idl
