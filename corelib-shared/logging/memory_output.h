// An Output that keeps every line written to it, for collectors and tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"

namespace tarvo::logging {

class MemoryOutput : public Output {
 public:
  void write(std::string_view line) override {
    const std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Every line so far, each with its final '\n'.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }
  // The latest line, or empty text.
  std::string last() const {
    const std::lock_guard lock(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarvo::logging
