// SPDX-License-Identifier: Apache-2.0
// What every stack under test serves, so that the floor, the peer bus and plovex are asked the
// same questions: N services named bench.service.n00000 ... (a letter first, as bus names want;
// zero-padded, so sorting by bytes and by UTF-16 units gives the same order), one descriptor,
// and an echo at code 1.
#pragma once

#include <cstdio>
#include <string>

namespace plovex::bench {

constexpr char SERVICE_DESCRIPTOR[] = "bench.IBenchService";
constexpr unsigned ECHO_CODE = 1;

inline std::string serviceName(unsigned index) {
  char text[32];
  std::snprintf(text, sizeof text, "bench.service.n%05u", index);
  return text;
}

}  // namespace plovex::bench
