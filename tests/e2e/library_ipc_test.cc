// SPDX-License-Identifier: Apache-2.0
// The platform library against a real plovexd: this test process is a client (and, for nested
// calls, a service too); library-test-program plays the services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "testing/daemon_harness.h"
#include "tests/e2e/library_test_protocol.h"

namespace plovex {
namespace {

using namespace library_test;

// Serves as both uid and gid of the processes that startAsNobody starts. The policy test also uses
// NOBODY + 1, 65535, as an owner that no process here runs as.
constexpr uid_t NOBODY = 65534;

// Each test gets a new fixture object, so it has a folder, a daemon and services of its own and no
// names carry over from one test to the next.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other uids must reach the socket inside the folder.
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    startDaemon();
    ::setenv("PLOVEX_SOCKET", harness::daemonSocketPath(dir_.path()).c_str(), 1);
  }

  // `args` are extra arguments for the daemon. A restart uses the same folder, so the socket path
  // in PLOVEX_SOCKET stays right. A failed assertion returns from this helper only, not from the
  // test that called it.
  void startDaemon(const std::vector<std::string>& args = {}) {
    std::string error;
    daemon_ = harness::startDaemon(dir_.path(), args, &error);
    ASSERT_NE(nullptr, daemon_) << error;
  }

  // SIGKILL lets the daemon neither clean up nor tell its clients, as in a crash. Waiting for the
  // exit makes sure the old process is gone before startDaemon puts another on the same path.
  void stopDaemon() {
    ASSERT_TRUE(daemon_->signal(SIGKILL));
    daemon_->waitExit();
  }

  /// Starts library-test-program serving `names` and waits for its "ready".
  harness::Process* startService(const std::vector<std::string>& names,
                                 harness::ProcessOptions options = {}) {
    std::vector<std::string> argv = {harness::binaryPath("library-test-program"), "serve"};
    argv.insert(argv.end(), names.begin(), names.end());
    std::string error;
    std::unique_ptr<harness::Process> service =
        harness::startServing(harness::daemonSocketPath(dir_.path()), argv, &error, options);
    // An ASSERT cannot stand in a function that returns a value, hence EXPECT and then an explicit
    // null, which callers must check.
    EXPECT_NE(nullptr, service) << error;
    if (service == nullptr) return nullptr;
    services_.push_back(std::move(service));
    // services_ keeps ownership. The pointer stays good when the vector grows, because only the
    // unique_ptr moves and not the process object behind it.
    return services_.back().get();
  }

  /// Starts library-test-program with `args` as uid and gid 65534. It runs from a copy in the
  /// test's folder: the build folder may be one that other users cannot enter.
  std::unique_ptr<harness::Process> startAsNobody(const std::vector<std::string>& args) {
    std::string copy = dir_.file("library-test-program");
    std::error_code error;
    // Overwriting lets one test start several such processes. The 0755 that SetUp gives the folder
    // is what lets the other uid reach the copy.
    std::filesystem::copy_file(harness::binaryPath("library-test-program"), copy,
                               std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
    harness::ProcessOptions options;
    options.uid = NOBODY;
    options.gid = NOBODY;
    options.env.push_back("PLOVEX_SOCKET=" + harness::daemonSocketPath(dir_.path()));
    std::vector<std::string> argv = {copy};
    argv.insert(argv.end(), args.begin(), args.end());
    // Unlike startService this does not wait for "ready", so a caller that needs a registered
    // service must read that line first. The caller also owns the process.
    return harness::Process::start(argv, options);
  }

  // Null means either that there is no manager or that the name is not registered. The manager is
  // asked for anew on each call, so a lookup after a daemon restart does not hold on to the old
  // one.
  sp<IBinder> find(const char* name) {
    sp<ServiceManager> manager = defaultServiceManager();
    return manager != nullptr ? manager->findService(String16(name)) : nullptr;
  }

  // Looks `name` up until it is registered: a service registers again on its own time.
  sp<IBinder> findWhenRegistered(const char* name) {
    sp<IBinder> found;
    // Each try overwrites `found`, so if the name never turns up the caller gets the null of the
    // last lookup.
    harness::waitUntil([&] {
      found = find(name);
      return found != nullptr;
    });
    return found;
  }

  // What WHOAMI answered about its caller. The three numbers mean something only when status is
  // OK.
  struct Identity {
    status_t status;
    int32_t uid, gid, pid;
  };
  // Tells which process stands behind a proxy. A failed call gives -1, which equals no real pid,
  // so a comparison with one fails.
  static int32_t serverPid(const sp<IBinder>& service) {
    Parcel reply;
    return service->sendTransaction(SERVER_PID, Parcel(), &reply) == OK ? reply.readInt32() : -1;
  }
  // The reads follow the order of the reply: uid, gid, pid. They run after a failed call too, as
  // in the restart test, where only the status is looked at.
  static Identity whoami(const sp<IBinder>& service) {
    Parcel reply;
    status_t status = service->sendTransaction(WHOAMI, Parcel(), &reply);
    int32_t uid = reply.readInt32();
    int32_t gid = reply.readInt32();
    int32_t pid = reply.readInt32();
    return {status, uid, gid, pid};
  }

  // Members are destroyed in reverse order: the services first, then the daemon, and last the
  // folder that holds the socket.
  harness::TempDir dir_;
  std::unique_ptr<harness::Process> daemon_;
  std::vector<std::unique_ptr<harness::Process>> services_;
};

TEST_F(LibraryTest, ARegisteredServiceIsFoundListedAndCalled) {
  harness::Process* service = startService({"beta", "alpha"});
  ASSERT_NE(nullptr, service);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);

  Vector<String16> names = manager->listServiceNames();
  std::vector<std::string> listed;
  for (const String16& name : names) listed.push_back(name.toUtf8());
  // The names were registered as beta, alpha, so this order shows that the list comes back sorted.
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), listed);

  EXPECT_EQ(nullptr, manager->findService(String16("gamma")));
  sp<IBinder> alpha = manager->findService(String16("alpha"));
  ASSERT_NE(nullptr, alpha);
  // Both names lead to the one object: this process holds one proxy for it.
  EXPECT_EQ(alpha.get(), manager->findService(String16("beta")).get());

  Parcel reply;
  ASSERT_EQ(OK, alpha->sendTransaction(INTERFACE_DESCRIPTOR_CODE, Parcel(), &reply));
  EXPECT_EQ(String16(DESCRIPTOR), reply.readString16());
  Parcel request;
  request.writeInt32(77);
  // The same reply parcel serves several calls. Reading 77 here also shows that the descriptor
  // from the call before is gone from it.
  ASSERT_EQ(OK, alpha->sendTransaction(ECHO, request, &reply));
  EXPECT_EQ(77, reply.readInt32());
  // A service's own status reaches the caller unchanged.
  Parcel failure;
  // The service takes this number from the request and returns it as its status.
  failure.writeInt32(-1000);
  EXPECT_EQ(-1000, alpha->sendTransaction(FAIL_WITH, failure, &reply));

  // SIGTERM makes the serve loop return (stopServeLoop in the handler).
  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(0, service->waitExit()) << service->stderrText();
}

TEST_F(LibraryTest, ListingJoinsEveryPageOfNames) {
  // Small transactions make the manager page its list: 120 names do not fit in one reply.
  stopDaemon();
  // Each name has 11 characters, so 120 of them make 1320, over the limit of 1024 bytes even at
  // one byte a character.
  startDaemon({"--max-transaction-data", "1024"});
  std::vector<std::string> names;
  // Counting down registers the names in reverse order, and padding to three digits (7 becomes
  // 007) makes the sorted order the numeric one. The first name listed must then be names[119],
  // "service.000".
  for (int i = 119; i >= 0; --i) {
    std::string number = std::to_string(i);
    names.push_back("service." + std::string(3 - number.size(), '0') + number);
  }
  ASSERT_NE(nullptr, startService(names));
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  Vector<String16> listed = manager->listServiceNames();
  ASSERT_EQ(names.size(), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(names[names.size() - 1 - i], listed[i].toUtf8());
  }
}

TEST_F(LibraryTest, HoldersListEveryNameWithItsDescriptorAndTheProcessThatServesIt) {
  // Small transactions page the holders too: 40 entries of about 90 bytes do not fit in one.
  stopDaemon();
  startDaemon({"--max-transaction-data", "1024"});
  std::vector<std::string> names;
  for (int i = 39; i >= 0; --i) names.push_back("holder." + std::to_string(100 + i));
  harness::Process* service = startService(names);
  ASSERT_NE(nullptr, service);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  const int32_t pid = serverPid(find("holder.100"));
  ASSERT_GT(pid, 0);
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string processName;
  std::getline(comm, processName);
  ASSERT_FALSE(processName.empty());

  // The descriptor comes in a frame of its own after the registration: wait until it counts.
  Vector<ServiceHolder> holders;
  harness::waitUntil([&] {
    holders = manager->listServiceHolders();
    return holders.size() == names.size() &&
           std::all_of(holders.begin(), holders.end(),
                       [](const ServiceHolder& holder) { return !holder.descriptor.empty(); });
  });
  ASSERT_EQ(names.size(), holders.size());
  for (size_t i = 0; i < holders.size(); ++i) {
    const ServiceHolder& holder = holders[i];
    EXPECT_EQ(names[names.size() - 1 - i], holder.name.toUtf8());
    EXPECT_EQ(DESCRIPTOR, holder.descriptor.toUtf8());
    EXPECT_EQ(pid, holder.pid);
    EXPECT_EQ(::getuid(), holder.uid);
    // The same uid as this process: its process name is shown.
    EXPECT_EQ(processName, holder.processName.toUtf8());
  }

  // A name registered for a handle of another process's object is served by that process.
  ASSERT_EQ(OK, manager->addService(String16("alias"), find("holder.100")));
  Vector<ServiceHolder> after = manager->listServiceHolders();
  ASSERT_EQ(names.size() + 1, after.size());
  EXPECT_EQ("alias", after[0].name.toUtf8());
  EXPECT_EQ(pid, after[0].pid);
  EXPECT_EQ(DESCRIPTOR, after[0].descriptor.toUtf8());
}

TEST_F(LibraryTest, AMebibyteTravelsBothWaysAndMoreIsTooLarge) {
  ASSERT_NE(nullptr, startService({"bulk"}));
  sp<IBinder> bulk = find("bulk");
  ASSERT_NE(nullptr, bulk);
  std::vector<uint8_t> bytes(1 << 20);
  // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one for each block of 4096:
  // byte 0 is 0, byte 4096 is 1. The 256 blocks all differ, so a swapped or repeated block would
  // show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  Parcel request;
  request.writeRaw(bytes.data(), bytes.size());
  Parcel reply;
  ASSERT_EQ(OK, bulk->sendTransaction(ECHO_BYTES, request, &reply));
  // The size has to match first, since std::equal below reads as many bytes from the reply as were
  // sent.
  ASSERT_EQ(bytes.size(), reply.dataSize());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reply.data()));

  // The request still holds its mebibyte, so these four bytes bring it to 1048580.
  request.writeInt32(0);
  EXPECT_EQ(TOO_LARGE, bulk->sendTransaction(ECHO_BYTES, request, &reply));
  // The refusal is the call's alone: the connection goes on.
  Parcel small;
  small.writeInt32(5);
  ASSERT_EQ(OK, bulk->sendTransaction(ECHO, small, &reply));
  EXPECT_EQ(5, reply.readInt32());
}

TEST_F(LibraryTest, TheCallersIdentityReachesTheService) {
  harness::Process* service = startService({"probe"});
  ASSERT_NE(nullptr, service);
  sp<IBinder> probe = find("probe");
  ASSERT_NE(nullptr, probe);
  Identity self = whoami(probe);
  ASSERT_EQ(OK, self.status);
  EXPECT_EQ(static_cast<int32_t>(::getuid()), self.uid);
  EXPECT_EQ(static_cast<int32_t>(::getgid()), self.gid);
  EXPECT_EQ(::getpid(), self.pid);

  std::unique_ptr<harness::Process> client = startAsNobody({"whoami", "probe"});
  ASSERT_NE(nullptr, client);
  std::string line;
  ASSERT_TRUE(client->readLine(line)) << client->stderrText();
  // The program prints uid, gid and pid. The pid must be the client's own, not that of this test,
  // which called the same service just before.
  EXPECT_EQ("65534 65534 " + std::to_string(client->pid()), line);
  EXPECT_EQ(0, client->waitExit());
}

TEST_F(LibraryTest, AReferencePassedThroughAnotherProcessArrivesUsable) {
  harness::Process* first = startService({"first"});
  harness::Process* second = startService({"second"});
  ASSERT_TRUE(first != nullptr && second != nullptr);
  sp<IBinder> firstService = find("first");
  sp<IBinder> secondService = find("second");
  ASSERT_TRUE(firstService != nullptr && secondService != nullptr);

  // "second" receives our handle of "first", as a handle of its own, and calls it.
  Parcel request;
  request.writeStrongBinder(firstService);
  // FORWARD takes a reference and then the code to call on it, in this order.
  request.writeUint32(WHOAMI);
  Parcel reply;
  ASSERT_EQ(OK, secondService->sendTransaction(FORWARD, request, &reply));
  // The outer OK says only that "second" answered. The reply starts with the status of the inner
  // call, and the inner reply follows.
  EXPECT_EQ(OK, reply.readInt32());
  reply.readInt32();                            // uid
  reply.readInt32();                            // gid
  EXPECT_EQ(second->pid(), reply.readInt32());  // "first" was called by "second"
}

TEST_F(LibraryTest, ThreadsShareTheConnectionAndEachGetsItsOwnReplies) {
  harness::Process* service = startService({"shared"});
  ASSERT_NE(nullptr, service);
  // Every thread looks the service up again and drops it each round, so proxies of the same
  // handle are made and released while replies for the other threads arrive.
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 150;
  std::vector<std::future<int>> mismatches;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    mismatches.push_back(std::async(std::launch::async, [this, t] {
      int wrong = 0;
      for (int round = 0; round < ROUNDS; ++round) {
        sp<IBinder> shared = find("shared");
        // A failed lookup gives -1 and wrong echoes give a positive count, so the two can be told
        // apart and neither passes as 0.
        if (shared == nullptr) return -1;
        Parcel request;
        // Rounds stay below 1000, so no two calls send the same number: thread 2 in round 7 sends
        // 2007. A reply handed to the wrong thread is therefore noticed.
        request.writeInt32(t * 1000 + round);
        Parcel reply;
        if (shared->sendTransaction(ECHO, request, &reply) != OK ||
            reply.readInt32() != t * 1000 + round) {
          ++wrong;
        }
      }
      return wrong;
    }));
  }
  for (auto& result : mismatches) EXPECT_EQ(0, result.get());
  sp<IBinder> shared = find("shared");
  ASSERT_NE(nullptr, shared);
  EXPECT_EQ(service->pid(), serverPid(shared));
}

// An object of this test process, called back by a service while this thread waits for it.
class Callback : public LocalObject {
 public:
  Callback() : LocalObject(String16("test.ICallback")) {}
  std::thread::id ranOn;
  pid_t caller = 0;

 protected:
  status_t onTransact(uint32_t code, const Parcel& /*request*/, Parcel* reply,
                      uint32_t /*flags*/) override {
    ranOn = std::this_thread::get_id();
    // The process that made this very call, which is the relaying service and not the test that
    // began the chain.
    caller = callingIdentity().pid;
    reply->writeInt32(static_cast<int32_t>(code) * 3);
    return OK;
  }
};

TEST_F(LibraryTest, NestedCallsBackIntoTheWaitingCallerComplete) {
  harness::Process* service = startService({"relay"});
  ASSERT_NE(nullptr, service);
  sp<IBinder> relay = find("relay");
  ASSERT_NE(nullptr, relay);
  sp<Callback> callback = makeShared<Callback>();

  Parcel request;
  request.writeStrongBinder(callback);
  // The callback answers three times its code, so 14 has to come back as 42.
  request.writeUint32(14);
  Parcel reply;
  ASSERT_EQ(OK, relay->sendTransaction(FORWARD, request, &reply));
  EXPECT_EQ(OK, reply.readInt32());
  EXPECT_EQ(42, reply.readInt32());
  // The callback ran on the thread that was waiting in sendTransaction. This test starts no thread
  // pool to serve it.
  EXPECT_EQ(std::this_thread::get_id(), callback->ranOn);
  EXPECT_EQ(service->pid(), callback->caller);
}

TEST_F(LibraryTest, AKilledServiceFailsTheCallWaitingOnItAndLosesItsNames) {
  harness::Process* service = startService({"doomed", "doomed.too"});
  ASSERT_NE(nullptr, service);
  sp<IBinder> doomed = find("doomed");
  ASSERT_NE(nullptr, doomed);

  std::future<status_t> waiting = std::async(std::launch::async, [&doomed] {
    Parcel reply;
    return doomed->sendTransaction(BLOCK, Parcel(), &reply);
  });
  std::string line;
  // The line shows that the call has reached the service. Without this wait the kill could come
  // first, and the test would cover only a call to a dead service.
  ASSERT_TRUE(service->readLine(line));
  ASSERT_EQ("blocked", line);
  ASSERT_TRUE(service->signal(SIGKILL));
  EXPECT_EQ(DEAD_OBJECT, waiting.get());

  // The names are looked up once, without polling: they must be gone by the time the waiting call
  // has failed.
  EXPECT_EQ(nullptr, find("doomed"));
  EXPECT_EQ(nullptr, find("doomed.too"));
  Parcel reply;
  EXPECT_EQ(DEAD_OBJECT, doomed->sendTransaction(ECHO, Parcel(), &reply));
}

TEST_F(LibraryTest, AnotherUidCannotTakeOverAName) {
  harness::Process* owner = startService({"taken"});
  ASSERT_NE(nullptr, owner);

  // startService would wait for a "ready" that a refused process does not get to, so the intruder
  // is started directly and its error text awaited.
  std::unique_ptr<harness::Process> intruder = startAsNobody({"serve", "taken"});
  ASSERT_NE(nullptr, intruder);
  EXPECT_TRUE(intruder->waitForStderr("add taken: " + std::to_string(PERMISSION_DENIED) + "\n"))
      << intruder->stderrText();
  EXPECT_EQ(3, intruder->waitExit());

  sp<IBinder> taken = find("taken");
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ(owner->pid(), serverPid(taken));
}

TEST_F(LibraryTest, WithoutADaemonTheManagerIsNullAtOnce) {
  // Makes sure this process has a connection to lose. Otherwise the check after the stop would
  // only test a first connect.
  ASSERT_NE(nullptr, defaultServiceManager());
  stopDaemon();
  // The connection this process had is noticed as gone, and nothing accepts a new one.
  EXPECT_EQ(nullptr, defaultServiceManager());
  // A new process has no earlier connection, so this run covers the first connect failing.
  harness::ProgramResult run =
      harness::runProgram({harness::binaryPath("library-test-program"), "whoami", "anything"},
                          {"PLOVEX_SOCKET=" + harness::daemonSocketPath(dir_.path())});
  EXPECT_EQ(20, run.exitCode);
}

TEST_F(LibraryTest, AfterTheManagerRestartsServicesRegisterAgain) {
  harness::Process* service = startService({"phoenix"});
  ASSERT_NE(nullptr, service);
  sp<IBinder> before = find("phoenix");
  ASSERT_NE(nullptr, before);
  ASSERT_EQ(OK, whoami(before).status);

  stopDaemon();
  startDaemon();
  // Handles belong to the connection that delivered them.
  EXPECT_EQ(DEAD_OBJECT, whoami(before).status);

  // The service registers again by itself some time after the restart, hence the polling. The pid
  // below shows that it is the same process and not a new one.
  sp<IBinder> after = findWhenRegistered("phoenix");
  ASSERT_NE(nullptr, after);
  EXPECT_EQ(service->pid(), serverPid(after));
}

TEST_F(LibraryTest, AServiceThatCannotTakeANameBackAfterARestartSaysWhichAndServesTheRest) {
  std::unique_ptr<harness::Process> service = startAsNobody({"serve", "kept", "lost"});
  ASSERT_NE(nullptr, service);
  std::string line;
  // Both names must be registered before the daemon stops, or there would be nothing to take back.
  ASSERT_TRUE(service->readLine(line)) << service->stderrText();
  ASSERT_EQ("ready", line);

  // The restarted daemon's policy gives "lost" to someone else.
  std::string policy = dir_.file("policy");
  {
    // The inner block closes the stream, so the whole policy is on disk before the daemon starts.
    // It reads "65534 kept" and "65535 lost".
    std::ofstream file(policy);
    file << NOBODY << " kept\n" << NOBODY + 1 << " lost\n";
  }
  ASSERT_EQ(0, ::chmod(policy.c_str(), 0644));
  stopDaemon();
  startDaemon({"--policy", policy});

  EXPECT_TRUE(service->waitForStderr(
      "serve: could not register lost again: " + std::to_string(PERMISSION_DENIED) + "\n"))
      << service->stderrText();
  sp<IBinder> kept = findWhenRegistered("kept");
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(service->pid(), serverPid(kept));
  // The refusal was already seen on stderr, so null here means that the name was denied, not that
  // its registration is still to come.
  EXPECT_EQ(nullptr, find("lost"));
}

}  // namespace
}  // namespace plovex
