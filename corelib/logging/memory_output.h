// An Output that keeps every line written to it, for collectors and tests.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/logging/logging.h"

namespace tarvo::logging {

class MemoryOutput : public Output {
 public:
  void write(std::string_view line) override {
    const core::MutexLock lock(mu_);
    lines_.emplace_back(line);
  }
  // Every line so far, each with its final '\n'.
  std::vector<std::string> lines() const {
    const core::MutexLock lock(mu_);
    return lines_;
  }
  // How many lines so far hold the text.
  std::size_t count(std::string_view text) const {
    const core::MutexLock lock(mu_);
    std::size_t n = 0;
    for (const auto& line : lines_) {
      n += line.find(text) != std::string_view::npos ? 1 : 0;
    }
    return n;
  }
  // The latest line, or empty text.
  std::string last() const {
    const core::MutexLock lock(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> lines_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::logging
