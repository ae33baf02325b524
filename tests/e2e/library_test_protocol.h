// SPDX-License-Identifier: Apache-2.0
// The transactions of library-test-program's object, shared with the tests that call it.
#pragma once

#include <cstdint>

namespace plovex::library_test {

constexpr char DESCRIPTOR[] = "test.ILibraryProbe";

enum ProbeCode : uint32_t {
  WHOAMI = 1,          // reply: int32 uid, gid, pid of the caller as the object sees it
  ECHO = 2,            // request: int32.  reply: the same int32
  FORWARD = 3,         // request: object, uint32 code.  Calls that object with the code and an
                       // empty request; reply: int32 its status, then its reply's bytes
  BLOCK = 6,           // never answers
  FAIL_WITH = 7,       // request: int32 status.  Answers with that status
  SERVER_PID = 8,      // reply: int32 the pid of the process that serves the object
  ECHO_BYTES = 9,      // reply: the request's bytes as they are
  SLOW = 10,           // request: int32 ms, int32 together.  Waits ms, or until `together` (> 0)
                       // SLOW calls run at once; reply: int64 start, int64 end (CLOCK_MONOTONIC,
                       // ns), int32 how many SLOW calls ran at once at its end
  NOTE = 11,           // one-way; request: int32 caller key, int32 sequence number
  NOTES = 12,          // request: int32 caller key.  reply: int32 notes of that key received,
                       // int32 how many of them came out of order, int32 most running at once
  NEW_SESSION = 13,    // reply: a new session object, which nothing in the service keeps
  LIVE_SESSIONS = 14,  // reply: int32 session objects not destroyed yet
};

}  // namespace plovex::library_test
