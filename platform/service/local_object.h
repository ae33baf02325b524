// SPDX-License-Identifier: Apache-2.0
// The service side: objects of this process that other processes call.
//
//   class Echo : public LocalObject {
//    public:
//     Echo() : LocalObject(String16("example.IEcho")) {}
//    protected:
//     status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
//                         uint32_t flags) override { ... }
//   };
//   sp<ServiceManager> sm = defaultServiceManager();
//   sm->addService(String16("echo"), makeShared<Echo>());
//   runServeLoop();
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "platform/binder.h"
#include "platform/export.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex {

/// An object other processes can call once it went out in a parcel (a reply, a call, a name
/// registered). It lives as long as its holders: the process keeps it while another process
/// holds a handle for it or a name refers to it, and lets it go when plovexd says the last of
/// them is gone; then only the process's own references keep it.
class PLOVEX_EXPORT LocalObject : public IBinder {
 public:
  explicit LocalObject(String16 descriptor);

  const String16& interfaceDescriptor() const { return descriptor_; }
  /// Unique within this process; what the object's records carry.
  uint64_t objectId() const { return id_; }

  /// In-process call: answers the descriptor query, hands everything else to onTransact.
  int sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags = 0) final;
  ObjectRecord objectRecord() const override { return {ObjectRecord::LOCAL, 0, id_}; }

  /// The caller of the transaction being handled on this thread; this process's own identity
  /// outside a transaction or for an in-process call.
  static CallerIdentity callingIdentity();

 protected:
  /// Handles one transaction. `reply` is null for a one-way call. The default answers
  /// UNKNOWN_TRANSACTION.
  virtual status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags);
  /// Whether onTransact also receives INTERFACE_DESCRIPTOR_CODE. By default (false) the library
  /// answers that query itself with interfaceDescriptor(), for incoming and in-process calls
  /// alike, and tells plovexd the answer the first time the object goes out, so that the daemon
  /// answers other processes' queries without waking this one. An object that scripts its own
  /// answer (a delayed, failing or longer reply, as plovex-mock does) returns true, and then
  /// every code goes to onTransact. The answer must not change over the object's life.
  virtual bool handlesDescriptorQuery() const { return false; }

 private:
  friend class IncomingDispatch;
  String16 descriptor_;
  uint64_t id_;
};

/// Serves the transactions addressed to this process's objects on the calling thread, until
/// the process is asked to stop (stopServeLoop) or its connection is lost for good. When the
/// daemon goes away and comes back, the loop reconnects and registers every name that this
/// process had added again. Returns OK after stopServeLoop, or the reason it gave up.
PLOVEX_EXPORT status_t runServeLoop();
/// Makes runServeLoop return, and every thread of the pool (startThreadPool), each within the
/// handler it runs at the time: the one-way calls still waiting for their turn (below) are
/// dropped, not run. Safe to call from a signal handler.
PLOVEX_EXPORT void stopServeLoop();

/// One-way calls to one object run one at a time, so those that come while one runs wait in
/// this process for their turn. At most `calls` of them (32768 by default) and `bytes` of their
/// data (8 MiB by default, each call counted with 256 bytes more) wait at once, over all the
/// objects of the process; a one-way call that would pass either is dropped unseen, as plovexd
/// drops a one-way call toward a process that does not read, and counted. 0 for either keeps
/// its default. A one-way call has no reply, so its caller cannot be told; two-way calls never
/// wait here: each runs on the thread that read it, and those past what the process's threads
/// take wait in plovexd, within its limits (docs/limits.md). Takes effect for the calls read
/// afterwards.
PLOVEX_EXPORT void setOneWayQueueLimits(size_t calls, size_t bytes);
/// The one-way calls dropped at that bound, or waiting when the serve loop was stopped, since
/// the process started.
PLOVEX_EXPORT uint64_t droppedOneWayCalls();

/// Starts `threads` threads (1 to 64) that each serve as runServeLoop does, and returns at
/// once: incoming transactions then run on up to that many threads at the same time, so a slow
/// one does not hold up the others. Nested calls work from any thread (a thread waiting for a
/// reply serves the calls that come meanwhile, A calls B calls back into A included), and
/// callingIdentity() is the caller of the transaction running on the asking thread. One-way
/// calls from one process to one object still run one at a time, in order. OK; BAD_VALUE for
/// a count out of range; INVALID_OPERATION while a pool runs already; NOT_CONNECTED when this
/// process has no manager.
///
///   startThreadPool(4);
///   status_t served = joinThreadPool();   // until stopServeLoop()
PLOVEX_EXPORT status_t startThreadPool(size_t threads);
/// Waits for the pool's threads to return (after stopServeLoop, or when they gave up for good)
/// and returns OK, or the reason the first of them gave up. INVALID_OPERATION when no pool
/// was started. A pool can be started again after it was joined.
PLOVEX_EXPORT status_t joinThreadPool();

/// Told by runServeLoop, on its thread, of each name it could not register again on a new
/// connection (the daemon restarted and someone else took the name first, or its policy now
/// refuses it), with the manager's answer (PERMISSION_DENIED, ...). The loop goes on serving
/// the names it got back; when it got none back it returns PERMISSION_DENIED. The library
/// prints nothing itself: a service that wants a line on standard error installs a hook that
/// writes one. Null (the default) for none.
using LostNameHook = void (*)(const String16& name, status_t status);
PLOVEX_EXPORT void setLostNameHook(LostNameHook hook);

}  // namespace plovex
