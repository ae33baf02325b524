// SPDX-License-Identifier: Apache-2.0
// A method named on the command line: by its name, or by its code (decimal or 0x...).
#pragma once

#include <string>

#include "ctl/run.h"
#include "idl/model/definitions.h"

namespace plovex::ctl {

/// The method of `interface` that `word` names; null with the diagnostic written ("did you
/// mean" a close name) and `exit` set to EXIT_NO_METHOD when there is none.
const idl::Method* findMethodByWord(Run& run, const idl::Interface& interface,
                                    const std::string& word, int& exit);

}  // namespace plovex::ctl
