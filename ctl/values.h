// SPDX-License-Identifier: Apache-2.0
// A call's values as a person or a script gives and reads them: the inputs from the words of
// the command line (by position or as NAME=VALUE, each read strictly by its type) or from one
// JSON document, and the results by name, as text or as JSON.
//
//   bool          true | false
//   i32 u32 i64   decimal or 0x hex, with a '-' for a negative one; in the type's range
//   s16           the word as it is (UTF-8); s16? also null
//   bytes         hex digits (two a byte), or @FILE for the bytes of FILE
//   lists, records  JSON ([1, 2], {"x": 1}), as the model's JSON form reads them
//   references    null, or the name of a service (looked up)
#pragma once

#include <string>
#include <vector>

#include "ctl/run.h"
#include "idl/model/definitions.h"
#include "idl/model/description.h"
#include "idl/model/value.h"

namespace plovex::ctl {

/// The inputs of `method` from `words` (the operands after METHOD), or from --json-args when
/// it was given. EXIT_OK with `inputs` set, one value per input; or the diagnostic written
/// (naming the argument) and EXIT_BAD_ARGUMENT or EXIT_USAGE.
int readInputs(Run& run, const idl::Description& description, const idl::Method& method,
               const std::vector<std::string>& words, std::vector<idl::Value>& inputs);

/// The results as lines "NAME = VALUE", text escaped for a terminal.
std::string resultsText(const idl::Method& method, const std::vector<idl::Value>& results);
/// The results as one JSON object by name, on one line.
std::string resultsJson(const idl::Method& method, const std::vector<idl::Value>& results);

/// A JSON object of `method`'s inputs with their zero values (records with every field), over
/// lines: what --json-args takes, ready to edit.
std::string inputTemplate(const idl::Description& description, const idl::Method& method);

}  // namespace plovex::ctl
