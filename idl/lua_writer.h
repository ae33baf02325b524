// SPDX-License-Identifier: Apache-2.0
// One interface as a Lua table, for the capture dissector (packaging/wireshark/plovex.lua),
// which decodes calls and replies by it: the methods by code with their inputs and results,
// and every record the interface uses, each field as {name, type string}.
#pragma once

#include <string>

#include "idl/definitions.h"
#include "idl/program.h"

namespace plovex::idl {

/// The content of INTERFACE.lua: a chunk that returns the table.
std::string luaTable(const Program& program, const Interface& interface);

}  // namespace plovex::idl
