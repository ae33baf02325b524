// SPDX-License-Identifier: Apache-2.0
// The one connection of this process, shared by defaultServiceManager() and the serve loop,
// and the names this process registered, so that a new connection can register them again.
#pragma once

#include <vector>

#include "platform/binder.h"
#include "platform/client/connection.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"

namespace plovex {

class ServiceManager;

/// The socket of the manager: $PLOVEX_SOCKET when set and not empty, else the system's.
const char* managerSocketPath();

/// The live connection, or null; never connects.
sp<Connection> currentConnection();

/// A remembered name that a new connection could not register again, and why.
struct RefusedName {
  String16 name;
  status_t status;
};

/// The live connection, connecting when there is none (or it was lost). A new connection
/// registers every remembered name again before this returns; `registration` (optional) gets
/// OK, or PERMISSION_DENIED when names were remembered and none could be registered again,
/// and `refused` (optional) every name that could not be.
/// Null at once when nothing accepts at managerSocketPath().
sp<Connection> establishConnection(status_t* registration = nullptr,
                                   std::vector<RefusedName>* refused = nullptr);

/// Whether this process ever had a connection.
bool hadConnection();

/// Notes that `name` is registered as `service`, replacing an earlier entry of that name.
void rememberRegistration(const String16& name, const sp<IBinder>& service);
/// Forgets `name`: a later connection does not register it again.
void forgetRegistration(const String16& name);

/// disconnectManager(), and forgets too that there ever was a connection and the socket
/// setManagerSocket() named: the process is as it started. For tests that each play a daemon
/// of their own, one after another in one process.
void resetProcessConnection();

/// The manager proxy of the live connection, connecting when there is none; null at once when
/// nothing accepts. What defaultServiceManager() returns.
sp<ServiceManager> currentServiceManager();

}  // namespace plovex
