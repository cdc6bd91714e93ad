#include "corelib/canonical-json/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/utf8/utf8.h"

namespace tarvo::canonical_json {
namespace {

using Json = nlohmann::json;

// Byte order of names, whatever the tree's own comparator is.
bool ByteLess(std::string_view a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view escape;
    std::size_t len = 1;
    if (c >= 0x80) {
      len = utf8::SequenceLength(s, i);
      if (len == 0) {
        escape = "\\ufffd";
        len = 1;
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        escape = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      }
    } else {
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default: break;
      }
    }
    if (escape.empty() && c >= 0x20) {
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (escape.empty()) {  // another control character
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out += escape;
    }
    i += len;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The shortest digits that read back to v, laid out in plain decimal for
// magnitudes in [1e-6, 1e21) and in exponent form otherwise.
Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return Fail("failed to encode JSON: {} has no JSON form", v);
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return Ok();
  }
  // Scientific form gives the shortest round-trip digits: [-]d[.ddd]e±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const char sign = sci[e + 1];
  std::string_view exp_digits = sci.substr(e + 2);
  while (exp_digits.size() > 1 && exp_digits.front() == '0') {
    exp_digits.remove_prefix(1);
  }

  const double magnitude = std::fabs(v);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(sign);
    out.append(exp_digits);
    return Ok();
  }

  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits.push_back(mantissa.front());
  if (mantissa.size() > 2) {
    digits.append(mantissa.substr(2));  // skip the decimal point
  }
  int exponent = 0;
  std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
  if (sign == '-') {
    exponent = -exponent;
  }
  // v = 0.d1d2...dn * 10^(exponent + 1)
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return Ok();
}

class Writer {
 public:
  Writer(std::string& out, const Options& options)
      : out_(out), indent_(options.indent), maxDepth_(std::min(options.maxDepth, kMaxDepth)) {}

  // depth: the number of arrays and objects around v.
  Status Write(const Json& v, int depth) {
    if ((v.is_array() || v.is_object()) && static_cast<std::size_t>(depth) >= maxDepth_) {
      return Fail("failed to encode JSON: nested deeper than {} levels", maxDepth_);
    }
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return Ok();
      case Json::value_t::boolean:
        out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
        return Ok();
      case Json::value_t::number_integer:
        AppendInteger(out_, v.get_ref<const Json::number_integer_t&>());
        return Ok();
      case Json::value_t::number_unsigned:
        AppendInteger(out_, v.get_ref<const Json::number_unsigned_t&>());
        return Ok();
      case Json::value_t::number_float:
        return AppendDouble(out_, v.get_ref<const Json::number_float_t&>());
      case Json::value_t::string:
        AppendString(out_, v.get_ref<const Json::string_t&>());
        return Ok();
      case Json::value_t::array:
        return WriteArray(v.get_ref<const Json::array_t&>(), depth);
      case Json::value_t::object:
        return WriteObject(v.get_ref<const Json::object_t&>(), depth);
      case Json::value_t::binary:
        return Fail("failed to encode JSON: binary values have no JSON form");
      case Json::value_t::discarded:
        break;
    }
    return Fail("failed to encode JSON: discarded value");
  }

 private:
  void NewLine(int depth) {
    if (indent_.empty()) {
      return;
    }
    out_.push_back('\n');
    for (int i = 0; i < depth; ++i) {
      out_ += indent_;
    }
  }

  Status WriteArray(const Json::array_t& a, int depth) {
    out_.push_back('[');
    bool first = true;
    for (const Json& e : a) {
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      NewLine(depth + 1);
      if (auto st = Write(e, depth + 1); !st) {
        return st;
      }
    }
    if (!a.empty()) {
      NewLine(depth);
    }
    out_.push_back(']');
    return Ok();
  }

  Status WriteMember(const std::string& name, const Json& value, bool first, int depth) {
    if (!first) {
      out_.push_back(',');
    }
    NewLine(depth + 1);
    AppendString(out_, name);
    out_ += indent_.empty() ? ":" : ": ";
    return Write(value, depth + 1);
  }

  Status WriteObject(const Json::object_t& o, int depth) {
    out_.push_back('{');
    // The tree's map normally keeps names in byte order already; the check
    // makes the output independent of its comparator.
    bool sorted = true;
    const std::string* previous = nullptr;
    for (const auto& [name, value] : o) {
      if (previous != nullptr && !ByteLess(*previous, name)) {
        sorted = false;
        break;
      }
      previous = &name;
    }
    bool first = true;
    if (sorted) {
      for (const auto& [name, value] : o) {
        if (auto st = WriteMember(name, value, first, depth); !st) {
          return st;
        }
        first = false;
      }
    } else {
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(o.size());
      for (const auto& member : o) {
        members.push_back(&member);
      }
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return ByteLess(a->first, b->first); });
      for (const auto* member : members) {
        if (auto st = WriteMember(member->first, member->second, first, depth); !st) {
          return st;
        }
        first = false;
      }
    }
    if (!o.empty()) {
      NewLine(depth);
    }
    out_.push_back('}');
    return Ok();
  }

  std::string& out_;
  const std::string& indent_;
  const std::size_t maxDepth_;
};

}  // namespace

std::string LenientDump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string LenientDump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AppendQuoted(std::string& out, std::string_view s) { AppendString(out, s); }

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0x80 && (len = utf8::SequenceLength(s, i)) == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

Result<std::string> Encode(const nlohmann::json& value, const Options& options) {
  std::string out;
  Writer writer(out, options);
  if (auto st = writer.Write(value, 0); !st) {
    return std::unexpected(std::move(st).error());
  }
  return out;
}

std::string Compact(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {  // a byte order mark the parser skipped
    text.remove_prefix(3);
  }
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (c == '"') {
      in_string = true;
    }
    out += c;
  }
  return out;
}

namespace {

// The readers below for either kind of tree: the nesting bound first, then
// the library's parser.
template <class Json>
Result<Json> ParseBounded(std::string_view text) {
  if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
    return Fail("JSON nested deeper than {} levels", kMaxDepth);
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(BoundedErrorText(e.what())));
  }
}

template <class Json>
Json ParseBoundedOrDiscarded(std::string_view text) {
  if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
    return Json(Json::value_t::discarded);
  }
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string BoundedErrorText(std::string_view message) {
  const std::string_view kept = utf8::Prefix(message, kMaxErrorTextBytes);
  if (kept.size() == message.size()) {
    return std::string(message);
  }
  return fmt::format("{}... ({} bytes)", kept, message.size());
}

Result<nlohmann::json> Parse(std::string_view text) { return ParseBounded<nlohmann::json>(text); }

Result<nlohmann::json> Parse(std::string_view text, const ReadLimits& limits) {
  if (ValueCount(text, limits.maxValues) > limits.maxValues) {
    return Fail("JSON holds more than {} values", limits.maxValues);
  }
  return ParseBounded<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseBounded<nlohmann::ordered_json>(text);
}

nlohmann::json ParseOrDiscarded(std::string_view text) { return ParseBoundedOrDiscarded<nlohmann::json>(text); }

nlohmann::ordered_json ParseOrderedOrDiscarded(std::string_view text) {
  return ParseBoundedOrDiscarded<nlohmann::ordered_json>(text);
}

namespace {

// The pre-scans' view of strings: the bytes from an opening quote to its
// closing one, escapes included, are inside.
struct StringScan {
  bool inside = false;
  bool escaped = false;
  // True when c belongs to a string (its closing quote included).
  bool Step(unsigned char c) {
    if (!inside) {
      return false;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inside = false;
    }
    return true;
  }
};

}  // namespace

std::size_t ValueCount(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  StringScan str;
  bool in_literal = false;      // inside a number, true, false or null
  bool string_pending = false;  // a string ended: a value, unless a ":" makes it a member's name
  const auto counted = [&] { return ++count > limit; };
  for (const unsigned char c : text) {
    if (str.Step(c)) {
      string_pending = !str.inside;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_literal = false;
      continue;
    }
    if (string_pending) {
      string_pending = false;
      if (c != ':' && counted()) {
        return count;
      }
    }
    switch (c) {
      case '"':
        in_literal = false;
        str.inside = true;
        break;
      case '[':
      case '{':
        in_literal = false;
        if (counted()) {
          return count;
        }
        break;
      case ']':
      case '}':
      case ',':
      case ':':
        in_literal = false;
        break;
      default:
        if (!in_literal) {
          in_literal = true;
          if (counted()) {
            return count;
          }
        }
        break;
    }
  }
  if (string_pending) {
    ++count;
  }
  return count;
}

std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  StringScan str;
  for (const unsigned char c : text) {
    if (str.Step(c)) {
      continue;
    }
    if (c == '"') {
      str.inside = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return depth;
      }
      deepest = std::max(deepest, depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace tarvo::canonical_json
