// SPDX-License-Identifier: Apache-2.0
// The C++ that an interface file becomes: for each record a struct with its writeValue and
// readValue; for each interface the abstract class, its Proxy (typed calls over an IBinder)
// and its Service (a LocalObject whose onTransact decodes, calls and encodes). The helpers
// they call live in the library (platform/interface_codec.h), so that this code stays small.
#pragma once

#include <string>

#include "idl/program.h"

namespace plovex::idl {

struct GeneratedCode {
  std::string headerName;  // "calculator.h" for calculator.idl
  std::string header;
  std::string sourceName;
  std::string source;
};

/// The header and source of the first file of `program`.
GeneratedCode generateCpp(const Program& program);

/// The file name without folders or extension: "calculator" for "a/calculator.idl".
std::string fileStem(const std::string& path);

}  // namespace plovex::idl
