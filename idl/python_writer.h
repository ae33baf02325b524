// SPDX-License-Identifier: Apache-2.0
// One interface as a typed Python module (docs/python.md, "Typed modules"): its records as
// dataclasses with annotated fields, a proxy class and a service base class whose methods carry
// the types of their inputs and results, over the module plovex at run time (the description
// is embedded, so the module needs no file of descriptions). Every text of the input (docs,
// the file name) reaches the module only inside escaped string literals or comments.
#pragma once

#include <string>

#include "idl/definitions.h"
#include "idl/model/definitions.h"
#include "idl/program.h"

namespace plovex::idl {

/// The module's name: the interface's qualified name with its dots as underscores
/// ("example_ICalculator"); the file is that name and ".py".
std::string pythonModuleName(const Interface& interface);

/// The content of the module of `interface`; false with `error` set when a name of it cannot
/// be a Python name (a method named as a Python keyword).
bool pythonModule(const Program& program, const Interface& interface, std::string& module,
                  Error& error);

}  // namespace plovex::idl
