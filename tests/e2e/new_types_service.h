// SPDX-License-Identifier: Apache-2.0
// test.INewTypes (new_types.idl) served the way the end-to-end tests expect it: each value back
// as it came. The test programs that serve it include this; each builds new_types.idl into
// itself (plovex_add_interfaces).
#pragma once

#include <vector>

#include "new_types.h"
#include "platform/status.h"

namespace plovex::e2e {

class NewTypesService : public test::INewTypes::Service {
 public:
  status_t reals(float narrow, double wide, const std::vector<float>& narrows,
                 const test::Reals& both, float& narrow2, double& wide2,
                 std::vector<float>& narrows2, test::Reals& both2) override {
    narrow2 = narrow;
    wide2 = wide;
    narrows2 = narrows;
    both2 = both;
    return OK;
  }
  status_t colors(test::Color one, const test::Palette& palette, test::Color& one2,
                  test::Palette& palette2) override {
    one2 = one;
    palette2 = palette;
    return OK;
  }
};

}  // namespace plovex::e2e
