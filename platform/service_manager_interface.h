// SPDX-License-Identifier: Apache-2.0
// The service manager: the registry of services by name, as an interface that a connection to
// plovexd (platform/service_manager.h) or a test's fake implements. Installed
// programs include platform/service_manager.h, which has defaultServiceManager() besides.
#pragma once

#include <cstdint>

#include "platform/binder.h"
#include "platform/export.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"
#include "platform/vector.h"

namespace plovex {

/// One registered name and the process that serves it, as listServiceHolders() gives them.
/// Every field but the name comes from the manager and describes another process: a program
/// escapes the texts where it shows them.
struct ServiceHolder {
  String16 name;
  /// The interface descriptor of the object behind the name, when the manager knows it (the
  /// library tells it for its objects); else empty.
  String16 descriptor;
  /// The process that serves the name (the owner of the object): its pid, 0 when not known.
  int32_t pid = 0;
  /// Its uid; UNKNOWN_UID when not known.
  uint32_t uid = UNKNOWN_UID;
  /// The name the process gives itself, when the manager can tell and shows it to the caller's
  /// uid; else empty.
  String16 processName;

  static constexpr uint32_t UNKNOWN_UID = UINT32_MAX;
};

class PLOVEX_EXPORT ServiceManager : public RefBase {
 public:
  /// Returns the binder registered as `name`, or null if there is none. Answers at once: it
  /// never waits for a service to appear.
  virtual sp<IBinder> findService(const String16& name) = 0;
  /// The registered names, sorted by UTF-16 unit value.
  virtual Vector<String16> listServiceNames() = 0;
  /// Registers `service` (normally a LocalObject of this process) as `name`. OK, or
  /// PERMISSION_DENIED when another uid holds the name or the policy refuses it, or a failure
  /// status of the transport. A process of the uid that holds the name may replace it; the
  /// earlier holder then keeps its place in line, and when the newer one's process ends (or it
  /// steps down, removeService) the name returns to the earlier one, if it still lives. A
  /// takeover by root leaves no line behind.
  virtual status_t addService(const String16& name, const sp<IBinder>& service) = 0;

  /// Returns the binder registered as `name` as soon as it is registered (at once when it is
  /// already), or null when `timeoutMs` milliseconds pass first (0: wait as long as it takes),
  /// or the connection is lost. The manager tells the waiter when the name appears; nothing
  /// polls. A negative timeout is null at once. The default, for managers that cannot wait,
  /// answers as findService does.
  virtual sp<IBinder> waitForService(const String16& name, int timeoutMs);
  /// Steps down from `name`, registered by this process: the name goes back to the holder
  /// before it, if one of the same uid is still in line (see addService), else it is removed;
  /// and this process no longer registers it again after a reconnection. OK; NAME_NOT_FOUND
  /// when nobody holds it; PERMISSION_DENIED when this process is not one of its holders; a
  /// failure status of the transport. The default, for managers that cannot, is
  /// INVALID_OPERATION.
  virtual status_t removeService(const String16& name);
  /// Every registered name, sorted as listServiceNames() sorts them, each with what the
  /// manager tells of the process that serves it. The default, for managers that cannot tell,
  /// gives the names of listServiceNames() with nothing else known.
  virtual Vector<ServiceHolder> listServiceHolders();
};

}  // namespace plovex
