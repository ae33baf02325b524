// SPDX-License-Identifier: Apache-2.0
#include "platform/client/current_connection.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/client/remote_service_manager.h"
#include "platform/service_manager.h"
#include "platform/wire/wire.h"

namespace plovex {

namespace {

struct Registration {
  String16 name;
  sp<IBinder> service;
};

// Never destroyed: serve-loop threads and proxies may still use it while the process exits.
struct ProcessLink {
  std::mutex mutex;  // connection, manager, everConnected, socket, connectedTo
  sp<Connection> connection;
  sp<RemoteServiceManager> manager;
  bool everConnected = false;
  std::string socket;       // setManagerSocket()'s, empty for $PLOVEX_SOCKET
  std::string connectedTo;  // where `connection` went
  // Only the thread that made a connection registers on it; others may find a name missing
  // for that moment, as they would while the service starts.
  std::mutex registrationsMutex;
  std::vector<Registration> registrations;
};

ProcessLink& processLink() {
  static ProcessLink* link = new ProcessLink;
  return *link;
}

// Registers the remembered names on a new connection: OK, or PERMISSION_DENIED when there
// were some and none was accepted. The names refused go to `refused`.
status_t registerAgain(RemoteServiceManager& manager, std::vector<RefusedName>* refused) {
  std::vector<Registration> remembered;
  {
    std::lock_guard lock(processLink().registrationsMutex);
    remembered = processLink().registrations;
  }
  if (remembered.empty()) return OK;
  bool anyAccepted = false;
  bool anyDenied = false;
  for (const Registration& entry : remembered) {
    status_t status = manager.registerService(entry.name, entry.service);
    if (status != OK && refused != nullptr) refused->push_back({entry.name, status});
    anyAccepted = anyAccepted || status == OK;
    anyDenied = anyDenied || status == PERMISSION_DENIED;
  }
  return !anyAccepted && anyDenied ? PERMISSION_DENIED : OK;
}

}  // namespace

const char* managerSocketPath() { return wire::socketPathFromEnvironment(); }

namespace {
std::string nextSocketLocked(const ProcessLink& link) {
  return link.socket.empty() ? std::string(managerSocketPath()) : link.socket;
}
}  // namespace

void setManagerSocket(const char* path) {
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  link.socket = path != nullptr ? path : "";
}

std::string managerSocket() {
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  return nextSocketLocked(link);
}

std::string connectedManagerSocket() {
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  if (link.connection != nullptr && link.connection->isAlive()) return link.connectedTo;
  return std::string();
}

const char* systemManagerSocket() { return wire::DEFAULT_SOCKET_PATH; }

void disconnectManager() {
  ProcessLink& link = processLink();
  sp<Connection> dropped;
  sp<RemoteServiceManager> droppedManager;
  std::vector<Registration> forgotten;
  {
    std::lock_guard lock(link.mutex);
    dropped = std::exchange(link.connection, nullptr);
    droppedManager = std::exchange(link.manager, nullptr);
    link.connectedTo.clear();
  }
  {
    std::lock_guard lock(link.registrationsMutex);
    forgotten.swap(link.registrations);
  }
  if (dropped != nullptr) {
    dropped->disconnect();
    dropped->tellLostDeaths();
  }
}

sp<Connection> currentConnection() {
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  if (link.connection != nullptr && link.connection->isAlive()) return link.connection;
  return nullptr;
}

bool hadConnection() {
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  return link.everConnected;
}

sp<Connection> establishConnection(status_t* registration, std::vector<RefusedName>* refused) {
  ProcessLink& link = processLink();
  if (registration != nullptr) *registration = OK;
  // The lost pair may hold the last references to proxies of the lost connection, whose
  // release takes other locks: they are dropped after link.mutex, at the end of this function.
  sp<Connection> lost;
  sp<RemoteServiceManager> lostManager;
  sp<Connection> connection;
  sp<RemoteServiceManager> manager;
  {
    std::lock_guard lock(link.mutex);
    if (link.connection != nullptr && link.connection->isAlive()) return link.connection;
    std::string path = nextSocketLocked(link);
    connection = Connection::connectTo(path.c_str());
    if (connection == nullptr) return nullptr;
    link.connectedTo = std::move(path);
    manager = makeShared<RemoteServiceManager>(connection);
    lost = std::exchange(link.connection, connection);
    lostManager = std::exchange(link.manager, manager);
    link.everConnected = true;
  }
  // Registering transacts, and a handler may run meanwhile and call defaultServiceManager():
  // no lock is held here.
  status_t status = registerAgain(*manager, refused);
  if (registration != nullptr) *registration = status;
  // The proxies of the lost connection are dead: whoever linked to them hears it now, if no
  // thread waiting on that connection told them yet.
  if (lost != nullptr) lost->tellLostDeaths();
  return connection;
}

void rememberRegistration(const String16& name, const sp<IBinder>& service) {
  ProcessLink& link = processLink();
  sp<IBinder> replaced;  // dropped after the lock
  std::lock_guard lock(link.registrationsMutex);
  for (Registration& entry : link.registrations) {
    if (entry.name == name) {
      replaced = std::exchange(entry.service, service);
      return;
    }
  }
  link.registrations.push_back({name, service});
}

void forgetRegistration(const String16& name) {
  ProcessLink& link = processLink();
  sp<IBinder> forgotten;  // dropped after the lock
  std::lock_guard lock(link.registrationsMutex);
  for (auto it = link.registrations.begin(); it != link.registrations.end(); ++it) {
    if (it->name == name) {
      forgotten = std::move(it->service);
      link.registrations.erase(it);
      return;
    }
  }
}

void resetProcessConnection() {
  disconnectManager();
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  link.everConnected = false;
  link.socket.clear();
}

sp<ServiceManager> currentServiceManager() {
  sp<Connection> connection = establishConnection();
  if (connection == nullptr) return nullptr;
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  return link.manager;
}

sp<ServiceManager> defaultServiceManager() { return currentServiceManager(); }

}  // namespace plovex
