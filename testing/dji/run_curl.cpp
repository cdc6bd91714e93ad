/*
 * Runs a command through a pipe and collects what it prints.
 */
#include "testing/dji/run_curl.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "internal/shared/process/process.h"

namespace tarvo::dji::testing {

Result<std::string> RunCurl(const std::vector<std::string>& argv) {
  auto child = process::Process::Start({.Argv = argv, .Stdout = process::Stream::kPipe});
  if (!child) {
    return Fail(std::move(child.error()));
  }
  process::Fd fd = (*child)->TakeStdout();
  std::string text;
  char buf[4096];
  // Reading up to the end before waiting keeps the child from blocking on a full pipe. The exit
  // status is dropped, so a curl that fails after starting still yields its text, perhaps empty.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  (void)(*child)->Wait();
  return text;
}

}  // namespace tarvo::dji::testing
