// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.h"
#include "commands/output.h"
#include "platform/text_output.h"

namespace plovex {

namespace {
// "Usage: " is seven characters wide, so the program name of every form stands in one column.
// Only "i32" and "s16" are described; "null" and "intent" are accepted all the same.
constexpr char USAGE_TEXT[] =
    "Usage: plovex [-h|-?]\n"
    "       plovex list\n"
    "       plovex check SERVICE\n"
    "       plovex call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";
}  // namespace

void printUsage() { resultStream().write(USAGE_TEXT, sizeof(USAGE_TEXT) - 1); }

}  // namespace plovex
