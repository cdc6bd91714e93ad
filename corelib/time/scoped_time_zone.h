// Sets the process's local time zone (TZ) for the lifetime of the object and
// restores the previous setting afterwards. POSIX zone texts such as "UTC0" or
// "IST-5:30" need no zone database. For tests: the zone is process-wide.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarvo::time {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
    }
    set(zone);
  }
  ~ScopedTimeZone() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void set(const char* zone) {
    if (zone != nullptr) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

}  // namespace tarvo::time
