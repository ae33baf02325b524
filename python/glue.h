// SPDX-License-Identifier: Apache-2.0
// What the two halves of the _plovex extension share: the Python form of a binder reference,
// text in both directions, and the raising of plovex.StatusError.
//
// The extension is a client of the installed library's public headers only. It raises Python
// exceptions, which is its job as a front end; the library underneath never throws.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"

namespace plovex::python {

namespace py = pybind11;

/// plovex.Binder: one strong reference to an object, local or remote.
struct BinderRef {
  sp<IBinder> binder;
};

/// Raises plovex.StatusError (plovex.TimeoutError for TIMED_OUT) for `status`, with `what` as
/// the start of its text and `message` (a str: what the peer said) as its .message.
[[noreturn]] void raiseStatus(status_t status, const std::string& what,
                              const py::object& message = py::none());

/// The message a failing reply carries: its whole data one String16 of 1 to 512 units; None
/// for anything else.
py::object statusMessage(const Parcel& reply);

/// Text to UTF-16 units: a lone surrogate of the Python string stays one unit, so that what a
/// peer sent comes back unchanged.
String16 toString16(const py::handle& text);
py::str fromString16(const String16& text);

/// The reference that `value` stands for: None is null; a plovex.Binder is itself; anything
/// with a `binder` attribute (a plovex.LocalObject, a typed proxy) is that attribute's
/// reference. TypeError otherwise.
sp<IBinder> toBinder(const py::handle& value);
/// None for null, else a plovex.Binder.
py::object fromBinder(const sp<IBinder>& binder);

/// The value of a Python int in [low, high]; OverflowError when it lies outside, TypeError
/// when it is not an int. `type` names the type in the message ("i32").
int64_t checkedInt(const py::handle& value, int64_t low, int64_t high, const char* type);

void bindParcel(py::module_& module);

}  // namespace plovex::python
