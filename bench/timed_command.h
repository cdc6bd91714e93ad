// A shell command of the benchmarks' baselines (find, sha256sum), timed as
// a whole: start-up, its work and the reading of everything it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace tarvo::bench {

// Seconds the command took until its output ended; *lines gets the number
// of lines it printed. 0 when it could not be started.
inline double TimedCommandSeconds(const std::string& command, std::size_t* lines) {
  const auto start = std::chrono::steady_clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    return 0;
  }
  char buffer[64 * 1024];
  std::size_t n = 0;
  std::size_t count = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      count += buffer[i] == '\n' ? 1 : 0;
    }
  }
  ::pclose(out);
  *lines = count;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvo::bench
