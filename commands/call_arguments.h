// SPDX-License-Identifier: Apache-2.0
// The typed arguments of `plovex call` and the request they build.
//
//   i32 INT       writeInt32(atoi(INT))
//   s16 STR       writeString16(STR)
//   null          writeStrongBinder(null)
//   intent K=V... an intent record: action, data, type (nullable strings), launchFlags (int32),
//                 component (nullable string), then the int32 values 0 and -1
#pragma once

#include "platform/parcel.h"

namespace plovex {

/// Appends the call arguments from argv[optind] on to `request`, advancing `optind` past each
/// argument it consumes. Returns false once every argument is consumed (`status` untouched).
/// On an argument error (an "i32" or "s16" without its operand, or a word that is none of the
/// argument words) it writes the diagnostic, sets `status` to USAGE_ERROR_EXIT (commands.h) and
/// returns true, leaving the request with what came before the failing word; no later argument
/// is read.
///
/// The words of an intent are split in place: the "=" after a key and the one after a value
/// become string ends, so `argv`'s strings change. An intent takes every following word that
/// has a key; the first word without one (empty, or only "=") ends it and is then reported as
/// an unknown option.
bool writeCallArguments(Parcel& request, int argc, char** argv, int& status);

/// Writes `text` as a string, or the null string (int32 -1) when `text` is null. The empty
/// text is a string, not null.
void writeNullableString16(Parcel& parcel, const char* text);

}  // namespace plovex
