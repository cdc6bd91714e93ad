#include "corelib/logging/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/fatal.h"
#include "corelib/core/mutex.h"
#include "corelib/logging/internal.h"
#include "corelib/strings/strings.h"
#include "corelib/time/clock.h"

namespace tarvo::logging {

// What children share and never change: the logger's fields, already encoded
// as ,-separated "key":value pairs, their names in that order, its hooks, and
// whether lines get "time".
struct Logger::Shared {
  std::string fields;
  std::vector<std::string> keys;
  std::vector<std::string> encoded;  // "key":value of each name in keys
  std::vector<Hook> hooks;
  bool timestamp = false;
};

namespace {

// A line holds each name once, and of two fields of one name the innermost
// is written (a line's field over its logger's, a child's over its
// parent's). The line's own level counts as its outermost field: a field
// named "level" is the level shown. Its time and message are written last
// and stay the line's own: a field named "time" or "msg" is written as
// "fields.<name>".
static_assert(kTimestampFieldName == "time" && kMessageFieldName == "msg");
std::string_view FieldKey(std::string_view key) {
  if (key == kTimestampFieldName) {
    return "fields.time";
  }
  if (key == kMessageFieldName) {
    return "fields.msg";
  }
  return key;
}

std::string JoinFields(const std::vector<std::string>& encoded) {
  std::string joined;
  for (const std::string& pair : encoded) {
    if (!joined.empty()) {
      joined.push_back(',');
    }
    joined += pair;
  }
  return joined;
}

}  // namespace

struct LoggerAccess {
  // A root logger: at info, or following RootLevel() when follows_root.
  static Logger NewRoot(std::shared_ptr<Output> out, bool follows_root) {
    auto shared = std::make_shared<Logger::Shared>();
    shared->timestamp = true;
    return Logger(std::move(out), Severity::kInfo, std::move(shared), follows_root);
  }
  static std::shared_ptr<Logger::Shared> CopyShared(const Logger& l) {
    return l.shared_ ? std::make_shared<Logger::Shared>(*l.shared_) : std::make_shared<Logger::Shared>();
  }
};

Logger::Logger() = default;

Logger Logger::with(Fields fields) const {
  if (fields.size() == 0) {
    return *this;
  }
  auto shared = LoggerAccess::CopyShared(*this);
  for (const Field& f : fields) {
    const std::string_view key = FieldKey(f.key);
    std::string pair;
    internal::AppendField(pair, key, f.value);
    bool replaced = false;
    for (std::size_t i = 0; i < shared->keys.size(); ++i) {
      if (shared->keys[i] == key) {
        // The child's value replaces the parent's, where the parent had it.
        shared->encoded[i] = std::move(pair);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      shared->keys.emplace_back(key);
      shared->encoded.push_back(std::move(pair));
    }
  }
  shared->fields = JoinFields(shared->encoded);
  return Logger(out_, min_, std::move(shared), follows_root_);
}

Logger Logger::with_level(Severity min) const { return Logger(out_, min, shared_); }

Logger Logger::with_hook(Hook hook) const {
  if (!hook) {
    return *this;
  }
  auto shared = LoggerAccess::CopyShared(*this);
  shared->hooks.push_back(std::move(hook));
  return Logger(out_, min_, std::move(shared), follows_root_);
}

Logger Logger::with_output(std::shared_ptr<Output> out) const {
  return Logger(std::move(out), min_, shared_, follows_root_);
}

void Logger::write(Severity s, std::string_view msg, Fields fields) const {
  std::string line;
  line.reserve(256);
  line.push_back('{');
  // The names the line's own fields are written under; when none repeats a
  // name of the logger's or of a later field (nearly every line), the
  // logger's fields go out as they were encoded.
  constexpr std::size_t kInline = 16;
  const std::size_t n = fields.size();
  std::string_view inline_keys[kInline];
  std::vector<std::string_view> many_keys;
  std::string_view* keys = inline_keys;
  if (n > kInline) {
    many_keys.resize(n);
    keys = many_keys.data();
  }
  bool repeated = false;
  {
    std::size_t i = 0;
    for (const Field& f : fields) {
      keys[i] = FieldKey(f.key);
      for (std::size_t j = 0; j < i && !repeated; ++j) {
        repeated = keys[j] == keys[i];
      }
      if (shared_ && !repeated) {
        for (const std::string& k : shared_->keys) {
          if (k == keys[i]) {
            repeated = true;
            break;
          }
        }
      }
      ++i;
    }
  }
  const auto overridden_from = [&](std::size_t from, std::string_view key) {
    for (std::size_t j = from; j < n; ++j) {
      if (keys[j] == key) {
        return true;
      }
    }
    return false;
  };
  // The line's own level goes first, unless a field of that name takes its
  // place.
  if (s != Severity::kNoLevel && !overridden_from(0, kLevelFieldName) &&
      !(shared_ && std::find(shared_->keys.begin(), shared_->keys.end(), kLevelFieldName) != shared_->keys.end())) {
    internal::AppendField(line, kLevelFieldName, internal::SeverityName(s));
  }
  if (shared_ && !shared_->fields.empty()) {
    if (!repeated) {
      if (line.size() > 1) {
        line.push_back(',');
      }
      line += shared_->fields;
    } else {
      for (std::size_t k = 0; k < shared_->keys.size(); ++k) {
        if (overridden_from(0, shared_->keys[k])) {
          continue;
        }
        if (line.size() > 1) {
          line.push_back(',');
        }
        line += shared_->encoded[k];
      }
    }
  }
  {
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (!repeated || !overridden_from(i + 1, keys[i])) {
        internal::AppendField(line, keys[i], f.value);
      }
      ++i;
    }
  }
  if (shared_) {
    // The timestamp comes first, so every hook sees it.
    if (shared_->timestamp) {
      internal::AppendField(line, kTimestampFieldName, FormatTimestamp(internal::Now()));
    }
    if (!shared_->hooks.empty()) {
      const Event event(s, line);
      for (const Hook& hook : shared_->hooks) {
        hook(event, s, msg);
      }
    }
  }
  if (!msg.empty()) {
    internal::AppendField(line, kMessageFieldName, msg);
  }
  line += "}\n";
  out_->write(line);
}

void Logger::fatal(std::string_view msg, Fields fields) const {
  log(Severity::kFatal, msg, fields);
  // Like an immediate exit: no exit handlers or static destructors run, as
  // other tasks may still be using what they would destroy.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Logger::panic(std::string_view msg, Fields fields) const {
  log(Severity::kPanic, msg, fields);
  std::abort();
}

namespace {

// The root logger. It is replaced only during start-up, but readers may run
// on any thread, so it is read and replaced under a lock. Never destroyed:
// lines may still be written while static objects are torn down.
struct RootSlot {
  core::Mutex mu;
  Logger logger TARVO_GUARDED_BY(mu) = LoggerAccess::NewRoot(internal::StdoutJsonOutput(), true);
};

RootSlot& TheRoot() {
  static auto* slot = new RootSlot();
  return *slot;
}

using TimeProvider = std::function<std::chrono::system_clock::time_point()>;

// The time provider is read for every line, so readers take no lock: they
// load the current provider with one atomic read. A replaced provider is kept
// (it is replaced a handful of times in a process) so that a reader still
// calling it is never left with a destroyed object. Null: the system clock.
std::atomic<const TimeProvider*> g_time_provider{nullptr};

struct RetiredProviders {
  core::Mutex mu;
  std::vector<std::unique_ptr<const TimeProvider>> all TARVO_GUARDED_BY(mu);
};

RetiredProviders& Retired() {
  static auto* r = new RetiredProviders();
  return *r;
}

}  // namespace

namespace internal {
std::chrono::system_clock::time_point Now() {
  const TimeProvider* provider = g_time_provider.load(std::memory_order_acquire);
  return provider != nullptr ? (*provider)() : std::chrono::system_clock::now();
}
}  // namespace internal

Logger Root() {
  RootSlot& slot = TheRoot();
  const core::MutexLock lock(slot.mu);
  return slot.logger;
}

Logger Nop() { return Logger(); }

namespace {

// A fault that ends the process (core::Fatal) is also a fatal line on the
// root logger.
void ReportFatal(std::string_view message) noexcept {
  try {
    Root().log(Severity::kFatal, message);
  } catch (...) {  // the process ends anyway; standard error has the text
  }
}

[[maybe_unused]] const bool kFatalReporterInstalled = (core::SetFatalReporter(&ReportFatal), true);

}  // namespace

void SetRootOutputFormat(std::string_view format) {
  auto out = format == "console" ? internal::StdoutConsoleOutput() : internal::StdoutJsonOutput();
  RootSlot& slot = TheRoot();
  const core::MutexLock lock(slot.mu);
  slot.logger = slot.logger.with_output(std::move(out));
}

void SetRootLogLevel(Level level) { SetRootLevel(ConvertLevelToLoggerLevel(level)); }

void SetTimeProvider(TimeProvider provider) {
  const TimeProvider* next = nullptr;
  RetiredProviders& retired = Retired();
  const core::MutexLock lock(retired.mu);
  if (provider) {
    auto owned = std::make_unique<const TimeProvider>(std::move(provider));
    next = owned.get();
    retired.all.push_back(std::move(owned));
  }
  g_time_provider.store(next, std::memory_order_release);
}

namespace {

constexpr Severity kSeverityOfLevel[] = {
    Severity::kPanic, Severity::kFatal, Severity::kError, Severity::kWarn,
    Severity::kInfo,  Severity::kDebug, Severity::kTrace,
};

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the Unicode white space character that ends (or begins) s, 0
// when there is none. Besides ASCII white space: U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t UnicodeSpaceLength(std::string_view s, bool at_end) {
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
  };
  if (s.empty()) {
    return 0;
  }
  if (IsAsciiSpace(static_cast<unsigned char>(at_end ? s.back() : s.front()))) {
    return 1;
  }
  for (std::string_view sp : kSpaces) {
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) {
      return sp.size();
    }
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (const std::size_t n = UnicodeSpaceLength(s, false)) {
    s.remove_prefix(n);
  }
  while (const std::size_t n = UnicodeSpaceLength(s, true)) {
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

Severity ConvertLevelToLoggerLevel(Level level) {
  return level <= kMaxLevel ? kSeverityOfLevel[level] : kSeverityOfLevel[kDefaultLevel];
}

namespace internal {
std::atomic<Severity> globalLevel{Severity::kTrace};
std::atomic<Severity> rootLevel{Severity::kInfo};
}  // namespace internal

void SetGlobalLevel(Severity severity) { internal::globalLevel.store(severity, std::memory_order_relaxed); }
void SetRootLevel(Severity severity) { internal::rootLevel.store(severity, std::memory_order_relaxed); }

Result<Severity> ParseLevel(std::string_view text) {
  for (Severity s : {Severity::kTrace, Severity::kDebug, Severity::kInfo, Severity::kWarn, Severity::kError,
                     Severity::kFatal, Severity::kPanic}) {
    if (text == internal::SeverityName(s)) {
      return s;
    }
  }
  return Fail("unknown level string: {}", text);
}

std::string LevelName(Severity severity) { return std::string(internal::SeverityName(severity)); }

std::string ConvertLevelToString(Level level) {
  return std::string(internal::SeverityName(ConvertLevelToLoggerLevel(level)));
}

Level ConvertStringToLevel(std::string_view text, Level default_level) {
  if (default_level > kMaxLevel) {
    default_level = kDefaultLevel;
  }
  const std::string s = strings::ToLower(TrimSpace(text));
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) {
    std::uint64_t n = 0;
    for (char c : s) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > std::numeric_limits<Level>::max()) {
        break;  // does not fit in 32 bits: not a level number, and no name either
      }
    }
    return n <= kMaxLevel ? static_cast<Level>(n) : default_level;
  }
  for (Level l = 0; l <= kMaxLevel; ++l) {
    if (s == internal::SeverityName(kSeverityOfLevel[l])) {
      return l;
    }
  }
  return default_level;
}

Level ConvertFloat64ToLevel(double value) {
  if (std::isnan(value)) {
    return kDefaultLevel;
  }
  if (value <= 0) {
    return 0;
  }
  if (value >= static_cast<double>(std::numeric_limits<Level>::max())) {
    return std::numeric_limits<Level>::max();
  }
  return static_cast<Level>(value);  // truncates toward zero
}

Severity ConvertFloat64ToLoggerLevel(double value) { return ConvertLevelToLoggerLevel(ConvertFloat64ToLevel(value)); }

Level ConvertLoggerLevelToLevel(Severity severity) {
  for (Level l = 0; l <= kMaxLevel; ++l) {
    if (kSeverityOfLevel[l] == severity) {
      return l;
    }
  }
  return kDefaultLevel;
}

std::vector<Level> GetLevels() {
  std::vector<Level> levels;
  for (Level l = 0; l <= kMaxLevel; ++l) {
    levels.push_back(l);
  }
  return levels;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) { return time::FormatRFC3339(t, 3); }

}  // namespace tarvo::logging

namespace tarvo::logging::v2 {

Logger Root() {
  // Never replaced, so it needs no lock; never destroyed, like the other root.
  static const auto* root = new Logger(LoggerAccess::NewRoot(internal::StdoutJsonOutput(), false));
  return *root;
}

}  // namespace tarvo::logging::v2
