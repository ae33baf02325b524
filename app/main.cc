// plovex: lists, checks and calls the services registered with the platform's service manager.
#include "app/entry.h"
#include "platform/service_manager.h"

int main(int argc, char** argv) {
  return plovex::runMain(argc, argv, plovex::defaultServiceManager());
}
