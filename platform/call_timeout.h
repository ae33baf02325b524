// SPDX-License-Identifier: Apache-2.0
// The call timeout a thread's next two-way call uses (binder.h has the public side): the
// thread's CallTimeoutScope, else the process's, with the value types so that whatever links
// them can set one.
#pragma once

namespace plovex {

/// The timeout in milliseconds for a call made now on this thread; 0 = wait forever.
int currentCallTimeout();

/// Replaces this thread's CallTimeoutScope value (negative: none, the process's applies) and
/// returns the one before; the connection clears it around the handlers it runs.
int exchangeThreadCallTimeout(int ms);

class CallCancel;
/// The CallCancel in scope on this thread (call_cancel.h), or null.
CallCancel* currentCallCancel();
/// Replaces it (null: none) and returns the one before; the connection clears it around the
/// handlers it runs.
CallCancel* exchangeThreadCallCancel(CallCancel* cancel);

}  // namespace plovex
