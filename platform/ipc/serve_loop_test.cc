// The serve loop against a daemon played by the test on a listening socket at $PLOVEX_SOCKET:
// the process-wide connection, reconnection and registering again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "testing/daemon_end.h"

namespace plovex {
namespace {

using testing::DaemonEnd;
using testing::recordAt;

class Named : public LocalObject {
 public:
  Named() : LocalObject(String16("test.INamed")) {}
};

// A listening socket in a fresh folder, named by $PLOVEX_SOCKET for this process.
class Listener {
 public:
  Listener() {
    ::snprintf(folder_, sizeof folder_, "/tmp/plovex-serve-XXXXXX");
    if (::mkdtemp(folder_) == nullptr) return;
    path_ = std::string(folder_) + "/plovexd.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ::setenv("PLOVEX_SOCKET", path_.c_str(), 1);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(folder_);
  }
  bool listening() const { return fd_ >= 0; }

  /// Accepts the next connection and welcomes it.
  std::unique_ptr<DaemonEnd> accept() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto end = std::make_unique<DaemonEnd>(fd);
    if (!end->expectHello()) return nullptr;
    end->sendWelcome();
    return end;
  }

 private:
  char folder_[64] = {};
  std::string path_;
  int fd_ = -1;
};

// Reads an ADD_SERVICE and answers it with `status`; the name and object id come back.
void answerAddService(DaemonEnd& daemon, String16& name, uint64_t& objectId,
                      status_t status = OK) {
  uint32_t id = 0;
  wire::TransactHeader header{};
  Parcel request;
  ASSERT_TRUE(daemon.readTransact(id, header, request));
  ASSERT_EQ(0u, header.handle);
  ASSERT_EQ(wire::ADD_SERVICE, header.code);
  name = request.readString16();
  ASSERT_EQ(1u, request.objectOffsets().size());
  ObjectRecord record = recordAt(request, request.objectOffsets()[0]);
  ASSERT_EQ(ObjectRecord::LOCAL, record.kind);
  objectId = record.value;
  daemon.sendReply(id, status, Parcel());
}

// Asks the object for its descriptor, as a caller elsewhere would; the answer shows it is served.
String16 queryDescriptor(DaemonEnd& daemon, uint64_t objectId, uint32_t deliverId) {
  wire::DeliverHeader header{};
  header.objectId = objectId;
  header.code = INTERFACE_DESCRIPTOR_CODE;
  daemon.sendDeliver(deliverId, header, Parcel());
  uint32_t id = 0;
  status_t status = 0;
  Parcel reply;
  if (!daemon.readReply(id, status, reply) || id != deliverId || status != OK) return String16();
  return reply.readString16();
}

TEST(ServeLoopTest, WithoutAManagerItReturnsNotConnected) {
  ::setenv("PLOVEX_SOCKET", "/nonexistent/plovexd.sock", 1);
  EXPECT_EQ(NOT_CONNECTED, runServeLoop());
}

TEST(ServeLoopTest, APoolTakesOneToSixtyFourThreadsAndNeedsAManager) {
  ::setenv("PLOVEX_SOCKET", "/nonexistent/plovexd.sock", 1);
  EXPECT_EQ(BAD_VALUE, startThreadPool(0));
  EXPECT_EQ(BAD_VALUE, startThreadPool(65));
  EXPECT_EQ(NOT_CONNECTED, startThreadPool(2));
  EXPECT_EQ(INVALID_OPERATION, joinThreadPool());  // none was started
}

TEST(ServeLoopTest, ReconnectsRegistersAgainAndStops) {
  Listener listener;
  ASSERT_TRUE(listener.listening());
  sp<Named> object = makeShared<Named>();
  std::promise<void> servedAgain;
  std::promise<void> finished;

  std::thread daemon([&] {
    std::unique_ptr<DaemonEnd> first = listener.accept();
    ASSERT_NE(nullptr, first);
    String16 name;
    uint64_t firstId = 0;
    answerAddService(*first, name, firstId);
    EXPECT_EQ(String16("named"), name);
    EXPECT_EQ(String16("test.INamed"), queryDescriptor(*first, firstId, 1));
    first->closeSocket();  // the daemon goes away while the loop serves

    std::unique_ptr<DaemonEnd> second = listener.accept();
    ASSERT_NE(nullptr, second);
    uint64_t secondId = 0;
    answerAddService(*second, name, secondId);
    EXPECT_EQ(String16("named"), name);
    EXPECT_EQ(firstId, secondId);
    EXPECT_EQ(String16("test.INamed"), queryDescriptor(*second, secondId, 2));
    servedAgain.set_value();
    // Keeps the second connection open until the test has looked at the manager.
    finished.get_future().wait();
  });

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(OK, manager->addService(String16("named"), object));
  std::future<status_t> served = std::async(std::launch::async, runServeLoop);
  servedAgain.get_future().wait();
  stopServeLoop();
  EXPECT_EQ(OK, served.get());

  sp<ServiceManager> after = defaultServiceManager();
  ASSERT_NE(nullptr, after);
  EXPECT_NE(manager.get(), after.get());
  // The old manager belongs to the lost connection.
  EXPECT_EQ(DEAD_OBJECT, manager->addService(String16("other"), object));
  finished.set_value();
  daemon.join();
}

std::vector<std::pair<String16, status_t>> g_lostNames;  // what the hook below was told
void recordLostName(const String16& name, status_t status) {
  g_lostNames.push_back({name, status});
}

TEST(ServeLoopTest, ANameTakenMeanwhileIsToldToTheHookAndTheOthersAreServed) {
  Listener listener;
  ASSERT_TRUE(listener.listening());
  sp<Named> object = makeShared<Named>();
  setLostNameHook(&recordLostName);
  std::promise<void> servedAgain;
  std::promise<void> finished;

  std::thread daemon([&] {
    std::unique_ptr<DaemonEnd> first = listener.accept();
    ASSERT_NE(nullptr, first);
    String16 name;
    uint64_t objectId = 0;
    answerAddService(*first, name, objectId);
    answerAddService(*first, name, objectId);
    first->closeSocket();

    // After the restart another process holds "taken".
    std::unique_ptr<DaemonEnd> second = listener.accept();
    ASSERT_NE(nullptr, second);
    answerAddService(*second, name, objectId);
    EXPECT_EQ(String16("kept"), name);
    answerAddService(*second, name, objectId, PERMISSION_DENIED);
    EXPECT_EQ(String16("taken"), name);
    EXPECT_EQ(String16("test.INamed"), queryDescriptor(*second, objectId, 3));
    servedAgain.set_value();
    finished.get_future().wait();
  });

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(OK, manager->addService(String16("kept"), object));
  ASSERT_EQ(OK, manager->addService(String16("taken"), object));
  manager.clear();
  std::future<status_t> served = std::async(std::launch::async, runServeLoop);
  servedAgain.get_future().wait();
  stopServeLoop();
  EXPECT_EQ(OK, served.get());
  setLostNameHook(nullptr);
  ASSERT_EQ(1u, g_lostNames.size());
  EXPECT_EQ(String16("taken"), g_lostNames[0].first);
  EXPECT_EQ(PERMISSION_DENIED, g_lostNames[0].second);
  finished.set_value();
  daemon.join();
}

}  // namespace
}  // namespace plovex
