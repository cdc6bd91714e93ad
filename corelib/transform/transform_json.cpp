/*
 * Converts the transform records to JSON text and back, with a tree of JSON values between record
 * and text. Writing builds an ordered tree with ToJSON, which AppendJSON then turns into text
 * piece by piece. Reading runs the other way: ParseJSON makes a sorted tree, a FromJSONValue
 * function picks members out of it with Member, and the small Read functions check the kind and
 * store the value. Failures travel back as Result or Status, and a record reader fills a local
 * record that it hands out only when every member has been read. The functions keep no state
 * between calls beyond one constant null value.
 */
#include "corelib/transform/transform_json.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"

namespace tarvo::transform {
namespace {

// The zero stamp (the zero TimePoint) as the records write it, and its
// seconds since the Unix epoch.
constexpr std::string_view kZeroStampText = "0001-01-01T00:00:00Z";
// Midnight of 1 January of year 1 lies 719162 days before the epoch, and 719162 * 86400 =
// 62135596800.
constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;


using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
    // The library keeps signed, unsigned and floating numbers as three kinds; all of them are
    // reported as "number".
    default: return "number";
  }
}

// Reads the members of an object through fn(member-name, value) for the
// members the record knows; null leaves the record alone, another kind fails.
template <class Fn>
Status ReadObject(const Json& j, std::string_view type, Fn&& fn) {
  if (j.is_null()) {
    return Ok();
  }
  if (!j.is_object()) {
    return Fail(internal::TypeError(j, "value", type));
  }
  // fn takes no arguments: the caller's lambda captures the value and the record, reads the
  // members itself and returns the first failure.
  return fn();
}

using internal::Member;
using internal::ReadDouble;
using internal::ReadString;

// Fields x, y, z (and w) of the vector and quaternion records.
template <class T>
Result<T> ReadXYZW(const Json& j, std::string_view type) {
  // Starts with every component at zero, which is what a null value or a missing member leaves
  // behind.
  T out{};
  auto status = ReadObject(j, type, [&]() -> Status {
    if (auto s = ReadDouble(Member(j, "x"), "x", out.X); !s) return s;
    if (auto s = ReadDouble(Member(j, "y"), "y", out.Y); !s) return s;
    if (auto s = ReadDouble(Member(j, "z"), "z", out.Z); !s) return s;
    // Vector3 has no W, so for it this branch is dropped at compile time and a "w" member is
    // ignored like any unknown one.
    if constexpr (requires { out.W; }) {
      if (auto s = ReadDouble(Member(j, "w"), "w", out.W); !s) return s;
    }
    return Ok();
  });
  // Components read before the failure are discarded with out: a bad "y" does not hand back a
  // record with only x set.
  if (!status) {
    return Fail(status.error());
  }
  return out;
}


// Parses exactly n decimal digits at text[pos].
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // Checking the bound here lets callers pass a position at or past the end of the text. On a
  // false return out may hold a partial number and must not be used.
  if (pos + n > text.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Field readers

namespace internal {

const Json& Member(const Json& j, std::string_view key) {
  // The result is a reference, so the null must outlive the call. A reference to a real member
  // stays valid only while j lives unchanged.
  static const Json kNull;
  if (!j.is_object()) {
    return kNull;
  }
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Numbers are quoted with their value because they also fail on range: 300 read as uint8 gives
// "number 300", while a text read as a double gives just "string".
Error TypeError(const Json& j, std::string_view field, std::string_view type) {
  const std::string kind = j.is_number() ? "number " + j.dump() : std::string(KindName(j));
  return Errorf("cannot unmarshal {} into {} of type {}", kind, field, type);
}

Status ReadDouble(const Json& j, std::string_view field, double& out) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return Fail(TypeError(j, field, "float64"));
  // Integer kinds are accepted too; beyond 2^53 they may round to the nearest double.
  out = j.get<double>();
  return Ok();
}

Status ReadFloat(const Json& j, std::string_view field, float& out) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return Fail(TypeError(j, field, "float32"));
  const double v = j.get<double>();
  // The range is tested before the cast because converting a double outside float's range is
  // undefined. 1e39 fails here, while extra digits are merely rounded.
  if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return Fail(TypeError(j, field, "float32"));
  }
  out = static_cast<float>(v);
  return Ok();
}

Status ReadString(const Json& j, std::string_view field, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(TypeError(j, field, "string"));
  out = j.get<std::string>();
  return Ok();
}

Status ReadBool(const Json& j, std::string_view field, bool& out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(TypeError(j, field, "bool"));
  out = j.get<bool>();
  return Ok();
}

Status ReadInt64(const Json& j, std::string_view field, std::int64_t min, std::int64_t max, std::string_view type,
                 std::int64_t& out) {
  if (j.is_null()) return Ok();
  // This test must come before is_number_integer, which is true for unsigned values as well. The
  // parser stores non-negative integers as unsigned, and one above 2^63 - 1 would turn negative if
  // fetched as int64.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    // A negative max is caught first, since the cast would turn -1 into 2^64 - 1 and let
    // everything through.
    if (max < 0 || v > static_cast<std::uint64_t>(max)) return Fail(TypeError(j, field, type));
    out = static_cast<std::int64_t>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < min || v > max) return Fail(TypeError(j, field, type));
    out = v;
    return Ok();
  }
  // Floating numbers end here even when whole, so 3.0 is refused as an integer.
  return Fail(TypeError(j, field, type));
}

Status ReadUint64(const Json& j, std::string_view field, std::uint64_t max, std::string_view type,
                  std::uint64_t& out) {
  if (j.is_null()) return Ok();
  // Goes by the stored kind, so negative integers, 3.0 and non-numbers all fail here, before the
  // range test.
  if (!j.is_number_unsigned()) return Fail(TypeError(j, field, type));
  const auto v = j.get<std::uint64_t>();
  if (v > max) return Fail(TypeError(j, field, type));
  out = v;
  return Ok();
}

double FloatToJSONNumber(float f) { return strings::ShortestFloatAsDouble(f); }

}  // namespace internal

// ---------------------------------------------------------------------------
// Writing

OJson ToJSON(const Vector3& v) { return OJson{{"x", v.X}, {"y", v.Y}, {"z", v.Z}}; }
// A braced list whose entries are all pairs starting with a string becomes an object, and the
// ordered tree keeps the pairs as listed. Reordering them here changes the written text.
OJson ToJSON(const Vector4& v) { return OJson{{"x", v.X}, {"y", v.Y}, {"z", v.Z}, {"w", v.W}}; }
OJson ToJSON(const Quaternion& q) { return OJson{{"x", q.X}, {"y", q.Y}, {"z", q.Z}, {"w", q.W}}; }
OJson ToJSON(const EulerAngles& e) { return OJson{{"yaw", e.Yaw}, {"pitch", e.Pitch}, {"roll", e.Roll}}; }

OJson ToJSON(const Matrix4& m) {
  OJson out = OJson::array();
  for (double v : m.Slice()) {
    out.push_back(v);
  }
  return out;
}

OJson ToJSON(const Transform& t) {
  OJson out = OJson::object();
  // The zero stamp is year 1, in UTC whatever the local zone, as every
  // reader of these records expects; other stamps carry the local offset.
  out["tim"] = t.Stamp == TimePoint{} ? std::string(kZeroStampText) : time::FormatRFC3339Nano(t.Stamp);
  out["id"] = t.FrameId;
  out["parent"] = t.ParentId;
  // An absent rotation is written as null rather than left out, and TransformFromJSONValue reads
  // null back as absent.
  out["rot"] = t.Rotation ? ToJSON(*t.Rotation) : OJson(nullptr);
  out["pos"] = t.Translation ? ToJSON(*t.Translation) : OJson(nullptr);
  return out;
}

namespace {

// Appends j to out, recursing through objects and arrays and leaving single values to the
// canonical encoder. The brackets and commas are written here because converting a whole object to
// Json would sort its members: "tim", "id", "parent" would come out as "id", "parent", "tim". On
// failure out keeps the text written so far.
Status AppendJSON(std::string& out, const OJson& j) {
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      // Encoding the key as a JSON string supplies its quotes and escapes.
      auto key = canonical_json::Encode(Json(it.key()));
      if (!key) return Fail(key.error());
      out += *key;
      out += ':';
      if (auto s = AppendJSON(out, it.value()); !s) return s;
    }
    out += '}';
    return Ok();
  }
  if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& v : j) {
      if (!first) out += ',';
      first = false;
      if (auto s = AppendJSON(out, v); !s) return s;
    }
    out += ']';
    return Ok();
  }
  // Only values without members or elements get this far, so the conversion to the sorted type
  // cannot disturb any order.
  auto text = canonical_json::Encode(Json(j));
  if (!text) return Fail(text.error());
  out += *text;
  return Ok();
}

}  // namespace

Result<std::string> WriteOrderedJSON(const OJson& j) {
  std::string out;
  // The partial text of a failed write is dropped with out.
  if (auto s = AppendJSON(out, j); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<std::string> TransformToJSON(const Transform& t) { return WriteOrderedJSON(ToJSON(t)); }

Result<std::string> Matrix4ToJSON(const Matrix4& m) { return WriteOrderedJSON(ToJSON(m)); }

// ---------------------------------------------------------------------------
// Reading

Result<Json> ParseJSON(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    const std::string text = doc.error().what();
    std::string_view what = text;
    // Skips to just past the first "] ", so "[json.exception.parse_error.101] parse error" becomes
    // "parse error". A message that does not open with a bracket is passed on whole.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    // The message goes in as an argument, not as the format, because it may itself contain braces.
    return Fail("{}", what);
  }
  return std::move(*doc);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  const auto bad = [&](std::string_view why) { return Fail("parsing time \"{}\": {}", text, why); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test precedes the direct indexing, since "2024-01-02T03:04:05" fills positions 0 to
  // 18. Digits checks its own bounds and can run first.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
      !Digits(text, 17, 2, second)) {
    return bad("not an RFC 3339 date-time");
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100000000 ns, so ".5" gives 500000000; after nine digits scale has
      // reached 0.
      nanos += (text[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return bad("not an RFC 3339 date-time");
    }
  }
  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // The colon's position is checked against the end before it is indexed; the two Digits calls
    // guard themselves.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return bad("not an RFC 3339 date-time");
    }
    if (oh > 23 || om > 59) {
      return bad("time zone offset out of range");
    }
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    // Sign, two digits, colon and two digits make six characters.
    pos += 6;
  } else {
    return bad("not an RFC 3339 date-time");
  }
  if (pos != text.size()) {
    return bad("extra text after the date-time");
  }

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates the calendar lacks, such as 2023-02-29, before they are turned into a day count.
  if (!ymd.ok()) {
    return bad("day or month out of range");
  }
  // A leap second written as :60 is refused, and so is hour 24.
  if (hour > 23 || minute > 59 || second > 59) {
    return bad("time of day out of range");
  }
  // The offset is subtracted to reach UTC: 03:04:05+05:30 has an offset of 19800 seconds and
  // becomes 21:34:05 of the previous day.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                            hour * 3600 + minute * 60 + second - offset_seconds;
  // Must come before the conversion below: -62135596800 seconds is about -6.2e19 ns, beyond the
  // int64 limit of about -9.2e18, so the zero stamp would fail as out of range.
  if (secs == kZeroTimeUnixSeconds && nanos == 0) {
    return TimePoint{};
  }
  std::int64_t total = 0;
  // Signed 64-bit nanoseconds reach only from 1677 to 2262; dates outside that fail instead of
  // wrapping.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return bad("time out of range");
  }
  return TimePoint(duration_cast<TimePoint::duration>(nanoseconds(total)));
}

Result<Vector3> Vector3FromJSONValue(const Json& j) { return ReadXYZW<Vector3>(j, "Vector3"); }
Result<Vector4> Vector4FromJSONValue(const Json& j) { return ReadXYZW<Vector4>(j, "Vector4"); }
Result<Quaternion> QuaternionFromJSONValue(const Json& j) { return ReadXYZW<Quaternion>(j, "Quaternion"); }

Result<EulerAngles> EulerAnglesFromJSONValue(const Json& j) {
  EulerAngles out;
  auto status = ReadObject(j, "EulerAngles", [&]() -> Status {
    if (auto s = ReadDouble(Member(j, "yaw"), "yaw", out.Yaw); !s) return s;
    if (auto s = ReadDouble(Member(j, "pitch"), "pitch", out.Pitch); !s) return s;
    return ReadDouble(Member(j, "roll"), "roll", out.Roll);
  });
  if (!status) return Fail(status.error());
  return out;
}

Result<Matrix4> Matrix4FromJSONValue(const Json& j) {
  if (j.is_null()) {
    return Fail("expected a 16 element array");  // null reads as an empty list
  }
  if (!j.is_array()) {
    return Fail(internal::TypeError(j, "value", "[]float64"));
  }
  std::vector<double> values;
  values.reserve(j.size());
  for (const auto& v : j) {
    // Unlike a record's members, a null element is an error here. Elements are checked before the
    // count, so a short list holding a text reports the text.
    if (!v.is_number()) {
      return Fail(internal::TypeError(v, "value", "float64"));
    }
    values.push_back(v.get<double>());
  }
  // Checked here so that the JSON reader's own message is given rather than the one from
  // NewMatrix4FromSlice.
  if (values.size() != 16) {
    return Fail("expected a 16 element array");
  }
  return NewMatrix4FromSlice(values);
}

Result<Transform> TransformFromJSONValue(const Json& j) {
  Transform out;
  auto status = ReadObject(j, "Transform", [&]() -> Status {
    const Json& tim = Member(j, "tim");
    if (!tim.is_null()) {
      if (!tim.is_string()) return Fail(internal::TypeError(tim, "tim", "time"));
      auto stamp = ParseRFC3339(tim.get_ref<const std::string&>());
      if (!stamp) return Fail(stamp.error());
      out.Stamp = *stamp;
    }
    if (auto s = ReadString(Member(j, "id"), "id", out.FrameId); !s) return s;
    if (auto s = ReadString(Member(j, "parent"), "parent", out.ParentId); !s) return s;
    // Null is tested first because QuaternionFromJSONValue accepts it and returns all zeros, which
    // would make an absent rotation a present one. An empty object does give a present quaternion
    // (0, 0, 0, 0), not the identity.
    if (const Json& rot = Member(j, "rot"); !rot.is_null()) {
      auto q = QuaternionFromJSONValue(rot);
      if (!q) return Fail(q.error());
      out.Rotation = *q;
    }
    // The same null test keeps an absent translation apart from a stored zero vector.
    if (const Json& pos = Member(j, "pos"); !pos.is_null()) {
      auto v = Vector3FromJSONValue(pos);
      if (!v) return Fail(v.error());
      out.Translation = *v;
    }
    return Ok();
  });
  if (!status) return Fail(status.error());
  return out;
}

Result<Transform> TransformFromJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  return TransformFromJSONValue(*j);
}

Status Matrix4FromJSON(std::string_view text, Matrix4& m) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  auto read = Matrix4FromJSONValue(*j);
  if (!read) return Fail(read.error());
  m = *read;
  return Ok();
}

}  // namespace tarvo::transform
