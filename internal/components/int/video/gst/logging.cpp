#include "internal/components/int/video/gst/logging.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tarvo::kinds::video::gst {

void DrainOutput(const Context& ctx, const CommonIOWriter& writer, std::vector<int> fds) {
  char buffer[4096];
  while (!fds.empty() && !ctx.done()) {
    std::vector<pollfd> polled;
    for (const int fd : fds) {
      polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    // A bounded wait, so that the end of ctx is seen.
    const int ready = ::poll(polled.data(), polled.size(), 100);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    std::vector<int> open;
    for (const auto& p : polled) {
      if (p.revents == 0) {
        open.push_back(p.fd);
        continue;
      }
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        writer.Write(std::string_view(buffer, static_cast<std::size_t>(n)));
        open.push_back(p.fd);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        open.push_back(p.fd);
      }
      // 0 (the end) or another error: this stream is done.
    }
    fds = std::move(open);
  }
}

}  // namespace tarvo::kinds::video::gst
