// SPDX-License-Identifier: Apache-2.0
// The service manager as seen through a connection: handle 0, with the codes of wire.h.
#pragma once

#include "platform/client/connection.h"
#include "platform/service_manager_interface.h"

namespace plovex {

class RemoteServiceManager : public ServiceManager {
 public:
  explicit RemoteServiceManager(sp<Connection> connection);

  sp<IBinder> findService(const String16& name) override;
  /// Joins the manager's pages; on a failure, the names read until then. The list ends at the
  /// announced total or at the first page that brings no name, whichever comes first.
  Vector<String16> listServiceNames() override;
  /// Joins the manager's pages of holders as listServiceNames() joins its names.
  Vector<ServiceHolder> listServiceHolders() override;
  /// Registers and, on success, remembers the name for a later connection.
  status_t addService(const String16& name, const sp<IBinder>& service) override;
  /// One WAIT_FOR_SERVICE call whose call timeout is `timeoutMs`; on TIMED_OUT it is
  /// cancelled (CANCEL), which ends the wait in the daemon too.
  sp<IBinder> waitForService(const String16& name, int timeoutMs) override;
  /// Steps down and forgets the name, so that a later connection does not register it again.
  status_t removeService(const String16& name) override;

  /// Registers without remembering (for registering the remembered names again).
  status_t registerService(const String16& name, const sp<IBinder>& service);

  const sp<Connection>& connection() const { return connection_; }

 private:
  const sp<Connection> connection_;
};

}  // namespace plovex
