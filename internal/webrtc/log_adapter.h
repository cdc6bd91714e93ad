// The WebRTC stack's log lines in the agent's structured logger.
#pragma once

#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"

namespace tarvo::webrtc {

// One scope's logger of the stack: every line goes to the agent's logger at
// its level; the forms ending in "f" format their arguments printf-style.
class CommonLeveledLogger {
 public:
  explicit CommonLeveledLogger(logging::Logger log) : log_(std::move(log)) {}

  void Trace(std::string_view msg) const { log_.trace(msg); }
  void Debug(std::string_view msg) const { log_.debug(msg); }
  void Info(std::string_view msg) const { log_.info(msg); }
  void Warn(std::string_view msg) const { log_.warn(msg); }
  void Error(std::string_view msg) const { log_.error(msg); }
  void Tracef(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  logging::Logger log_;
};

// Hands the stack one logger per scope, all writing to the same logger (the
// scope's name is not used).
class CommonLeveledLoggerFactory {
 public:
  explicit CommonLeveledLoggerFactory(logging::Logger log) : log_(std::move(log)) {}
  CommonLeveledLogger NewLogger(std::string_view /*scope*/) const { return CommonLeveledLogger(log_); }
  const logging::Logger& Log() const { return log_; }

 private:
  logging::Logger log_;
};

}  // namespace tarvo::webrtc
