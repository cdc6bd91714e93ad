// JSON encoding of line fields.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/logging/internal.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::logging::internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD


// std::to_chars ignores the locale and, for floating point, writes the shortest digits that read
// back as the same value. The buffer leaves ample room: a 64-bit integer takes at most 20
// characters.
template <class T>
void AppendNumber(std::string& out, T v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// JSON has no NaN or infinities, so they become strings. A single-precision value is narrowed back
// before printing: 0.1f widened to double would print as 0.10000000149011612, but as a float it
// prints as 0.1.
void AppendFloat(std::string& out, double v, bool single) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else if (single) {
    AppendNumber(out, static_cast<float>(v));
  } else {
    AppendNumber(out, v);
  }
}

}  // namespace

// Bytes that need no change are copied in runs: [run, i) is pending and is flushed only at a byte
// to be replaced. For a"b the quote at i = 1 flushes a, writes \" and sets run to 2; the append
// after the loop adds b.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    // A valid sequence is stepped over whole and stays in the run. Length 0 falls through to the
    // switch, which replaces this one byte; scanning resumes at the next.
    if (c >= 0x80) {
      if (const std::size_t len = utf8::SequenceLength(s, i); len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out += kReplacement;
        }
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void AppendJsonValue(std::string& out, const FieldValue& value) {
  switch (value.kind()) {
    case FieldValue::Kind::kNull:
      out += "null";
      break;
    case FieldValue::Kind::kBool:
      out += value.bool_value() ? "true" : "false";
      break;
    case FieldValue::Kind::kInt:
      AppendNumber(out, value.int_value());
      break;
    case FieldValue::Kind::kUint:
      AppendNumber(out, value.uint_value());
      break;
    case FieldValue::Kind::kFloat:
      AppendFloat(out, value.float_value(), value.is_single_precision());
      break;
    case FieldValue::Kind::kText:
      AppendJsonString(out, value.text());
      break;
    case FieldValue::Kind::kRawJson:
      // Writing nothing would leave "key": without a value and break the whole line.
      if (value.text().empty()) {
        out += "null";
      } else {
        out += value.text();
      }
      break;
    case FieldValue::Kind::kError:
      AppendJsonString(out, value.error().what());
      break;
  }
}

// An empty out gets no comma either, which lets Logger::with encode a bare "key":value pair and
// join the pairs later.
void AppendField(std::string& out, std::string_view key, const FieldValue& value) {
  if (!out.empty() && out.back() != '{') {
    out.push_back(',');
  }
  AppendJsonString(out, key);
  out.push_back(':');
  AppendJsonValue(out, value);
}

// ParseLevel and ConvertStringToLevel compare their input with these names, so changing one also
// changes which text they accept.
std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kTrace:
      return "trace";
    case Severity::kDebug:
      return "debug";
    case Severity::kInfo:
      return "info";
    case Severity::kWarn:
      return "warn";
    case Severity::kError:
      return "error";
    case Severity::kFatal:
      return "fatal";
    case Severity::kPanic:
      return "panic";
    case Severity::kNoLevel:
      return "";
    case Severity::kDisabled:
      return "disabled";
  }
  return "";
}

}  // namespace tarvo::logging::internal
