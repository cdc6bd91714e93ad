/*
 * Gathers characters written to a stream until a newline or a flush, then hands the pending line
 * to the logger as one entry.
 */
#include "main/stdlog.h"

#include <iostream>

namespace tarvo::entry {

void LogLineBuffer::Emit() {
  std::string_view message = line_;
  // Strips the whole run of line ends: "lines\r\n" logs as "lines", and a lone "\n" becomes an
  // empty message that is still logged.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  log_.warn(message, {{"source", kStdlogSource}});
  line_.clear();
}

LogLineBuffer::int_type LogLineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  const char ch = traits_type::to_char_type(c);
  line_.push_back(ch);
  if (ch == '\n') {
    Emit();
  }
  return c;
}

std::streamsize LogLineBuffer::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) {
    overflow(traits_type::to_int_type(s[i]));
  }
  return n;
}

int LogLineBuffer::sync() {
  // A flush right after a newline finds nothing pending and adds no entry.
  if (!line_.empty()) {
    Emit();
  }
  return 0;
}

void RedirectStandardLog(const logging::Logger& log) {
  // Lives as long as the process: std::clog may be written until the end.
  static auto* buffer = new LogLineBuffer(log);
  std::clog.rdbuf(buffer);
}

}  // namespace tarvo::entry
