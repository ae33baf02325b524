// SPDX-License-Identifier: Apache-2.0
// What plovexctl asks of a service besides its methods: the interface descriptor that every
// object answers, and the message a failing reply may carry.
#pragma once

#include <optional>
#include <string>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::ctl {

/// Asks `binder` for its interface descriptor: OK with `descriptor` set, or the call's status
/// (BAD_VALUE for a reply that holds no string).
status_t queryDescriptor(IBinder& binder, String16& descriptor);

/// The most UTF-16 units of a failing reply's message.
constexpr size_t MOST_MESSAGE_UNITS = 512;

/// The message of a reply whose status is not OK: its whole data is one String16 of at most
/// MOST_MESSAGE_UNITS units, or there is none.
std::optional<String16> failureMessage(const Parcel& reply);

}  // namespace plovex::ctl
