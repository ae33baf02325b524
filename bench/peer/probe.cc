// SPDX-License-Identifier: Apache-2.0
// peer_probe: the peer buses' side of the in-process rows, from one sd-bus connection to the
// private bus at ADDRESS, against a peer_registrant:
//   peer_probe ADDRESS rtt NAME M      M calls of NAME's Echo(1); prints the seconds per call
//   peer_probe ADDRESS lookup NAME M   M GetNameOwner(NAME) calls, which the bus answers itself;
//                                      prints the seconds per call
//   peer_probe ADDRESS load NAME M     writes "r" once connected, waits for a byte on standard
//                                      input, then M Echo calls (for throughput runs)
// Exit status 0 when every call was answered as expected.
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/names.h"

namespace {

double monotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool echo(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, name, "/bench", plovex::bench::SERVICE_DESCRIPTOR, "Echo",
                             nullptr, &reply, "i", int32_t{1});
  int32_t value = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "i", &value);
  sd_bus_message_unref(reply);
  return r >= 0 && value == 1;
}

bool lookUp(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply, "s", name);
  const char* owner = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
  sd_bus_message_unref(reply);
  return r >= 0 && owner != nullptr && owner[0] == ':';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: peer_probe ADDRESS rtt|lookup|load NAME M\n");
    return 2;
  }
  const std::string mode = argv[2];
  const char* name = argv[3];
  const unsigned calls = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  if (calls == 0 || (mode != "rtt" && mode != "lookup" && mode != "load")) return 2;
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  // The first call also finds the name, as the first look-up of plovex_probe does.
  if (r < 0 || !echo(bus, name)) return 1;
  if (mode == "load") {
    char go = 0;
    if (write(1, "r", 1) != 1 || read(0, &go, 1) != 1) return 1;
  }
  const bool lookUps = mode == "lookup";
  const double start = monotonicSeconds();
  for (unsigned i = 0; i < calls; ++i)
    if (lookUps ? !lookUp(bus, name) : !echo(bus, name)) return 1;
  if (mode != "load") std::printf("%.9f\n", (monotonicSeconds() - start) / calls);
  sd_bus_flush_close_unref(bus);
  return 0;
}
