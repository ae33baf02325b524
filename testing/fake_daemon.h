// SPDX-License-Identifier: Apache-2.0
// A daemon that speaks the wire protocol badly on purpose, for tests of clients that must not
// trust it: announced totals it never delivers, replies to the wrong ids, frames that answer
// nothing, or silence. It listens on a Unix socket, serves one connection at a time on a thread
// of the test, and stops (closing and unlinking the socket) when it is destroyed. It never
// sleeps: it reads the client's frame stream, a wait that its own stop pipe interrupts, and
// paces its floods with that wait's deadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/wire/frame.h"

namespace plovex::harness {

class FakeDaemon {
 public:
  enum class Misbehaviour {
    SILENT,            // reads everything, answers nothing, not even HELLO
    NO_REPLY,          // says WELCOME, then answers no transaction
    WRONG_IDS,         // answers every transaction, again and again, with replies to other ids
    UNRELATED_FRAMES,  // after WELCOME, a steady stream of replies and calls that answer nothing
    HUGE_TOTAL,        // a listing of 2^31-1 names whose first page holds one, the rest none
    SHORT_PAGES,       // a listing of 1000 names whose first page holds two, the rest none
  };

  /// Listens at `socketPath` (which must not exist yet).
  FakeDaemon(const std::string& socketPath, Misbehaviour misbehaviour);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool listening() const { return listenFd_.valid(); }
  /// CANCEL frames received so far, over all connections.
  int cancels() const { return cancels_.load(); }
  /// Waits until `count` connections have been served to their end (everything the client
  /// sent before it closed is read); false at the harness's safety deadline.
  bool waitForClosedConnections(int count);

  /// The names SHORT_PAGES and HUGE_TOTAL deliver, in order.
  static constexpr const char* FIRST_NAMES[] = {"alpha", "beta"};

 private:
  void run();
  void serveClient(UniqueFd client);
  // What the misbehaviour makes of one frame of the client: appended to `out`.
  void answer(const wire::Frame& frame, bool& welcomed, std::vector<uint32_t>& answered,
              std::vector<uint8_t>& out);

  const std::string path_;
  const Misbehaviour misbehaviour_;
  UniqueFd listenFd_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::atomic<int> cancels_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int closed_ = 0;  // under mutex_
  std::thread thread_;
};

}  // namespace plovex::harness
