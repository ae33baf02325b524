// SPDX-License-Identifier: Apache-2.0
// Rendering of UTF-16 names and descriptors for the listing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/strings.h"
#include "platform/text_output.h"

namespace plovex {

/// Writes UTF-16 text to `out` narrowed to 8-bit text, one unit at a time, without decoding
/// characters, as one piece (none when nothing is left):
///   - a unit 0x01-0x7F appends its own byte;
///   - the unit 0x0000 appends nothing;
///   - a unit above 0x7F appends the byte of the most recent unit 0x00-0x7F of this input
///     again, so it shows nothing after a 0x0000 unit, and nothing when no unit 0x00-0x7F came
///     before it (the remembered byte starts as 0: nothing unset is ever read).
/// So every unit appends at most one byte, and the result never holds a zero byte. Nothing
/// carries over from one call to the next.
void writeNarrowed(TextOutput& out, const String16& text);
/// writeNarrowed for `count` units as they lie in a parcel (two bytes each, low byte first).
void writeNarrowedWire(TextOutput& out, const uint8_t* units, size_t count);

}  // namespace plovex
