// SPDX-License-Identifier: Apache-2.0
// Releases of dropped proxies against a real plovexd: the library queues them and sends them in
// front of the next call, so the daemon's accounting must be back where it was by the time a
// call that follows the drops has been answered, while the connection lives on; and the objects
// a service handed out go once the last of their holders released them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "testing/daemon_harness.h"
#include "tests/e2e/library_test_protocol.h"

namespace plovex {
namespace {

// The handles plovexd holds for all its connections (the "total:" line of --stats), or -1.
long long handlesHeld(const std::string& socket) {
  harness::ProgramResult stats =
      harness::runProgram({harness::binaryPath("plovexd"), "--stats", "--socket", socket});
  unsigned long long connections = 0;
  unsigned long long handles = 0;
  if (stats.exitCode != 0 || std::sscanf(stats.out.c_str(), "total: connections %llu, handles %llu",
                                         &connections, &handles) != 2) {
    return -1;
  }
  return static_cast<long long>(handles);
}

TEST(LibraryReleaseTest, DroppedProxiesAreReleasedByTheTimeTheNextCallIsAnswered) {
  harness::TempDir dir;
  std::string error;
  std::unique_ptr<harness::Process> daemon = harness::startDaemon(dir.path(), {}, &error);
  ASSERT_NE(nullptr, daemon) << error;
  const std::string socket = harness::daemonSocketPath(dir.path());
  std::unique_ptr<harness::Process> service = harness::startServing(
      socket, {harness::binaryPath("library-test-program"), "serve", "probe.one", "probe.two"},
      &error);
  ASSERT_NE(nullptr, service) << error;

  ::setenv("PLOVEX_SOCKET", socket.c_str(), 1);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  const long long baseline = handlesHeld(socket);
  ASSERT_GE(baseline, 0);

  // Held proxies count, so a release that never arrived would show.
  sp<IBinder> one = manager->findService(String16("probe.one"));
  sp<IBinder> two = manager->findService(String16("probe.two"));
  ASSERT_NE(nullptr, one);
  ASSERT_NE(nullptr, two);
  EXPECT_GT(handlesHeld(socket), baseline);

  // Many deliveries of the same handles, each dropped at once, then the two held ones.
  for (int i = 0; i < 300; ++i) {
    sp<IBinder> found = manager->findService(String16(i % 2 == 0 ? "probe.one" : "probe.two"));
    ASSERT_NE(nullptr, found);
  }
  one.clear();
  two.clear();
  // The last releases are still queued; the next call carries them.
  EXPECT_EQ(nullptr, manager->findService(String16("probe.absent")));
  EXPECT_EQ(baseline, handlesHeld(socket));
}

int32_t liveSessions(const sp<IBinder>& service) {
  Parcel reply;
  if (service->sendTransaction(library_test::LIVE_SESSIONS, Parcel(), &reply) != OK) return -1;
  return reply.readInt32();
}

// A service that hands out objects it does not keep: each lives as long as its holders, and
// goes once the last one released it (the daemon tells the service, OBJECT_RELEASED). The
// service serves on one thread, so it has acted on the news of every release that came before
// the call that asks how many live.
TEST(LibraryReleaseTest, ObjectsHandedOutGoWhenTheirLastHolderReleasesThem) {
  harness::TempDir dir;
  std::string error;
  std::unique_ptr<harness::Process> daemon = harness::startDaemon(dir.path(), {}, &error);
  ASSERT_NE(nullptr, daemon) << error;
  const std::string socket = harness::daemonSocketPath(dir.path());
  std::unique_ptr<harness::Process> service = harness::startServing(
      socket, {harness::binaryPath("library-test-program"), "serve", "probe.sessions"}, &error);
  ASSERT_NE(nullptr, service) << error;

  ::setenv("PLOVEX_SOCKET", socket.c_str(), 1);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  sp<IBinder> sessions = manager->findService(String16("probe.sessions"));
  ASSERT_NE(nullptr, sessions);
  const long long baseline = handlesHeld(socket);

  // 20,000 in all, 5,000 held at a time; one of each batch is held twice over.
  for (int round = 0; round < 4; ++round) {
    std::vector<sp<IBinder>> held;
    for (int i = 0; i < 5000; ++i) {
      Parcel reply;
      ASSERT_EQ(OK, sessions->sendTransaction(library_test::NEW_SESSION, Parcel(), &reply));
      held.push_back(reply.readStrongBinder());
      ASSERT_NE(nullptr, held.back());
    }
    sp<IBinder> kept = held.front();
    ASSERT_EQ(5000, liveSessions(sessions));
    held.clear();
    EXPECT_EQ(1, liveSessions(sessions));  // `kept` still holds its own
    kept.clear();
    EXPECT_EQ(0, liveSessions(sessions));
  }
  EXPECT_EQ(baseline, handlesHeld(socket));
}

}  // namespace
}  // namespace plovex
