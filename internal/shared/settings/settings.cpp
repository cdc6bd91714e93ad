/*
 * Decodes a JSON settings object into a plain record by way of a list of entries, and builds the
 * matching JSON schema from the same entries. SpecCore::Decode sets up a DecodeState and walks the
 * entries; an entry yields a pointer into the record and a rule, and the rule either writes the
 * value there or returns a reason as text. A missing or refused value is then settled by the
 * entry's policy, logged, and appended to a list of problems, so decoding goes on past a bad
 * setting. Rules for objects, lists and maps call back into decodeObject with the same
 * DecodeState, which carries the path and current entry and so has to be restored around nested
 * calls. UnmarshalFailure and FailureStatus turn such a problem list into an error for the caller.
 */
#include "internal/shared/settings/settings.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"

namespace tarvo::settings {

using nlohmann::json;

// Picks the first problem whose policy is kRequired as the cause and passes over those before it.
// With no such problem the error is still returned, just without a cause, so the caller must have
// decided beforehand that decoding failed. A problem at the root has an empty path and gives its
// bare reason, without a leading ": ".
Error UnmarshalFailure(const std::vector<Problem>& problems) {
  for (const Problem& p : problems) {
    if (p.policy == Policy::kRequired) {
      return Error("failed to unmarshal settings", Error(p.path.empty() ? p.reason : p.path + ": " + p.reason));
    }
  }
  return Error("failed to unmarshal settings");
}

// Returns nothing on success and a reason otherwise; `out` is written on the successful paths
// alone, so a refused value leaves it as it was. Numbers count nanoseconds, and an empty text
// means zero. Unlike DurationRuleImpl, which refuses fractions, a float is cut toward zero here:
// 1500.7 gives 1500 ns.
std::optional<std::string> ReadNanosecondsOrText(const json& value, std::chrono::nanoseconds& out) {
  if (value.is_number()) {
    const double d = value.get<double>();
    // Written as a negated comparison so that NaN is refused too, since every comparison with NaN
    // is false. The bound lies a little below the int64 limit, which keeps the cast from double
    // further down within range.
    if (!(std::fabs(d) < 9.2e18)) {
      return "invalid duration";
    }
    out = value.is_number_integer() && !value.is_number_unsigned() ? std::chrono::nanoseconds(value.get<std::int64_t>())
                                                                     : std::chrono::nanoseconds(static_cast<std::int64_t>(d));
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      out = std::chrono::nanoseconds(0);
      return std::nullopt;
    }
    auto parsed = duration::Parse(text);
    if (!parsed) {
      return "invalid duration: " + parsed.error().what();
    }
    out = *parsed;
    return std::nullopt;
  }
  return "invalid duration";
}

// Joins all kRequired problems with "; ", where UnmarshalFailure stops at the first. Problems at
// "a" and "b.c" read "a: missing; b.c: missing". Problems under other policies were already
// settled by a default or zero and do not make the status a failure.
Status FailureStatus(const std::vector<Problem>& problems) {
  std::string text;
  for (const Problem& p : problems) {
    if (p.policy != Policy::kRequired) {
      continue;
    }
    if (!text.empty()) {
      text += "; ";
    }
    text += p.path.empty() ? p.reason : p.path + ": " + p.reason;
  }
  if (text.empty()) {
    return {};
  }
  // The text goes in as an argument and not as the format string, so braces in a path or a reason
  // are not read as placeholders.
  return Fail("failed to read settings: {}", text);
}

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kAbsent:
      return "absent";
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return "boolean";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kObject:
      return "object";
  }
  // Reached when `kind` holds a value outside the enumerators; the switch has no default case, so
  // a compiler can point out an enumerator added later.
  return "absent";
}

namespace detail {

bool IsObject(const nlohmann::json& value) { return value.is_object(); }

namespace {

// Never yields kAbsent, as there is a value to look at; report() handles absence through its null
// pointer. Binary and discarded values, which JSON text cannot express, fall in with objects.
ValueKind KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return ValueKind::kNull;
    case json::value_t::boolean:
      return ValueKind::kBool;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return ValueKind::kNumber;
    case json::value_t::string:
      return ValueKind::kString;
    case json::value_t::array:
      return ValueKind::kArray;
    case json::value_t::object:
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return ValueKind::kObject;
}

}  // namespace

// The context shared by one whole Decode run, handed by reference through nested rules. It holds
// references to the caller's logger and problem list, so it must not outlive them. Code that moves
// `path` or `entry` for a nested value has to put them back before anything else reports through
// it.
class DecodeState {
 public:
  DecodeState(const logging::Logger& log, std::vector<Problem>& problems) : log_(log), problems_(problems) {}

  std::string path;              // the path of the value being decoded
  const Entry* entry = nullptr;  // the setting being decoded; null at the root
  bool keep = false;             // a setting without a usable value keeps the record's

  // At the root the name stands alone, so "port" stays "port"; below "server" it becomes
  // "server.port".
  std::string member(std::string_view name) const {
    return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
  }
  // Indexes count from zero in the array as given: the third element of "hosts" is "hosts[2]",
  // even when earlier elements were left out of the result.
  std::string element(std::size_t index) const { return fmt::format("{}[{}]", path, index); }

  // `value` is the value given (null when absent); `setting` the setting the
  // problem belongs to (null for the settings object itself).
  // `kept` is the place of the value the setting keeps (null for none).
  void report(Problem p, const Entry* setting, const json* value, const void* kept = nullptr) {
    // Filled in here for all problems, so callers need not set it. A JSON null that counts as
    // missing still shows as kNull, because its pointer is not null; kAbsent is kept for names
    // that do not appear at all.
    p.given = value == nullptr ? ValueKind::kAbsent : KindOf(*value);
    const LogText* own = nullptr;
    std::string_view reason_field;
    if (setting != nullptr) {
      const std::optional<LogText>& line = p.missing ? setting->log_missing : setting->log_invalid;
      own = line.has_value() ? &*line : nullptr;
      // A line for the kind of value given takes precedence over the general log_invalid line, and
      // the last match wins if a kind is listed twice. Such lines are also the sole source of a
      // reason field, so the general lines carry no reason.
      if (!p.missing) {
        for (const KindLine& when : setting->log_invalid_when) {
          if (when.given == p.given) {
            own = &when.text;
            reason_field = when.reason_field;
          }
        }
      }
    }
    // A setting's own line replaces the standard warning and is used even under kSilent. An own
    // line with an empty message thus logs nothing at all, while the problem is still recorded
    // below.
    if (own != nullptr) {
      std::optional<logging::FieldValue> shown;
      // Read from the record at this moment, so the caller must have written the default or zero
      // already for the line to show the value in effect. A rule may have nothing to show, and
      // then the field is dropped.
      if (kept != nullptr && !setting->kept_field.empty()) {
        shown = setting->rule->shown(kept);
      }
      log(*own, value, shown ? setting->kept_field : std::string_view(), shown, reason_field, p.reason);
    } else if (p.policy != Policy::kSilent) {
      log_.warn(Message(p), {{"setting", p.path}, {"reason", p.reason}});
    }
    // Comes last because the log calls above still read the path and reason that are moved away
    // here.
    problems_.push_back(std::move(p));
  }
  // An element of a lenient list or map of the current setting, left out.
  void leftOut(std::string element_path, std::string reason, const json& value) {
    // Takes the setting's on_invalid policy although the list itself decodes, so under kRequired a
    // left-out element still counts in FailureStatus. `entry` must be set, which holds while a
    // rule is being run by decodeObject.
    Problem p{std::move(element_path), std::move(reason), entry->on_invalid, false};
    p.element = true;
    report(std::move(p), entry, &value);
  }
  void unknown(std::string_view name) const {
    // Unknown names are no problem and are not recorded. With `keep` set even the debug line is
    // skipped.
    if (!keep) {
      log_.debug("unknown setting ignored", {{"setting", member(name)}});
    }
  }

 private:
  // The line with, in this order, the value given, the value kept and the
  // reason, each where its field is named.
  void log(const LogText& text, const json* value, std::string_view kept_field,
           const std::optional<logging::FieldValue>& kept, std::string_view reason_field,
           const std::string& reason) const {
    // An empty message is how a setting asks for no line.
    if (text.message.empty()) {
      return;
    }
    // Fixed slots keep the order stable while any of them may stay empty. With a value and a
    // reason but no kept value, slots 0 and 2 are filled and the line has two fields.
    std::optional<logging::Field> fields[3];
    // Strings are logged as plain text; other kinds go in as raw JSON, so an object stays
    // structured and does not turn into a quoted string.
    if (!text.value_field.empty() && value != nullptr) {
      fields[0] = logging::Field{text.value_field,
                                 value->is_string() ? logging::FieldValue(value->get_ref<const std::string&>())
                                                    : logging::FieldValue(logging::RawJson{canonical_json::LenientDump(*value)})};
    }
    if (kept) {
      fields[1] = logging::Field{kept_field, *kept};
    }
    if (!reason_field.empty()) {
      fields[2] = logging::Field{reason_field, logging::FieldValue(reason)};
    }
    // Points into `fields`, which must stay alive and unchanged until the log call is done.
    std::vector<const logging::Field*> named;
    for (const auto& f : fields) {
      if (f) {
        named.push_back(&*f);
      }
    }
    // A braced list has its length fixed in the source, hence one call for each possible count.
    // Three slots are the limit, so the default case means exactly three.
    switch (named.size()) {
      case 0:
        log_.log(text.level, text.message);
        break;
      case 1:
        log_.log(text.level, text.message, {*named[0]});
        break;
      case 2:
        log_.log(text.level, text.message, {*named[0], *named[1]});
        break;
      default:
        log_.log(text.level, text.message, {*named[0], *named[1], *named[2]});
        break;
    }
  }
  // The standard wording for settings without a line of their own. kSilent is filtered out by
  // report() before it gets here and shares the kWarn text just to complete the switch.
  static std::string_view Message(const Problem& p) {
    switch (p.policy) {
      case Policy::kZero:
        return p.missing ? "setting missing, using zero" : "invalid setting, using zero";
      case Policy::kRequired:
        return p.missing ? "required setting missing" : "invalid required setting";
      case Policy::kWarn:
      case Policy::kSilent:
        break;
    }
    return p.missing ? "setting missing, using its default" : "invalid setting, using its default";
  }

  // Both belong to the caller of Decode or to Decode itself; nothing here owns them.
  const logging::Logger& log_;
  std::vector<Problem>& problems_;
};

namespace {

// "a string", "an object", ... for reasons.
std::string_view Kind(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::null:
      return "null";
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  // Binary and discarded values, which do not come from parsed JSON text.
  return "another value";
}

// Names the kind of the value but never the value itself, so a reason does not carry settings
// content into logs or errors: a number where text belongs gives "expected a string, got a
// number".
std::string Expected(std::string_view what, const json& v) { return fmt::format("expected {}, got {}", what, Kind(v)); }

// A whole JSON number as an int64: integers, and floats without a fraction.
// The reason when it is not one, or when it is outside [min, max].
std::optional<std::string> WholeNumber(const json& v, std::int64_t min, std::int64_t max, std::string_view what,
                                       std::int64_t& out) {
  // Two to the 63rd is exact as a double, while the largest int64 is not and would round up to
  // this very number. Comparing with >= therefore refuses the first value that no longer fits,
  // before the cast that would be undefined for it.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Must be asked before is_number_integer(), which is true for unsigned numbers as well.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned, ahead of the cast: a value of two to the 63rd would otherwise turn
    // negative and be reported as below the minimum.
    if (u > static_cast<std::uint64_t>(max)) {
      return fmt::format("above the maximum {}", max);
    }
    out = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 passes and becomes 3, 3.5 is refused. Infinity and NaN get the same reason as a
    // fraction.
    if (!std::isfinite(d) || std::trunc(d) != d) {
      return fmt::format("expected {}, got a fraction", what);
    }
    if (d >= kTwo63) {
      return fmt::format("above the maximum {}", max);
    }
    // The lower end itself, minus two to the 63rd, is a valid int64 and passes, hence < here
    // against >= above.
    if (d < -kTwo63) {
      return fmt::format("below the minimum {}", min);
    }
    out = static_cast<std::int64_t>(d);
  } else {
    return Expected(what, v);
  }
  // Applies the setting's own bounds, both inclusive, to whichever branch filled `out`. As `out`
  // is already written by then, a refused number may be left in it; callers hand in a local
  // variable and store it after success.
  if (out < min) {
    return fmt::format("below the minimum {}", min);
  }
  if (out > max) {
    return fmt::format("above the maximum {}", max);
  }
  return std::nullopt;
}

// The simplest of the rules and the pattern for the others: decode() writes through `out` and
// returns nothing, or returns a reason and leaves the field alone, which lets a kept value
// survive. There is no conversion, so 0, 1 and "true" are refused.
class BoolRuleImpl final : public Rule {
 public:
  explicit BoolRuleImpl(bool def) : def_(def) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    if (!v.is_boolean()) {
      return Expected("a boolean", v);
    }
    *static_cast<bool*>(out) = v.get<bool>();
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<bool*>(out) = def_; }
  void setZero(void* out) const override { *static_cast<bool*>(out) = false; }
  std::optional<logging::FieldValue> shown(const void* out) const override { return *static_cast<const bool*>(out); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return schema::JsonBool().WithDefault(def_).WithKeywords(k);
  }

 private:
  bool def_;
};

// Writes through store_ instead of casting `out`, so the field may have another type than int64
// and only the store has to know it. The default is stored without a check against the limits.
class IntRuleImpl final : public Rule {
 public:
  IntRuleImpl(IntLimits limits, Store<std::int64_t> store) : limits_(limits), store_(std::move(store)) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    std::int64_t n = 0;
    if (auto reason = WholeNumber(v, limits_.min, limits_.max, "an integer", n)) {
      return reason;
    }
    store_(out, n);
    return std::nullopt;
  }
  void setDefault(void* out) const override { store_(out, limits_.def); }
  void setZero(void* out) const override { store_(out, 0); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    schema::Keywords keywords = k;
    // A bound at the very end of the int64 range restricts nothing and is left out of the schema.
    if (limits_.min != std::numeric_limits<std::int64_t>::min()) {
      keywords["minimum"] = limits_.min;
    }
    if (limits_.max != std::numeric_limits<std::int64_t>::max()) {
      keywords["maximum"] = limits_.max;
    }
    return schema::JsonInt().WithDefault(limits_.def).WithKeywords(keywords);
  }

 private:
  IntLimits limits_;
  Store<std::int64_t> store_;
};

// Why a JSON value is no number inside the limits (their default unused).
std::optional<std::string> NumberReason(const json& v, const NumberLimits& limits) {
  // Integers are accepted and compared as doubles. Both bounds are inclusive and an unset one is
  // skipped: with limits 0 to 1, the value 1 passes and 1.5 gives "above the maximum 1".
  if (!v.is_number()) {
    return Expected("a number", v);
  }
  const double d = v.get<double>();
  if (limits.min && d < *limits.min) {
    return fmt::format("below the minimum {}", *limits.min);
  }
  if (limits.max && d > *limits.max) {
    return fmt::format("above the maximum {}", *limits.max);
  }
  return std::nullopt;
}

// Adds the bounds to a copy of the caller's keywords, replacing a "minimum" or "maximum" already
// in there. Shared by the single number and the elements of a number list, so both describe the
// limits alike.
schema::Keywords NumberKeywords(const schema::Keywords& k, const NumberLimits& limits) {
  schema::Keywords keywords = k;
  if (limits.min) {
    keywords["minimum"] = *limits.min;
  }
  if (limits.max) {
    keywords["maximum"] = *limits.max;
  }
  return keywords;
}

// The field behind `out` must be a double, since it is cast directly. Checking and reading are
// split so that NumberListRuleImpl can use the same check for its elements.
class NumberRuleImpl final : public Rule {
 public:
  explicit NumberRuleImpl(NumberLimits limits) : limits_(limits) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    if (auto reason = NumberReason(v, limits_)) {
      return reason;
    }
    *static_cast<double*>(out) = v.get<double>();
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<double*>(out) = limits_.def; }
  void setZero(void* out) const override { *static_cast<double*>(out) = 0; }
  std::optional<logging::FieldValue> shown(const void* out) const override { return *static_cast<const double*>(out); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return schema::JsonNum().WithDefault(limits_.def).WithKeywords(NumberKeywords(k, limits_));
  }

 private:
  NumberLimits limits_;
};

// Exact: the parser keeps integers as integers, so only those are taken; a
// number written with a fraction or an exponent was read as a double, which
// cannot hold every such value.
class Uint64RuleImpl final : public Rule {
 public:
  explicit Uint64RuleImpl(Uint64Limits limits) : limits_(limits) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    std::uint64_t n = 0;
    // Unsigned comes first because is_number_integer() is true for it too; the next branch then
    // sees signed values alone.
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      // Here only negative (the parser reads the others as unsigned).
      const auto i = v.get<std::int64_t>();
      if (i < 0) {
        return fmt::format("below the minimum {}", limits_.min);
      }
      // Reached for a non-negative value built in code, such as json(5), which is stored as a
      // signed integer.
      n = static_cast<std::uint64_t>(i);
    } else if (v.is_number_float()) {
      return "expected an integer, got a number with a fraction or an exponent";
    } else {
      return Expected("an integer", v);
    }
    // An unsigned value has skipped the sign check above, and the default minimum need not be
    // zero, so both bounds are tested here for either integer form.
    if (n < limits_.min) {
      return fmt::format("below the minimum {}", limits_.min);
    }
    if (n > limits_.max) {
      return fmt::format("above the maximum {}", limits_.max);
    }
    *static_cast<std::uint64_t*>(out) = n;
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<std::uint64_t*>(out) = limits_.def; }
  std::optional<logging::FieldValue> shown(const void* out) const override {
    return *static_cast<const std::uint64_t*>(out);
  }
  void setZero(void* out) const override { *static_cast<std::uint64_t*>(out) = 0; }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    schema::Keywords keywords = k;
    keywords["minimum"] = limits_.min;
    if (limits_.max != std::numeric_limits<std::uint64_t>::max()) {
      keywords["maximum"] = limits_.max;
    }
    return schema::JsonInt().WithDefault(static_cast<std::int64_t>(limits_.def)).WithKeywords(keywords);
  }

 private:
  Uint64Limits limits_;
};

// All or nothing: one bad element refuses the whole list. [0.5, "x"] gives "element 1: expected a
// number, got a string", and since the numbers are gathered in a local vector first, the record's
// list is untouched.
class NumberListRuleImpl final : public Rule {
 public:
  NumberListRuleImpl(std::vector<double> def, NumberLimits limits) : def_(std::move(def)), limits_(limits) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    if (!v.is_array()) {
      return Expected("an array of numbers", v);
    }
    std::vector<double> list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto reason = NumberReason(v[i], limits_)) {
        return fmt::format("element {}: {}", i, *reason);
      }
      list.push_back(v[i].get<double>());
    }
    *static_cast<std::vector<double>*>(out) = std::move(list);
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<std::vector<double>*>(out) = def_; }
  void setZero(void* out) const override { static_cast<std::vector<double>*>(out)->clear(); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    // The schema array holds generic JSON items, so the default is converted to match.
    std::vector<json> def(def_.begin(), def_.end());
    return schema::JsonArray<json>()
        .WithItems(schema::JsonNum().WithKeywords(NumberKeywords({}, limits_)))
        .WithDefault(std::move(def))
        .WithKeywords(k);
  }

 private:
  std::vector<double> def_;
  NumberLimits limits_;
};

// Code points of valid UTF-8 text (the parser gives only valid text).
std::size_t CodePoints(std::string_view s) {
  // Counts the bytes that start a code point by skipping continuation bytes, whose top two bits
  // are 10. "é" is 0xC3 0xA9: the first byte counts, the second does not, giving 1.
  std::size_t n = 0;
  for (const char c : s) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

// Checks length, then the allowed texts, then the pattern, and reports the first that fails. The
// pattern is compiled once at construction and reused by decode(). None of the reasons quotes the
// text given.
class StringRuleImpl final : public Rule {
 public:
  explicit StringRuleImpl(StringLimits limits) : limits_(std::move(limits)) {
    if (limits_.pattern) {
      RE2::Options options;
      // Keeps RE2 from writing its own error output for a bad pattern; decode() reports that case
      // as a reason instead.
      options.set_log_errors(false);
      re_ = std::make_unique<RE2>(*limits_.pattern, options);
    }
  }
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    if (!v.is_string()) {
      return Expected("a string", v);
    }
    const auto& s = v.get_ref<const std::string&>();
    // Lengths are in code points, as "minLength" and "maxLength" are in JSON Schema, and are
    // counted only when a bound needs them.
    if (limits_.min_length || limits_.max_length) {
      const std::size_t n = CodePoints(s);
      if (limits_.min_length && n < *limits_.min_length) {
        return fmt::format("shorter than {} characters", *limits_.min_length);
      }
      if (limits_.max_length && n > *limits_.max_length) {
        return fmt::format("longer than {} characters", *limits_.max_length);
      }
    }
    // An empty list of allowed texts means no restriction. The comparison is exact, including
    // case.
    if (!limits_.allowed.empty() &&
        std::find(limits_.allowed.begin(), limits_.allowed.end(), s) == limits_.allowed.end()) {
      return fmt::format("not one of {}", fmt::join(limits_.allowed, ", "));
    }
    if (re_) {
      if (!re_->ok()) {
        return "the setting's pattern does not compile";
      }
      // Matches anywhere in the text, as "pattern" does in JSON Schema: [0-9]+ accepts "a1". A
      // setting that needs the whole text to match must anchor its pattern with ^ and $.
      if (!RE2::PartialMatch(s, *re_)) {
        return fmt::format("does not match the pattern {}", *limits_.pattern);
      }
    }
    *static_cast<std::string*>(out) = s;
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<std::string*>(out) = limits_.def; }
  std::optional<logging::FieldValue> shown(const void* out) const override {
    return logging::FieldValue(*static_cast<const std::string*>(out));
  }
  void setZero(void* out) const override { static_cast<std::string*>(out)->clear(); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    schema::Keywords keywords = k;
    if (limits_.min_length) {
      keywords["minLength"] = *limits_.min_length;
    }
    if (limits_.max_length) {
      keywords["maxLength"] = *limits_.max_length;
    }
    if (limits_.pattern) {
      keywords["pattern"] = *limits_.pattern;
    }
    // The schema can state a different default from the one that setDefault() writes; schema_def
    // affects the schema alone.
    const std::string& def = limits_.schema_def ? *limits_.schema_def : limits_.def;
    if (!limits_.allowed.empty()) {
      keywords["type"] = "string";
      return schema::JsonString().WithEnum(limits_.allowed).WithDefault(def).WithKeywords(keywords);
    }
    return schema::JsonString().WithDefault(def).WithKeywords(keywords);
  }

 private:
  StringLimits limits_;
  std::unique_ptr<RE2> re_;
};

// Accepts a duration text or a whole number of nanoseconds, so 2000000000 means two seconds. The
// result goes through store_, which knows the field's real type.
class DurationRuleImpl final : public Rule {
 public:
  DurationRuleImpl(DurationLimits limits, Store<std::chrono::nanoseconds> store)
      : limits_(limits), store_(std::move(store)) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    std::chrono::nanoseconds d{0};
    if (v.is_string()) {
      // The parser's error quotes the text, which stays out of log lines.
      auto parsed = duration::Parse(v.get_ref<const std::string&>());
      if (!parsed) {
        return "not a duration text";
      }
      d = *parsed;
    } else if (v.is_number()) {
      std::int64_t n = 0;
      // The full int64 range is allowed at this point because the setting's limits are durations
      // and are checked below, the same way for texts and numbers.
      if (auto reason = WholeNumber(v, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), "a whole number of nanoseconds", n)) {
        return reason;
      }
      d = std::chrono::nanoseconds(n);
    } else {
      return Expected("a duration text", v);
    }
    // Zero and negative durations ask for the default and are no problem, so nothing is logged.
    // Because it comes before the checks below, 0 works even with a minimum of one second. The
    // default is written even when the run keeps the record's values.
    if (d <= std::chrono::nanoseconds::zero()) {
      setDefault(out);
      return std::nullopt;
    }
    // Refuses what the unit could not hold exactly instead of rounding it: with a unit of one
    // second, 1500ms leaves a remainder of 500ms and is refused, while 2000ms passes.
    if (d % limits_.unit != std::chrono::nanoseconds::zero()) {
      return fmt::format("finer than the setting's unit {}", duration::Format(limits_.unit));
    }
    if (limits_.min && d < *limits_.min) {
      return fmt::format("below the minimum {}", duration::Format(*limits_.min));
    }
    if (limits_.max && d > *limits_.max) {
      return fmt::format("above the maximum {}", duration::Format(*limits_.max));
    }
    store_(out, d);
    return std::nullopt;
  }
  void setDefault(void* out) const override { store_(out, limits_.def); }
  void setZero(void* out) const override { store_(out, std::chrono::nanoseconds::zero()); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return schema::JsonString().WithDefault(duration::Format(limits_.def)).WithKeywords(k);
  }

 private:
  DurationLimits limits_;
  Store<std::chrono::nanoseconds> store_;
};

// A strict list is refused as a whole at its first non-string; a lenient one reports that element
// and goes on. Leniently, ["a", 1, "b"] becomes ["a", "b"] with a problem at index 1. A value that
// is no array is refused in both modes.
class StringListRuleImpl final : public Rule {
 public:
  StringListRuleImpl(std::vector<std::string> def, bool lenient) : def_(std::move(def)), lenient_(lenient) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState& state) const override {
    if (!v.is_array()) {
      return Expected("an array of strings", v);
    }
    std::vector<std::string> list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        if (lenient_) {
          // element() builds on state.path, which decodeObject has set to this setting before
          // calling the rule.
          state.leftOut(state.element(i), Expected("a string", v[i]), v[i]);
          continue;
        }
        return fmt::format("element {}: {}", i, Expected("a string", v[i]));
      }
      list.push_back(v[i].get<std::string>());
    }
    *static_cast<std::vector<std::string>*>(out) = std::move(list);
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<std::vector<std::string>*>(out) = def_; }
  void setZero(void* out) const override { static_cast<std::vector<std::string>*>(out)->clear(); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return schema::JsonArray<std::string>().WithItems(schema::JsonString()).WithDefault(def_).WithKeywords(k);
  }

 private:
  std::vector<std::string> def_;
  bool lenient_;
};

// The map counterpart of the string list, with the member's name in place of the index. The given
// object replaces the whole map; names in the default are not merged in.
class StringMapRuleImpl final : public Rule {
  using Map = std::map<std::string, std::string>;

 public:
  StringMapRuleImpl(Map def, bool lenient) : def_(std::move(def)), lenient_(lenient) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState& state) const override {
    if (!v.is_object()) {
      return Expected("an object of strings", v);
    }
    Map map;
    for (const auto& [key, value] : v.items()) {
      if (!value.is_string()) {
        if (lenient_) {
          state.leftOut(state.member(key), Expected("a string", value), value);
          continue;
        }
        return fmt::format("member {}: {}", key, Expected("a string", value));
      }
      map.emplace(key, value.get<std::string>());
    }
    *static_cast<Map*>(out) = std::move(map);
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<Map*>(out) = def_; }
  void setZero(void* out) const override { static_cast<Map*>(out)->clear(); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return schema::JsonObject().AsNamedListOf(schema::JsonString()).WithKeywords(k);
  }

 private:
  Map def_;
  bool lenient_;
};

// Takes any JSON value as it is, so decode() never fails and the setting can only be missing.
// Whether an explicit null arrives here or counts as missing is decided by the entry's
// null_is_value. Default and zero are both JSON null.
class JsonRuleImpl final : public Rule {
 public:
  explicit JsonRuleImpl(Shape shape) : shape_(std::move(shape)) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState&) const override {
    *static_cast<json*>(out) = v;
    return std::nullopt;
  }
  void setDefault(void* out) const override { *static_cast<json*>(out) = nullptr; }
  void setZero(void* out) const override { *static_cast<json*>(out) = nullptr; }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return ShapedSchema(shape_, k);
  }

 private:
  Shape shape_;
};

// Fails only when the value is no object. Problems of inner settings are settled and reported by
// decodeObject under their own policies and do not make the outer object invalid. Zero and default
// differ: reset_ clears the record, while setDefaults() gives the inner settings their defaults.
class ObjectRuleImpl final : public Rule {
 public:
  ObjectRuleImpl(CorePtr core, std::function<void(void*)> reset) : core_(std::move(core)), reset_(std::move(reset)) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState& state) const override {
    if (!v.is_object()) {
      return Expected("an object", v);
    }
    // Decodes into the existing inner record, so with `keep` set the members not given keep their
    // values. state.entry is left on an inner setting afterwards, which does no harm, as the outer
    // loop sets it again before its next rule.
    core_->decodeObject(v, out, state);
    return std::nullopt;
  }
  void setDefault(void* out) const override { core_->setDefaults(out); }
  void setZero(void* out) const override { reset_(out); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override { return core_->schema().WithKeywords(k); }

 private:
  CorePtr core_;
  std::function<void(void*)> reset_;
};

// Elements are decoded straight into the container through ops_, since their type is unknown here.
// A strict list checks all elements before it touches the container; a lenient one leaves out the
// unusable ones with a problem for each.
class ObjectListRuleImpl final : public Rule {
 public:
  ObjectListRuleImpl(CorePtr core, ContainerOps ops, bool lenient)
      : core_(std::move(core)), ops_(std::move(ops)), lenient_(lenient) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState& state) const override {
    if (!v.is_array()) {
      return Expected("an array of objects", v);
    }
    // Checked first, so that an unusable list reports no problems of its elements.
    for (std::size_t i = 0; i < v.size() && !lenient_; ++i) {
      if (!v[i].is_object()) {
        return fmt::format("element {}: {}", i, Expected("an object", v[i]));
      }
    }
    // From here on nothing can fail, so a refused list has left the old contents in place. A list
    // that is accepted replaces them entirely, even when the run keeps the record's values.
    ops_.clear(out);
    // Copies, because decoding an element moves both members of the shared state.
    const std::string path = state.path;
    const Entry* const entry = state.entry;
    for (std::size_t i = 0; i < v.size(); ++i) {
      state.path = fmt::format("{}[{}]", path, i);
      if (!v[i].is_object()) {
        state.leftOut(state.path, Expected("an object", v[i]), v[i]);
        continue;
      }
      // The pointer from add() is used for this element alone and not held across the next add(),
      // which may move the elements of a growing container.
      core_->decodeObject(v[i], ops_.add(out, {}), state);
      // decodeObject leaves the entry on one of the element's settings; without this, a later
      // left-out element would be reported under that setting's policy and log lines.
      state.entry = entry;
    }
    state.path = path;
    return std::nullopt;
  }
  void setDefault(void* out) const override { ops_.set_default(out); }
  void setZero(void* out) const override { ops_.clear(out); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    return schema::JsonArray<json>().WithItems(core_->schema()).WithKeywords(k);
  }

 private:
  CorePtr core_;
  ContainerOps ops_;
  bool lenient_;
};

// Like the object list, keyed by name, with an optional short form: if or_text_ is not empty, a
// plain string stands for an object with that one member. With or_text_ "url", {"main": "x"}
// decodes like {"main": {"url": "x"}}.
class ObjectMapRuleImpl final : public Rule {
 public:
  ObjectMapRuleImpl(CorePtr core, ContainerOps ops, bool lenient, std::string or_text)
      : core_(std::move(core)), ops_(std::move(ops)), lenient_(lenient), or_text_(std::move(or_text)) {}
  std::optional<std::string> decode(const json& v, void* out, DecodeState& state) const override {
    if (!v.is_object()) {
      return Expected(or_text_.empty() ? "an object of objects" : "an object of objects or strings", v);
    }
    for (const auto& [key, value] : v.items()) {
      // A first pass for strict maps, so that a refused map neither clears the container nor
      // reports problems of its members. A lenient map goes through it without effect.
      if (!usable(value) && !lenient_) {
        return fmt::format("member {}: {}", key, Expected(element(), value));
      }
    }
    // Past the check above no failure is possible, so the old contents can go; the given members
    // replace them and are not merged.
    ops_.clear(out);
    const std::string path = state.path;
    const Entry* const entry = state.entry;
    for (const auto& [key, value] : v.items()) {
      state.path = fmt::format("{}.{}", path, key);
      if (!usable(value)) {
        state.leftOut(state.path, Expected(element(), value), value);
        continue;
      }
      if (value.is_object()) {
        core_->decodeObject(value, ops_.add(out, key), state);
      } else {
        // Wraps the string so that it passes through the same entry, with its checks and policies,
        // as the written-out form. The other members of the element then count as missing. The
        // temporary object lives until the call returns.
        core_->decodeObject(json::object({{or_text_, value}}), ops_.add(out, key), state);
      }
      state.entry = entry;
    }
    state.path = path;
    return std::nullopt;
  }
  void setDefault(void* out) const override { ops_.set_default(out); }
  void setZero(void* out) const override { ops_.clear(out); }
  schema::AnyJsonType schema(const schema::Keywords& k) const override {
    if (or_text_.empty()) {
      return schema::JsonObject().AsNamedListOf(core_->schema()).WithKeywords(k);
    }
    return schema::JsonObject().AsNamedListOf(schema::AnyOf(schema::JsonString(), core_->schema())).WithKeywords(k);
  }

 private:
  // Decides for both passes of decode(), so they cannot disagree on what counts as a member;
  // element() words the reason to match.
  bool usable(const json& value) const { return value.is_object() || (!or_text_.empty() && value.is_string()); }
  std::string_view element() const { return or_text_.empty() ? "an object" : "an object or a string"; }

  CorePtr core_;
  ContainerOps ops_;
  bool lenient_;
  std::string or_text_;
};

}  // namespace

// The factories are the way to the rule classes, which are local to the file. A rule receives its
// field as void* and casts it unchecked, so an entry must pair it with the right type: bool here,
// double for NumberRule, std::uint64_t for Uint64Rule. IntRule and DurationRule leave that to
// their store.
std::shared_ptr<const Rule> BoolRule(bool def) { return std::make_shared<BoolRuleImpl>(def); }
std::shared_ptr<const Rule> IntRule(IntLimits limits, Store<std::int64_t> store) {
  return std::make_shared<IntRuleImpl>(limits, std::move(store));
}
std::shared_ptr<const Rule> NumberRule(NumberLimits limits) { return std::make_shared<NumberRuleImpl>(limits); }
std::shared_ptr<const Rule> Uint64Rule(Uint64Limits limits) { return std::make_shared<Uint64RuleImpl>(limits); }
std::shared_ptr<const Rule> NumberListRule(std::vector<double> def, NumberLimits limits) {
  return std::make_shared<NumberListRuleImpl>(std::move(def), limits);
}
std::shared_ptr<const Rule> StringRule(StringLimits limits) {
  return std::make_shared<StringRuleImpl>(std::move(limits));
}
std::shared_ptr<const Rule> DurationRule(DurationLimits limits, Store<std::chrono::nanoseconds> store) {
  return std::make_shared<DurationRuleImpl>(limits, std::move(store));
}
std::shared_ptr<const Rule> StringListRule(std::vector<std::string> def, bool lenient) {
  return std::make_shared<StringListRuleImpl>(std::move(def), lenient);
}
std::shared_ptr<const Rule> StringMapRule(std::map<std::string, std::string> def, bool lenient) {
  return std::make_shared<StringMapRuleImpl>(std::move(def), lenient);
}
// Without a shape the schema admits all JSON types, null included, which fits JsonRuleImpl taking
// any value.
schema::AnyJsonType ShapedSchema(const Shape& shape, const schema::Keywords& keywords) {
  if (shape) {
    return shape(keywords);
  }
  return schema::AnyOf(schema::JsonObject(), schema::JsonArray<json>(), schema::JsonString(), schema::JsonNum(),
                       schema::JsonBool(), schema::JsonNil())
      .WithKeywords(keywords);
}

std::shared_ptr<const Rule> JsonRule(Shape shape) { return std::make_shared<JsonRuleImpl>(std::move(shape)); }
std::shared_ptr<const Rule> ObjectRule(CorePtr core, std::function<void(void*)> reset) {
  return std::make_shared<ObjectRuleImpl>(std::move(core), std::move(reset));
}
std::shared_ptr<const Rule> ObjectListRule(CorePtr core, ContainerOps ops, bool lenient) {
  return std::make_shared<ObjectListRuleImpl>(std::move(core), std::move(ops), lenient);
}
std::shared_ptr<const Rule> ObjectMapRule(CorePtr core, ContainerOps ops, bool lenient, std::string or_text) {
  return std::make_shared<ObjectMapRuleImpl>(std::move(core), std::move(ops), lenient, std::move(or_text));
}

// The order of the entries is the order in which settings are decoded, reported and added to the
// schema.
SpecCore::SpecCore(std::vector<Entry> entries) : entries_(std::move(entries)) {}

// Returns the problems in the order met; an empty list means that all settings were usable. With
// `keep` set, a setting without a usable value leaves the record's value in place, apart from
// those under kZero.
std::vector<Problem> SpecCore::Decode(const json* settings, void* record, const logging::Logger& log,
                                      bool keep) const {
  std::vector<Problem> problems;
  DecodeState state(log, problems);
  state.keep = keep;
  // Static, so that the pointer taken below stays valid and no new object is built per call.
  static const json kEmpty = json::object();
  // No settings at all are treated as an empty object, so each entry goes through its own policy
  // for missing values instead of causing one problem at the root.
  if (settings == nullptr || settings->is_null()) {
    settings = &kEmpty;
  }
  if (!settings->is_object()) {
    if (!keep) {
      setDefaults(record);
    }
    // With no object there are no single settings to report, so one problem with an empty path
    // stands for all. It is kRequired as soon as one entry must be present, which makes
    // FailureStatus fail just as it would for an empty object.
    bool required = false;
    for (const Entry& e : entries_) {
      required = required || e.on_missing == Policy::kRequired;
    }
    state.report(Problem{"", Expected("an object", *settings), required ? Policy::kRequired : Policy::kWarn, false},
                 nullptr, settings);
    return problems;
  }
  decodeObject(*settings, record, state);
  return problems;
}

// Runs the entries first and looks for unknown names afterwards. It expects state.path to be the
// path of `object` and leaves it so, but leaves state.entry on the last setting that had a value.
void SpecCore::decodeObject(const json& object, void* record, DecodeState& state) const {
  const std::string path = state.path;
  for (const Entry& e : entries_) {
    void* out = e.field(record);
    std::string member = state.member(e.name);
    const auto it = object.find(e.name);
    const json* given = it == object.end() ? nullptr : &*it;
    std::optional<std::string> reason;
    // An explicit null counts as missing unless the entry takes null as a value. `given` still
    // points at it, so the report can tell a null from an absent name.
    const bool missing = given == nullptr || (given->is_null() && !e.null_is_value);
    if (missing) {
      reason = "missing";
    } else {
      // Set for the time of the rule, which may report elements or decode nested objects under
      // this path. The path is put back right after, so that the next member's name is not
      // appended to this one.
      state.path = member;
      state.entry = &e;
      reason = e.rule->decode(*given, out, state);
      state.path = path;
    }
    if (!reason) {
      continue;
    }
    const Policy policy = missing ? e.on_missing : e.on_invalid;
    // kZero overwrites even a kept value. The other policies, kRequired among them, write the
    // default unless the record's value is to be kept.
    if (policy == Policy::kZero) {
      e.rule->setZero(out);
    } else if (!state.keep) {
      e.rule->setDefault(out);
    }
    // Comes after the field is settled, because report() reads `out` to log the value now in
    // effect.
    state.report(Problem{std::move(member), std::move(*reason), policy, missing}, &e, given, out);
  }
  // Names are compared exactly, so a name in different case is unknown and its setting counts as
  // missing.
  for (const auto& [name, value] : object.items()) {
    const bool declared =
        std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
    if (!declared) {
      state.unknown(name);
    }
  }
}

// Ignores policies and reports nothing. Nested objects are reached through ObjectRuleImpl, whose
// setDefault() calls back here for its own entries.
void SpecCore::setDefaults(void* record) const {
  for (const Entry& e : entries_) {
    e.rule->setDefault(e.field(record));
  }
}

schema::JsonObject SpecCore::schema() const {
  schema::JsonObject object;
  json required = json::array();
  for (const Entry& e : entries_) {
    schema::Keywords keywords;
    if (!e.description.empty()) {
      keywords["description"] = e.description;
    }
    // The rule adds its type, limits and default to the description; the result is assigned back
    // because WithProperty returns the extended object.
    object = object.WithProperty(e.name, e.rule->schema(keywords));
    // Follows on_missing alone: a setting that is kRequired only when invalid may still be left
    // out of the settings.
    if (e.on_missing == Policy::kRequired) {
      required.push_back(e.name);
    }
  }
  // Left out altogether when no setting is required.
  if (!required.empty()) {
    object = object.WithKeyword("required", required);
  }
  return object;
}

}  // namespace detail
}  // namespace tarvo::settings
