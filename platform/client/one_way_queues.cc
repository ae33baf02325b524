// SPDX-License-Identifier: Apache-2.0
#include "platform/client/one_way_queues.h"

#include <atomic>
#include <utility>

namespace plovex {

namespace {

// The bound of the one-way calls waiting behind a running one (local_object.h): as many bytes
// as plovexd queues toward one connection, and as many calls as those bytes hold of empty ones.
constexpr size_t DEFAULT_BYTES = 8u << 20;
constexpr size_t DEFAULT_CALLS = DEFAULT_BYTES / OneWayQueues::QUEUED_CALL_COST;
std::atomic<size_t> g_maxCalls{DEFAULT_CALLS};
std::atomic<size_t> g_maxBytes{DEFAULT_BYTES};
std::atomic<uint64_t> g_dropped{0};

}  // namespace

void OneWayQueues::setLimits(size_t calls, size_t bytes) {
  g_maxCalls.store(calls == 0 ? DEFAULT_CALLS : calls);
  g_maxBytes.store(bytes == 0 ? DEFAULT_BYTES : bytes);
}

uint64_t OneWayQueues::dropped() { return g_dropped.load(); }

OneWayQueues::Turn OneWayQueues::admit(const wire::DeliverHeader& header, sp<IBinder>& target,
                                       Parcel& request) {
  auto [found, first] = queues_.try_emplace(header.objectId);
  if (first) return Turn::RUN_NOW;  // none runs: the entry marks this one as running
  // Dropped rather than waited for: the reader must go on reading, for the replies of this
  // process's own calls (a handler waiting for one may be what holds the queue up) and the
  // calls to its other objects; and plovexd drops a one-way call toward a process that does
  // not read just the same. Its references go with `target` and `request`, unlocked.
  const size_t bytes = request.dataSize() + 4 * request.objectOffsets().size() + QUEUED_CALL_COST;
  if (calls_ + 1 > g_maxCalls.load(std::memory_order_relaxed) ||
      bytes_ + bytes > g_maxBytes.load(std::memory_order_relaxed)) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return Turn::DROPPED;
  }
  found->second.push_back(Call{std::move(target), std::move(request), header, bytes});
  ++calls_;
  bytes_ += bytes;
  return Turn::QUEUED;
}

bool OneWayQueues::takeNext(uint64_t objectId, bool stopping, Call& next,
                            std::deque<Call>& dropped) {
  auto found = queues_.find(objectId);
  if (found->second.empty() || stopping) {
    for (const Call& call : found->second) bytes_ -= call.bytes;
    calls_ -= found->second.size();
    g_dropped.fetch_add(found->second.size(), std::memory_order_relaxed);
    dropped.swap(found->second);
    queues_.erase(found);
    return false;
  }
  next = std::move(found->second.front());
  found->second.pop_front();
  --calls_;
  bytes_ -= next.bytes;
  return true;
}

}  // namespace plovex
