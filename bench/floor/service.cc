// SPDX-License-Identifier: Apache-2.0
// The floor's service: `floor_service SOCKET` connects to the relay, says SERVE, prints "ready"
// and answers every DELIVER: the descriptor code with the descriptor's bytes, any other code
// with the payload it was sent (an echo). One blocking loop, one frame at a time.
#include <cstdio>
#include <string>

#include "bench/floor/protocol.h"
#include "bench/names.h"

int main(int argc, char** argv) {
  using namespace plovex::bench::floor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_service SOCKET\n");
    return 2;
  }
  int fd = connectTo(argv[1]);
  std::string reply;
  std::string scratch;
  if (fd < 0 || !roundTrip(fd, SERVE, nullptr, 0, reply, scratch)) {
    std::perror("floor_service");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Header header{};
  std::string body;
  const std::string descriptor = plovex::bench::SERVICE_DESCRIPTOR;
  while (receiveFrame(fd, header, body)) {
    if (header.type != DELIVER || body.size() < 8) continue;
    uint32_t code;
    std::memcpy(&code, body.data() + 4, sizeof code);
    bool sent = code == DESCRIPTOR_CODE
                    ? sendFrame(fd, REPLY, header.id, descriptor.data(), descriptor.size(), scratch)
                    : sendFrame(fd, REPLY, header.id, body.data() + 8, body.size() - 8, scratch);
    if (!sent) break;
  }
  return 0;
}
