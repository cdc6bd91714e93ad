/*
 * Appends JSON to one string as the caller makes its calls, and can lay compact text out in lines.
 * levels_ holds one entry per open object or array, from which beforeValue and Key decide where
 * commas go, so calls have to nest as the JSON does, with a Key before each value of an object. An
 * error doesn't stop the writing: null takes the place of the value, and Finish returns the error
 * instead of the text.
 */
#include "internal/flow/types/vs-graph-model/json_writer.h"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::types::vs_graph_model {
namespace {

// Bytes the canonical writer copies unchanged inside a string.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

}  // namespace

void JSONWriter::fail(const Error& error) {
  if (!err_) {
    err_ = error;
  }
}

// Adds the comma between array elements; in an object Key has already done so. Each value must
// pass here exactly once, which is why Any leaves the call to Null and Raw.
void JSONWriter::beforeValue() {
  if (levels_.empty() || !levels_.back().array) {
    return;  // top level, or after a key
  }
  if (!levels_.back().first) {
    out_ += ',';
  }
  levels_.back().first = false;
}

void JSONWriter::String(std::string_view text) {
  beforeValue();
  bool plain = true;
  for (const char c : text) {
    if (!Plain(static_cast<unsigned char>(c))) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return;
  }
  auto encoded = canonical_json::Encode(nlohmann::json(std::string(text)));
  if (!encoded) {
    fail(encoded.error());
    out_ += "null";
    return;
  }
  out_ += *encoded;
}

void JSONWriter::Number(double number) {
  beforeValue();
  // Whole numbers of moderate size read the same in the canonical form.
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15 &&
      !(number == 0 && std::signbit(number))) {
    // Below 1e15 a whole double converts to int64 exactly, so 5.0 is written 5. Fractions, -0.0,
    // larger numbers, NaN and infinities take the canonical encoder below.
    out_ += fmt::format("{}", static_cast<std::int64_t>(number));
    return;
  }
  auto encoded = canonical_json::Encode(nlohmann::json(number));
  if (!encoded) {
    fail(encoded.error());
    out_ += "null";
    return;
  }
  out_ += *encoded;
}

void JSONWriter::Integer(std::int64_t number) {
  beforeValue();
  out_ += fmt::format("{}", number);
}

void JSONWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JSONWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JSONWriter::Any(const types::Value& value) {
  if (value.absent()) {
    Null();
    return;
  }
  auto text = types::ToJSONText(value);
  if (!text) {
    fail(text.error());
    Null();
    return;
  }
  Raw(*text);
}

void JSONWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

// The comma belongs to the enclosing level, so beforeValue has to run before the new level is
// pushed.
void JSONWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  levels_.push_back(Level{false, true});
}

// Needs an open object on top of levels_. The key goes through String, which adds no comma of its
// own at an object level.
void JSONWriter::Key(std::string_view key) {
  if (!levels_.back().first) {
    out_ += ',';
  }
  levels_.back().first = false;
  String(key);
  out_ += ':';
}

void JSONWriter::EndObject() {
  levels_.pop_back();
  out_ += '}';
}

void JSONWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  levels_.push_back(Level{true, true});
}

void JSONWriter::EndArray() {
  levels_.pop_back();
  out_ += ']';
}

// Moves the text out, so this is the last call on a writer.
Result<std::string> JSONWriter::Finish() {
  if (err_) {
    return Fail(*err_);
  }
  return std::move(out_);
}

// Expects compact, balanced JSON: existing whitespace would be copied, and each closing bracket
// lowers an unsigned depth.
std::string IndentJSON(std::string_view compact, std::string_view unit) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    for (std::size_t k = 0; k < depth; ++k) {
      out += unit;
    }
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // The escaped character is copied along with its backslash, so an escaped quote doesn't end
      // the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // an empty container stays on its line
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the bracket lines up with the line that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tarvo::flow::types::vs_graph_model
