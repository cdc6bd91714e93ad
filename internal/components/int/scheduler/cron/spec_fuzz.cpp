// Fuzz target: the parser of cron specifications, which come from
// configuration, and the search for the next activation of what it accepts.
// A parse failure must carry a text; an accepted schedule's Next must end
// (libFuzzer's time-out catches a search that does not) with the zero time
// or an instant after the given one and, for field schedules, within the
// five years the search covers. Any crash, sanitizer report or broken
// invariant (a fatal fault) is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "corelib/core/fatal.h"
#include "internal/components/int/scheduler/cron/schedule.h"

namespace {

namespace cron = tarvo::kinds::scheduler::cron;

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

void Exercise(const cron::Schedule& schedule, cron::TimePoint from) {
  const cron::TimePoint next = schedule.Next(from);
  if (cron::IsZero(next)) {
    return;
  }
  Check(next > from);
  if (dynamic_cast<const cron::SpecSchedule*>(&schedule) != nullptr) {
    // Five years from the next whole second, in a zone at most a day away.
    Check(next - from <= std::chrono::hours(24 * (366 * 6 + 2)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes, when there are more, pick the start instant.
  std::int64_t seconds = 1700000000;
  if (size > 8) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    // Within a few centuries of the epoch: the range of the time points.
    seconds = 1700000000 + raw % (std::int64_t{200} * 365 * 24 * 3600);
    data += 8;
    size -= 8;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cron::ParseStandard(text);
  if (!parsed) {
    Check(!parsed.error().what().empty());
    return 0;
  }
  const cron::TimePoint from{std::chrono::seconds(seconds)};
  Exercise(**parsed, from);
  Exercise(**parsed, from + std::chrono::milliseconds(999));
  return 0;
}
