// SPDX-License-Identifier: Apache-2.0
// One-way calls to one object run one at a time, in the order they were read, whichever threads
// read them: the thread that runs one asks here for the next call to that object until none is
// left, and a reader that finds the object busy leaves the call here and reads on. An object
// with an entry here has a call running; its queue holds the calls that wait behind it. The
// calls waiting are bounded over every connection's objects together (setLimits); a call past
// the bound is dropped unseen. The connection guards this with its mutex_; the calls that
// leave are handed to the caller, whose references go once the mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/strong_pointer.h"
#include "platform/wire/wire.h"

namespace plovex {

class OneWayQueues {
 public:
  /// A one-way call that came while another one to the same object ran.
  struct Call {
    sp<IBinder> target;
    Parcel request;
    wire::DeliverHeader header{};
    size_t bytes = 0;  // what it counts toward the bound
  };
  enum class Turn {
    RUN_NOW,  // none runs: the caller runs it, then takes the next ones (takeNext) until none
    QUEUED,   // another one runs: the call waits behind it (`target` and `request` moved here)
    DROPPED,  // it would take the calls waiting past their bound: not run at all
  };

  /// Where the one-way call `header` to `target` goes.
  Turn admit(const wire::DeliverHeader& header, sp<IBinder>& target, Parcel& request);
  /// The next call waiting for `objectId`, moved into `next`: true. False when none is left,
  /// or when `stopping` (the serve loop is asked to stop): the object is then free, and what
  /// waited goes into `dropped`, counted as dropped.
  bool takeNext(uint64_t objectId, bool stopping, Call& next, std::deque<Call>& dropped);

  /// The bound of the calls waiting, for every connection of the process: at most `calls` of
  /// them and `bytes` of their data (each counted with QUEUED_CALL_COST more); 0 for either:
  /// its default (local_object.h, setOneWayQueueLimits).
  static void setLimits(size_t calls, size_t bytes);
  /// The calls dropped at that bound or at a stop, since the process started.
  static uint64_t dropped();
  /// What a waiting call costs beyond its data: the entry, the parcel, the reference, the header.
  static constexpr size_t QUEUED_CALL_COST = 256;

 private:
  std::unordered_map<uint64_t, std::deque<Call>> queues_;  // by object id
  // What waits, over all objects.
  size_t calls_ = 0;
  size_t bytes_ = 0;
};

}  // namespace plovex
