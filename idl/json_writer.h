// SPDX-License-Identifier: Apache-2.0
// The JSON description of interfaces and records (docs/interfaces.md, "The JSON description"):
// what plovex-monitor and plovexctl read interfaces by (idl/model/description.h reads it back
// into the model), and what a generated service answers the description query with.
#pragma once

#include <string>

#include "idl/definitions.h"
#include "idl/program.h"

namespace plovex::idl {

// `version` is the format's: 1 gives types as strings ("list<s16?>"), 2 (DESCRIPTION_VERSION)
// as objects ({"kind": "list", "element": {"kind": "s16", "nullable": true}}).

/// {"interfaces": [...], "records": [...]}: everything the first file of `program` defines.
std::string describeFile(const Program& program, int version = 1);

/// One interface object, with every record it uses (from any file) under "records", and in
/// version 2 every other interface it refers to, transitively, under "interfaces": the content
/// of share/plovex/interfaces/NAME.json, and a description that stands alone.
std::string describeInterface(const Program& program, const Interface& interface, int version = 1);

}  // namespace plovex::idl
