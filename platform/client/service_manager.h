// SPDX-License-Identifier: Apache-2.0
// The service manager: the ServiceManager interface (of the value types) and
// defaultServiceManager(), the manager of this process: the connection to plovexd, made on first
// use (current_connection.h holds it). Included and installed as "platform/service_manager.h".
#pragma once

#include <string>

#include "platform/export.h"
#include "platform/service_manager_interface.h"
#include "platform/strong_pointer.h"

namespace plovex {

/// Connects to the manager at $PLOVEX_SOCKET (when set and not empty) or
/// /run/plovex/plovexd.sock and returns it, or null at once when nothing accepts there.
/// The process keeps one connection; later calls return the same manager while it lives.
PLOVEX_EXPORT sp<ServiceManager> defaultServiceManager();

/// The socket that connections of this process go to from now on, in place of $PLOVEX_SOCKET,
/// which is neither read nor written; null or an empty path goes back to $PLOVEX_SOCKET (or the
/// system's socket). A live connection is kept as it is: see disconnectManager().
PLOVEX_EXPORT void setManagerSocket(const char* path);
/// Where the next connection of this process goes: the socket set above, else $PLOVEX_SOCKET
/// when set and not empty, else systemManagerSocket().
PLOVEX_EXPORT std::string managerSocket();
/// Where the live connection of this process went; empty when there is none.
PLOVEX_EXPORT std::string connectedManagerSocket();
/// The system's socket, /run/plovex/plovexd.sock.
PLOVEX_EXPORT const char* systemManagerSocket();
/// Drops the connection of this process, if any, and forgets the names it registered:
/// waiting and later calls on its references fail with DEAD_OBJECT, and the next
/// defaultServiceManager() makes a new connection. The serve loop's threads reconnect as
/// after any loss: stop them first.
PLOVEX_EXPORT void disconnectManager();

}  // namespace plovex
