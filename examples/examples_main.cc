// SPDX-License-Identifier: Apache-2.0
// plovex-examples: registers the example services and serves them.
//
//   PLOVEX_SOCKET=/path/to/plovexd.sock plovex-examples
//
// registers "echo" (example.IEcho) and "calculator" (example.ICalculator), prints "ready" once
// both are registered, and serves until SIGTERM or SIGINT. --help says which services, with
// their descriptors and codes; examples/README.md shows how to call them with `plovex call`.
#include <csignal>
#include <string>
#include <string_view>

#include "examples/calculator_service.h"
#include "examples/echo_service.h"
#include "platform/local_object.h"
#include "platform/option_words.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/text_output.h"
#include "plovex_version.h"

namespace {

using namespace plovex;

// stopServeLoop is safe in a signal handler: it only wakes the serve loop, which then returns.
extern "C" void stopOnSignal(int) { stopServeLoop(); }

// Prints one line on standard error and gives the exit status of a failed start.
int fail(const std::string& message) {
  aerr << ("plovex-examples: " + message).c_str() << endl;
  return 1;
}

// The --help text: what a user needs to call the services, from the constants that the code
// generated from their interface files defines.
std::string usage() {
  using Echo = example::IEcho;
  using Calculator = example::ICalculator;
  auto code = [](uint32_t value) { return "    code " + std::to_string(value) + "  "; };
  return "usage: plovex-examples [--help | --version]\n"
         "Registers the example services with the service manager at $PLOVEX_SOCKET (else\n"
         "/run/plovex/plovexd.sock), prints \"ready\" once both are registered, and serves\n"
         "them until SIGTERM or SIGINT.\n"
         "\n"
         "  echo, descriptor " +
         std::string(Echo::DESCRIPTOR) + "\n" + code(Echo::Codes::echo) +
         "a string (s16); replies the same string\n" + code(Echo::Codes::caller) +
         "nothing; replies the caller's uid and pid (two int32), as\n"
         "            plovexd stamped them on the call\n"
         "  calculator, descriptor " +
         std::string(Calculator::DESCRIPTOR) + "\n" + code(Calculator::Codes::add) +
         "two int32 A and B; replies A + B (an int32)\n" + code(Calculator::Codes::multiply) +
         "two int32 A and B; replies A * B\n" + code(Calculator::Codes::divide) +
         "two int32 A and B; replies A / B, rounded toward zero\n"
         "  A calculator reply that does not fit in an int32, a division by zero or a missing\n"
         "  argument fail with BAD_VALUE and an empty reply.\n"
         "Every request opens with the service's descriptor as interface token, which\n"
         "`plovex call` writes first; for example:\n"
         "  plovex call calculator " +
         std::to_string(Calculator::Codes::add) +
         " i32 2 i32 3\n"
         "  plovex call echo " +
         std::to_string(Echo::Codes::echo) +
         " s16 hello\n"
         "Exit status: 0 after SIGTERM or SIGINT; 1 when the manager cannot be reached, refuses\n"
         "a name or goes away; 2 for bad usage.\n";
}

// The serve loop registers both names again after a manager restart; a name that another
// process took first is lost until this program restarts.
void reportLostName(const String16& name, status_t status) {
  aerr << ("plovex-examples: could not register " + name.toUtf8() + " again: status " +
           std::to_string(status))
              .c_str()
       << endl;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  bool version = false;
  std::string error;
  OptionWords words(argc, argv);
  while (words.next()) {
    const std::string_view name = words.name();
    if (name == "--help" || name == "-h") {
      if (!words.flag(help, error)) break;
    } else if (name == "--version") {
      if (!words.flag(version, error)) break;
    } else {
      error = (words.word().starts_with("-") ? "unknown option " : "unexpected argument ") +
              std::string(words.word());
      break;
    }
  }
  if (!error.empty()) {
    aerr << ("plovex-examples: " + error + " (see --help)").c_str() << endl;
    return 2;
  }
  if (help) {
    aout << usage().c_str();
    return 0;
  }
  if (version) {
    aout << "plovex-examples " PLOVEX_VERSION << endl;
    return 0;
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
