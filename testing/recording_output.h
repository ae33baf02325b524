// SPDX-License-Identifier: Apache-2.0
// A TextOutput that keeps every `write` it is given, so a test can check both the text and how
// it was cut into writes (a line end is a write of its own, the usage text is one write).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/text_output.h"

namespace plovex::testing {

class RecordingOutput : public TextOutput {
 public:
  void write(const char* text, size_t length) override {
    writes_.emplace_back(text, length);
    text_.append(text, length);
  }

  /// Everything written so far, joined.
  const std::string& text() const { return text_; }
  /// Each call of `write`, in order.
  const std::vector<std::string>& writes() const { return writes_; }
  void clear() {
    writes_.clear();
    text_.clear();
  }

 private:
  std::vector<std::string> writes_;
  std::string text_;
};

}  // namespace plovex::testing
