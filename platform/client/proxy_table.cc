// SPDX-License-Identifier: Apache-2.0
#include "platform/client/proxy_table.h"

#include <algorithm>

#include "platform/client/connection.h"
#include "platform/client/remote_object.h"

namespace plovex {

// Maps each handle to a raw pointer, so the table itself keeps no proxy alive; find turns that
// pointer into a counted reference, and obtain and takeIn build on it. The death functions change
// the state stored on the proxy and collect whom to tell in a DeathList. The caller holds the
// connection's mutex for all of this, then passes the list to tell after releasing it.
sp<RemoteObject> ProxyTable::find(uint32_t handle) {
  auto found = proxies_.find(handle);
  if (found == proxies_.end() || !found->second->tryIncStrong(this)) return nullptr;
  sp<RemoteObject> proxy(found->second);
  found->second->decStrong(this);  // the sp holds its own reference now
  return proxy;
}

sp<RemoteObject> ProxyTable::obtain(uint32_t handle, Connection& owner) {
  sp<RemoteObject> proxy = find(handle);
  if (proxy != nullptr) return proxy;
  // None, or one whose last reference is going: it waits for the mutex in forget() and then
  // leaves the table only if it is still the one there.
  proxy = sp<RemoteObject>(new RemoteObject(sp<Connection>(&owner), handle));
  auto found = proxies_.find(handle);
  // find may have returned null although an entry exists, for a proxy on its way out. Its pointer
  // is overwritten, since emplace would leave the old one in place.
  if (found != proxies_.end()) {
    found->second = proxy.get();
  } else if (!spare_.empty()) {
    // The entry of a proxy that went, reused: a run of look-ups allocates no entry each.
    spare_.key() = handle;
    spare_.mapped() = proxy.get();
    // The handle has no entry here, so the insert succeeds and leaves spare_ empty, ready to keep
    // another node.
    proxies_.insert(std::move(spare_));
  } else {
    proxies_.emplace(handle, proxy.get());
  }
  return proxy;
}

// Two deliveries of handle 5 yield the same proxy with absorbed_ at 2, the count forget later
// returns for the RELEASE.
sp<RemoteObject> ProxyTable::takeIn(uint32_t handle, Connection& owner) {
  sp<RemoteObject> proxy = obtain(handle, owner);
  ++proxy->absorbed_;
  return proxy;
}

uint32_t ProxyTable::forget(RemoteObject& proxy) {
  auto found = proxies_.find(proxy.handle_);
  // The address is compared because a newer proxy may have taken over the handle; that one stays,
  // while the old one's count is still returned.
  if (found != proxies_.end() && found->second == &proxy) {
    if (spare_.empty()) {
      spare_ = proxies_.extract(found);
    } else {
      proxies_.erase(found);
    }
  }
  return proxy.absorbed_;
}

uint32_t ProxyTable::absorbed(const RemoteObject& proxy) { return proxy.absorbed_; }

ProxyTable::Link ProxyTable::link(RemoteObject& proxy, const sp<DeathRecipient>& recipient,
                                  bool connectionLost) {
  if (connectionLost || proxy.dead_) return Link::DEAD;
  auto& recipients = proxy.recipients_;
  if (std::find(recipients.begin(), recipients.end(), recipient) != recipients.end()) {
    return Link::LINKED;
  }
  recipients.push_back(recipient);
  if (proxy.noticeAsked_) return Link::LINKED;
  // Set before the daemon has answered, so a thread linking meanwhile gets LINKED and does not ask
  // twice; refuseNotice takes it back.
  proxy.noticeAsked_ = true;
  return Link::ASK_DAEMON;
}

void ProxyTable::refuseNotice(RemoteObject& proxy, const sp<DeathRecipient>& recipient,
                              status_t status, sp<DeathRecipient>& refused, DeathList& deaths) {
  auto& recipients = proxy.recipients_;
  auto mine = std::find(recipients.begin(), recipients.end(), recipient);
  // The recipient may be gone already, through an unlink or a death notice read first; refused is
  // then left as it was.
  if (mine != recipients.end()) {
    refused = std::move(*mine);
    recipients.erase(mine);
  }
  proxy.noticeAsked_ = false;
  if (status != DEAD_OBJECT || proxy.dead_) return;
  if (recipients.empty()) {
    // Nobody is left to tell, but the mark is still needed so that later links answer DEAD.
    proxy.dead_ = true;
    return;
  }
  takeRecipients(sp<RemoteObject>(&proxy), deaths);
}

status_t ProxyTable::unlink(RemoteObject& proxy, const sp<DeathRecipient>& recipient,
                            bool connectionLost, sp<DeathRecipient>& removed, bool& clearNotice) {
  auto& recipients = proxy.recipients_;
  auto found = std::find(recipients.begin(), recipients.end(), recipient);
  if (found == recipients.end()) return NAME_NOT_FOUND;
  removed = std::move(*found);
  recipients.erase(found);
  // With a and b linked, removing a gives false and removing b gives true. A dead node or a lost
  // connection leaves nothing to cancel.
  clearNotice = recipients.empty() && proxy.noticeAsked_ && !proxy.dead_ && !connectionLost;
  if (clearNotice) proxy.noticeAsked_ = false;
  return OK;
}

void ProxyTable::noteDeath(uint32_t handle, DeathList& deaths) {
  sp<RemoteObject> proxy = find(handle);
  if (proxy != nullptr) takeRecipients(std::move(proxy), deaths);
}

void ProxyTable::noteAllDead(DeathList& deaths) {
  for (auto& [handle, proxy] : proxies_) {
    // Skipped proxies are not marked dead; link learns of the loss from its connectionLost
    // argument instead.
    if (proxy->recipients_.empty()) continue;
    sp<RemoteObject> held = find(handle);
    if (held != nullptr) takeRecipients(std::move(held), deaths);
  }
}

void ProxyTable::takeRecipients(sp<RemoteObject> proxy, DeathList& deaths) {
  proxy->dead_ = true;
  // Moving the list out means a repeated notice adds only a pair with no recipients, so nobody is
  // told twice. The proxy's reference travels along, which keeps it alive until tell.
  std::vector<sp<DeathRecipient>> recipients = std::move(proxy->recipients_);
  proxy->recipients_.clear();
  deaths.emplace_back(std::move(proxy), std::move(recipients));
}

void ProxyTable::tell(DeathList& deaths) {
  for (auto& [proxy, recipients] : deaths) {
    sp<IBinder> who = proxy;
    // A recipient may link or unlink from inside this call; the loop is unaffected, as it walks a
    // list already detached from the proxy.
    for (const sp<DeathRecipient>& recipient : recipients) recipient->binderDied(who);
  }
  deaths.clear();
}

}  // namespace plovex
