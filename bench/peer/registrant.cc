// SPDX-License-Identifier: Apache-2.0
// The peer bus's side of the comparison: `peer_registrant ADDRESS N` connects to a private
// message bus at ADDRESS, owns the N well-known names of bench/names.h on that one connection,
// serves an object /bench whose method Echo(i) -> i answers the peer's form of `plovex call`,
// prints "ready" and dispatches until the bus goes away. `peer_registrant ADDRESS --one NAME`
// owns NAME alone (one service of the throughput pairs).
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/names.h"

namespace {

int replyEcho(sd_bus_message* message, void*, sd_bus_error*) {
  int32_t value = 0;
  int r = sd_bus_message_read(message, "i", &value);
  if (r < 0) return r;
  return sd_bus_reply_method_return(message, "i", value);
}

const sd_bus_vtable ECHO_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "i", "i", replyEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  const bool one = argc == 4 && std::string(argv[2]) == "--one";
  if (argc != 3 && !one) {
    std::fprintf(stderr, "usage: peer_registrant ADDRESS N | peer_registrant ADDRESS --one NAME\n");
    return 2;
  }
  unsigned count = one ? 1 : static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/bench", plovex::bench::SERVICE_DESCRIPTOR,
                                 ECHO_VTABLE, nullptr);
  for (unsigned i = 0; r >= 0 && i < count; ++i)
    r = sd_bus_request_name(bus, one ? argv[3] : plovex::bench::serviceName(i).c_str(), 0);
  if (r < 0) {
    std::fprintf(stderr, "peer_registrant: %d\n", r);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
