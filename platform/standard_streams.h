// SPDX-License-Identifier: Apache-2.0
// What the library's connection asks of the buffer that `aout` and `aerr` share, to decide
// when the text goes out while a call waits, and what the project's own single-threaded tool
// tells it (text_output.h has the public side). Internal: not installed, not exported.
#pragma once

namespace plovex {

/// True when `aout` or `aerr` hold text not yet written (a hint: another thread may write or
/// flush at any moment). Takes no lock.
bool standardStreamsHoldText();

/// True once coalesceStandardStreams() has found standard output to be a pipe, a socket or a
/// terminal, where every write wakes a reader: what the streams hold may then wait a moment
/// for a reply before it is written. On a file or /dev/null a write costs less than the timed
/// wait that would save it, so text goes out as soon as a call waits.
bool standardStreamsMayWait();

/// Says that from now on one thread alone writes to `aout` and `aerr` and flushes them (a
/// program that starts no thread, and whose library calls all run on that thread): their buffer
/// then takes no lock per piece. Called before anything is written.
void useStandardStreamsFromOneThread();

/// True once coalesceStandardStreams() was called, whatever standard output is: a reader whose
/// wait costs nothing to time (a receive with a time-out already set) may then hold the text
/// for the grace on a file or /dev/null too.
bool standardStreamsCoalesced();

}  // namespace plovex
