// The writers of standard output: JSON lines, and the console form for people
// at a terminal.
//
// The console form is rendered from the JSON line itself:
//
//   INFO 2024-01-02 03:04:05 queue size exceeded<padding to 80> max-size=10 size=12
//
// the level tag in its colour, the local time in dark grey, the message padded
// to 80 characters, then the remaining fields sorted by name, each name in dark
// grey followed by "=" and the value: text as it is, any other value as compact
// JSON. Control characters in any shown text are written escaped (\n, \t,
// \u001b, ...) so that a logged value can neither break the line nor send
// commands to the terminal.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/logging/internal.h"
#include "corelib/strings/strings.h"

namespace tarvo::logging::internal {

// Loops because write may take only part of the data: if 60 of 100 bytes go out, the next pass
// starts at byte 60. An interrupted call is retried; any other error ends the loop and drops the
// rest without telling the caller.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // No progress and no error: going on here could loop for ever.
    if (n == 0) {
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

using nlohmann::json;

constexpr std::size_t kMessageWidth = 80;
constexpr int kBold = 1;
constexpr int kRed = 31;
constexpr int kYellow = 33;
constexpr int kCyan = 36;
constexpr int kWhite = 37;
constexpr int kDarkGrey = 90;

// The trailing reset ends every attribute, not just this one. Text must go through ForTerminal
// before it comes here, since escaping afterwards would spoil these sequences too.
std::string Colour(std::string_view text, int code) { return fmt::format("\x1b[{}m{}\x1b[0m", code, text); }


// Counts characters rather than bytes by skipping continuation bytes, so a two-byte "é" counts
// once and padding is not cut short. Wide characters still count as one.
std::size_t CountCharacters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    n += IsContinuation(static_cast<unsigned char>(c)) ? 0 : 1;
  }
  return n;
}

// s with C0 controls, DEL and the C1 controls (U+0080-U+009F) escaped. s is
// valid UTF-8 (it comes from a decoded JSON line).
std::string ForTerminal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // No single byte can reach 0x100, so it can stand for "copy this byte unchanged".
    unsigned code = 0x100;  // not a control character
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(s[++i]);
    }
    if (code == 0x100) {
      out.push_back(static_cast<char>(c));
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else {
      out += "\\u00";
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xF]);
    }
  }
  return out;
}

// Strings are shown without quotes. The dump of any other value is escaped as well, since it can
// hold strings of its own.
std::string ValueText(const json& v) {
  if (v.is_string()) {
    return ForTerminal(v.get_ref<const std::string&>());
  }
  return ForTerminal(canonical_json::LenientDump(v));
}

struct LevelTag {
  std::string_view name;
  std::string_view tag;
  int colour;
  bool bold;
};

constexpr LevelTag kLevelTags[] = {
    {"panic", "PANC", kRed, true},    {"fatal", "FATL", kRed, true},  {"error", "ERRO", kRed, false},
    {"warn", "WARN", kYellow, false}, {"info", "INFO", kCyan, false}, {"debug", "DEBG", kWhite, false},
    {"trace", "TRAC", kWhite, false},
};

std::string LevelPart(const json& line) {
  const auto it = line.find(kLevelFieldName);
  if (it == line.end()) {
    return Colour("????", kBold);
  }
  if (it->is_string()) {
    const std::string& name = it->get_ref<const std::string&>();
    for (const LevelTag& t : kLevelTags) {
      if (name == t.name) {
        std::string tag = Colour(t.tag, t.colour);
        // Bold goes round the coloured tag: the inner colour code adds to bold instead of
        // replacing it.
        return t.bold ? Colour(tag, kBold) : tag;
      }
    }
    return Colour("????", kBold);
  }
  // Upper-cased, cut to its first four characters.
  const std::string text = ValueText(*it);
  std::string cut;
  std::size_t chars = 0;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Counting only at bytes that start a character makes the cut fall between characters. The
    // number 12345 gives "1234", and null gives "NULL".
    if (!IsContinuation(u) && ++chars > 4) {
      break;
    }
    cut.push_back(strings::ToUpper(c));
  }
  return Colour(cut, kBold);
}

// The line's RFC 3339 timestamp as local "YYYY-MM-DD HH:MM:SS", or nothing when
// it is not one.
std::optional<std::string> LocalTime(std::string_view s) {
  std::size_t pos = 0;
  // Reads exactly the given count of digits and moves pos only on success; ranges are checked
  // later. These helpers share pos, so the && chain below must run from left to right.
  const auto number = [&](std::size_t digits, int& out) {
    if (pos + digits > s.size()) {
      return false;
    }
    out = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = s[pos + k];
      if (c < '0' || c > '9') {
        return false;
      }
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  const auto expect = [&](std::string_view any_of) {
    if (pos < s.size() && any_of.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(number(4, year) && expect("-") && number(2, month) && expect("-") && number(2, day) && expect("Tt") &&
        number(2, hour) && expect(":") && number(2, minute) && expect(":") && number(2, second))) {
    return std::nullopt;
  }
  // A fraction needs at least one digit after the dot; it is then skipped, as the result shows
  // whole seconds.
  if (expect(".")) {
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  long offset = 0;
  if (!expect("Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
      return std::nullopt;
    }
    const bool negative = s[pos++] == '-';
    int oh = 0, om = 0;
    if (!(number(2, oh) && expect(":") && number(2, om)) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC: "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = (negative ? -1L : 1L) * (oh * 3600L + om * 60L);
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Rejects trailing text and impossible dates such as 30 February. Second 60 is let through for
  // leap seconds and becomes second 0 of the next minute in the sum below.
  if (pos != s.size() || !date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The written time is ahead of UTC by the offset, so it is subtracted: 03:04:05+02:00 is
  // 01:04:05 UTC.
  const auto utc = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + std::chrono::seconds(second) -
                   std::chrono::seconds(offset);
  const std::time_t tt = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(utc).count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    return std::nullopt;
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string TimePart(const json& line) {
  const auto it = line.find(kTimestampFieldName);
  if (it == line.end()) {
    return "";
  }
  std::string text;
  if (it->is_string()) {
    // A string that LocalTime cannot read is shown as it was logged, with controls escaped.
    text = LocalTime(it->get_ref<const std::string&>()).value_or(ValueText(*it));
  } else {
    text = ValueText(*it);
  }
  // Colouring empty text would still yield escape codes, and RenderConsoleLine would no longer
  // skip the part.
  return text.empty() ? "" : Colour(text, kDarkGrey);
}

std::string MessagePart(const json& line) {
  const auto it = line.find(kMessageFieldName);
  std::string text = it == line.end() ? "" : ValueText(*it);
  // Counted after escaping, so a newline takes two columns, as shown. Longer messages are not cut,
  // and a missing one becomes 80 spaces, which keeps the fields aligned.
  const std::size_t chars = CountCharacters(text);
  if (chars < kMessageWidth) {
    text.append(kMessageWidth - chars, ' ');
  }
  return text;
}

class StdoutJson final : public Output {
 public:
  void write(std::string_view line) override { WriteAll(STDOUT_FILENO, line); }
};

class StdoutConsole final : public Output {
 public:
  void write(std::string_view line) override { WriteAll(STDOUT_FILENO, RenderConsoleLine(line)); }
};

}  // namespace

std::string RenderConsoleLine(std::string_view json_line) {
  std::string_view text = json_line;
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // With exceptions off, a failed parse yields a discarded value, which is not an object. Text
  // that is not JSON therefore leaves by the same return as a bare array or number.
  const json line = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!line.is_object()) {
    return std::string(text) + "\n";
  }
  std::vector<std::string> parts;
  parts.push_back(LevelPart(line));
  parts.push_back(TimePart(line));
  parts.push_back(MessagePart(line));
  // The default json object keeps its keys in order, which is what sorts the fields. "caller" is
  // left out of the console form.
  for (const auto& [name, value] : line.items()) {
    if (name == kLevelFieldName || name == kTimestampFieldName || name == kMessageFieldName || name == "caller") {
      continue;
    }
    parts.push_back(Colour(ForTerminal(name), kDarkGrey) + "=" + ValueText(value));
  }
  std::string out;
  for (const std::string& part : parts) {
    // A line without a timestamp has an empty time part; skipping it avoids a double space.
    if (part.empty()) {
      continue;
    }
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += part;
  }
  out.push_back('\n');
  return out;
}

std::shared_ptr<Output> StdoutJsonOutput() {
  // The holder is never deleted, so code that logs while static objects are being destroyed still
  // finds a live output. Callers share the one object.
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<StdoutJson>());
  return *out;
}

std::shared_ptr<Output> StdoutConsoleOutput() {
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<StdoutConsole>());
  return *out;
}

}  // namespace tarvo::logging::internal
