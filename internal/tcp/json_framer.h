// Cuts a byte stream of JSON values that follow one another, with or without
// white space between them, into the text of each whole value, so that a
// value is parsed only once it is all there and no value grows without
// bound. The framer follows only nesting, strings and escapes; whether a
// value is well formed is for the parser that reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/error.h"

namespace tarvo::tcp {

inline constexpr std::size_t kMaxJsonValueBytes = std::size_t{16} << 20;

struct JsonFramerLimits {
  std::size_t max_bytes = kMaxJsonValueBytes;         // per value
  std::size_t max_depth = canonical_json::kMaxDepth;  // arrays and objects open at once
};

class JsonValueFramer {
 public:
  explicit JsonValueFramer(JsonFramerLimits limits = {}) : limits_(limits) {}

  // Appends to out every value that the bytes complete. A value past a
  // bound fails, naming the bound, and the framer takes nothing more. A byte
  // that cannot start a value at the top level (a stray "]" or ",") is given
  // as a value of its own, so that its parser reports it.
  Status Feed(std::string_view bytes, std::vector<std::string>& out);
  // At the end of the stream: a bare number or word still open is whole;
  // anything else half-read is dropped.
  std::optional<std::string> Finish();

 private:
  enum class State { kBetween, kScalar, kNested, kFailed };

  Status Grow(std::size_t extra);

  JsonFramerLimits limits_;
  State state_ = State::kBetween;
  std::string value_;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace tarvo::tcp
