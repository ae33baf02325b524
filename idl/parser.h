// SPDX-License-Identifier: Apache-2.0
// The parser of one interface file: text in, a File or the first error out. Names are checked
// here (C++ keywords, reserved identifiers, the names the generated code keeps for itself);
// what needs other files (the types a name refers to, imports) is checked by the Program.
#pragma once

#include <string>
#include <string_view>

#include "idl/definitions.h"

namespace plovex::idl {

/// The largest interface file read, in bytes.
constexpr size_t MAX_FILE_SIZE = 1 << 20;
/// How deep `list<...>` may nest in one type.
constexpr int MAX_TYPE_DEPTH = 16;
/// The longest identifier (one part of a qualified name), in bytes.
constexpr size_t MAX_IDENTIFIER = 128;
/// Method codes run from 1 to this; the codes above are the platform's.
constexpr uint32_t MAX_METHOD_CODE = 0x00FFFFFF;

/// Parses `text`, the content of `path`. True with `file` filled, or false with `error` set
/// (and `file` unspecified).
bool parseFile(const std::string& path, std::string_view text, File& file, Error& error);

/// Why `name` cannot name something in an interface file ("" when it can): a C++ keyword, a
/// word of the language, or a reserved identifier.
std::string refusedName(std::string_view name);

}  // namespace plovex::idl
