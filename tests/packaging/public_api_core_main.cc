// SPDX-License-Identifier: Apache-2.0
// public_api_core.cc on its own, linked against the value types' layer alone: prints one line
// per check that fails and exits 1, or exits 0.
#include <cstdio>
#include <cstdlib>

void useTheValueTypes(void (*expect)(bool holds, const char* what));

namespace {

int g_failures = 0;

void expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "value types: %s\n", what);
  ++g_failures;
}

}  // namespace

int main() {
  useTheValueTypes(&expect);
  return g_failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
