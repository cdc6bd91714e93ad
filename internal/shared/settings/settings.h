// Typed component settings, declared once.
//
// A kind describes each of its settings once: the JSON name, the member of its
// settings record, the default, the limits (written as JSON Schema keywords)
// and what a missing or unusable value does. From that one declaration it gets
// both the decoder of its "settings" object and the settings' JSON Schema:
//
//   struct EchoSettings {
//     std::string prefix;
//     std::chrono::milliseconds interval{};
//     std::int64_t depth = 0;
//   };
//
//   const settings::Spec<EchoSettings>& EchoSpec() {
//     static const settings::Spec<EchoSettings> spec{
//         settings::String("prefix", &EchoSettings::prefix).Default("echo").MinLength(1),
//         settings::Duration("interval", &EchoSettings::interval).Default(1s).Min(10ms),
//         settings::Int("depth", &EchoSettings::depth).Default(10).Range(0, 100)
//             .OnInvalid(settings::Policy::kZero)};
//     return spec;
//   }
//
//   auto decoded = EchoSpec().Decode(config.Settings, log);  // decoded.value, decoded.problems
//   auto doc = EchoSpec().Schema("echo");                      // the configuration schema document
//
// Decoding never lets a value through that breaks its setting's declaration:
// every such value, and every missing one, is a Problem with the setting's
// path ("servers[1].url") and a reason, handled by the setting's Policy. Every
// problem is collected (not only the first) and each is logged at warn level
// with the field "setting", unless its policy is kSilent. Members that no
// setting declares are left out of the value and logged at debug level. A
// JSON null counts as missing (unless NullIsAValue). Values are never written
// into log lines, since a setting may hold a password, except where a
// setting's own LogText names a field for them.
//
// Value types and what they accept:
//   Bool        JSON true or false
//   Int         a whole JSON number (3 or 3.0) inside the range of the
//               member's type and of Min/Max/Range
//   Number      any JSON number inside Min/Max/Range
//   Uint64      a JSON integer (written without a fraction or an exponent:
//               4096, not 4096.0) from 0 to 2^64-1 inside Min/Max/Range,
//               taken exactly (it never passes through a double)
//   String      a JSON string; MinLength/MaxLength count code points; Enum
//               limits it to a set of texts; Pattern is an RE2 expression
//               that must match somewhere in the text, as in JSON Schema
//   Duration    a duration text ("10s", "1h30m") or a whole number of
//               nanoseconds; zero or negative means the default (not a
//               problem); Min/Max limit the positive values; a value finer
//               than the member's unit (1500us for milliseconds) is unusable
//   StringList  a JSON array of strings
//   NumberList  a JSON array of numbers, each inside Min/Max/Range
//   StringMap   a JSON object whose members are strings
//   Json        any JSON value, taken as it is (null by default), for a
//               value that a reader of its own takes apart; Shape gives the
//               schema of what that reader takes
//   Value       a value of the kind's own form, read by the kind's function
//               (which gives the reason when it is unusable)
//   Object      a JSON object decoded by a nested Spec; its own settings
//               keep their own policies
//   ObjectList  a JSON array of objects, each decoded by a nested Spec
//   ObjectMap   a JSON object of objects, each decoded by a nested Spec;
//               with OrText(name), a text may stand for an object: it reads
//               as {name: text}
// A list or map with one element of the wrong type is unusable as a whole,
// unless the setting is Lenient: then each such element is left out and is a
// problem of its own ("containers[2]", "env.B") under the setting's OnInvalid
// policy, and the rest is taken.
// The settings of a nested record are decoded only when the record is
// present: a missing record takes its defaults under its own policy, so a
// required setting inside it fails the decoding only when the record is given.
//
// A setting may change three more things about its problems:
//   NullIsAValue       a JSON null is handed to the value type like any other
//                      value (and is usually unusable: "expected a string, got
//                      null"), under OnInvalid, instead of counting as missing
//   LogMissing,        the log line of a missing or an unusable value: its
//   LogInvalid         level and message in place of the ones above, and only
//                      the fields the LogText names; an empty message writes
//                      no line (Unlogged: neither case writes one);
//                      LogInvalidWhen gives the line of an unusable value of
//                      one kind (a text that does not parse), which may carry
//                      the problem's reason
// and every Problem says what kind of value was given (ValueKind), for a
// kind's own failure texts.
//
// This header keeps nlohmann/json out (it declares it only); the decoder and
// the schema code live in settings.cpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::settings {

// The kind of JSON value a setting was given.
enum class ValueKind { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };

// "absent", "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(ValueKind kind);

// The log line of one setting's problems, where the kind fixes its own.
struct LogText {
  logging::Severity level = logging::Severity::kWarn;
  std::string message;      // "": no line is written
  // The field that carries the value given (a text as it is, any other value
  // as its JSON); "" for none. Only for settings that never hold a secret.
  std::string value_field;
};

// What a missing or unusable value of a setting does.
enum class Policy {
  kWarn,      // the setting takes its default; the problem is logged (the default policy)
  kSilent,    // the setting takes its default; the problem is returned but not logged
  kZero,      // the setting takes the zero or empty value of its type; the problem is logged
  kRequired,  // the setting takes its default and the decoding fails; the problem is logged
};

// One setting that was missing or whose value could not be used.
struct Problem {
  std::string path;    // "interval", "servers[1].url", "pipelines.front.command"; "" for the whole object
  std::string reason;  // "expected a string, got a number", "missing", ...
  Policy policy = Policy::kWarn;  // what was done about it
  bool missing = false;           // absent or null, as opposed to unusable
  ValueKind given = ValueKind::kAbsent;  // the kind of the value found at path
  // An element of a Lenient list or map, left out. Its path may also be that
  // of a setting of another element (the map members "a" with its setting
  // "endpoint", and "a.endpoint"); this tells them apart.
  bool element = false;

  bool operator==(const Problem&) const = default;
};

// The result of decoding: the value (every setting filled in) and the problems.
template <class S>
struct Decoded {
  S value{};
  std::vector<Problem> problems;

  // True when a required setting was missing or unusable: the kind should
  // refuse these settings.
  bool failed() const {
    for (const Problem& p : problems) {
      if (p.policy == Policy::kRequired) {
        return true;
      }
    }
    return false;
  }
  // Success, or "failed to read settings: <path>: <reason>; ..." naming
  // every problem of a required setting.
  Status status() const;
  // The problem of the setting at path ("address", "rtc.logLevel"), or null
  // when the setting was given and usable. The settings of a nested record
  // that is missing or unusable have no problems of their own: only the record
  // has one.
  const Problem* problem(std::string_view path) const {
    for (const Problem& p : problems) {
      if (p.path == path) {
        return &p;
      }
    }
    return nullptr;
  }
  // True when the setting at path was given and usable (see problem).
  bool given(std::string_view path) const { return problem(path) == nullptr; }
};

// The text of a Decoded's failure; exposed for Decoded<S>::status.
Status FailureStatus(const std::vector<Problem>& problems);

// The error of settings that a required setting makes unusable, made from
// every problem of the decoding (those of required settings and the others),
// for a kind whose failures have texts of their own.
using FailureText = std::function<Error(const std::vector<Problem>& problems)>;

// The failure text of kinds whose settings have always failed as one
// unmarshalling: "failed to unmarshal settings: <path>: <reason>" of the
// first required setting's problem.
Error UnmarshalFailure(const std::vector<Problem>& problems);

// A reader for a Value setting that holds a duration as such kinds have
// always taken it: a number of nanoseconds (a fraction dropped) or a duration
// text, the empty text being zero; nothing else.
std::optional<std::string> ReadNanosecondsOrText(const nlohmann::json& value, std::chrono::nanoseconds& out);

template <class S>
Status Decoded<S>::status() const {
  return FailureStatus(problems);
}

namespace detail {

bool IsObject(const nlohmann::json& value);

class DecodeState;  // path, logger and problem list of one decoding

// How one setting reads a JSON value into the place its record keeps for it,
// independently of the record type. Made by the builders below.
class Rule {
 public:
  virtual ~Rule() = default;
  // Writes the decoded value at `out`, or leaves `out` untouched and returns
  // why the value cannot be used. Nested settings report their own problems
  // to `state` and count as usable.
  virtual std::optional<std::string> decode(const nlohmann::json& value, void* out, DecodeState& state) const = 0;
  virtual void setDefault(void* out) const = 0;
  virtual void setZero(void* out) const = 0;
  // The value at `out` as a log field (it refers to the member), where the
  // type has a plain form (a boolean, a number, a text); none otherwise.
  virtual std::optional<logging::FieldValue> shown(const void* out) const {
    (void)out;
    return std::nullopt;
  }
  // The setting's schema with the given keywords (its description) added.
  virtual schema::AnyJsonType schema(const schema::Keywords& keywords) const = 0;
};

// The own line of an unusable value of one kind.
struct KindLine {
  ValueKind given;
  LogText text;
  std::string reason_field;  // "": the line carries no reason
};

// One declared setting of a record, with the way to find its place in a record.
struct Entry {
  std::string name;
  std::string description;
  Policy on_missing = Policy::kWarn;
  Policy on_invalid = Policy::kWarn;
  bool null_is_value = false;
  std::optional<LogText> log_missing;  // none: the library's own line
  std::optional<LogText> log_invalid;
  std::string kept_field;  // "": the own log lines carry no kept value
  // The own lines of unusable values of these kinds, in place of log_invalid.
  std::vector<KindLine> log_invalid_when;
  std::shared_ptr<const Rule> rule;
  std::function<void*(void*)> field;  // record -> the setting's member
};

// The record-independent part of a Spec: its settings in declared order.
class SpecCore {
 public:
  explicit SpecCore(std::vector<Entry> entries);

  // Decodes `settings` (null reads as an empty object) into `record`. With
  // `keep`, a setting without a usable value keeps what `record` holds
  // (unless its policy is kZero) instead of taking its default.
  std::vector<Problem> Decode(const nlohmann::json* settings, void* record, const logging::Logger& log,
                              bool keep = false) const;
  // Nested use: decodes an object at the state's current path.
  void decodeObject(const nlohmann::json& object, void* record, DecodeState& state) const;
  // Sets every setting of `record` to its default.
  void setDefaults(void* record) const;
  schema::JsonObject schema() const;

 private:
  std::vector<Entry> entries_;
};

using CorePtr = std::shared_ptr<const SpecCore>;

// Record-type-specific writers handed to the rules.
template <class T>
using Store = std::function<void(void* out, const T& value)>;

// Limits other than the int64 extremes are written to the schema.
struct IntLimits {
  std::int64_t def = 0;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};
struct NumberLimits {
  double def = 0;
  std::optional<double> min;
  std::optional<double> max;
};
// Limits other than 0 and 2^64-1 are written to the schema.
struct Uint64Limits {
  std::uint64_t def = 0;
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
};
struct StringLimits {
  std::string def;
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;
  std::vector<std::string> allowed;  // empty: any text
  std::optional<std::string> pattern;
  std::optional<std::string> schema_def;  // the published default, when it is not `def`
};
struct DurationLimits {
  std::chrono::nanoseconds def{0};
  std::chrono::nanoseconds unit{1};  // the member's resolution
  std::optional<std::chrono::nanoseconds> min;
  std::optional<std::chrono::nanoseconds> max;
};
// How a rule handles the container member of a list or map of records.
struct ContainerOps {
  std::function<void(void*)> clear;
  std::function<void*(void*, const std::string& key)> add;  // a new element (key unused for lists)
  std::function<void(void*)> set_default;
};

std::shared_ptr<const Rule> BoolRule(bool def);
std::shared_ptr<const Rule> IntRule(IntLimits limits, Store<std::int64_t> store);
std::shared_ptr<const Rule> NumberRule(NumberLimits limits);
std::shared_ptr<const Rule> Uint64Rule(Uint64Limits limits);
// Each element inside limits.min/max; limits.def is unused.
std::shared_ptr<const Rule> NumberListRule(std::vector<double> def, NumberLimits limits);
std::shared_ptr<const Rule> StringRule(StringLimits limits);
std::shared_ptr<const Rule> DurationRule(DurationLimits limits, Store<std::chrono::nanoseconds> store);
// `lenient`: elements of the wrong type are left out, each a problem of its own.
std::shared_ptr<const Rule> StringListRule(std::vector<std::string> def, bool lenient);
std::shared_ptr<const Rule> StringMapRule(std::map<std::string, std::string> def, bool lenient);
// How a Json setting publishes its value: the schema with the setting's
// keywords added. Empty: any JSON value.
using Shape = std::function<schema::AnyJsonType(const schema::Keywords& keywords)>;
std::shared_ptr<const Rule> JsonRule(Shape shape);
// The shape with the keywords, or the schema of any JSON value without one.
schema::AnyJsonType ShapedSchema(const Shape& shape, const schema::Keywords& keywords);

// A value of a form of the kind's own, read by the kind's function.
template <class T>
class ValueRule final : public Rule {
 public:
  using Reader = std::function<std::optional<std::string>(const nlohmann::json& value, T& out)>;
  ValueRule(Reader read, std::shared_ptr<const T> def, Shape shape)
      : read_(std::move(read)), def_(std::move(def)), shape_(std::move(shape)) {}
  std::optional<std::string> decode(const nlohmann::json& value, void* out, DecodeState&) const override {
    T v = def_ ? *def_ : T{};
    if (auto reason = read_(value, v)) {
      return reason;
    }
    *static_cast<T*>(out) = std::move(v);
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<T*>(out) = def_ ? *def_ : T{}; }
  void setZero(void* out) const override { *static_cast<T*>(out) = T{}; }
  std::optional<logging::FieldValue> shown(const void* out) const override {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      return logging::FieldValue(*static_cast<const T*>(out));
    } else {
      (void)out;
      return std::nullopt;
    }
  }
  schema::AnyJsonType schema(const schema::Keywords& keywords) const override {
    return detail::ShapedSchema(shape_, keywords);  // qualified: no look-up in the incomplete json
  }

 private:
  Reader read_;
  std::shared_ptr<const T> def_;  // null: T{}
  Shape shape_;
};
std::shared_ptr<const Rule> ObjectRule(CorePtr core, std::function<void(void*)> reset);
std::shared_ptr<const Rule> ObjectListRule(CorePtr core, ContainerOps ops, bool lenient);
// `or_text`: the member a text element stands for ("" for none).
std::shared_ptr<const Rule> ObjectMapRule(CorePtr core, ContainerOps ops, bool lenient, std::string or_text);

// What every builder has: the name, the member, the description, the policies.
template <class Derived, class S, class M>
class Builder {
 public:
  Builder(std::string name, M S::*member) : name_(std::move(name)), member_(member) {}

  Derived& Describe(std::string text) & { description_ = std::move(text); return self(); }
  Derived&& Describe(std::string text) && { return std::move(Describe(std::move(text))); }
  // What an unusable value does (kWarn unless given).
  Derived& OnInvalid(Policy p) & { on_invalid_ = p; return self(); }
  Derived&& OnInvalid(Policy p) && { return std::move(OnInvalid(p)); }
  // What a missing (absent or null) value does (kWarn unless given).
  Derived& OnMissing(Policy p) & { on_missing_ = p; return self(); }
  Derived&& OnMissing(Policy p) && { return std::move(OnMissing(p)); }
  // OnMissing and OnInvalid kRequired: the settings fail without a usable value.
  Derived& Required() & { on_missing_ = on_invalid_ = Policy::kRequired; return self(); }
  Derived&& Required() && { return std::move(Required()); }
  // A JSON null is a value of the setting (handled under OnInvalid), not a
  // missing one.
  Derived& NullIsAValue() & { null_is_value_ = true; return self(); }
  Derived&& NullIsAValue() && { return std::move(NullIsAValue()); }
  // The log line of a missing value, in place of the library's own.
  Derived& LogMissing(LogText text) & { log_missing_ = std::move(text); return self(); }
  Derived&& LogMissing(LogText text) && { return std::move(LogMissing(std::move(text))); }
  // The log line of an unusable value (and of a left-out element), in place
  // of the library's own.
  Derived& LogInvalid(LogText text) & { log_invalid_ = std::move(text); return self(); }
  Derived&& LogInvalid(LogText text) && { return std::move(LogInvalid(std::move(text))); }
  // One log line for a missing and for an unusable value alike (LogMissing
  // and LogInvalid with the same text).
  Derived& LogRejected(LogText text) & {
    log_missing_ = text;
    log_invalid_ = std::move(text);
    return self();
  }
  Derived&& LogRejected(LogText text) && { return std::move(LogRejected(std::move(text))); }
  // No log line for any of this setting's problems, whatever its policies;
  // the problems are still returned.
  Derived& Unlogged() & { log_missing_ = log_invalid_ = LogText{}; return self(); }
  Derived&& Unlogged() && { return std::move(Unlogged()); }
  // The own log lines (LogMissing, LogInvalid) also carry, in this field,
  // the value the setting keeps in place of the one given: its default, or
  // with DecodeOnto what the record held. Booleans, numbers (but Int's) and
  // texts only, a Value of such a type included.
  Derived& LogKept(std::string field) & { kept_field_ = std::move(field); return self(); }
  Derived&& LogKept(std::string field) && { return std::move(LogKept(std::move(field))); }
  // The log line of an unusable value of the given kind (a text that does
  // not parse, say, beside a value of the wrong type), in place of
  // LogInvalid's; the last one given for a kind counts. With reason_field,
  // the line also carries, in that field (after the value given and the
  // value kept), why the value cannot be used.
  Derived& LogInvalidWhen(ValueKind given, LogText text, std::string reason_field = "") & {
    log_invalid_when_.push_back({given, std::move(text), std::move(reason_field)});
    return self();
  }
  Derived&& LogInvalidWhen(ValueKind given, LogText text, std::string reason_field = "") && {
    return std::move(LogInvalidWhen(given, std::move(text), std::move(reason_field)));
  }

 protected:
  Entry makeEntry(std::shared_ptr<const Rule> rule) const {
    const auto member = member_;
    return Entry{name_,
                 description_,
                 on_missing_,
                 on_invalid_,
                 null_is_value_,
                 log_missing_,
                 log_invalid_,
                 kept_field_,
                 log_invalid_when_,
                 std::move(rule),
                 [member](void* record) -> void* { return &(static_cast<S*>(record)->*member); }};
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  std::string name_;
  std::string description_;
  Policy on_missing_ = Policy::kWarn;
  Policy on_invalid_ = Policy::kWarn;
  bool null_is_value_ = false;
  std::optional<LogText> log_missing_;
  std::optional<LogText> log_invalid_;
  std::string kept_field_;
  std::vector<KindLine> log_invalid_when_;
  M S::*member_;
};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class Rep, class Period>
struct IsChronoDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

}  // namespace detail

template <class S>
class Spec;

// ---------------------------------------------------------------------------
// Builders, one per value type. Each is passed to a Spec's constructor.

template <class S>
class BoolSetting : public detail::Builder<BoolSetting<S>, S, bool> {
 public:
  using detail::Builder<BoolSetting, S, bool>::Builder;
  BoolSetting& Default(bool v) & { def_ = v; return *this; }
  BoolSetting&& Default(bool v) && { return std::move(Default(v)); }
  detail::Entry entry() const { return this->makeEntry(detail::BoolRule(def_)); }

 private:
  bool def_ = false;
};

template <class S, std::integral I>
class IntSetting : public detail::Builder<IntSetting<S, I>, S, I> {
 public:
  IntSetting(std::string name, I S::*member) : detail::Builder<IntSetting, S, I>(std::move(name), member) {
    limits_.min = std::max<std::int64_t>(limits_.min, std::numeric_limits<I>::min());
    if constexpr (std::cmp_less(std::numeric_limits<I>::max(), std::numeric_limits<std::int64_t>::max())) {
      limits_.max = std::numeric_limits<I>::max();
    }
  }
  IntSetting& Default(std::int64_t v) & { limits_.def = v; return *this; }
  IntSetting&& Default(std::int64_t v) && { return std::move(Default(v)); }
  // The least and the greatest allowed values ("minimum", "maximum").
  IntSetting& Min(std::int64_t v) & { limits_.min = std::max(limits_.min, v); return *this; }
  IntSetting&& Min(std::int64_t v) && { return std::move(Min(v)); }
  IntSetting& Max(std::int64_t v) & { limits_.max = std::min(limits_.max, v); return *this; }
  IntSetting&& Max(std::int64_t v) && { return std::move(Max(v)); }
  IntSetting& Range(std::int64_t lo, std::int64_t hi) & { return Min(lo).Max(hi); }
  IntSetting&& Range(std::int64_t lo, std::int64_t hi) && { return std::move(Range(lo, hi)); }

  detail::Entry entry() const {
    return this->makeEntry(detail::IntRule(
        limits_, [](void* out, const std::int64_t& v) { *static_cast<I*>(out) = static_cast<I>(v); }));
  }

 private:
  detail::IntLimits limits_;
};

template <class S>
class NumberSetting : public detail::Builder<NumberSetting<S>, S, double> {
 public:
  using detail::Builder<NumberSetting, S, double>::Builder;
  NumberSetting& Default(double v) & { limits_.def = v; return *this; }
  NumberSetting&& Default(double v) && { return std::move(Default(v)); }
  NumberSetting& Min(double v) & { limits_.min = v; return *this; }
  NumberSetting&& Min(double v) && { return std::move(Min(v)); }
  NumberSetting& Max(double v) & { limits_.max = v; return *this; }
  NumberSetting&& Max(double v) && { return std::move(Max(v)); }
  NumberSetting& Range(double lo, double hi) & { return Min(lo).Max(hi); }
  NumberSetting&& Range(double lo, double hi) && { return std::move(Range(lo, hi)); }
  detail::Entry entry() const { return this->makeEntry(detail::NumberRule(limits_)); }

 private:
  detail::NumberLimits limits_;
};

template <class S>
class Uint64Setting : public detail::Builder<Uint64Setting<S>, S, std::uint64_t> {
 public:
  using detail::Builder<Uint64Setting, S, std::uint64_t>::Builder;
  // The schema writes integers as signed 64-bit values, so a default above
  // 2^63-1 is taken as 2^63-1.
  Uint64Setting& Default(std::uint64_t v) & {
    limits_.def = std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max());
    return *this;
  }
  Uint64Setting&& Default(std::uint64_t v) && { return std::move(Default(v)); }
  Uint64Setting& Min(std::uint64_t v) & { limits_.min = v; return *this; }
  Uint64Setting&& Min(std::uint64_t v) && { return std::move(Min(v)); }
  Uint64Setting& Max(std::uint64_t v) & { limits_.max = v; return *this; }
  Uint64Setting&& Max(std::uint64_t v) && { return std::move(Max(v)); }
  Uint64Setting& Range(std::uint64_t lo, std::uint64_t hi) & { return Min(lo).Max(hi); }
  Uint64Setting&& Range(std::uint64_t lo, std::uint64_t hi) && { return std::move(Range(lo, hi)); }
  detail::Entry entry() const { return this->makeEntry(detail::Uint64Rule(limits_)); }

 private:
  detail::Uint64Limits limits_;
};

template <class S>
class StringSetting : public detail::Builder<StringSetting<S>, S, std::string> {
 public:
  using detail::Builder<StringSetting, S, std::string>::Builder;
  StringSetting& Default(std::string v) & { limits_.def = std::move(v); return *this; }
  StringSetting&& Default(std::string v) && { return std::move(Default(std::move(v))); }
  StringSetting& MinLength(std::size_t n) & { limits_.min_length = n; return *this; }
  StringSetting&& MinLength(std::size_t n) && { return std::move(MinLength(n)); }
  StringSetting& MaxLength(std::size_t n) & { limits_.max_length = n; return *this; }
  StringSetting&& MaxLength(std::size_t n) && { return std::move(MaxLength(n)); }
  // The allowed texts; the schema becomes an enumeration of them.
  StringSetting& Enum(std::vector<std::string> allowed) & { limits_.allowed = std::move(allowed); return *this; }
  StringSetting&& Enum(std::vector<std::string> allowed) && { return std::move(Enum(std::move(allowed))); }
  // An RE2 expression the text must contain a match of. An expression that
  // does not compile makes every value unusable.
  StringSetting& Pattern(std::string re) & { limits_.pattern = std::move(re); return *this; }
  StringSetting&& Pattern(std::string re) && { return std::move(Pattern(std::move(re))); }
  // The default the published schema shows, where it is not the one decoding
  // applies: an editor offers it, while a missing value still reads as
  // Default (which the reader of the record may treat as "not given").
  StringSetting& SchemaDefault(std::string v) & { limits_.schema_def = std::move(v); return *this; }
  StringSetting&& SchemaDefault(std::string v) && { return std::move(SchemaDefault(std::move(v))); }
  detail::Entry entry() const {
    return this->makeEntry(detail::StringRule(limits_));
  }

 private:
  detail::StringLimits limits_;
};

template <class S, class D>
  requires detail::IsChronoDuration<D>::value
class DurationSetting : public detail::Builder<DurationSetting<S, D>, S, D> {
 public:
  DurationSetting(std::string name, D S::*member) : detail::Builder<DurationSetting, S, D>(std::move(name), member) {
    limits_.unit = std::chrono::duration_cast<std::chrono::nanoseconds>(D(1));
  }
  DurationSetting& Default(std::chrono::nanoseconds v) & { limits_.def = v; return *this; }
  DurationSetting&& Default(std::chrono::nanoseconds v) && { return std::move(Default(v)); }
  DurationSetting& Min(std::chrono::nanoseconds v) & { limits_.min = v; return *this; }
  DurationSetting&& Min(std::chrono::nanoseconds v) && { return std::move(Min(v)); }
  DurationSetting& Max(std::chrono::nanoseconds v) & { limits_.max = v; return *this; }
  DurationSetting&& Max(std::chrono::nanoseconds v) && { return std::move(Max(v)); }
  detail::Entry entry() const {
    return this->makeEntry(
        detail::DurationRule(limits_, [](void* out, const std::chrono::nanoseconds& v) {
          *static_cast<D*>(out) = std::chrono::duration_cast<D>(v);
        }));
  }

 private:
  detail::DurationLimits limits_;
};

template <class S>
class StringListSetting : public detail::Builder<StringListSetting<S>, S, std::vector<std::string>> {
  using Base = detail::Builder<StringListSetting, S, std::vector<std::string>>;

 public:
  using Base::Base;
  StringListSetting& Default(std::vector<std::string> v) & { def_ = std::move(v); return *this; }
  StringListSetting&& Default(std::vector<std::string> v) && { return std::move(Default(std::move(v))); }
  // Elements that are not strings are left out instead of spoiling the list.
  StringListSetting& Lenient() & { lenient_ = true; return *this; }
  StringListSetting&& Lenient() && { return std::move(Lenient()); }
  detail::Entry entry() const { return this->makeEntry(detail::StringListRule(def_, lenient_)); }

 private:
  std::vector<std::string> def_;
  bool lenient_ = false;
};

template <class S>
class NumberListSetting : public detail::Builder<NumberListSetting<S>, S, std::vector<double>> {
  using Base = detail::Builder<NumberListSetting, S, std::vector<double>>;

 public:
  using Base::Base;
  NumberListSetting& Default(std::vector<double> v) & { def_ = std::move(v); return *this; }
  NumberListSetting&& Default(std::vector<double> v) && { return std::move(Default(std::move(v))); }
  // The least and the greatest allowed element.
  NumberListSetting& Min(double v) & { limits_.min = v; return *this; }
  NumberListSetting&& Min(double v) && { return std::move(Min(v)); }
  NumberListSetting& Max(double v) & { limits_.max = v; return *this; }
  NumberListSetting&& Max(double v) && { return std::move(Max(v)); }
  NumberListSetting& Range(double lo, double hi) & { return Min(lo).Max(hi); }
  NumberListSetting&& Range(double lo, double hi) && { return std::move(Range(lo, hi)); }
  detail::Entry entry() const { return this->makeEntry(detail::NumberListRule(def_, limits_)); }

 private:
  std::vector<double> def_;
  detail::NumberLimits limits_;
};

template <class S>
class StringMapSetting : public detail::Builder<StringMapSetting<S>, S, std::map<std::string, std::string>> {
  using Base = detail::Builder<StringMapSetting, S, std::map<std::string, std::string>>;

 public:
  using Base::Base;
  StringMapSetting& Default(std::map<std::string, std::string> v) & { def_ = std::move(v); return *this; }
  StringMapSetting&& Default(std::map<std::string, std::string> v) && { return std::move(Default(std::move(v))); }
  // Members that are not strings are left out instead of spoiling the map.
  StringMapSetting& Lenient() & { lenient_ = true; return *this; }
  StringMapSetting&& Lenient() && { return std::move(Lenient()); }
  detail::Entry entry() const { return this->makeEntry(detail::StringMapRule(def_, lenient_)); }

 private:
  std::map<std::string, std::string> def_;
  bool lenient_ = false;
};

// Any JSON value; the member is null when the value is missing (absent, or
// null unless NullIsAValue).
template <class S>
class JsonSetting : public detail::Builder<JsonSetting<S>, S, nlohmann::json> {
 public:
  using detail::Builder<JsonSetting, S, nlohmann::json>::Builder;
  // The schema published for the value, in place of "any JSON value": the
  // form the kind's own reader takes (a schema type such as JsonObject, to
  // which the description is added). Decoding is unchanged.
  template <class T>
    requires requires(const T& t, const schema::Keywords& k) {
      { t.WithKeywords(k) } -> std::convertible_to<schema::AnyJsonType>;
    }
  JsonSetting& Shape(T shape) & {
    shape_ = [shape = std::move(shape)](const schema::Keywords& k) -> schema::AnyJsonType {
      return shape.WithKeywords(k);
    };
    return *this;
  }
  template <class T>
    requires requires(const T& t, const schema::Keywords& k) {
      { t.WithKeywords(k) } -> std::convertible_to<schema::AnyJsonType>;
    }
  JsonSetting&& Shape(T shape) && {
    return std::move(Shape(std::move(shape)));
  }
  detail::Entry entry() const { return this->makeEntry(detail::JsonRule(shape_)); }

 private:
  detail::Shape shape_;
};

// A value of a form that no type above has (a quantity written as a number
// or a text, say): the kind's reader takes the JSON value given, never a
// missing one, and writes the member (starting from the default) or returns
// why the value is unusable; that reason is the problem's. The member is T{}
// when missing, unless Default gives another value. Shape gives the schema
// of what the reader takes (any JSON value without it).
template <class S, class T>
class ValueSetting : public detail::Builder<ValueSetting<S, T>, S, T> {
  using Base = detail::Builder<ValueSetting, S, T>;

 public:
  using Reader = typename detail::ValueRule<T>::Reader;
  ValueSetting(std::string name, T S::*member, Reader read) : Base(std::move(name), member), read_(std::move(read)) {}
  ValueSetting& Default(T v) & { def_ = std::make_shared<const T>(std::move(v)); return *this; }
  ValueSetting&& Default(T v) && { return std::move(Default(std::move(v))); }
  template <class Schema>
    requires requires(const Schema& t, const schema::Keywords& k) {
      { t.WithKeywords(k) } -> std::convertible_to<schema::AnyJsonType>;
    }
  ValueSetting& Shape(Schema shape) & {
    shape_ = [shape = std::move(shape)](const schema::Keywords& k) -> schema::AnyJsonType {
      return shape.WithKeywords(k);
    };
    return *this;
  }
  template <class Schema>
    requires requires(const Schema& t, const schema::Keywords& k) {
      { t.WithKeywords(k) } -> std::convertible_to<schema::AnyJsonType>;
    }
  ValueSetting&& Shape(Schema shape) && {
    return std::move(Shape(std::move(shape)));
  }
  detail::Entry entry() const { return this->makeEntry(std::make_shared<detail::ValueRule<T>>(read_, def_, shape_)); }

 private:
  Reader read_;
  std::shared_ptr<const T> def_;
  detail::Shape shape_;
};

// A nested record; its defaults are those of its own Spec.
template <class S, class N>
class ObjectSetting : public detail::Builder<ObjectSetting<S, N>, S, N> {
  using Base = detail::Builder<ObjectSetting, S, N>;

 public:
  ObjectSetting(std::string name, N S::*member, const Spec<N>& spec) : Base(std::move(name), member), core_(spec.core()) {}
  detail::Entry entry() const {
    return this->makeEntry(detail::ObjectRule(core_, [](void* out) { *static_cast<N*>(out) = N{}; }));
  }

 private:
  detail::CorePtr core_;
};

// A list of nested records (empty unless a default is given).
template <class S, class N>
class ObjectListSetting : public detail::Builder<ObjectListSetting<S, N>, S, std::vector<N>> {
  using Base = detail::Builder<ObjectListSetting, S, std::vector<N>>;

 public:
  ObjectListSetting(std::string name, std::vector<N> S::*member, const Spec<N>& spec)
      : Base(std::move(name), member), core_(spec.core()) {}
  ObjectListSetting& Default(std::vector<N> v) & { def_ = std::make_shared<const std::vector<N>>(std::move(v)); return *this; }
  ObjectListSetting&& Default(std::vector<N> v) && { return std::move(Default(std::move(v))); }
  // Elements that are not objects are left out instead of spoiling the list.
  ObjectListSetting& Lenient() & { lenient_ = true; return *this; }
  ObjectListSetting&& Lenient() && { return std::move(Lenient()); }
  detail::Entry entry() const {
    auto def = def_;
    detail::ContainerOps ops{
        [](void* out) { static_cast<std::vector<N>*>(out)->clear(); },
        [](void* out, const std::string&) -> void* { return &static_cast<std::vector<N>*>(out)->emplace_back(); },
        [def](void* out) { *static_cast<std::vector<N>*>(out) = def ? *def : std::vector<N>{}; }};
    return this->makeEntry(detail::ObjectListRule(core_, std::move(ops), lenient_));
  }

 private:
  detail::CorePtr core_;
  std::shared_ptr<const std::vector<N>> def_;
  bool lenient_ = false;
};

// A map of names to nested records (empty by default).
template <class S, class N>
class ObjectMapSetting : public detail::Builder<ObjectMapSetting<S, N>, S, std::map<std::string, N>> {
  using Base = detail::Builder<ObjectMapSetting, S, std::map<std::string, N>>;

 public:
  ObjectMapSetting(std::string name, std::map<std::string, N> S::*member, const Spec<N>& spec)
      : Base(std::move(name), member), core_(spec.core()) {}
  // Members that are not objects are left out instead of spoiling the map.
  ObjectMapSetting& Lenient() & { lenient_ = true; return *this; }
  ObjectMapSetting&& Lenient() && { return std::move(Lenient()); }
  // A member that is a text reads as the object {member: text}: the short
  // form of a record whose other settings may be left out. Its problems are
  // those of that member ("sources.front.endpoint").
  ObjectMapSetting& OrText(std::string member) & { or_text_ = std::move(member); return *this; }
  ObjectMapSetting&& OrText(std::string member) && { return std::move(OrText(std::move(member))); }
  detail::Entry entry() const {
    using Map = std::map<std::string, N>;
    detail::ContainerOps ops{
        [](void* out) { static_cast<Map*>(out)->clear(); },
        [](void* out, const std::string& key) -> void* { return &(*static_cast<Map*>(out))[key]; },
        [](void* out) { static_cast<Map*>(out)->clear(); }};
    return this->makeEntry(detail::ObjectMapRule(core_, std::move(ops), lenient_, or_text_));
  }

 private:
  detail::CorePtr core_;
  bool lenient_ = false;
  std::string or_text_;
};

// The builders' entry points.
template <class S>
BoolSetting<S> Bool(std::string name, bool S::*member) { return {std::move(name), member}; }
template <class S, std::integral I>
  requires(!std::same_as<I, bool>)
IntSetting<S, I> Int(std::string name, I S::*member) { return {std::move(name), member}; }
template <class S>
NumberSetting<S> Number(std::string name, double S::*member) { return {std::move(name), member}; }
template <class S>
Uint64Setting<S> Uint64(std::string name, std::uint64_t S::*member) { return {std::move(name), member}; }
template <class S>
StringSetting<S> String(std::string name, std::string S::*member) { return {std::move(name), member}; }
// The "name" every kind's settings may carry: the instance's name, empty by
// default and never warned about when absent.
template <class S>
StringSetting<S> InstanceName(std::string S::*member) {
  return String("name", member).Default("").Describe("The instance name.").OnMissing(Policy::kSilent);
}
template <class S, class D>
  requires detail::IsChronoDuration<D>::value
DurationSetting<S, D> Duration(std::string name, D S::*member) { return {std::move(name), member}; }
template <class S>
StringListSetting<S> StringList(std::string name, std::vector<std::string> S::*member) { return {std::move(name), member}; }
template <class S>
NumberListSetting<S> NumberList(std::string name, std::vector<double> S::*member) { return {std::move(name), member}; }
template <class S>
StringMapSetting<S> StringMap(std::string name, std::map<std::string, std::string> S::*member) {
  return {std::move(name), member};
}
template <class S>
JsonSetting<S> Json(std::string name, nlohmann::json S::*member) { return {std::move(name), member}; }
template <class S, class T>
ValueSetting<S, T> Value(std::string name, T S::*member, typename ValueSetting<S, T>::Reader read) {
  return {std::move(name), member, std::move(read)};
}
template <class S, class N>
ObjectSetting<S, N> Object(std::string name, N S::*member, const Spec<N>& spec) { return {std::move(name), member, spec}; }
template <class S, class N>
ObjectListSetting<S, N> ObjectList(std::string name, std::vector<N> S::*member, const Spec<N>& spec) {
  return {std::move(name), member, spec};
}
template <class S, class N>
ObjectMapSetting<S, N> ObjectMap(std::string name, std::map<std::string, N> S::*member, const Spec<N>& spec) {
  return {std::move(name), member, spec};
}

// The settings of a record S: made once (usually a function-local static) and
// afterwards only read, from any number of threads.
template <class S>
class Spec {
 public:
  static_assert(std::is_default_constructible_v<S>, "a settings record needs a default constructor");

  template <class... Builders>
  explicit Spec(const Builders&... builders)
      : core_(std::make_shared<const detail::SpecCore>(std::vector<detail::Entry>{builders.entry()...})) {}

  // Decodes a settings object. A value that is not an object gives every
  // setting its default and one problem with the path "".
  Decoded<S> Decode(const nlohmann::json& settings, const logging::Logger& log = logging::Nop()) const {
    Decoded<S> d;
    d.problems = core_->Decode(&settings, &d.value, log);
    return d;
  }
  // The same onto a record the caller has filled in already (defaults known
  // only at run time: a name made from the device's): a setting without a
  // usable value keeps what `start` holds, not its declared default (kZero
  // still zeroes it; a nested record's settings take their own defaults).
  // For a section of a larger settings object that its reader takes apart
  // key by key: members no setting declares are passed over without a line.
  Decoded<S> DecodeOnto(const nlohmann::json& settings, S start, const logging::Logger& log = logging::Nop()) const {
    Decoded<S> d{std::move(start), {}};
    d.problems = core_->Decode(&settings, &d.value, log, true);
    return d;
  }
  // The form a ComponentConfig holds: null reads as an empty object.
  Decoded<S> Decode(const std::shared_ptr<const nlohmann::json>& settings,
                    const logging::Logger& log = logging::Nop()) const {
    Decoded<S> d;
    d.problems = core_->Decode(settings.get(), &d.value, log);
    return d;
  }
  // The settings a component is configured with (ComponentConfig::Settings):
  // a value that is not an object, null or absent included, is no settings at
  // all (every setting at its default, nothing logged); an object decodes as
  // Decode does.
  S Read(const nlohmann::json& settings, const logging::Logger& log = logging::Nop()) const {
    return detail::IsObject(settings) ? Decode(settings, log).value : Defaults();
  }
  S Read(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log = logging::Nop()) const {
    return settings == nullptr ? Defaults() : Read(*settings, log);
  }
  // The settings a component is configured with, for settings that can be
  // refused: a value that is not an object, null or absent included, reads as
  // an empty object, so that a required setting is missing; the answer is the
  // value, or the failure (FailWith's text, by default "failed to read
  // settings: ...") when a required setting is missing or unusable.
  Result<S> ReadChecked(const nlohmann::json& settings, const logging::Logger& log = logging::Nop()) const {
    return checked(detail::IsObject(settings) ? &settings : nullptr, log);
  }
  Result<S> ReadChecked(const std::shared_ptr<const nlohmann::json>& settings,
                        const logging::Logger& log = logging::Nop()) const {
    return checked(settings != nullptr && detail::IsObject(*settings) ? settings.get() : nullptr, log);
  }
  // The failure of a decoding with a required setting's problem, as
  // ReadChecked gives it; success when there is none.
  Status Failure(const std::vector<Problem>& problems) const {
    if (failure_ == nullptr) {
      return FailureStatus(problems);
    }
    for (const Problem& p : problems) {
      if (p.policy == Policy::kRequired) {
        return std::unexpected((*failure_)(problems));
      }
    }
    return {};
  }
  // This Spec with the kind's own failure text in place of "failed to read
  // settings: ...":
  //   static const auto spec = settings::Spec<S>(...).FailWith(text);
  Spec FailWith(FailureText text) const {
    Spec copy = *this;
    copy.failure_ = std::make_shared<const FailureText>(std::move(text));
    return copy;
  }

  // Every setting at its default.
  S Defaults() const {
    S s{};
    core_->setDefaults(&s);
    return s;
  }

  // The settings as a JSON Schema object: one property per setting with its
  // type, default, description and limits, and "required" naming the settings
  // that are required when missing.
  schema::JsonObject Root() const { return core_->schema(); }
  // The configuration schema document of a kind (its id, for example "echo").
  schema::SchemaDocumentPtr Schema(std::string id) const {
    return schema::NewSchema(std::move(id), schema::SchemaDomain::ComponentConfig(), Root());
  }

  const detail::CorePtr& core() const { return core_; }

 private:
  Result<S> checked(const nlohmann::json* settings, const logging::Logger& log) const {
    S value{};
    if (auto failed = Failure(core_->Decode(settings, &value, log)); !failed) {
      return std::unexpected(std::move(failed.error()));
    }
    return value;
  }

  detail::CorePtr core_;
  std::shared_ptr<const FailureText> failure_;  // null: FailureStatus
};

}  // namespace tarvo::settings
