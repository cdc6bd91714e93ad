// The settings, the records and their conversions, and the three DJI
// services of the log manager.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/dji/functions/json_fields.h"
#include "internal/dji/functions/logs/logs.h"
#include "internal/dji/functions/section_settings.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::logs {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
// A 64-bit step count times 100 can reach about 9.2e20, which does not fit 64 bits, so
// parseEventProgress does that sum in 128 bits and clamps the quotient on the way back.
__extension__ typedef __int128 Wide;

// Strips slashes only from the two ends and keeps the inner ones: for "/a/b/" first is 1 and last
// is 3, which gives "a/b".
std::string TrimSlashes(std::string s) {
  const auto first = s.find_first_not_of('/');
  // A text that is empty or made of slashes alone has no first character to keep; returning here
  // keeps npos out of the arithmetic below.
  if (first == std::string::npos) {
    return {};
  }
  const auto last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

// A time the dock gives as a count of D since the Unix epoch; a count beyond
// what a time point holds is the key's error, never an overflow.
template <class D>
Result<TimePoint> FromUnix(std::int64_t count, const char* key) {
  using Tick = TimePoint::duration;
  // Clock ticks in one D. D must not be finer than the clock's own tick, or this would be 0 and
  // the division below invalid.
  constexpr Tick::rep kPer = std::chrono::duration_cast<Tick>(D(1)).count();
  // The limits are divided rather than the count multiplied, so the check itself cannot overflow.
  // With a nanosecond clock and D in seconds, 9223372036 is the largest count that passes.
  if (count > Tick::max().count() / kPer || count < Tick::min().count() / kPer) {
    return Fail("\"{}\" {} is beyond the range of a time", key, count);
  }
  return TimePoint(std::chrono::duration_cast<Tick>(D(count)));
}

// Whole days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end of its year.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero; taking 399 off a negative year first makes it round
  // down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2024-03-05 era is 5, yoe 24, doy 4 and doe 8770, so the result is 730485 + 8770 - 719468 =
  // 19787.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits at pos, with no sign or space accepted. out is written only on
// success, and a text that is too short gives false instead of a read past its end, so
// ParseRFC3339 can probe positions freely.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) {
    return false;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// A device outside the two known ones is not an error here: it gives an empty code, and a caller
// that must refuse it has to check for that.
std::string Module(const Device& device) {
  if (device == kDock) {
    return "3";
  }
  if (device == kAircraft) {
    return "0";
  }
  return {};
}

namespace {

// Built once, on the first call, and shared by later ones. An empty objectPrefix counts as a given
// value and puts the archives at the top of the bucket, while an empty bucketName falls back to
// the default.
const settings::Spec<Config>& SectionSpec() {
  static const settings::Spec<Config> spec{
      section::Text("bucketName", &Config::BucketName).Default(Config{}.BucketName),
      section::Text("objectPrefix", &Config::ObjectPrefix, section::kEmptyAllowed)
          .Describe("The objects' prefix, without leading or trailing \"/\"; the project, the callsign and "
                    "\"logs\" by default."),
      section::Text("targetDirectory", &Config::TargetDir)
          .Describe("Where the logs are collected; \"data/logs\" under the cache directory by default."),
  };
  return spec;
}

}  // namespace

// Fills cfg with the defaults first and then decodes the section onto it, so a key that cannot be
// used leaves the default standing.
Config Configure(const Context& ctx, shared::Component& component, const nlohmann::json& settings) {
  const logging::Logger log = component.GetLogger("logs");
  Config cfg;
  cfg.ObjectPrefix = component.GetProjectID() + "/" + component.GetCallsign() + "/logs";
  std::string cache;
  // Without registered paths cache stays empty, and the target becomes the relative path
  // "data/logs".
  if (auto paths = dependency::Get<::tarvo::types::Paths>(ctx)) {
    cache = paths->Cache();
  }
  cfg.TargetDir = (std::filesystem::path(cache) / "data/logs").string();
  auto shown = [](const Config& c) {
    const ordered_json j = {
        {"BucketName", c.BucketName}, {"ObjectPrefix", c.ObjectPrefix}, {"TargetDir", c.TargetDir}};
    return logging::RawJson{j.dump()};
  };

  const auto section = settings.is_object() ? settings.find("logs") : settings.end();
  // A "logs" value that is not an object is treated like a missing one. The first test must stay
  // in front, since section may be dereferenced only when settings is an object that holds the
  // key.
  if (!settings.is_object() || section == settings.end() || !section->is_object()) {
    log.info("no 'logs' settings specified in agent settings; using defaults", {{"cfg", shown(cfg)}});
    return cfg;
  }
  auto decoded = SectionSpec().DecodeOnto(*section, std::move(cfg), log);
  cfg = std::move(decoded.value);
  // Only a prefix from the settings is trimmed; the default built above is used exactly as
  // composed.
  if (decoded.given("objectPrefix")) {
    cfg.ObjectPrefix = TrimSlashes(cfg.ObjectPrefix);
  }
  log.trace("parsed logs configuration", {{"cfg", shown(cfg)}});
  return cfg;
}

// Splits the time into whole seconds and a fraction by hand, because gmtime_r takes whole seconds
// only.
std::string FormatUTC(TimePoint t, bool fraction) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // For times before the epoch, division leaves a negative remainder. One nanosecond before the
  // epoch gives secs 0 and frac -1, corrected here to secs -1 and frac 999999999, which prints as
  // 23:59:59.999999999 of the last day of 1969.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1 ms is
    // 001000000 and prints as ".001". As frac is not 0, stripping the trailing zeros leaves at
    // least one digit.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') {
      digits.pop_back();
    }
    out += "." + digits;
  }
  return out + "Z";
}

// Reads the fixed 19-character head by position, then an optional fraction, then the mandatory
// zone, and refuses whatever is left over.
Result<TimePoint> ParseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: each size test stands before the character it guards, so a short text ends
  // the chain before an index runs past its end.
  const bool head = Digits(text, 0, 4, year) && text.size() > 4 && text[4] == '-' && Digits(text, 5, 2, month) &&
                    text.size() > 7 && text[7] == '-' && Digits(text, 8, 2, day) && text.size() > 10 &&
                    (text[10] == 'T' || text[10] == 't') && Digits(text, 11, 2, hour) && text.size() > 13 &&
                    text[13] == ':' && Digits(text, 14, 2, minute) && text.size() > 16 && text[16] == ':' &&
                    Digits(text, 17, 2, second);
  if (!head) {
    return Fail("cannot parse \"{}\" as an RFC 3339 time", text);
  }
  // February has 29 here, and the separate leap test below refuses day 29 in common years. The
  // month is checked before it indexes the table.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Second 60 is accepted for a leap second; as the seconds are simply added up, 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 60) {
    return Fail("\"{}\": time out of range", text);
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit adds its place value in nanoseconds, so ".25" gives 200000000 + 50000000. After
      // the ninth digit scale is 0, and further digits are read but add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) {
      return Fail("cannot parse \"{}\" as an RFC 3339 time", text);
    }
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail("cannot parse \"{}\" as an RFC 3339 time", text);
    }
    // Seconds by which the local time is ahead of UTC. They are subtracted below, so
    // 16:07:09+02:00 becomes 14:07:09 UTC.
    offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return Fail("cannot parse \"{}\" as an RFC 3339 time: missing time zone", text);
  }
  if (pos != text.size()) {
    return Fail("cannot parse \"{}\" as an RFC 3339 time: extra text", text);
  }
  const std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

namespace {

nlohmann::ordered_json OrderedLog(const Log& l) {
  return nlohmann::ordered_json{{"bootIndex", l.BootIndex},
                                {"size", l.Size},
                                {"endTime", FormatUTC(l.EndTime, true)},
                                {"startTime", FormatUTC(l.StartTime, true)}};
}

}  // namespace

// Goes through the ordered form so that both encodings share one set of members; the conversion to
// json sorts them by name.
void to_json(nlohmann::json& j, const Log& l) { j = json(OrderedLog(l)); }

nlohmann::ordered_json OrderedForm(const List& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Both arrays are created before anything is added, so a device without logs shows as [] rather
  // than being absent.
  j["dock"] = nlohmann::ordered_json::array();
  for (const auto& log : l.Dock) {
    j["dock"].push_back(OrderedLog(log));
  }
  j["aircraft"] = nlohmann::ordered_json::array();
  for (const auto& log : l.Aircraft) {
    j["aircraft"].push_back(OrderedLog(log));
  }
  return j;
}

void to_json(nlohmann::json& j, const List& l) { j = json(OrderedForm(l)); }

// The time tests drop a log only when it lies wholly outside the window: it ended before AfterTime
// or started after BeforeTime. A log from 1000 to 2000 therefore passes a window from 1500 to
// 1600, though neither of its ends is inside.
bool matchFilter(const Log& log, const Filter* filter) {
  if (filter == nullptr) {
    return true;
  }
  if (!filter->BootIndexes.empty() &&
      std::find(filter->BootIndexes.begin(), filter->BootIndexes.end(), log.BootIndex) == filter->BootIndexes.end()) {
    return false;
  }
  const TimePoint epoch{};
  if (filter->AfterTime > epoch && log.EndTime < filter->AfterTime) {
    return false;
  }
  if (filter->BeforeTime > epoch && log.StartTime > filter->BeforeTime) {
    return false;
  }
  return true;
}

// Copies the matching logs in their order and leaves the given list as it was.
List filterList(const List& list, const Filter* filter) {
  List out;
  for (const auto& l : list.Dock) {
    if (matchFilter(l, filter)) {
      out.Dock.push_back(l);
    }
  }
  for (const auto& l : list.Aircraft) {
    if (matchFilter(l, filter)) {
      out.Aircraft.push_back(l);
    }
  }
  return out;
}

Result<List> parseListReply(const std::string& output) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into an error.
  const json j = json::parse(output, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) {
    return Fail(Error("reply output is not a JSON object"), "failed to unmarshal list log DJI service reply");
  }
  List list;
  // A null output, or one whose "files" is absent or null, is an empty listing and not a failure.
  if (j.is_null() || !j.contains("files") || j["files"].is_null()) {
    return list;
  }
  const json& files = j["files"];
  if (!files.is_array()) {
    return Fail(Error("\"files\" is not an array"), "failed to unmarshal list log DJI service reply");
  }
  for (const json& entry : files) {
    if (!entry.is_object()) {
      return Fail(Error("a \"files\" entry is not an object"), "failed to unmarshal list log DJI service reply");
    }
    std::string module;
    std::int64_t result = 0;
    // The members are read before the first status is looked at, so with several bad ones the
    // error is that of the first in this order.
    for (Status s : {fields::Member(entry, "module", module, fields::Text),
                     fields::Member(entry, "result", result, fields::Integer)}) {
      if (!s) {
        return Fail(std::move(s.error()), "failed to unmarshal list log DJI service reply");
      }
    }
    std::vector<Log> logs;
    if (auto it = entry.find("list"); it != entry.end() && !it->is_null()) {
      if (!it->is_array()) {
        return Fail(Error("\"list\" is not an array"), "failed to unmarshal list log DJI service reply");
      }
      for (const json& item : *it) {
        if (!item.is_object()) {
          return Fail(Error("a \"list\" item is not an object"), "failed to unmarshal list log DJI service reply");
        }
        Log l;
        std::int64_t start = 0, end = 0;
        for (Status s : {fields::Member(item, "boot_index", l.BootIndex, fields::Integer),
                         fields::Member(item, "size", l.Size, fields::Integer),
                         fields::Member(item, "start_time", start, fields::Integer),
                         fields::Member(item, "end_time", end, fields::Integer)}) {
          if (!s) {
            return Fail(std::move(s.error()), "failed to unmarshal list log DJI service reply");
          }
        }
        // The dock gives these times in whole seconds, while the finish time of an upload event is
        // in milliseconds.
        auto start_time = FromUnix<std::chrono::seconds>(start, "start_time");
        auto end_time = FromUnix<std::chrono::seconds>(end, "end_time");
        for (const auto* t : {&start_time, &end_time}) {
          if (!*t) {
            return Fail(t->error(), "failed to unmarshal list log DJI service reply");
          }
        }
        l.StartTime = *start_time;
        l.EndTime = *end_time;
        logs.push_back(l);
      }
    }
    // The device entries are judged in order: the first bad one fails all.
    // A code beyond the codes' range is an error of its own, never another
    // code (2^32 would read as 0, a success).
    if (result != 0) {
      if (result != static_cast<jobs::Result>(result)) {
        return Fail("\"result\" {} is beyond the range of a result code", result);
      }
      return Fail(jobs::ResultToError(static_cast<jobs::Result>(result)).error());
    }
    if (module == "3") {
      // Assigns rather than appends: a second entry for the same module replaces the logs of the
      // first.
      list.Dock = std::move(logs);
    } else if (module == "0") {
      list.Aircraft = std::move(logs);
    } else {
      return Fail("unexpected module enum :{}", module);
    }
  }
  return list;
}

std::string Code(const UploadStatus& status) {
  // The one place that pairs statuses with dock codes; parseUploadStatus searches it in reverse
  // through Code.
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"pulling", "file_pull"}, {"zipping", "file_zip"}, {"uploading", "file_uploading"}, {"success", "ok"},
      {"failure", "failed"},    {"timeout", "timeout"},  {"canceled", "canceled"}};
  for (const auto& [s, code] : kTable) {
    if (status == s) {
      return std::string(code);
    }
  }
  return "unknown";
}

bool IsSuccess(const UploadStatus& status) { return status == "success"; }
bool IsFailure(const UploadStatus& status) {
  // "unknown" counts as a failure, so a code the table lacks ends an upload instead of leaving it
  // in progress for good.
  return status == "failure" || status == "timeout" || status == "canceled" || status == "unknown";
}
// Whatever is neither success nor failure, which includes any text outside the known statuses,
// even an empty one.
bool IsInProgress(const UploadStatus& status) { return !IsSuccess(status) && !IsFailure(status); }

UploadStatus parseUploadStatus(std::string_view code) {
  // A status added to the table in Code must be added here too, or its code would still read as
  // "unknown".
  for (const char* s : {"pulling", "zipping", "uploading", "success", "failure", "timeout", "canceled"}) {
    if (Code(s) == code) {
      return s;
    }
  }
  return "unknown";
}

namespace {

nlohmann::ordered_json Ordered(const File& f) {
  return nlohmann::ordered_json{{"device", f.Device},          {"size", f.Size},
                                {"status", f.Status},          {"progress", f.Progress},
                                {"transferRate", f.UploadRate}, {"finishTime", FormatUTC(f.FinishTime, true)}};
}

}  // namespace

void to_json(nlohmann::json& j, const File& f) { j = json(Ordered(f)); }

// Keys come out sorted, as the map holds them, and an empty state gives {} rather than null.
nlohmann::ordered_json UploadJSON(const Upload& upload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, file] : upload) {
    j[key] = Ordered(file);
  }
  return j;
}

Result<Upload> parseEventProgress(const std::string& data) {
  const json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail("event data is not a JSON object");
  }
  // Gives a pointer to the member, or to a shared empty object when it is absent or null, so
  // callers read on without a special case. The pointer leads into the parsed tree and is valid
  // only while j lives.
  auto object = [](const json& parent, const char* key) -> Result<const json*> {
    static const json kEmpty = json::object();
    const auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) {
      return &kEmpty;
    }
    if (!it->is_object()) {
      return Fail("\"{}\" is not an object", key);
    }
    return &*it;
  };
  auto output = object(j, "output");
  // An error from "output" is carried into ext, so one check covers both levels.
  auto ext = output ? object(**output, "ext") : output;
  if (!ext) {
    return Fail(std::move(ext.error()));
  }
  Upload upload;
  const auto files = (*ext)->find("files");
  if (files == (*ext)->end() || files->is_null()) {
    return upload;
  }
  if (!files->is_array()) {
    return Fail("\"files\" is not an array");
  }
  for (const json& entry : *files) {
    if (!entry.is_object()) {
      return Fail("a \"files\" entry is not an object");
    }
    auto progress = object(entry, "progress");
    if (!progress) {
      return Fail(std::move(progress.error()));
    }
    std::string key, module, status;
    std::int64_t size = 0, current = 0, finish = 0, percent = 0, total = 0, rate = 0;
    const json& p = **progress;
    for (Status s : {fields::Member(entry, "key", key, fields::Text),
                     fields::Member(entry, "module", module, fields::Text),
                     fields::Member(entry, "size", size, fields::Integer),
                     fields::Member(p, "current_step", current, fields::Integer),
                     fields::Member(p, "finish_time", finish, fields::Integer),
                     fields::Member(p, "progress", percent, fields::Integer),
                     fields::Member(p, "status", status, fields::Text),
                     fields::Member(p, "total_step", total, fields::Integer),
                     fields::Member(p, "upload_rate", rate, fields::Integer)}) {
      if (!s) {
        return Fail(std::move(s.error()));
      }
    }
    File f;
    // Unlike in parseListReply, a module outside the two known ones does not fail the report; the
    // archive is kept with the device "unknown".
    f.Device = module == "3" ? Device(kDock) : module == "0" ? Device(kAircraft) : Device(kUnknownDevice);
    auto finish_time = FromUnix<std::chrono::milliseconds>(finish, "finish_time");
    if (!finish_time) {
      return Fail(std::move(finish_time.error()));
    }
    f.FinishTime = *finish_time;
    f.Status = parseUploadStatus(status);
    // A report without steps has no overall progress; it counts as none.
    // The sum is taken in wide arithmetic so that no reported value overflows.
    if (total != 0) {
      // The finished steps count as 100 each and the current one by its percent: step 2 of 3 at 50
      // gives (200 + 50 - 100) / 3 = 50. A current step of 0 gives a negative value, such as -100
      // / 3 = -33.
      const Wide whole = static_cast<Wide>(current) * 100 + percent - 100;
      const Wide q = whole / total;
      f.Progress = q > INT64_MAX ? INT64_MAX : q < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(q);
    }
    f.Size = size;
    f.UploadRate = rate;
    // When a key is reported twice, the later entry wins.
    upload[key] = f;
  }
  return upload;
}

// Keeps only the digits of the UTC text, so 2024-03-05T14:07:09Z becomes 20240305140709. The
// fraction is left out because its digits would lengthen the stamp that CollectableName expects to
// be 14 long.
std::string ArchiveName(TimePoint now, const Device& device) {
  const std::string utc = FormatUTC(now, false);  // 2024-03-05T14:07:09Z
  std::string stamp;
  for (char c : utc) {
    if (c >= '0' && c <= '9') {
      stamp.push_back(c);
    }
  }
  return stamp + "_" + device + ".tar.gz";
}

std::string ArchiveKey(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) {
    return name;
  }
  // Joined as a path and cleaned: doubled "/" collapse, "." and ".." resolve.
  std::vector<std::string> parts;
  auto add = [&](std::string_view text) {
    std::size_t start = 0;
    // The bound is inclusive so that a text ending in "/" yields one last empty part, which is
    // skipped, and the loop then leaves through the break.
    while (start <= text.size()) {
      const auto slash = text.find('/', start);
      const auto end = slash == std::string_view::npos ? text.size() : slash;
      const std::string_view part = text.substr(start, end - start);
      if (part == "..") {
        // ".." removes the part before it. With nothing left to remove, it is kept in a relative
        // path and dropped in an absolute one, where nothing lies above the root.
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (text.empty() || text.front() != '/') {
          parts.emplace_back("..");
        }
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      if (slash == std::string_view::npos) {
        break;
      }
      start = slash + 1;
    }
  };
  add(prefix + "/" + name);
  std::string out = !prefix.empty() && prefix.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "" : "/") + parts[i];
  }
  // Parts that cancel out completely leave the current directory, written ".".
  return out.empty() ? "." : out;
}

std::optional<std::string> CollectableName(const std::string& prefix, std::string_view key) {
  // Only archives this manager asked for: directly under the prefix (or
  // bare names when there is none), named as ArchiveName names them.
  std::string_view name = key;
  if (!prefix.empty()) {
    // The length test comes first because it keeps the index at prefix.size() in range, and it
    // also demands at least one character after the slash. The slash test keeps "p/logsx/..." from
    // passing as a key under "p/logs".
    if (key.size() <= prefix.size() + 1 || key.substr(0, prefix.size()) != prefix || key[prefix.size()] != '/') {
      return std::nullopt;
    }
    name = key.substr(prefix.size() + 1);
  }
  // Fifteen is the 14-digit stamp plus at least one more character, so the loop below stays in
  // range. Refusing "/" keeps out subdirectories and "..", so the result is a plain file name.
  if (name.size() < 15 || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 14; ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return std::nullopt;
    }
  }
  const std::string_view rest = name.substr(14);
  // These endings must stay in step with ArchiveName and the device names; a new device would
  // otherwise be uploaded but not collected. The digits are not checked to be a real date.
  if (rest != "_dock.tar.gz" && rest != "_aircraft.tar.gz") {
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace tarvo::dji::logs
