// Binder references: something a transaction can be sent to. A RemoteObject (platform/ipc) is
// a handle to an object in another process; a LocalObject (platform/local_object.h) is an object
// of this process that other processes can reach once it is published.
#pragma once

#include <cstdint>

#include "platform/strong_pointer.h"

namespace plovex {

class Parcel;

/// Transaction flags.
constexpr uint32_t FLAG_ONE_WAY = 0x01;  // no reply is sent or waited for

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

class IBinder : public RefBase {
 public:
  /// Sends one transaction and, unless FLAG_ONE_WAY is set, waits until `reply` is filled.
  /// Returns the callee's status, or the platform's (DEAD_OBJECT, ...) when it did not answer.
  virtual int sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                              uint32_t flags = 0) = 0;

  /// How this reference travels inside a parcel. An object that can only be reached within this
  /// process (a test fake, say) travels as the null record.
  virtual ObjectRecord objectRecord() const { return {}; }
};

}  // namespace plovex
