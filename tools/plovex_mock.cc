// SPDX-License-Identifier: Apache-2.0
// plovex-mock: hosts scripted services for tests and demos. See tools/mock_options.cc for the
// command line (and --help); tools/scripted_service.h for how a service answers.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/text_output.h"
#include "platform/wire/wire.h"
#include "plovex_version.h"
#include "tools/mock_options.h"
#include "tools/scripted_service.h"

namespace plovex {
namespace {

// Written to by the signal handler; its read end, once readable, cuts descriptor delays short.
int stopPipe[2] = {-1, -1};

extern "C" void requestStop(int) {
  int savedErrno = errno;
  if (stopPipe[1] >= 0) {
    ssize_t ignored = ::write(stopPipe[1], "x", 1);
    (void)ignored;
  }
  stopServeLoop();
  errno = savedErrno;
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string describeStatus(status_t status) {
  std::string text = "status " + std::to_string(status);
  if (const char* name = statusName(status)) text += std::string(" (") + name + ")";
  return text;
}

void printError(const std::string& message) { aerr << ("plovex-mock: " + message).c_str() << endl; }

// After a manager restart the serve loop registers every name again; one another process took
// first stays lost (the policy file is what reserves names across restarts), and is named here.
void reportLostName(const String16& name, status_t status) {
  printError("could not register '" + name.toUtf8() + "' again: " + describeStatus(status));
}

int runMock(int argc, char** argv) {
  MockOptions options;
  std::string error;
  if (!parseMockOptions(argc, argv, options, error)) {
    printError(error + " (see plovex-mock --help)");
    return 2;
  }
  if (options.help) {
    aout << mockHelpText();
    return 0;
  }
  if (options.version) {
    aout << "plovex-mock " PLOVEX_VERSION << endl;
    return 0;
  }

  // The library reads the socket from the environment on its first connection.
  if (!options.socketPath.empty()) setenv(wire::SOCKET_VARIABLE, options.socketPath.c_str(), 1);
  const char* socketPath = wire::socketPathFromEnvironment();

  TransactionLog log;
  if (!options.logPath.empty()) {
    status_t opened = log.open(options.logPath);
    if (opened != OK) {
      printError("cannot open log " + options.logPath + ": " + std::strerror(-opened));
      return 1;
    }
  }

  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    printError(std::string("cannot create a pipe: ") + std::strerror(errno));
    return 1;
  }
  installStopHandlers();

  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    printError(std::string("cannot reach the service manager at ") + socketPath);
    return 1;
  }
  std::vector<sp<ScriptedService>> services;
  services.reserve(options.services.size());
  for (ServiceScript& script : options.services) {
    String16 name(script.name.data(), script.name.size());
    std::string shownName = script.name;
    sp<ScriptedService> service = makeShared<ScriptedService>(
        std::move(script), options.logPath.empty() ? nullptr : &log, stopPipe[0]);
    status_t added = manager->addService(name, service);
    if (added != OK) {
      printError("cannot register '" + shownName + "': " + describeStatus(added));
      return 1;
    }
    services.push_back(std::move(service));
  }
  aout << "ready" << endl;

  setLostNameHook(&reportLostName);
  status_t served = runServeLoop();
  if (served != OK) {
    printError("lost the service manager: " + describeStatus(served));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace plovex

int main(int argc, char** argv) { return plovex::runMock(argc, argv); }
