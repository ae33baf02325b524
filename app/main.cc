// SPDX-License-Identifier: Apache-2.0
// plovex: lists, checks and calls the services registered with the platform's service manager.
#include "app/entry.h"
#include "platform/service_manager.h"
#include "platform/standard_streams.h"
#include "platform/text_output.h"

int main(int argc, char** argv) {
  // plovex blocks only in the library's calls, which write its text out first (for a call,
  // once its reply has not come within a short grace): lines need not go out one by one.
  plovex::coalesceStandardStreams();
  // It is one thread, and the library starts none for a program that serves nothing.
  plovex::useStandardStreamsFromOneThread();
  return plovex::runMain(argc, argv, plovex::defaultServiceManager());
}
