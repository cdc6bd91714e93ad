// The agent's structured, leveled logger.
//
// A Logger is a cheap-to-copy value: an output, a minimum severity, hooks and
// fields already encoded as JSON. Children made with with(), with_level(),
// with_hook() and with_output() copy all of that and add to it; the parent is
// never changed. Each line is one JSON object:
//
//   {"level":"info","component":"x","size":3,"time":"2024-01-02T03:04:05.006Z","msg":"queue full"}
//
// that is "level", the logger's fields, the line's fields, "time" (root
// loggers only), then "msg" when the message is not empty. A line below the
// logger's minimum severity costs a comparison: nothing is encoded.
//
//   auto log = logging::Root().with({{"component", "telemetry-sender"}});
//   log.info("queue size exceeded, discarding next item", {{"size", n}, {"max-size", m}});
//
// The process-wide root logger writes to standard output, at info, and stamps
// every line with "time" from the process-wide time provider. Start-up picks
// its output format and level (SetRootOutputFormat, SetRootLogLevel) and its
// time source (SetTimeProvider) once, before other tasks exist.
//
// The agent's own verbosity is a Level from 0 (panic) to 6 (trace); the
// Convert* functions translate between levels, names and severities.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::logging {

// The agent's verbosity: 0 panic, 1 fatal, 2 error, 3 warn, 4 info, 5 debug,
// 6 trace.
using Level = std::uint32_t;
inline constexpr Level kDefaultLevel = 4;
inline constexpr Level kMaxLevel = 6;

// The logger's severities, least severe first. A logger set to a severity
// writes that severity and every more severe one. kNoLevel lines carry no
// "level" field and are written by every logger that is not kDisabled;
// kDisabled writes nothing.
enum class Severity { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kNoLevel, kDisabled };

// The names of the line fields the library writes.
inline constexpr std::string_view kTimestampFieldName = "time";
inline constexpr std::string_view kLevelFieldName = "level";
inline constexpr std::string_view kMessageFieldName = "msg";
inline constexpr std::string_view kErrorFieldName = "err";

namespace internal {
// The process-wide minimum severity (GlobalLevel below).
extern std::atomic<Severity> globalLevel;
// The root logger's severity, which the loggers taken from it follow
// (RootLevel below).
extern std::atomic<Severity> rootLevel;
}  // namespace internal

// The process-wide minimum severity, read and set atomically: a line below it
// is written by no logger, whatever the logger's own level. kTrace (every
// line passes) until set.
inline Severity GlobalLevel() { return internal::globalLevel.load(std::memory_order_relaxed); }
void SetGlobalLevel(Severity severity);
// The root logger's minimum severity: the level the agent's lines are
// written at. Every logger taken from the root (Root() and the children
// made from it with with(), with_hook() and with_output()) follows it as it
// changes; a child given a level of its own (with_level) keeps that one.
inline Severity RootLevel() { return internal::rootLevel.load(std::memory_order_relaxed); }
void SetRootLevel(Severity severity);
// The severity of a level name ("trace", "debug", "info", "warn", "error",
// "fatal", "panic"); fails with "unknown level string: <text>" for others.
Result<Severity> ParseLevel(std::string_view text);
// The name of a severity as ParseLevel reads it.
std::string LevelName(Severity severity);

namespace internal {
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
concept FloatingPoint = std::is_floating_point_v<T>;
template <class T>
concept Enumeration = std::is_enum_v<T>;
}  // namespace internal

// A value that is already JSON text; written as is. The caller promises that it
// is one valid JSON value (an empty text is written as null).
struct RawJson {
  std::string json;
};

// The value of a field: text, bool, any integer, any floating-point number
// (NaN and infinities are written as the strings "NaN", "+Inf" and "-Inf"),
// an Error (written as its what() text), nullptr (JSON null) or RawJson.
//
// A FieldValue refers to the text, RawJson or Error it was made from when
// that is an lvalue, so it must not outlive it; temporaries are moved in.
// Fields are meant to be built in the call that logs them.
class FieldValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kText, kRawJson, kError };

  FieldValue(std::nullptr_t) : kind_(Kind::kNull) {}  // NOLINT: implicit by design, as all below
  FieldValue(bool b) : kind_(Kind::kBool) { num_.b = b; }
  template <internal::Integer T>
  FieldValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      num_.i = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      num_.u = static_cast<std::uint64_t>(v);
    }
  }
  template <internal::FloatingPoint T>
  FieldValue(T v) : kind_(Kind::kFloat) {
    num_.f = static_cast<double>(v);
    single_ = std::is_same_v<T, float>;
  }
  // A null const char* is written as null.
  FieldValue(const char* s) : kind_(s == nullptr ? Kind::kNull : Kind::kText), view_(s == nullptr ? "" : s) {}
  FieldValue(char* s) : FieldValue(static_cast<const char*>(s)) {}
  FieldValue(std::string_view s) : kind_(Kind::kText), view_(s) {}
  FieldValue(const std::string& s) : kind_(Kind::kText), view_(s) {}
  FieldValue(std::string&& s) : kind_(Kind::kText), owned_(std::move(s)), owns_(true) {}
  FieldValue(const RawJson& r) : kind_(Kind::kRawJson), view_(r.json) {}
  FieldValue(RawJson&& r) : kind_(Kind::kRawJson), owned_(std::move(r.json)), owns_(true) {}
  FieldValue(const Error& e) : kind_(Kind::kError), error_(&e) {}
  FieldValue(Error&& e) : kind_(Kind::kText), owned_(e.what()), owns_(true) {}
  // Other pointers would silently become bool; enumerations likewise.
  template <class T>
  FieldValue(T*) = delete;
  template <internal::Enumeration T>
  FieldValue(T) = delete;

  Kind kind() const { return kind_; }
  bool bool_value() const { return num_.b; }
  std::int64_t int_value() const { return num_.i; }
  std::uint64_t uint_value() const { return num_.u; }
  double float_value() const { return num_.f; }
  // True when the floating-point value was a float (written with float precision).
  bool is_single_precision() const { return single_; }
  // The text of kText and kRawJson values.
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }
  // The error of kError values.
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  bool single_ = false;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  } num_{};
  std::string_view view_;
  std::string owned_;
  bool owns_ = false;
  const Error* error_ = nullptr;
};

struct Field {
  std::string_view key;
  FieldValue value;
};
using Fields = std::initializer_list<Field>;

// One line being written, as hooks see it: its severity and the JSON text
// encoded for it so far. That text begins with "{" and is not closed: "level",
// the logger's fields, the line's fields and "time"; the message is not in it
// yet. An event made without text (Event(severity)) carries none.
class Event {
 public:
  explicit Event(Severity severity) : severity_(severity) {}
  Event(Severity severity, std::string_view field_text)
      : severity_(severity), field_text_(field_text), has_field_text_(true) {}

  Severity severity() const { return severity_; }
  bool has_field_text() const { return has_field_text_; }
  // The field text; empty when the event carries none.
  std::string_view field_text() const { return field_text_; }

 private:
  Severity severity_;
  std::string_view field_text_;
  bool has_field_text_ = false;
};

// Called for each line that is written, after the line's fields (and "time")
// are encoded and before the message is appended. A hook must not keep the
// event: its text lives only during the call.
using Hook = std::function<void(const Event& event, Severity severity, std::string_view message)>;

// Where lines go. write() receives one whole line, ending in '\n', per call; it
// may be called from many threads at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger that writes nothing, the same as Nop().
  Logger();

  // A child with more fields, e.g. {{"component", "x"}}.
  Logger with(Fields fields) const;
  // A child with another minimum severity.
  Logger with_level(Severity min) const;
  // A child with one more hook, run after the hooks it already has. An empty
  // function adds nothing.
  Logger with_hook(Hook hook) const;
  // A child that writes to out; a null output discards every line.
  Logger with_output(std::shared_ptr<Output> out) const;

  Severity level() const { return follows_root_ ? RootLevel() : min_; }
  // True when a line of the severity would be written.
  bool enabled(Severity s) const {
    return out_ != nullptr && s != Severity::kDisabled && s >= level() && s >= GlobalLevel();
  }

  void trace(std::string_view msg, Fields fields = {}) const { log(Severity::kTrace, msg, fields); }
  void debug(std::string_view msg, Fields fields = {}) const { log(Severity::kDebug, msg, fields); }
  void info(std::string_view msg, Fields fields = {}) const { log(Severity::kInfo, msg, fields); }
  void warn(std::string_view msg, Fields fields = {}) const { log(Severity::kWarn, msg, fields); }
  void error(std::string_view msg, Fields fields = {}) const { log(Severity::kError, msg, fields); }
  // Writes the line (when enabled), then ends the process with status 1
  // without running exit handlers or destructors.
  [[noreturn]] void fatal(std::string_view msg, Fields fields = {}) const;
  // Writes the line (when enabled), then calls std::abort().
  [[noreturn]] void panic(std::string_view msg, Fields fields = {}) const;
  // Writes a line of any severity. kFatal and kPanic lines are written like any
  // other; the process goes on.
  void log(Severity s, std::string_view msg, Fields fields = {}) const {
    if (enabled(s)) {
      write(s, msg, fields);
    }
  }

 private:
  struct Shared;
  friend struct LoggerAccess;
  Logger(std::shared_ptr<Output> out, Severity min, std::shared_ptr<const Shared> shared, bool follows_root = false)
      : out_(std::move(out)), min_(min), follows_root_(follows_root), shared_(std::move(shared)) {}
  void write(Severity s, std::string_view msg, Fields fields) const;

  std::shared_ptr<Output> out_;
  Severity min_ = Severity::kDisabled;
  bool follows_root_ = false;  // the minimum is RootLevel(), not min_
  std::shared_ptr<const Shared> shared_;  // fields, hooks, timestamp; null when there are none
};

// The process-wide root logger (a copy): standard output, at RootLevel()
// (info until set), "time" on every line. Safe to call from any thread.
Logger Root();
// A logger that writes nothing; its severity is kDisabled.
Logger Nop();

// Selects the root logger's writer: "console" is the coloured console form on
// standard output, anything else (compared exactly) JSON lines on standard
// output. Loggers already taken from the root keep their writer.
void SetRootOutputFormat(std::string_view format);
// SetRootLevel(ConvertLevelToLoggerLevel(level)).
void SetRootLogLevel(Level level);
// Makes provider the process-wide source of the "time" field; an empty
// function restores the system clock.
void SetTimeProvider(std::function<std::chrono::system_clock::time_point()> provider);

// 0 panic, 1 fatal, 2 error, 3 warn, 4 info, 5 debug, 6 trace; anything else info.
Severity ConvertLevelToLoggerLevel(Level level);
// "panic", "fatal", "error", "warn", "info", "debug", "trace"; anything else "info".
std::string ConvertLevelToString(Level level);
// A level given as a decimal number or a name (surrounding white space and
// letter case ignored); default_level when the text is not a level. A default
// above 6 is replaced by 4.
Level ConvertStringToLevel(std::string_view text, Level default_level);
// The whole part of the number: negative numbers give 0, numbers too large for
// 32 bits the largest Level; NaN gives the default level 4.
Level ConvertFloat64ToLevel(double value);
// ConvertLevelToLoggerLevel(ConvertFloat64ToLevel(value)).
Severity ConvertFloat64ToLoggerLevel(double value);
// trace 6 ... panic 0; kNoLevel and kDisabled give 4.
Level ConvertLoggerLevelToLevel(Severity severity);
// The levels 0 to 6, ascending.
std::vector<Level> GetLevels();

// The line timestamp in the local zone: "2024-01-02T03:04:05.006Z", or with the
// zone's offset ("+05:30", "-03:00") when it is not UTC. Milliseconds are
// truncated.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace tarvo::logging

namespace tarvo::logging::v2 {
// The second-generation root logger: standard output, info, "time" on every
// line, always JSON lines. SetRootOutputFormat and SetRootLogLevel never touch
// it; it shares the process-wide time provider.
Logger Root();
}  // namespace tarvo::logging::v2
