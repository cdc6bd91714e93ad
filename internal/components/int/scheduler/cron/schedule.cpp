/*
 * Turns cron text into schedules and works out when each schedule fires next. Parsing takes off an
 * optional time zone prefix, then either expands an "@" descriptor or turns each field into a
 * 64-bit set in which bit n stands for value n; bad text comes back as a failed Result. A
 * schedule's Next then walks local civil time forward, from month down to second, until the
 * current value of each field is in its set. Zone pointers, field limits and the standard parser
 * are function-local statics, built on first use and shared afterwards. kZeroTime stands for "no
 * activation", so callers must test for it before using the result as a time.
 */
#include "internal/components/int/scheduler/cron/schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"

namespace tarvo::kinds::scheduler::cron {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using SysSeconds = date::sys_seconds;
using LocalSeconds = date::local_seconds;

// ---------------------------------------------------------------------------
// Zones

bool ZoneNameShaped(std::string_view name) {
  // The outer slashes are refused here; the loop below then checks each segment between the inner
  // ones, so "Europe/Paris" passes while "../x" and "a//b" do not.
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    // find gives npos for the last segment; min turns that into the end of the name, and start
    // then moves past the end and stops the loop.
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return false;
    }
    for (const char c : segment) {
      // isalnum is undefined for negative values, which a plain char may hold for bytes above 127.
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) != 0 || c == '_' || c == '-' || c == '+' || c == '.')) {
        return false;
      }
    }
    start = slash + 1;
  }
  return true;
}

// The lookup runs once and its outcome is kept, including a failure: without a usable zone
// database this stays nullptr for the life of the process, so callers must check it.
const date::time_zone* UTCZone() {
  static const date::time_zone* const utc = [] {
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) {
      return static_cast<const date::time_zone*>(nullptr);
    }
  }();
  return utc;
}

// ---------------------------------------------------------------------------
// Civil time in a zone

struct Civil {
  int year;
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned weekday;  // 0 = Sunday
  int hour;
  int minute;
  int second;
};

// Zone must not be null. Flooring to the day, rather than truncating, keeps times before 1970
// right: one second before the epoch in UTC is 23:59:59 on 31 December, not a negative time on 1
// January.
Civil ToCivil(const date::time_zone* zone, SysSeconds t) {
  const LocalSeconds local = zone->to_local(t);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> hms{local - day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               date::weekday{day}.c_encoding(),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count())};
}

// The instant of a local time. An ambiguous time (the hour repeated when the
// clocks go back) is its earlier instant; a time in a gap (the hour skipped
// when they go forward) is read with the offset after the gap, which lands
// before the gap by the size of the step: the day search below then steps
// over the gap by its hour correction.
SysSeconds FromLocal(const date::time_zone* zone, LocalSeconds local) {
  const date::local_info info = zone->get_info(local);
  const seconds offset = info.result == date::local_info::nonexistent ? info.second.offset : info.first.offset;
  return SysSeconds{local.time_since_epoch() - offset};
}

// The instant of the civil date and time, with months and days out of range
// carried over into the next (or previous) month and year.
SysSeconds MakeDate(const date::time_zone* zone, int year, int month, int day, int hour, int minute, int second) {
  const int m0 = month - 1;
  // Integer division rounds toward zero, so negative months need their own formula to round down.
  // Month 13 gives m0 = 12, carry 1, month 1 of the next year; month 0 gives m0 = -1, carry -1,
  // month 12 of the year before.
  const int carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  const int m = m0 - carry * 12 + 1;
  const date::local_days first{date::year{year + carry} / static_cast<unsigned>(m) / 1};
  // Days are added to the first of the month as a plain count, so day 32 of January becomes 1
  // February without a table of month lengths.
  const LocalSeconds local = first + date::days{day - 1} + hours{hour} + minutes{minute} + seconds{second};
  return FromLocal(zone, local);
}

// The range test comes first because shifting a 64-bit value by 64 or more, or by a negative
// count, is undefined.
bool Has(std::uint64_t set, int value) { return value >= 0 && value < 64 && (set >> value & 1U) != 0; }

// ---------------------------------------------------------------------------
// Parsing

struct Bounds {
  // Both limits are inclusive. Names are stored in lower case, as ParseIntOrName lowers its input
  // before comparing.
  int min;
  int max;
  std::vector<std::pair<std::string_view, int>> names;
};

const Bounds& SecondsBounds() {
  static const Bounds b{0, 59, {}};
  return b;
}
const Bounds& MinutesBounds() {
  static const Bounds b{0, 59, {}};
  return b;
}
const Bounds& HoursBounds() {
  static const Bounds b{0, 23, {}};
  return b;
}
const Bounds& DomBounds() {
  static const Bounds b{1, 31, {}};
  return b;
}
const Bounds& MonthsBounds() {
  static const Bounds b{1,
                        12,
                        {{"jan", 1},
                         {"feb", 2},
                         {"mar", 3},
                         {"apr", 4},
                         {"may", 5},
                         {"jun", 6},
                         {"jul", 7},
                         {"aug", 8},
                         {"sep", 9},
                         {"oct", 10},
                         {"nov", 11},
                         {"dec", 12}}};
  return b;
}
// Sunday is 0 only, matching the weekday encoding in Civil; a 7 is above the maximum and is
// refused by GetRange.
const Bounds& DowBounds() {
  static const Bounds b{0, 6, {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}}};
  return b;
}

// Bits start..end in steps of step.
std::uint64_t Bits(int start, int end, int step) {
  if (step == 1) {
    // For months 1 to 12 the width is 12, giving twelve ones, shifted left by 1 to fill bits 1 to
    // 12. A shift by 64 would be undefined, hence the separate case for full width.
    const int width = end - start + 1;
    const std::uint64_t ones = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    return ones << start;
  }
  std::uint64_t bits = 0;
  for (int i = start; i <= end; i += step) {
    bits |= std::uint64_t{1} << i;
  }
  return bits;
}

// The star bit records that the field was left open, which the value bits alone can't tell from a
// written-out "1-31"; DayMatches depends on the difference.
std::uint64_t All(const Bounds& b) { return Bits(b.min, b.max, 1) | kStarBit; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks count as one separator and give no empty fields. The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) {
      fields.push_back(s.substr(start, i - start));
    }
  }
  return fields;
}

// Unlike SplitFields, this keeps empty parts: "1,,2" gives three and an empty string gives one, so
// the result has at least one element and callers may read index 0 unchecked.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A non-negative decimal integer, with an optional sign.
Result<int> MustParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading "+". The digit test
  // that follows then refuses a second sign, as in "+-5".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  const auto* end = digits.data() + digits.size();
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [ptr, ec] = all_digits ? std::from_chars(digits.data(), end, value)
                                    : std::from_chars_result{digits.data(), std::errc::invalid_argument};
  if (!all_digits || ec == std::errc::invalid_argument || ptr != end) {
    return Fail("failed to parse int from {}: parsing \"{}\": invalid syntax", text, text);
  }
  // On overflow from_chars still consumes all the digits, so the syntax check above lets it
  // through and it is reported here. The limit is the largest 32-bit int, which keeps the cast
  // below exact for either sign.
  if (ec == std::errc::result_out_of_range || value > 0x7fffffffLL) {
    return Fail("failed to parse int from {}: parsing \"{}\": value out of range", text, text);
  }
  const int n = static_cast<int>(negative ? -value : value);
  // Testing the signed result rather than the sign itself means "-0" is accepted as 0.
  if (n < 0) {
    return Fail("negative number ({}) not allowed: {}", n, text);
  }
  return n;
}

// Names match in any case, but only whole: "MON" is 1, while "monday" falls through to
// MustParseInt and is reported as invalid syntax.
Result<int> ParseIntOrName(std::string_view text, const Bounds& b) {
  if (!b.names.empty()) {
    const std::string lower = strings::ToLower(text);
    for (const auto& [name, value] : b.names) {
      if (name == lower) {
        return value;
      }
    }
  }
  return MustParseInt(text);
}

// Reads one list item: "*", "?", "N", "N-M", or one of these with "/step". In the minutes field
// "5/15" runs from 5 to 59 and sets 5, 20, 35 and 50, while "10-30/10" sets 10, 20 and 30.
Result<std::uint64_t> GetRange(std::string_view item, const Bounds& b) {
  const auto range_and_step = Split(item, '/');
  if (range_and_step.size() > 2) {
    return Fail("too many slashes: {}", item);
  }
  const auto low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  int start = 0;
  int end = 0;
  std::uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = b.min;
    end = b.max;
    extra = kStarBit;
  } else {
    auto first = ParseIntOrName(low_and_high[0], b);
    if (!first) return Fail(first.error());
    start = *first;
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      auto second = ParseIntOrName(low_and_high[1], b);
      if (!second) return Fail(second.error());
      end = *second;
    } else {
      return Fail("too many hyphens: {}", item);
    }
  }
  int step = 1;
  if (range_and_step.size() == 2) {
    auto parsed = MustParseInt(range_and_step[1]);
    if (!parsed) return Fail(parsed.error());
    step = *parsed;
    // "N/step" runs from N to the field's maximum.
    if (single) {
      end = b.max;
    }
    if (step > 1) {
      extra = 0;
    }
  }
  if (start < b.min) {
    return Fail("beginning of range ({}) below minimum ({}): {}", start, b.min, item);
  }
  if (end > b.max) {
    return Fail("end of range ({}) above maximum ({}): {}", end, b.max, item);
  }
  // Ranges do not wrap around, so "fri-mon" (5 to 1) is an error rather than a span over the
  // weekend.
  if (start > end) {
    return Fail("beginning of range ({}) beyond end of range ({}): {}", start, end, item);
  }
  // This must come before Bits, whose loop would never advance with a step of 0.
  if (step == 0) {
    return Fail("step of range should be a positive number: {}", item);
  }
  return Bits(start, end, step) | extra;
}

Result<std::uint64_t> GetField(std::string_view field, const Bounds& b) {
  std::uint64_t bits = 0;
  for (const std::string_view item : Split(field, ',')) {
    // Empty items are ignored, so "1,,2" equals "1,2". A field of only commas yields an empty set
    // without an error; SpecSchedule::Next deals with that case.
    if (item.empty()) {
      continue;
    }
    auto range = GetRange(item, b);
    if (!range) return Fail(range.error());
    bits |= *range;
  }
  return bits;
}

Result<SchedulePtr> ParseDescriptor(std::string_view descriptor, Location location) {
  auto spec = std::make_shared<SpecSchedule>();
  spec->Location = location;
  // These are sets, not values: 1 is bit 0, so the starting point is 00:00:00 on every day. The
  // branches below replace only what differs, and "@daily" needs no change at all.
  spec->Second = 1;
  spec->Minute = 1;
  spec->Hour = 1;
  spec->Dom = All(DomBounds());
  spec->Month = All(MonthsBounds());
  spec->Dow = All(DowBounds());
  if (descriptor == "@yearly" || descriptor == "@annually") {
    spec->Dom = 1 << 1;
    spec->Month = 1 << 1;
  } else if (descriptor == "@monthly") {
    spec->Dom = 1 << 1;
  } else if (descriptor == "@weekly") {
    // Only Sunday's bit is set. Dom still has its star bit, so DayMatches requires both fields and
    // the weekday alone decides.
    spec->Dow = 1 << 0;
  } else if (descriptor == "@daily" || descriptor == "@midnight") {
  } else if (descriptor == "@hourly") {
    spec->Hour = All(HoursBounds());
  } else if (descriptor.starts_with("@every ")) {
    // Seven characters cover "@every" and its blank. The result is a fixed delay, so the
    // SpecSchedule built above, with its location, is dropped.
    auto d = duration::Parse(descriptor.substr(7));
    if (!d) {
      return Fail("failed to parse duration {}: {}", descriptor, d.error().what());
    }
    return SchedulePtr(Every(*d));
  } else {
    return Fail("unrecognized descriptor: {}", descriptor);
  }
  return SchedulePtr(std::move(spec));
}

// When both day fields are restricted, either may match: "0 0 1,15 * 1" fires on the 1st, the 15th
// and every Monday. When one is a star, both must match, which leaves the decision to the other;
// using "or" there would match every day.
bool DayMatches(const SpecSchedule& s, const Civil& c) {
  const bool dom = Has(s.Dom, static_cast<int>(c.day));
  const bool dow = Has(s.Dow, static_cast<int>(c.weekday));
  if ((s.Dom & kStarBit) != 0 || (s.Dow & kStarBit) != 0) {
    return dom && dow;
  }
  return dom || dow;
}

// True when some day can match at all.
bool AnyDay(const SpecSchedule& s) {
  // The star bit is masked off because it is a marker, not a day. The two cases below must follow
  // the same rule as DayMatches.
  const bool dom = (s.Dom & ~kStarBit) != 0;
  const bool dow = (s.Dow & ~kStarBit) != 0;
  if ((s.Dom & kStarBit) != 0 || (s.Dow & kStarBit) != 0) {
    return dom && dow;
  }
  return dom || dow;
}

TimePoint ToTimePoint(SysSeconds t) {
  // The range is checked in whole seconds before converting, since scaling a distant time to the
  // finer unit of TimePoint could overflow.
  constexpr auto kMax = std::chrono::duration_cast<seconds>(TimePoint::duration::max());
  constexpr auto kMin = std::chrono::duration_cast<seconds>(TimePoint::duration::min());
  if (t.time_since_epoch() >= kMax || t.time_since_epoch() <= kMin) {
    return kZeroTime;  // not representable: as good as never
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(t.time_since_epoch()));
}

}  // namespace

// ---------------------------------------------------------------------------

Location LocalZone() {
  // The zone is read once, so a later change of the system's zone is not noticed. The fallback to
  // UTC can itself be null, which is why SpecSchedule::Next checks again.
  static const date::time_zone* const local = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return UTCZone();
    }
  }();
  return local;
}

Result<Location> LoadLocation(std::string_view name) {
  // An empty name means UTC, not the local zone, so a spec starting with "TZ= " runs in UTC.
  if (name.empty() || name == "UTC") {
    if (UTCZone() == nullptr) return Fail("unknown time zone UTC");
    return UTCZone();
  }
  if (name == "Local") {
    return LocalZone();
  }
  if (!ZoneNameShaped(name)) {
    return Fail("invalid location name");
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Fail("unknown time zone {}", name);
  }
}

std::shared_ptr<ConstantDelaySchedule> Every(std::chrono::nanoseconds d) {
  // Zero, negative and sub-second delays become one second; a delay of 0 would let Next return a
  // time that is not later than its input. Longer ones lose their fraction: 1.9 s becomes 1 s.
  if (d < seconds(1)) {
    d = seconds(1);
  }
  return std::make_shared<ConstantDelaySchedule>(std::chrono::duration_cast<seconds>(d));
}

TimePoint ConstantDelaySchedule::Next(TimePoint t) const {
  // The fraction is dropped so that activations fall on whole seconds: from 10.7 s with a delay of
  // 60 s the next is at 70 s, not 70.7 s.
  const auto whole = std::chrono::floor<seconds>(t.time_since_epoch());
  return ToTimePoint(SysSeconds{whole + Delay});
}

// With "30 9 * * 1" and a Friday at 10:00:00, the search starts at 10:00:01, steps by days to
// Monday 00:00:00, by hours to 09:00:00 and by minutes to 09:30:00.
TimePoint SpecSchedule::Next(TimePoint given) const {
  // A field that matches no value (a field of commas only) has no
  // activation at all: the search below would find none in its five years.
  if ((Second & ~kStarBit) == 0 || (Minute & ~kStarBit) == 0 || (Hour & ~kStarBit) == 0 ||
      (Month & ~kStarBit) == 0 || !AnyDay(*this)) {
    return kZeroTime;
  }
  // A null Location means the spec named no zone, and the local one is used.
  const date::time_zone* zone = Location != nullptr ? Location : LocalZone();
  if (zone == nullptr) {
    return kZeroTime;
  }
  // The next whole second: the result is always strictly later.
  SysSeconds t{std::chrono::floor<seconds>(given.time_since_epoch()) + seconds(1)};
  Civil c = ToCivil(zone, t);
  // The limit ends the search for dates that never occur, such as 30 February, which would
  // otherwise loop forever.
  const int year_limit = c.year + 5;
  // Set by the first field that has to move, which also resets the smaller units to their lowest
  // values. From 10:17:42 with hour 12 wanted, the search goes to 10:00:00 and then to 12:00:00;
  // without the reset it would reach 12:17:42 and miss the earlier minutes. It stays set across
  // wraps because the smaller units are already reset by then.
  bool added = false;

// A step that rolls a field over to its lowest value has changed a larger unit too, so the fields
// already accepted must be checked again, starting from the year and month.
wrap:
  c = ToCivil(zone, t);
  if (c.year > year_limit) {
    return kZeroTime;
  }

  while (!Has(Month, static_cast<int>(c.month))) {
    if (!added) {
      added = true;
      // Going back to the 1st also matters for the step below: from 31 January, adding a month
      // would give day 31 of February, which carries into March and skips February.
      t = MakeDate(zone, c.year, static_cast<int>(c.month), 1, 0, 0, 0);
      c = ToCivil(zone, t);
    }
    t = MakeDate(zone, c.year, static_cast<int>(c.month) + 1, static_cast<int>(c.day), c.hour, c.minute, c.second);
    c = ToCivil(zone, t);
    if (c.month == 1) {
      goto wrap;
    }
  }

  while (!DayMatches(*this, c)) {
    if (!added) {
      added = true;
      t = MakeDate(zone, c.year, static_cast<int>(c.month), static_cast<int>(c.day), 0, 0, 0);
      c = ToCivil(zone, t);
    }
    t = MakeDate(zone, c.year, static_cast<int>(c.month), static_cast<int>(c.day) + 1, c.hour, c.minute, c.second);
    c = ToCivil(zone, t);
    // A daylight-saving step moved midnight: back to the day's start.
    if (c.hour != 0) {
      // Where clocks jump from 00:00 to 01:00, FromLocal gives 23:00 of the day before; adding 24
      // - 23 = 1 hour reaches 01:00 on the wanted day. The next day's step then starts from 01:00
      // and is taken back to 00:00 by the other branch.
      if (c.hour > 12) {
        t += hours(24 - c.hour);
      } else {
        t -= hours(c.hour);
      }
      c = ToCivil(zone, t);
    }
    if (c.day == 1) {
      goto wrap;
    }
  }

  while (!Has(Hour, c.hour)) {
    if (!added) {
      added = true;
      // Subtracting the local minutes and seconds finds the start of the local hour even in zones
      // whose offset is not a whole number of hours.
      t -= minutes(c.minute) + seconds(c.second);
    }
    // This adds an hour of elapsed time, and the local hour is read afresh afterwards, so an hour
    // skipped by a clock change is stepped over.
    t += hours(1);
    c = ToCivil(zone, t);
    if (c.hour == 0) {
      goto wrap;
    }
  }

  while (!Has(Minute, c.minute)) {
    if (!added) {
      added = true;
      t -= seconds(c.second);
    }
    t += minutes(1);
    c = ToCivil(zone, t);
    if (c.minute == 0) {
      goto wrap;
    }
  }

  while (!Has(Second, c.second)) {
    if (!added) {
      added = true;  // t is a whole second already
    }
    t += seconds(1);
    c = ToCivil(zone, t);
    if (c.second == 0) {
      goto wrap;
    }
  }

  return ToTimePoint(t);
}

// ---------------------------------------------------------------------------

Result<SchedulePtr> Parser::Parse(std::string_view spec) const {
  if (spec.empty()) {
    return Fail("empty spec string");
  }
  Location location = nullptr;
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    const std::size_t eq = spec.find('=');
    // Only a blank ends the zone name; a tab would be taken as part of it.
    const std::size_t space = spec.find(' ');
    if (space == std::string_view::npos) {
      return Fail("missing fields after the time zone: {}", spec);
    }
    const std::string_view name = spec.substr(eq + 1, space - eq - 1);
    auto loaded = LoadLocation(name);
    if (!loaded) {
      return Fail("provided bad location {}: {}", name, loaded.error().what());
    }
    location = *loaded;
    // From here on spec holds only what follows the zone, so later error messages quote that part
    // alone. Trimming lets a descriptor after several blanks still be recognised by its "@".
    spec = Trim(spec.substr(space + 1));
  }

  if (spec.starts_with("@")) {
    if ((options_ & kDescriptor) == 0) {
      return Fail("parser does not accept descriptors: {}", spec);
    }
    return ParseDescriptor(spec, location);
  }

  // The order here fixes the meaning of each index in kDefaults, bounds and sets, and the order of
  // the fields in the text; all of them must change together.
  static constexpr std::array<std::uint32_t, 6> kPlaces{kSecond, kMinute, kHour, kDom, kMonth, kDow};
  // An omitted time field means 0, so a spec without seconds fires once in a matching minute. An
  // omitted date field is a star and so does not restrict the day.
  static constexpr std::array<std::string_view, 6> kDefaults{"0", "0", "0", "*", "*", "*"};
  const std::array<const Bounds*, 6> bounds{&SecondsBounds(), &MinutesBounds(), &HoursBounds(),
                                            &DomBounds(),     &MonthsBounds(),  &DowBounds()};
  int expected = 0;
  for (const auto place : kPlaces) {
    if ((options_ & place) != 0) ++expected;
  }
  const auto fields = SplitFields(spec);
  if (static_cast<int>(fields.size()) != expected) {
    return Fail("expected exactly {} fields, found {}: [{}]", expected, fields.size(), fmt::join(fields, " "));
  }
  std::array<std::uint64_t, 6> sets{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    // next advances only for places the options enable. The count check above has made fields
    // exactly that long, so the index stays in range.
    const std::string_view text = (options_ & kPlaces[i]) != 0 ? fields[next++] : kDefaults[i];
    auto set = GetField(text, *bounds[i]);
    if (!set) return Fail(set.error());
    sets[i] = *set;
  }
  auto schedule = std::make_shared<SpecSchedule>();
  schedule->Second = sets[0];
  schedule->Minute = sets[1];
  schedule->Hour = sets[2];
  schedule->Dom = sets[3];
  schedule->Month = sets[4];
  schedule->Dow = sets[5];
  schedule->Location = location;
  return SchedulePtr(std::move(schedule));
}

const Parser& StandardParser() {
  static const Parser parser(kStandardOptions);
  return parser;
}

Result<SchedulePtr> ParseStandard(std::string_view spec) { return StandardParser().Parse(spec); }

}  // namespace tarvo::kinds::scheduler::cron
