// plovex-examples: registers the example services and serves them.
//
//   PLOVEX_SOCKET=/path/to/plovexd.sock plovex-examples
//
// registers "echo" (example.IEcho) and "calculator" (example.ICalculator), prints "ready" once
// both are registered, and serves until SIGTERM or SIGINT. examples/README.md shows how to call
// them with `plovex call`.
#include <csignal>
#include <string>

#include "examples/calculator_service.h"
#include "examples/echo_service.h"
#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/text_output.h"

namespace {

using namespace plovex;

// stopServeLoop is safe in a signal handler: it only wakes the serve loop, which then returns.
extern "C" void stopOnSignal(int) { stopServeLoop(); }

// Prints one line on standard error and gives the exit status of a failed start.
int fail(const std::string& message) {
  aerr << ("plovex-examples: " + message).c_str() << endl;
  return 1;
}

// The serve loop registers both names again after a manager restart; a name that another
// process took first is lost until this program restarts.
void reportLostName(const String16& name, status_t status) {
  aerr << ("plovex-examples: could not register " + name.toUtf8() +
           " again: status " + std::to_string(status)).c_str() << endl;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    aerr << "usage: plovex-examples (the manager's socket is $PLOVEX_SOCKET)" << endl;
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // One connection per process: the manager at $PLOVEX_SOCKET, or the system's. It is null at
  // once when no plovexd listens there.
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return fail("cannot reach the service manager");

  // The manager keeps a reference to each object it registers; the process keeps its own too,
  // for as long as it serves.
  sp<LocalObject> echo = makeShared<examples::EchoService>();
  sp<LocalObject> calculator = makeShared<examples::CalculatorService>();
  status_t status = manager->addService(String16("echo"), echo);
  if (status != OK) return fail("cannot register echo: status " + std::to_string(status));
  status = manager->addService(String16("calculator"), calculator);
  if (status != OK) return fail("cannot register calculator: status " + std::to_string(status));

  aout << "ready" << endl;
  // Transactions for both objects are answered on this thread, one at a time, until a signal
  // arrives. If plovexd restarts, the loop reconnects and registers both names again.
  setLostNameHook(&reportLostName);
  status = runServeLoop();
  if (status != OK) return fail("lost the service manager: status " + std::to_string(status));
  return 0;
}
