// The JSON value framer: nesting, strings and escapes, and the two bounds.
#include "internal/tcp/json_framer.h"

#include <utility>

#include <fmt/format.h>

namespace tarvo::tcp {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// These bytes end a bare number or word without any white space, so 12{"a":1} is cut before the
// brace.
bool IsStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',' || c == ':';
}

}  // namespace

// Called before a byte is stored, so a value of exactly max_bytes still passes and one more byte
// fails. The failed state is never left again, not even by Finish.
Status JsonValueFramer::Grow(std::size_t extra) {
  if (value_.size() + extra > limits_.max_bytes) {
    state_ = State::kFailed;
    return Fail(Error(fmt::format("JSON value longer than {} bytes", limits_.max_bytes)));
  }
  return Ok();
}

// The state, the half-read value, the depth and the string flags live in the object, so a value or
// an escape may be split between calls. On failure, values completed earlier in the same call stay
// in out.
Status JsonValueFramer::Feed(std::string_view bytes, std::vector<std::string>& out) {
  if (state_ == State::kFailed) return Fail(Error("JSON stream already failed a bound"));
  const auto complete = [&] {
    out.push_back(std::exchange(value_, {}));
    state_ = State::kBetween;
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    switch (state_) {
      case State::kBetween:
        ++i;
        if (IsSpace(c)) break;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = State::kNested;
        } else if (c == '"') {
          // Depth 0 marks a string that is a value itself: its closing quote completes it, while
          // the end of a string inside an array or object does not.
          depth_ = 0;
          in_string_ = true;
          state_ = State::kNested;
        } else if (IsStructural(c)) {
          out.emplace_back(1, c);  // a closer or separator with nothing open
          break;
        } else {
          state_ = State::kScalar;
        }
        value_.assign(1, c);
        break;
      case State::kScalar:
        if (IsSpace(c) || IsStructural(c)) {
          complete();  // the delimiter is looked at again, between values
          break;
        }
        if (auto grown = Grow(1); !grown) return grown;
        value_.push_back(c);
        ++i;
        break;
      case State::kNested: {
        if (auto grown = Grow(1); !grown) return grown;
        value_.push_back(c);
        ++i;
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
            if (depth_ == 0) complete();
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          // With max_depth 3, [[{"a":[ fails at its fourth opener.
          if (++depth_ > limits_.max_depth) {
            state_ = State::kFailed;
            return Fail(Error(fmt::format("JSON value nested deeper than {} levels", limits_.max_depth)));
          }
        } else if (c == '}' || c == ']') {
          // Openers and closers are counted, not matched by kind: [} is cut as one value and left
          // to the parser.
          if (--depth_ == 0) complete();
        }
        break;
      }
      case State::kFailed:
        return Fail(Error("JSON stream already failed a bound"));
    }
  }
  return Ok();
}

std::optional<std::string> JsonValueFramer::Finish() {
  std::optional<std::string> last;
  if (state_ == State::kScalar) last = std::exchange(value_, {});
  if (state_ != State::kFailed) state_ = State::kBetween;
  value_.clear();
  depth_ = 0;
  in_string_ = escaped_ = false;
  return last;
}

}  // namespace tarvo::tcp
