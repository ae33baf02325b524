// SPDX-License-Identifier: Apache-2.0
// ctl-test-service: the services that ctl_e2e_test calls plovexctl against.
//
//   ctl-test-service serve
//       registers, prints "ready", serves until SIGTERM:
//         everything   test.IEverything (every_type.idl, generated code): each value back
//         relay        test.IRelay: relay(value) is value + 100
//         reals        test.INewTypes (new_types.idl): each value back
//         described    test.IHostile, whose description is served and sound
//         changing     the same, but each description query answers the other of two
//         huge, deep, malformed, bad-digest, other-interface, count-lie, silent
//                      test.IHostile, answering the description query with a description
//                      too large, nested too deep, not JSON, whose digest is not its bytes'
//                      one, of another interface, a byte count past the data; or never
//   ctl-test-service description
//       prints the description that "described" serves, byte for byte (to be installed)
//       Every call an object gets, the descriptor query aside, is a line on standard output,
//       "call NAME CODE" (the description query: "describe NAME"), written before it is
//       answered, so that the test sees what was sent and what was not.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "every_type.h"
#include "everything_service.h"
#include "idl/model/description.h"
#include "new_types.h"
#include "new_types_service.h"
#include "platform/interface_codec.h"
#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace {

using namespace plovex;

std::mutex g_outputMutex;

extern "C" void stopOnSignal(int) { stopServeLoop(); }

void say(const std::string& line) {
  std::lock_guard lock(g_outputMutex);
  std::string text = line + "\n";
  (void)write(1, text.data(), text.size());
}

// test.IHostile as a description of its own; `pingName` names method 1.
std::string hostileJson(const std::string& interface, const std::string& pingName,
                        const std::string& pingResult) {
  return "{\"name\": \"" + interface +
         "\", \"doc\": \"A service that describes itself.\", \"methods\": [\n"
         "  {\"code\": 1, \"name\": \"" +
         pingName +
         "\", \"oneway\": false, \"doc\": \"Answers 7.\", \"in\": [], \"out\": [{\"name\": "
         "\"n\", \"type\": \"" +
         pingResult +
         "\"}]},\n"
         "  {\"code\": 2, \"name\": \"fail\", \"oneway\": false, \"doc\": \"Answers BAD_VALUE "
         "with a message.\", \"in\": [], \"out\": []},\n"
         "  {\"code\": 3, \"name\": \"poke\", \"oneway\": true, \"doc\": \"\", \"in\": "
         "[{\"name\": \"value\", \"type\": \"i32\"}], \"out\": []},\n"
         "  {\"code\": 4, \"name\": \"stall\", \"oneway\": false, \"doc\": \"Never "
         "answers.\", \"in\": [], \"out\": []}],\n"
         " \"records\": []}\n";
}

// The tests' IEverything, each call said on standard output as the other services say theirs.
class Everything : public e2e::EverythingService {
 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    say("call everything " + std::to_string(code));
    return test::IEverything::Service::onTransact(code, request, reply, flags);
  }
};

using Reals = e2e::NewTypesService;

class Relay : public test::IRelay::Service {
 public:
  status_t relay(int32_t value, int32_t& result) override {
    result = value + 100;
    return OK;
  }
};

// Writes a description query's answer: the digest, then the JSON as a `bytes` value.
void writeDescription(Parcel& reply, const std::string& digest, const std::string& json) {
  writeInterfaceDescription(&reply, digest.c_str(), json.data(), json.size());
}

class Hostile : public LocalObject {
 public:
  explicit Hostile(std::string name)
      : LocalObject(String16("test.IHostile")), name_(std::move(name)) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
    if (code == INTERFACE_DESCRIPTION_CODE) {
      say("describe " + name_);
      return describe(*reply);
    }
    say("call " + name_ + " " + std::to_string(code));
    switch (code) {
      case 1: reply->writeInt32(7); return OK;
      case 2:
        // The message a failing reply may carry, with what a terminal must not get raw.
        reply->writeString16(
            String16("no good: \x1b[2J\xe2\x80\xae"
                     "dlrow"));
        return BAD_VALUE;
      case 3: return OK;
      case 4:
        pause();  // never answers: the caller's timeout ends its wait
        return OK;
    }
    return UNKNOWN_TRANSACTION;
  }

 private:
  status_t describe(Parcel& reply) {
    std::string json = hostileJson("test.IHostile", "ping", "i32");
    if (name_ == "changing") {
      std::lock_guard lock(mutex_);
      if (++queries_ % 2 == 0) json = hostileJson("test.IHostile", "pong", "s16");
    } else if (name_ == "huge") {
      json.append((1 << 20) - json.size() + 1, ' ');
    } else if (name_ == "deep") {
      json = std::string(100000, '[') + std::string(100000, ']');
    } else if (name_ == "malformed") {
      json = "{\"name\": \"test.IHostile\", \"methods\": [{\"code\": ";
    } else if (name_ == "other-interface") {
      json = hostileJson("test.IOther", "ping", "i32");
    } else if (name_ == "bad-digest") {
      writeDescription(reply, idl::descriptionDigest(json + " "), json);
      return OK;
    } else if (name_ == "count-lie") {
      reply.writeString16(String16(idl::descriptionDigest(json).c_str()));
      reply.writeInt32(0x7FFFFFFF);
      return OK;
    } else if (name_ == "silent") {
      // Never answers: the caller's timeout ends its wait; SIGTERM ends this one.
      pause();
      return OK;
    }
    writeDescription(reply, idl::descriptionDigest(json), json);
    return OK;
  }

  std::string name_;
  std::mutex mutex_;
  int queries_ = 0;
};

int serve(const sp<ServiceManager>& manager) {
  struct sigaction action {};
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  std::vector<std::pair<std::string, sp<LocalObject>>> services = {
      {"everything", makeShared<Everything>()},
      {"relay", makeShared<Relay>()},
      {"reals", makeShared<Reals>()}};
  for (const char* name : {"described", "changing", "huge", "deep", "malformed", "bad-digest",
                           "other-interface", "count-lie", "silent"}) {
    services.emplace_back(name, makeShared<Hostile>(name));
  }
  for (const auto& [name, object] : services) {
    if (manager->addService(String16(name.c_str()), object) != OK) {
      say("cannot register " + name);
      return 1;
    }
  }
  say("ready");
  // A few threads: "silent" keeps one for good, callBack waits for a call it makes.
  if (startThreadPool(8) != OK) return 1;
  return joinThreadPool() == OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "description") {
    const std::string json = hostileJson("test.IHostile", "ping", "i32");
    return write(1, json.data(), json.size()) == static_cast<ssize_t>(json.size()) ? 0 : 1;
  }
  if (mode != "serve") {
    say("usage: ctl-test-service serve | description");
    return 2;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    say("no manager");
    return 1;
  }
  return serve(manager);
}
