// Cron schedules: when a job is due.
//
// A specification has five fields, minute hour day-of-month month
// day-of-week (the second is always 0), or is a descriptor ("@daily",
// "@every 90s", ...), optionally after a zone prefix ("TZ=Europe/Berlin " or
// "CRON_TZ=Europe/Berlin "). The zone name comes from configuration and
// names a file of the host's time-zone database: only names of the
// database's shape are looked up (see LoadLocation), so no other file is
// ever read.
//
//   auto schedule = cron::ParseStandard("0 9 * * mon-fri");
//   if (schedule) next = (*schedule)->Next(now);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace tarvo::kinds::scheduler::cron {

using TimePoint = std::chrono::system_clock::time_point;

// The zero time: "no activation". No schedule returns it as an activation.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZero(TimePoint t) { return t == kZeroTime; }

// A time zone of the database; nullptr is the marker of the host's local
// zone.
using Location = const date::time_zone*;

// The host's local zone (/etc/localtime, read once; UTC when the host has
// none). Never reads or changes the environment.
Location LocalZone();

// The zone of the given name: "" is UTC, "Local" the host's zone, any other
// name must be of the database's shape (letters, digits and "_", "-", "+",
// "." in segments separated by "/", no empty, "." or ".." segment, no
// leading "/") and present in the database. The failure's text is the cause
// only ("invalid location name", "unknown time zone X").
Result<Location> LoadLocation(std::string_view name);

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t, or kZeroTime when there is none.
  virtual TimePoint Next(TimePoint t) const = 0;
};
using SchedulePtr = std::shared_ptr<const Schedule>;

// Bit 63 of a field set: the field was written as "*" or "?" (without a
// step above 1). It only changes how the two day fields combine.
inline constexpr std::uint64_t kStarBit = std::uint64_t{1} << 63;

// A schedule made from a specification: one bit set per field, bit n set
// when value n matches.
class SpecSchedule final : public Schedule {
 public:
  std::uint64_t Second = 0;
  std::uint64_t Minute = 0;
  std::uint64_t Hour = 0;
  std::uint64_t Dom = 0;
  std::uint64_t Month = 0;
  std::uint64_t Dow = 0;
  // The zone of the prefix; the local-zone marker when there was none.
  cron::Location Location = nullptr;

  // The search runs in the schedule's zone (the local zone for the marker)
  // and ends after five years with kZeroTime.
  TimePoint Next(TimePoint t) const override;
};

// A schedule that fires every Delay (whole seconds, at least 1 s), counted
// from the whole second of the given time.
class ConstantDelaySchedule final : public Schedule {
 public:
  explicit ConstantDelaySchedule(std::chrono::seconds delay) : Delay(delay) {}
  std::chrono::seconds Delay;

  TimePoint Next(TimePoint t) const override;
};

// The delay schedule of d: d cut to whole seconds, at least 1 s.
std::shared_ptr<ConstantDelaySchedule> Every(std::chrono::nanoseconds d);

// Field bits of a parser's options, in field order.
enum ParseOption : std::uint32_t {
  kSecond = 1,
  kSecondOptional = 2,  // not used here
  kMinute = 4,
  kHour = 8,
  kDom = 16,
  kMonth = 32,
  kDow = 64,
  kDowOptional = 128,  // not used here
  kDescriptor = 256,
};

class Parser {
 public:
  explicit Parser(std::uint32_t options) : options_(options) {}

  Result<SchedulePtr> Parse(std::string_view spec) const;

 private:
  std::uint32_t options_;
};

// Minute, hour, day of month, month, day of week and descriptors (380).
inline constexpr std::uint32_t kStandardOptions = kMinute | kHour | kDom | kMonth | kDow | kDescriptor;
const Parser& StandardParser();

// StandardParser().Parse(spec).
Result<SchedulePtr> ParseStandard(std::string_view spec);

}  // namespace tarvo::kinds::scheduler::cron
