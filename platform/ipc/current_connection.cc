#include "platform/ipc/current_connection.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ipc/remote_service_manager.h"

namespace plovex {

namespace {

constexpr char DEFAULT_SOCKET[] = "/run/plovex/plovexd.sock";

struct Registration {
  String16 name;
  sp<IBinder> service;
};

// Never destroyed: serve-loop threads and proxies may still use it while the process exits.
struct ProcessLink {
  std::mutex mutex;  // connection, manager, everConnected
  sp<Connection> connection;
  sp<RemoteServiceManager> manager;
  bool everConnected = false;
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
// were some and none was accepted.
status_t registerAgain(RemoteServiceManager& manager) {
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
    anyAccepted = anyAccepted || status == OK;
    anyDenied = anyDenied || status == PERMISSION_DENIED;
  }
  return !anyAccepted && anyDenied ? PERMISSION_DENIED : OK;
}

}  // namespace

const char* managerSocketPath() {
  const char* path = std::getenv("PLOVEX_SOCKET");
  return path != nullptr && path[0] != '\0' ? path : DEFAULT_SOCKET;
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

sp<Connection> establishConnection(status_t* registration) {
  ProcessLink& link = processLink();
  sp<RemoteServiceManager> fresh;
  sp<Connection> connection;
  {
    std::lock_guard lock(link.mutex);
    if (registration != nullptr) *registration = OK;
    if (link.connection != nullptr && link.connection->isAlive()) return link.connection;
    connection = Connection::connectTo(managerSocketPath());
    if (connection == nullptr) return nullptr;
    fresh = makeShared<RemoteServiceManager>(connection);
    // The old manager and connection may be the last references to proxies of the lost
    // connection; they are dropped outside the lock, when `fresh` and `connection` swap out.
    std::swap(link.connection, connection);
    std::swap(link.manager, fresh);
    link.everConnected = true;
  }
  // `connection` and `fresh` now hold the old pair; take the new one for the registrations.
  connection.clear();
  fresh.clear();
  sp<RemoteServiceManager> manager;
  {
    std::lock_guard lock(link.mutex);
    manager = link.manager;
    connection = link.connection;
  }
  // Registering transacts, and a handler may run meanwhile; it may call
  // defaultServiceManager(), so no lock is held here.
  status_t status = manager != nullptr ? registerAgain(*manager) : OK;
  if (registration != nullptr) *registration = status;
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

sp<ServiceManager> currentServiceManager() {
  sp<Connection> connection = establishConnection();
  if (connection == nullptr) return nullptr;
  ProcessLink& link = processLink();
  std::lock_guard lock(link.mutex);
  return link.manager;
}

sp<ServiceManager> defaultServiceManager() { return currentServiceManager(); }

}  // namespace plovex
