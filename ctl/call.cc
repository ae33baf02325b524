// SPDX-License-Identifier: Apache-2.0
// call: one call of a method by its description. Every input is read and encoded before
// anything is sent, so that an argument that does not read sends nothing; the results are
// decoded by the same codec as a generated proxy's, and a status other than OK is shown by
// name and number, with the message the reply carried.
#include "ctl/descriptions.h"
#include "ctl/method_lookup.h"
#include "ctl/run.h"
#include "ctl/values.h"
#include "idl/model/value_codec.h"
#include "platform/call_timeout.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"

namespace plovex::ctl {

int runCall(Run& run) {
  const CtlOptions& options = run.options();
  const std::string& service = options.operands[0];
  int exit = EXIT_OK;
  sp<IBinder> binder = run.findService(service, exit);
  if (binder == nullptr) return exit;
  ResolvedDescription resolved;
  exit = describeService(run, *binder, service, resolved);
  if (exit != EXIT_OK) return exit;
  const idl::Interface& interface = resolved.interface();
  const idl::Method* method = findMethodByWord(run, interface, options.operands[1], exit);
  if (method == nullptr) return exit;

  const std::vector<std::string> words(options.operands.begin() + 2, options.operands.end());
  std::vector<idl::Value> inputs;
  exit = readInputs(run, resolved.description, *method, words, inputs);
  if (exit != EXIT_OK) return exit;
  const idl::ValueCodec codec(resolved.description);
  Parcel request;
  std::string error;
  if (!codec.writeRequest(request, interface, *method, inputs, error)) {
    return run.fail(EXIT_BAD_ARGUMENT, terminalText(error));
  }

  const std::string called = terminalText(service) + "." + method->name;
  Parcel reply;
  const int timeoutMs = currentCallTimeout();
  status_t status =
      binder->sendTransaction(method->code, request, &reply, method->oneway ? FLAG_ONE_WAY : 0);
  if (status == TIMED_OUT && !method->oneway && timeoutMs > 0) {
    return run.fail(EXIT_TIMEOUT,
                    called + ": no answer within " + secondsText(timeoutMs) + " (TIMED_OUT)");
  }
  if (status != OK) {
    std::string message = called + " answered " + statusText(status);
    String16 text;
    if (readStatusMessage(reply, text)) message += ": " + terminalText(text);
    return run.fail(EXIT_CALL_FAILED, message);
  }
  if (method->oneway) {
    if (options.json) run.print("{}\n");
    return EXIT_OK;
  }
  ParcelDecoder decoder(reply);
  std::vector<idl::Value> results;
  if (!codec.readParameters(decoder, method->out, results) || decoder.failed()) {
    return run.fail(EXIT_CALL_FAILED,
                    called + " answered OK with a reply that does not hold its results (" +
                        std::to_string(reply.dataSize()) + " bytes)");
  }
  run.print(options.json ? resultsJson(*method, results) : resultsText(*method, results));
  return EXIT_OK;
}

}  // namespace plovex::ctl
