// SPDX-License-Identifier: Apache-2.0
// One interface as a dissector table, for the capture dissector (packaging/wireshark/plovex.lua),
// which decodes calls and replies by it: the methods by code with their inputs and results, and
// every record the interface uses. A table is data, never code: plain lines of ASCII words that
// the dissector parses (docs/interfaces.md, "Dissector tables"), so that a table from any folder
// can describe an interface and can do nothing else.
#pragma once

#include <string>

#include "idl/definitions.h"
#include "idl/program.h"

namespace plovex::idl {

/// The first line of every table: the format and its version.
constexpr char DISSECTOR_TABLE_HEADER[] = "plovex dissector table 1";

/// A type as the table writes it: words separated by spaces, the outer type first
/// ("list record example.Entry", "interface? example.IGreeter").
std::string tableType(const Type& type);

/// The content of INTERFACE.table.
std::string dissectorTable(const Program& program, const Interface& interface);

}  // namespace plovex::idl
