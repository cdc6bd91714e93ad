// CommonIOWriter: where the standard output and standard error of a
// pipeline's process go. Each write becomes one debug line whose message is
// the bytes written.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"

namespace tarvo::kinds::video::gst {

class CommonIOWriter {
 public:
  explicit CommonIOWriter(logging::Logger log) : log_(std::move(log)) {}
  // Logs the bytes; every byte counts as written.
  std::size_t Write(std::string_view bytes) const {
    log_.debug(bytes);
    return bytes.size();
  }

 private:
  logging::Logger log_;
};

// Reads the descriptors (the process's output pipes) until each has ended
// or ctx ends, handing every chunk read to the writer.
void DrainOutput(const Context& ctx, const CommonIOWriter& writer, std::vector<int> fds);

}  // namespace tarvo::kinds::video::gst
