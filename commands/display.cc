// SPDX-License-Identifier: Apache-2.0
#include "commands/display.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/parcel_layout.h"

namespace plovex {

namespace {

// Narrows `count` units into `out` (room for one byte per unit); the bytes written. `unitAt(i)`
// is unit i, and `bytes` the same units as they lie in memory when the machine's byte order is
// the wire's (little-endian), else null. Each unit writes the most recent unit 0x00-0x7F as its
// byte, and the write counts unless that byte is 0 (also for a unit above 0x7F before any unit
// 0x00-0x7F). Text of units 0x01-0x7F alone, which names and descriptors nearly always are,
// goes four units a step.
template <typename UnitAt>
size_t narrowInto(const uint8_t* bytes, size_t count, UnitAt&& unitAt, char* out) {
  size_t i = 0;
  if (bytes != nullptr) {
    // Four units at a time while all four are 0x01-0x7F: their low bytes are the text.
    constexpr uint64_t LOW_SEVEN = 0x007F007F007F007Full;
    constexpr uint64_t ONES = 0x0001000100010001ull;
    constexpr uint64_t TOPS = 0x8000800080008000ull;
    for (; i + 4 <= count; i += 4) {
      uint64_t four;
      std::memcpy(&four, bytes + 2 * i, sizeof four);
      // No unit above 0x7F, and none 0 (a 0 lane borrows into its top bit when 1 is taken).
      if ((four & ~LOW_SEVEN) != 0 || ((four - ONES) & TOPS) != 0) break;
      // Bytes 0-1 then hold units 0 and 1, bytes 4-5 units 2 and 3.
      const uint64_t pairs = four | four >> 8;
      const auto packed = static_cast<uint32_t>((pairs & 0xFFFF) | (pairs >> 16 & 0xFFFF0000));
      std::memcpy(out + i, &packed, sizeof packed);
    }
  }
  size_t length = i;
  char last = i > 0 ? out[i - 1] : 0;
  for (; i < count; ++i) {
    const char16_t unit = unitAt(i);
    last = unit <= 0x7F ? static_cast<char>(unit) : last;
    out[length] = last;
    length += last != 0 ? 1 : 0;
  }
  return length;
}

// Writes what narrowInto makes of `count` units as one piece, from a buffer on the stack for
// the names and descriptors of a listing (two per line).
template <typename UnitAt>
void writeNarrowedUnits(TextOutput& out, const uint8_t* bytes, size_t count, UnitAt&& unitAt) {
  char local[256];
  std::unique_ptr<char[]> large;
  char* narrowed = local;
  if (count > sizeof local) {
    large = std::make_unique_for_overwrite<char[]>(count);
    narrowed = large.get();
  }
  const size_t length = narrowInto(bytes, count, unitAt, narrowed);
  if (length > 0) out.write(narrowed, length);
}

constexpr bool WIRE_ORDER = std::endian::native == std::endian::little;

}  // namespace

void writeNarrowed(TextOutput& out, const String16& text) {
  const std::u16string& units = text.units();
  const auto* bytes = WIRE_ORDER ? reinterpret_cast<const uint8_t*>(units.data()) : nullptr;
  writeNarrowedUnits(out, bytes, units.size(), [&](size_t i) { return units[i]; });
}

void writeNarrowedWire(TextOutput& out, const uint8_t* units, size_t count) {
  writeNarrowedUnits(out, WIRE_ORDER ? units : nullptr, count,
                     [&](size_t i) { return parcel_layout::loadUnit(units + 2 * i); });
}

}  // namespace plovex
