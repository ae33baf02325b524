// SPDX-License-Identifier: Apache-2.0
// The proxies half of the library's Connection: what a RemoteObject asks of its connection (death
// links, its release when the last sp goes) and the death notices read for it (DEAD_BINDER, or
// the loss of the connection). The table itself is proxy_table.h; the reading role, the locks and
// how threads share the connection are in connection.cc, whose opening comment this follows:
// everything here takes mutex_ (noticeMutex_ first, for the link steps) and tells recipients
// only once it is let go.
#include <sys/uio.h>

#include "platform/client/connection.h"
#include "platform/client/connection_io.h"
#include "platform/client/remote_object.h"

namespace plovex {

using connection_io::part;

void Connection::deliverDeathNotice(std::unique_lock<std::mutex>& lock) {
  uint32_t handle = 0;
  const bool parsed = wire::parseDeadBinder(frame_.body, handle) == OK;
  DeathList deaths;
  if (parsed) proxies_.noteDeath(handle, deaths);
  giveUpReaderRoleLocked();
  if (!parsed) {
    loseConnection(lock);
    return;
  }
  lock.unlock();
  ProxyTable::tell(deaths);
  lock.lock();
}

void Connection::tellLostDeaths() {
  std::unique_lock lock(mutex_);
  if (lost_ && !lostDeaths_.empty()) tellLostDeathsLocked(lock);
}

void Connection::tellLostDeathsLocked(std::unique_lock<std::mutex>& lock) {
  DeathList deaths;
  deaths.swap(lostDeaths_);
  lock.unlock();
  ProxyTable::tell(deaths);
  lock.lock();
}

status_t Connection::linkToDeath(RemoteObject& proxy, const sp<DeathRecipient>& recipient) {
  if (recipient == nullptr) return BAD_VALUE;
  std::lock_guard serialized(noticeMutex_);
  {
    std::lock_guard lock(mutex_);
    ProxyTable::Link linked = proxies_.link(proxy, recipient, lost_);
    if (linked == ProxyTable::Link::DEAD) return DEAD_OBJECT;
    if (linked == ProxyTable::Link::LINKED) return OK;
  }
  Parcel request;
  request.writeInt32(static_cast<int32_t>(proxy.handle()));
  Parcel reply;
  status_t status = transact(wire::MANAGER_HANDLE, wire::REQUEST_DEATH_NOTICE, request, &reply, 0);
  if (status == OK) return OK;

  DeathList deaths;
  sp<DeathRecipient> refused;  // dropped last, unlocked
  {
    std::lock_guard lock(mutex_);
    proxies_.refuseNotice(proxy, recipient, status, refused, deaths);
  }
  ProxyTable::tell(deaths);
  return status;
}

status_t Connection::unlinkToDeath(RemoteObject& proxy, const sp<DeathRecipient>& recipient) {
  std::lock_guard serialized(noticeMutex_);
  sp<DeathRecipient> removed;  // dropped last, unlocked
  bool clear = false;
  {
    std::lock_guard lock(mutex_);
    status_t unlinked = proxies_.unlink(proxy, recipient, lost_, removed, clear);
    if (unlinked != OK) return unlinked;
  }
  if (clear) {
    // A notice that crosses this on the wire finds no recipient left.
    Parcel request;
    request.writeInt32(static_cast<int32_t>(proxy.handle()));
    Parcel reply;
    transact(wire::MANAGER_HANDLE, wire::CLEAR_DEATH_NOTICE, request, &reply, 0);
  }
  return OK;
}

void Connection::releaseProxy(RemoteObject* proxy) {
  PublishedTable doomed;  // declared first: dropped after the lock below is released
  std::lock_guard lock(mutex_);
  const uint32_t absorbed = proxies_.forget(*proxy);
  if (lost_ || absorbed == 0) return;
  if (!releases_.add(proxy->handle(), absorbed)) return;
  // Full: out now, under mutex_ so that no later release overtakes these.
  uint8_t frames[ReleaseQueue::CAPACITY];
  iovec parts[] = {part(frames, releases_.take(frames))};
  if (!sendFrame(parts, 1)) doomed = markLostLocked();
}

}  // namespace plovex
