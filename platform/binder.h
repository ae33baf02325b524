// SPDX-License-Identifier: Apache-2.0
// Binder references: something a transaction can be sent to. A RemoteObject (platform/client) is
// a handle to an object in another process; a LocalObject (platform/local_object.h) is an
// object of this process that other processes can reach once it is published.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/export.h"
#include "platform/status.h"
#include "platform/strong_pointer.h"

namespace plovex {

class Parcel;

/// Transaction flags.
/// FLAG_ONE_WAY: the caller does not wait (sendTransaction returns OK once the call is sent,
/// and `reply` is left alone); the callee's onTransact gets a null `reply`, and its status goes
/// nowhere. The one-way calls that one process sends to one object run in the order they were
/// sent, one at a time, even on a service with a thread pool.
constexpr uint32_t FLAG_ONE_WAY = 0x01;

/// The transaction every object answers with its interface descriptor, written as
/// writeString16 writes it, for an empty request: the characters "_NTF", '_' in the most
/// significant byte.
constexpr uint32_t INTERFACE_DESCRIPTOR_CODE = 0x5F4E5446;
/// The description query, sent like the descriptor query with an empty request: an object that
/// describes itself answers OK with a String16 digest and its JSON description as bytes
/// (docs/protocol.md); one that does not answers UNKNOWN_TRANSACTION.
constexpr uint32_t INTERFACE_DESCRIPTION_CODE = 0x5F445343;

/// The 16-byte record that stands for an object reference inside a parcel.
struct ObjectRecord {
  enum Kind : uint32_t {
    NONE = 0,    // the null reference: all 16 bytes are 0
    LOCAL = 1,   // value: an object id local to the process that wrote the parcel
    HANDLE = 2,  // value: a handle in the handle table of the process that wrote the parcel
  };
  uint32_t kind = NONE;
  uint32_t flags = 0;
  uint64_t value = 0;
};

/// Who sent the transaction being handled: taken by the daemon from the caller's socket.
struct CallerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

/// How long a two-way call waits for its reply, in milliseconds, unless the environment or a
/// CallTimeoutScope says otherwise.
constexpr int DEFAULT_CALL_TIMEOUT_MS = 25000;

/// Reads a value of PLOVEX_CALL_TIMEOUT_MS: true, with `ms` set, for a plain decimal number
/// from 0 to 2147483647 (0 = wait forever). Anything else (empty, a sign, a fraction, spaces,
/// a number past that range) is false and leaves `ms` unchanged: such a value is ignored and
/// the default kept.
PLOVEX_EXPORT bool parseCallTimeout(const char* text, int& ms);

/// The call timeout of this process: PLOVEX_CALL_TIMEOUT_MS when it is set and parses (read
/// once, at the first call), else DEFAULT_CALL_TIMEOUT_MS.
PLOVEX_EXPORT int processCallTimeout();

/// Sets the timeout, in milliseconds (0 = wait forever, a negative value = the process's), of
/// every two-way call that this thread makes while the scope lives, the service manager's
/// look-ups included; the previous one comes back at its end. A call made by a handler that
/// this thread runs for an incoming transaction uses the process's timeout.
///
///   { CallTimeoutScope quick(500); status = binder->sendTransaction(code, request, &reply); }
class PLOVEX_EXPORT CallTimeoutScope {
 public:
  explicit CallTimeoutScope(int ms);
  ~CallTimeoutScope();
  CallTimeoutScope(const CallTimeoutScope&) = delete;
  CallTimeoutScope& operator=(const CallTimeoutScope&) = delete;

 private:
  int previous_;
};

class IBinder;

/// Told when a remote object it is linked to dies (IBinder::linkToDeath).
class PLOVEX_EXPORT DeathRecipient : public RefBase {
 public:
  /// `who` has died: its process ended, or its connection to the manager closed, or this
  /// process's own connection to the manager was lost. Runs once per link, on a thread of this
  /// process that is serving or waiting on the connection (a serve-loop or pool thread, or one
  /// waiting for a reply), never with a library lock held: it may call anything, the manager
  /// included.
  virtual void binderDied(const sp<IBinder>& who) = 0;
};

class PLOVEX_EXPORT IBinder : public RefBase {
 public:
  /// Sends one transaction and, unless FLAG_ONE_WAY is set, waits until `reply` is filled.
  /// Returns the callee's status, or the platform's (DEAD_OBJECT, ...) when it did not answer.
  /// A two-way call to another process waits at most the call timeout (see CallTimeoutScope)
  /// for its reply, then returns TIMED_OUT; a reply that comes later is dropped. Time this
  /// thread spends running handlers for calls made back into this process while it waits
  /// (A calls B, B calls back into A) does not count: the deadline moves out by that much.
  virtual int sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                              uint32_t flags = 0) = 0;

  /// How this reference travels inside a parcel. An object that can only be reached within this
  /// process (a test fake, say) travels as the null record.
  virtual ObjectRecord objectRecord() const { return {}; }

  /// Asks to be told when this remote object dies: `recipient->binderDied(this)` then runs once
  /// (see DeathRecipient). OK; DEAD_OBJECT when the object is dead already (nothing is linked);
  /// BAD_VALUE for a null recipient; INVALID_OPERATION for an object of this process (a
  /// LocalObject lives as long as its holders) or one that cannot be reached from elsewhere.
  /// One recipient may be linked once to a binder; linking it again is OK and changes nothing.
  /// The binder keeps a strong reference to each recipient while it is linked: a recipient
  /// that holds a strong reference to the binder keeps both alive until it is unlinked or told.
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient);
  /// Takes `recipient` off: it is not told afterwards, even of a death already on its way. OK;
  /// NAME_NOT_FOUND when it was not linked (or was told already); INVALID_OPERATION as above.
  virtual status_t unlinkToDeath(const sp<DeathRecipient>& recipient);
};

}  // namespace plovex
