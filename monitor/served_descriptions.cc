// SPDX-License-Identifier: Apache-2.0
#include "monitor/served_descriptions.h"

#include <chrono>

#include "platform/binder.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"
#include "platform/strings.h"

namespace plovex::monitor {

ServedDescriptions::ServedDescriptions(std::function<sp<ServiceManager>()> connect, int timeoutMs)
    : connect_(std::move(connect)), timeoutMs_(timeoutMs) {}

ServedDescriptions::~ServedDescriptions() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<ServedDescriptions::Answer> ServedDescriptions::answer(uint64_t connection,
                                                                     const std::string& service,
                                                                     const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  Key key{connection, service, token};
  auto found = answers_.find(key);
  if (found != answers_.end()) return found->second;
  if (questions_.size() >= MAX_QUESTIONS) return std::nullopt;  // asked on a later call
  while (answers_.size() >= MAX_ANSWERS && !answerOrder_.empty()) {
    answers_.erase(answerOrder_.front());
    answerOrder_.pop_front();
  }
  answers_.emplace(key, std::nullopt);
  answerOrder_.push_back(key);
  questions_.push_back(Question{std::move(key)});
  if (!thread_.joinable()) thread_ = std::thread(&ServedDescriptions::run, this);
  changed_.notify_all();
  return std::nullopt;
}

bool ServedDescriptions::settle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return questions_.empty() && !asking_; });
}

void ServedDescriptions::run() {
  sp<ServiceManager> manager;
  {
    CallTimeoutScope deadline(timeoutMs_);
    manager = connect_();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
    if (stopping_) return;
    Question question = std::move(questions_.front());
    questions_.pop_front();
    asking_ = true;
    lock.unlock();
    Answer given = manager != nullptr ? ask(manager.get(), question) : Answer{};
    lock.lock();
    asking_ = false;
    remember(question.key, std::move(given));
    changed_.notify_all();
  }
}

ServedDescriptions::Answer ServedDescriptions::ask(ServiceManager* manager,
                                                   const Question& question) {
  CallTimeoutScope deadline(timeoutMs_);
  sp<IBinder> service = manager->findService(String16(question.key.service.c_str()));
  if (service == nullptr) return {};
  Parcel request;
  Parcel reply;
  if (service->sendTransaction(INTERFACE_DESCRIPTION_CODE, request, &reply, 0) != OK) return {};
  String16 digest;
  const char* json = nullptr;
  size_t size = 0;
  // Past the bound, refused from the byte count before anything reads it.
  if (!readInterfaceDescription(reply, digest, json, size, MAX_SERVED_BYTES)) return {};
  const std::string digestText = digest.toUtf8();
  const std::string_view bytes(json, size);
  if (idl::descriptionDigest(bytes) != digestText) return {};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto cached = served_.find(digestText);
    if (cached != served_.end()) {
      if (cached->second->subject != question.key.token) return {};
      return Answer{digestText, cached->second};
    }
  }
  idl::Description description;
  std::string error;
  if (!idl::readDescription(bytes, description, error) ||
      description.subject != question.key.token) {
    return {};
  }
  auto shared = std::make_shared<const idl::Description>(std::move(description));
  std::lock_guard<std::mutex> lock(mutex_);
  if (served_.emplace(digestText, shared).second) servedOrder_.push_back(digestText);
  while (served_.size() > MAX_SERVED && !servedOrder_.empty()) {
    served_.erase(servedOrder_.front());  // calls decoded by it keep it while they need it
    servedOrder_.pop_front();
  }
  return Answer{digestText, std::move(shared)};
}

void ServedDescriptions::remember(const Key& key, Answer answer) {
  // A question whose place was taken meanwhile (past MAX_ANSWERS) is not remembered again.
  auto found = answers_.find(key);
  if (found != answers_.end()) found->second = std::move(answer);
}

}  // namespace plovex::monitor
