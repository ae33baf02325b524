// SPDX-License-Identifier: Apache-2.0
// The objects of this process that went out on one connection, by object id, with the count of
// their LOCAL records sent that the daemon has not settled yet (OBJECT_RELEASED, wire.h). An
// object stays while that count is above 0: a handle, a name or a frame on its way elsewhere
// may still refer to it. The connection guards the table with its mutex_; nothing here drops a
// reference to an object (its destructor may call anything): what leaves the table is handed
// to the caller, to be let go once the mutex is released.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/binder.h"
#include "platform/strong_pointer.h"

namespace plovex {

class PublishedObjects {
 public:
  struct Entry {
    sp<IBinder> object;
    uint64_t records = 0;
    bool describeAgain = false;  // the daemon's node went while records were on their way
  };
  using Table = std::unordered_map<uint64_t, Entry>;

  /// The object published as `id`, or null.
  sp<IBinder> find(uint64_t id) const {
    auto found = table_.find(id);
    return found != table_.end() ? found->second.object : nullptr;
  }

  /// Counts one more record of `object` (its id `id`) sent. True when the daemon is to be told
  /// the object's descriptor with it: the first record, or the first since the daemon let a
  /// node of it go while more records were on their way (it makes a new node, with no
  /// descriptor).
  bool noteRecordSent(uint64_t id, const sp<IBinder>& object) {
    auto [entry, first] = table_.try_emplace(id, Entry{object});
    ++entry->second.records;
    if (!first && !entry->second.describeAgain) return false;
    entry->second.describeAgain = false;
    return true;
  }

  /// Settles `count` records of `id`. When that was every record sent (or more, a daemon's
  /// mistake, which frees it just the same), the object leaves the table and is returned, for
  /// the caller to drop; else null.
  sp<IBinder> settle(uint64_t id, uint32_t count) {
    auto found = table_.find(id);
    if (found == table_.end()) return nullptr;
    Entry& entry = found->second;
    if (entry.records > count) {
      entry.records -= count;
      entry.describeAgain = true;
      return nullptr;
    }
    sp<IBinder> released = std::move(entry.object);
    table_.erase(found);
    return released;
  }

  /// Empties the table (the connection is lost) into what it returns, for the caller to drop.
  Table takeAll() {
    Table all;
    all.swap(table_);
    return all;
  }

 private:
  Table table_;
};

}  // namespace plovex
