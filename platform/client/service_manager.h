// SPDX-License-Identifier: Apache-2.0
// The service manager: the ServiceManager interface (of the value types) and
// defaultServiceManager(), the manager of this process: the connection to plovexd, made on first
// use (current_connection.h holds it). Included and installed as "platform/service_manager.h".
#pragma once

#include "platform/export.h"
#include "platform/service_manager_interface.h"
#include "platform/strong_pointer.h"

namespace plovex {

/// Connects to the manager at $PLOVEX_SOCKET (when set and not empty) or
/// /run/plovex/plovexd.sock and returns it, or null at once when nothing accepts there.
/// The process keeps one connection; later calls return the same manager while it lives.
PLOVEX_EXPORT sp<ServiceManager> defaultServiceManager();

}  // namespace plovex
