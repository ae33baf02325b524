// SPDX-License-Identifier: Apache-2.0
// The interface-descriptor query that every service answers for itself.
#pragma once

#include <cstdint>

#include "platform/binder.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"
#include "platform/text_output.h"

namespace plovex {

/// Asks `binder` for the UTF-16 name of the interface it implements: one two-way transaction
/// INTERFACE_DESCRIPTOR_CODE with an empty request and flags 0, whose reply's first value is read
/// as a string. Every failure gives the empty string and nothing else: a null binder (then no
/// transaction is sent), a non-zero status (the reply is then not read, whatever it holds).
/// Values after the string in the reply are ignored. Keeps no reference after it returns.
String16 queryInterfaceDescriptor(sp<IBinder> binder);

/// The same query, its answer written to `out` narrowed as writeNarrowed does, read where it
/// lies in the reply (no String16 is made of it): what the listing shows for each service.
/// Nothing is written when queryInterfaceDescriptor would give the empty string.
void writeInterfaceDescriptor(TextOutput& out, sp<IBinder> binder);

}  // namespace plovex
