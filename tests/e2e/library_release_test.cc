// Releases of dropped proxies against a real plovexd: the library queues them and sends them in
// front of the next call, so the daemon's accounting must be back where it was by the time a
// call that follows the drops has been answered, while the connection lives on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/binder.h"
#include "platform/service_manager.h"
#include "testing/daemon_harness.h"

namespace plovex {
namespace {

// The handles plovexd holds for all its connections (the "total:" line of --stats), or -1.
long long handlesHeld(const std::string& socket) {
  harness::ProgramResult stats =
      harness::runProgram({harness::binaryPath("plovexd"), "--stats", "--socket", socket});
  unsigned long long connections = 0;
  unsigned long long handles = 0;
  if (stats.exitCode != 0 ||
      std::sscanf(stats.out.c_str(), "total: connections %llu, handles %llu", &connections,
                  &handles) != 2) {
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
  harness::ProcessOptions options;
  options.env.push_back("PLOVEX_SOCKET=" + socket);
  std::unique_ptr<harness::Process> service = harness::Process::start(
      {harness::binaryPath("library-test-program"), "serve", "probe.one", "probe.two"}, options,
      &error);
  ASSERT_NE(nullptr, service) << error;
  std::string line;
  ASSERT_TRUE(service->readLine(line)) << service->stderrText();
  ASSERT_EQ("ready", line);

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

}  // namespace
}  // namespace plovex
