// The standard library's log stream (std::clog) as structured log lines: each
// line written to it becomes one warn entry of a copy of the logger, with the
// field "source" = "stdlog" and the line, less its line ends, as message.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "corelib-shared/logging/logging.h"

namespace tarvo::entry {

inline constexpr std::string_view kStdlogSource = "stdlog";

// A stream buffer that turns every line into a log entry. A partial line
// becomes an entry when the stream is flushed. Never fails.
class LogLineBuffer final : public std::streambuf {
 public:
  explicit LogLineBuffer(logging::Logger log) : log_(std::move(log)) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Emit();

  logging::Logger log_;
  std::string line_;
};

// Sends std::clog into the logger for the rest of the process.
void RedirectStandardLog(const logging::Logger& log);

}  // namespace tarvo::entry
