// SPDX-License-Identifier: Apache-2.0
// One parsed interface file: the model's definitions (idl/model/definitions.h) with where they
// came from, the file's package and its imports.
#pragma once

#include <string>
#include <vector>

#include "idl/model/definitions.h"

namespace plovex::idl {

struct Import {
  std::string path;  // as written
  Position position;
};

/// One parsed file. Names of its interfaces and records are qualified by the parser; the types
/// they use are qualified once the file's imports are loaded (Program).
struct File {
  std::string path;
  std::string package;
  std::vector<Import> imports;
  std::vector<Interface> interfaces;
  std::vector<Record> records;
  std::vector<Enum> enums;
};

}  // namespace plovex::idl
