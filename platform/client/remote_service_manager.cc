// SPDX-License-Identifier: Apache-2.0
#include "platform/client/remote_service_manager.h"

#include <utility>

#include "platform/client/current_connection.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/wire/wire.h"

namespace plovex {

using wire::MANAGER_HANDLE;

RemoteServiceManager::RemoteServiceManager(sp<Connection> connection)
    : connection_(std::move(connection)) {}

sp<IBinder> RemoteServiceManager::findService(const String16& name) {
  ReusedParcels parcels;  // a listing looks up every name
  Parcel& request = parcels.request();
  request.writeString16(name);
  Parcel& reply = parcels.reply();
  if (connection_->transact(MANAGER_HANDLE, wire::CHECK_SERVICE, request, &reply, 0) != OK) {
    return nullptr;
  }
  sp<IBinder> service = reply.readStrongBinder();
  return reply.errorCheck() == OK ? service : nullptr;
}

Vector<String16> RemoteServiceManager::listServiceNames() {
  // A page's total is what the daemon says, not a promise: nothing is reserved for it, and a
  // page that brings no name ends the list whatever the total said. Each page is one call,
  // with its own deadline.
  Vector<String16> names;
  Parcel request;
  Parcel reply;
  for (;;) {
    request.clear();
    request.writeInt32(static_cast<int32_t>(names.size()));
    if (connection_->transact(MANAGER_HANDLE, wire::LIST_SERVICES, request, &reply, 0) != OK) {
      break;
    }
    int32_t total = reply.readInt32();
    int32_t count = reply.readInt32();
    if (reply.errorCheck() != OK || count <= 0) break;
    for (int32_t i = 0; i < count; ++i) {
      String16 name = reply.readString16();
      if (reply.errorCheck() != OK) return names;
      names.add(std::move(name));
    }
    if (names.size() >= static_cast<size_t>(total)) break;
  }
  return names;
}

Vector<ServiceHolder> RemoteServiceManager::listServiceHolders() {
  // Paged as the names are: the total is a claim, and a page that brings no entry, or one that
  // does not read whole, ends the list.
  Vector<ServiceHolder> holders;
  Parcel request;
  Parcel reply;
  for (;;) {
    request.clear();
    request.writeInt32(static_cast<int32_t>(holders.size()));
    if (connection_->transact(MANAGER_HANDLE, wire::LIST_SERVICE_HOLDERS, request, &reply, 0) !=
        OK) {
      break;
    }
    int32_t total = reply.readInt32();
    int32_t count = reply.readInt32();
    if (reply.errorCheck() != OK || count <= 0) break;
    for (int32_t i = 0; i < count; ++i) {
      ServiceHolder holder;
      holder.name = reply.readString16();
      holder.descriptor = reply.readString16();
      holder.pid = reply.readInt32();
      holder.uid = static_cast<uint32_t>(reply.readInt32());
      holder.processName = reply.readString16();
      if (reply.errorCheck() != OK) return holders;
      holders.add(std::move(holder));
    }
    if (holders.size() >= static_cast<size_t>(total)) break;
  }
  return holders;
}

status_t RemoteServiceManager::registerService(const String16& name, const sp<IBinder>& service) {
  Parcel request;
  request.writeString16(name);
  request.writeStrongBinder(service);
  Parcel reply;
  return connection_->transact(MANAGER_HANDLE, wire::ADD_SERVICE, request, &reply, 0);
}

sp<IBinder> RemoteServiceManager::waitForService(const String16& name, int timeoutMs) {
  if (timeoutMs < 0) return nullptr;
  Parcel request;
  request.writeString16(name);
  Parcel reply;
  status_t status;
  {
    CallTimeoutScope wait(timeoutMs);
    status = connection_->transact(MANAGER_HANDLE, wire::WAIT_FOR_SERVICE, request, &reply, 0);
  }
  if (status != OK) return nullptr;
  sp<IBinder> service = reply.readStrongBinder();
  return reply.errorCheck() == OK ? service : nullptr;
}

status_t RemoteServiceManager::removeService(const String16& name) {
  Parcel request;
  request.writeString16(name);
  Parcel reply;
  status_t status = connection_->transact(MANAGER_HANDLE, wire::REMOVE_SERVICE, request, &reply, 0);
  if (status == OK) forgetRegistration(name);
  return status;
}

status_t RemoteServiceManager::addService(const String16& name, const sp<IBinder>& service) {
  status_t status = registerService(name, service);
  if (status == OK) rememberRegistration(name, service);
  return status;
}

}  // namespace plovex
