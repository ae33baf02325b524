// SPDX-License-Identifier: Apache-2.0
// The descriptions that services serve (the description query, INTERFACE_DESCRIPTION_CODE),
// asked for on a connection and a thread of their own, so that the monitor's loop never waits
// on a service: the loop asks, and goes on; until the answer has come, a call decodes by the
// installed description if there is one, and shows as hex otherwise.
//
// Each service (a connection and the name the event gives its object: one process may serve
// several objects of one interface, each describing itself its own way) is asked once for each
// interface token its calls carry. The thread
// looks the service up by the name the event gives and sends it the query, each with a
// deadline (the call timeout). An answer is hostile until checked: its digest well formed and
// matching its bytes, at most 1 MiB, a description that the model's reader takes, whose subject
// is the token. Descriptions are cached by digest, so that services serving the same one share
// it. Everything is bounded: the questions waiting (MAX_QUESTIONS, more are dropped and asked
// again later), the answers remembered (MAX_ANSWERS, the oldest forgotten) and the descriptions
// cached (MAX_SERVED, the oldest dropped, freed once no call being decoded holds it).
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "idl/model/description.h"
#include "platform/service_manager_interface.h"

namespace plovex::monitor {

class ServedDescriptions {
 public:
  static constexpr size_t MAX_QUESTIONS = 64;
  static constexpr size_t MAX_ANSWERS = 4096;
  static constexpr size_t MAX_SERVED = 64;
  static constexpr size_t MAX_SERVED_BYTES = 1 << 20;

  /// What a service answered: `description` null when it serves none (it does not describe
  /// itself, it is gone, it did not answer in time, or its answer was refused).
  struct Answer {
    std::string digest;
    std::shared_ptr<const idl::Description> description;
  };

  /// `connect` gives the thread its connection to the daemon (called on the thread, once);
  /// each look-up and query waits at most `timeoutMs`.
  ServedDescriptions(std::function<sp<ServiceManager>()> connect, int timeoutMs);
  /// Waits for the question being asked, if any (at most its deadline), and ends the thread.
  ~ServedDescriptions();
  ServedDescriptions(const ServedDescriptions&) = delete;
  ServedDescriptions& operator=(const ServedDescriptions&) = delete;

  /// The answer of the object registered as `service` on `connection` for `token`, once it
  /// came; nullopt before. The first time, asks it. Never waits.
  std::optional<Answer> answer(uint64_t connection, const std::string& service,
                               const std::string& token);

  /// Waits until every question asked so far is answered or `timeoutMs` passed, for tests.
  bool settle(int timeoutMs);

 private:
  struct Key {
    uint64_t connection;
    std::string service;
    std::string token;
    auto operator<=>(const Key&) const = default;
  };
  struct Question {
    Key key;
  };

  void run();
  Answer ask(ServiceManager* manager, const Question& question);
  void remember(const Key& key, Answer answer);

  std::function<sp<ServiceManager>()> connect_;
  int timeoutMs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Question> questions_;
  std::map<Key, std::optional<Answer>> answers_;  // nullopt: asked, not answered yet
  std::deque<Key> answerOrder_;                   // answers_'s keys, oldest first
  std::map<std::string, std::shared_ptr<const idl::Description>> served_;  // by digest
  std::deque<std::string> servedOrder_;
  bool asking_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is built, lazily
};

}  // namespace plovex::monitor
