// The service manager: the registry of services by name.
#pragma once

#include "platform/binder.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"
#include "platform/vector.h"

namespace plovex {

class ServiceManager : public RefBase {
 public:
  /// Returns the binder registered as `name`, or null if there is none. Answers at once: it
  /// never waits for a service to appear.
  virtual sp<IBinder> findService(const String16& name) = 0;
  /// The registered names, sorted by UTF-16 unit value.
  virtual Vector<String16> listServiceNames() = 0;
  /// Registers `service` (normally a LocalObject of this process) as `name`. OK, or
  /// PERMISSION_DENIED when another uid holds the name or the policy refuses it, or a failure
  /// status of the transport.
  virtual status_t addService(const String16& name, const sp<IBinder>& service) = 0;
};

/// Connects to the manager at $PLOVEX_SOCKET (when set and not empty) or
/// /run/plovex/plovexd.sock and returns it, or null at once when nothing accepts there.
/// The process keeps one connection; later calls return the same manager while it lives.
sp<ServiceManager> defaultServiceManager();

}  // namespace plovex
