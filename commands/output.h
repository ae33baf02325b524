// SPDX-License-Identifier: Apache-2.0
// Where the commands write. In the program these are always `aout` and `aerr`; a unit test may
// put recording streams in their place for its duration, so that it sees every `write` a
// command makes without touching file descriptors.
#pragma once

#include "platform/text_output.h"

namespace plovex {

/// The stream for results and the usage text: `aout`, unless a test replaced it.
TextOutput& resultStream();
/// The stream for diagnostics: `aerr`, unless a test replaced it.
TextOutput& diagnosticStream();

/// For tests only: makes resultStream() and diagnosticStream() return `results` and
/// `diagnostics`; null puts `aout` or `aerr` back. The streams must outlive their use.
void replaceStreamsForTesting(TextOutput* results, TextOutput* diagnostics);

}  // namespace plovex
