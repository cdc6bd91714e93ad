#include "corelib/time/clock.h"

#include <ctime>

#include <fmt/core.h>

#include "corelib/core/clock.h"

namespace tarvo::time {

namespace {
// Constant-initialised, so it is usable before any dynamic initialisation;
// Now() costs a clock read and one relaxed load.
constinit std::atomic<std::int64_t> offset_cell{0};
}  // namespace

namespace internal {
std::atomic<std::int64_t>& DefaultClockOffset() { return offset_cell; }
}  // namespace internal

TimePoint Now() {
  return core::WallClock::now() +
         std::chrono::duration_cast<TimePoint::duration>(
             std::chrono::nanoseconds(offset_cell.load(std::memory_order_relaxed)));
}

std::chrono::nanoseconds Until(TimePoint t) { return t - Now(); }

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(offset_cell.load(std::memory_order_relaxed)); }

std::string FormatRFC3339(TimePoint t, int fraction_digits) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto frac = duration_cast<nanoseconds>(since_epoch - secs);
  if (frac.count() < 0) {  // times before the epoch: floor to the second
    secs -= seconds(1);
    frac += seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    gmtime_r(&tt, &tm);
    tm.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction_digits > 0) {
    if (fraction_digits > 9) {
      fraction_digits = 9;
    }
    std::string digits = fmt::format("{:09d}", frac.count());
    out += '.';
    out.append(digits, 0, static_cast<std::size_t>(fraction_digits));
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long mins = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

std::string FormatRFC3339Nano(TimePoint t) {
  std::string full = FormatRFC3339(t, 9);
  const std::size_t dot = full.find('.');  // the date part has no '.'
  const std::size_t end = dot + 10;        // nine fraction digits follow
  std::size_t last = end;
  while (last > dot + 1 && full[last - 1] == '0') {
    --last;
  }
  if (last == dot + 1) {
    last = dot;  // whole second: no fraction at all
  }
  return full.substr(0, last) + full.substr(end);
}

}  // namespace tarvo::time
