// SPDX-License-Identifier: Apache-2.0
#include "commands/output.h"

namespace plovex {

namespace {
// Null means no replacement. The getters test these pointers on every call, so a swap shows at the
// next call but not through a reference already obtained.
TextOutput* replacedResults = nullptr;
TextOutput* replacedDiagnostics = nullptr;
}  // namespace

TextOutput& resultStream() { return replacedResults != nullptr ? *replacedResults : aout; }

TextOutput& diagnosticStream() {
  return replacedDiagnostics != nullptr ? *replacedDiagnostics : aerr;
}

void replaceStreamsForTesting(TextOutput* results, TextOutput* diagnostics) {
  replacedResults = results;
  replacedDiagnostics = diagnostics;
}

}  // namespace plovex
