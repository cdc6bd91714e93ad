#pragma once
// Shell-style glob patterns, matched against whole texts.
//
//   Result<glob::Glob> g = glob::Compile("front/{image,depth}/**", "/");
//   g->Match("front/image/raw");   // true
//
// Pattern language (characters are UTF-8 code points; bytes that are not
// valid UTF-8 stand for themselves):
//   *        any run, possibly empty, of characters that are not separators
//   **       any run of characters, separators included
//   ?        exactly one character that is not a separator
//   [abc]    one character of the set; ranges as in [a-z]; "-" first or last
//            is literal; "\" inside makes the next character a member
//   [!abc]   one character outside the set (separators included)
//   {a,b}    one of the comma-separated alternatives, each itself a pattern
//            (nesting allowed; "{}" and empty alternatives match the empty text)
//   \c       the character c itself
// Every other character matches itself; "," and "}" outside braces are plain
// characters. A pattern does not compile when a bracket or brace is not
// closed, a bracket is empty, a range runs backwards, or it ends in a lone "\".
//
// Matching simulates the compiled automaton over the text, so it takes time
// proportional to the text length times the pattern size, with no
// backtracking. A compiled Glob never changes and may be shared between
// threads.

#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::glob {

class Glob {
 public:
  // True when the whole text matches.
  bool Match(std::string_view text) const;

 private:
  struct Program;
  friend Result<Glob> Compile(std::string_view pattern, std::string_view separators);
  explicit Glob(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

  std::shared_ptr<const Program> program_;
};

// Compiles pattern; separators is the set of separator characters (UTF-8).
Result<Glob> Compile(std::string_view pattern, std::string_view separators);

}  // namespace tarvo::glob
