// SPDX-License-Identifier: Apache-2.0
// What plovexctl asks of every service besides its methods: the interface descriptor.
#pragma once

#include "platform/binder.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::ctl {

/// Asks `binder` for its interface descriptor: OK with `descriptor` set, or the call's status
/// (BAD_VALUE for a reply that holds no string).
status_t queryDescriptor(IBinder& binder, String16& descriptor);

}  // namespace plovex::ctl
