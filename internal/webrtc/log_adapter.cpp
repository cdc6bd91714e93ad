#include "internal/webrtc/log_adapter.h"

#include <cstdarg>
#include <cstdio>

namespace tarvo::webrtc {

namespace {

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

#define TARVO_LEVELED(Name, method)                               \
  void CommonLeveledLogger::Name(const char* format, ...) const { \
    if (!log_.enabled(logging::Severity::method)) {               \
      return;                                                     \
    }                                                             \
    va_list args;                                                 \
    va_start(args, format);                                       \
    const std::string text = Format(format, args);                \
    va_end(args);                                                 \
    log_.log(logging::Severity::method, text, {});                \
  }

TARVO_LEVELED(Tracef, kTrace)
TARVO_LEVELED(Debugf, kDebug)
TARVO_LEVELED(Infof, kInfo)
TARVO_LEVELED(Warnf, kWarn)
TARVO_LEVELED(Errorf, kError)

#undef TARVO_LEVELED

}  // namespace tarvo::webrtc
