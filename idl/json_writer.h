// SPDX-License-Identifier: Apache-2.0
// The JSON description of interfaces and records (docs/interfaces.md, "The JSON description"):
// what plovex-monitor decodes with and what the Python bindings are built on.
#pragma once

#include <string>

#include "idl/definitions.h"
#include "idl/program.h"

namespace plovex::idl {

/// The type as the description writes it: "i32", "s16?", "list<example.Entry>", ...
std::string typeString(const Type& type);

/// {"interfaces": [...], "records": [...]}: everything the first file of `program` defines.
std::string describeFile(const Program& program);

/// One interface object, with every record it uses (from any file) under "records": the
/// content of share/plovex/interfaces/NAME.json.
std::string describeInterface(const Program& program, const Interface& interface);

}  // namespace plovex::idl
