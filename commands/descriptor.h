// SPDX-License-Identifier: Apache-2.0
// The interface-descriptor query that every service answers for itself.
#pragma once

#include <cstdint>

#include "platform/binder.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"

namespace plovex {

/// Asks `binder` for the UTF-16 name of the interface it implements: one two-way transaction
/// INTERFACE_DESCRIPTOR_CODE with an empty request and flags 0, whose reply's first value is read
/// as a string. Every failure gives the empty string and nothing else: a null binder (then no
/// transaction is sent), a non-zero status (the reply is then not read, whatever it holds).
/// Values after the string in the reply are ignored. Keeps no reference after it returns.
String16 queryInterfaceDescriptor(sp<IBinder> binder);

}  // namespace plovex
