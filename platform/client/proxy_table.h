// SPDX-License-Identifier: Apache-2.0
// The proxies of one connection, one per handle, and their death state: who is to be told when
// the node behind a handle dies, whether the daemon was asked for that notice, whether the
// node died. The state is kept on each RemoteObject (it goes with the proxy, and so do its
// recipients, unlocked, when the proxy does); this table is what reads and changes it.
//
// A proxy is made by whoever finds no live one for its handle (the reader taking a handle in,
// a test) and leaves the table when its last sp goes; one whose last sp is going while a new
// delivery of its handle is read is replaced, and leaves only if it is still the one there.
// Every call is made with the connection's mutex_ held, and none drops a reference to a proxy
// or a recipient (the last one would run code that may call back in): what it takes out it
// hands to the caller, to be let go or told once the mutex is released.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/status.h"
#include "platform/strong_pointer.h"

namespace plovex {

class Connection;
class RemoteObject;

class ProxyTable {
 public:
  /// Proxies whose node died, each with the recipients to tell (in the order they linked).
  using DeathList = std::vector<std::pair<sp<RemoteObject>, std::vector<sp<DeathRecipient>>>>;

  /// The live proxy for `handle`, or null: none, or one whose last reference is going.
  sp<RemoteObject> find(uint32_t handle);
  /// The live proxy for `handle`, made (for `owner`'s connection) when there is none.
  sp<RemoteObject> obtain(uint32_t handle, Connection& owner);
  /// obtain, counting one delivery of the handle: the proxy releases that many when it goes.
  sp<RemoteObject> takeIn(uint32_t handle, Connection& owner);
  /// Takes `proxy`, whose last sp went, out of the table if it is still the one for its
  /// handle; the deliveries it absorbed, which the daemon is to be told of (RELEASE).
  uint32_t forget(RemoteObject& proxy);
  /// How many deliveries of its handle `proxy` stands for.
  static uint32_t absorbed(const RemoteObject& proxy);

  enum class Link {
    LINKED,      // linked (or was already): the daemon was asked for the notice before
    ASK_DAEMON,  // linked, the first: the caller asks the daemon (REQUEST_DEATH_NOTICE)
    DEAD,        // nothing linked: the node is dead, or the connection is lost
  };
  /// Links `recipient` to `proxy`'s death. A recipient goes into the list before the daemon is
  /// asked: a notice may be read before the daemon's answer.
  Link link(RemoteObject& proxy, const sp<DeathRecipient>& recipient, bool connectionLost);
  /// The daemon refused the notice that link() said to ask for, with `status`: `recipient`
  /// comes off again (into `refused`); when the node is dead already (DEAD_OBJECT), the
  /// recipients that linked meanwhile on other threads, and were told OK, go into `deaths`.
  void refuseNotice(RemoteObject& proxy, const sp<DeathRecipient>& recipient, status_t status,
                    sp<DeathRecipient>& refused, DeathList& deaths);
  /// Takes `recipient` off `proxy` (into `removed`): OK, or NAME_NOT_FOUND when it was not
  /// linked (or was told already). `clearNotice` is set when it was the last one and the
  /// daemon is to be told to stop (CLEAR_DEATH_NOTICE).
  status_t unlink(RemoteObject& proxy, const sp<DeathRecipient>& recipient, bool connectionLost,
                  sp<DeathRecipient>& removed, bool& clearNotice);
  /// The node behind `handle` died (DEAD_BINDER): its live proxy is dead, and its recipients go
  /// into `deaths`. A proxy whose last reference is going released the handle: nothing then.
  void noteDeath(uint32_t handle, DeathList& deaths);
  /// The connection was lost: every live proxy with recipients, as noteDeath.
  void noteAllDead(DeathList& deaths);

  /// Tells each recipient of `deaths` and empties it; with no lock held.
  static void tell(DeathList& deaths);

 private:
  // Marks `proxy` dead and moves its recipients into `deaths`.
  static void takeRecipients(sp<RemoteObject> proxy, DeathList& deaths);

  using Table = std::unordered_map<uint32_t, RemoteObject*>;
  Table proxies_;
  Table::node_type spare_;  // the entry of the last proxy that left, kept for the next one
};

}  // namespace plovex
