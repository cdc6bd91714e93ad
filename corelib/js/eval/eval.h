// Value expressions: a short script, written in a setting, that computes a
// text from named values given at each evaluation.
//
//   auto expr = js::eval::Compile("(msg) => msg.frame",
//                                 {js::eval::WithVM(helper), js::eval::WithArg("msg", [&] { return latest; })});
//   auto id = (*expr)->EvalString(ctx);  // "base" for {"frame": "base"}
//
// A text that begins, after optional white space, with a parenthesised
// parameter list and "=>" on the same line is an arrow function: it is
// called with the arguments' values, in the order they were given, and its
// result becomes text (a text as it is, bytes as their text, undefined and
// null as "", anything else as its JSON). Any other text is the body of a
// template literal: plain text stays itself and ${...} placeholders are
// filled in ("robot_${msg.n}"). `msg => msg.id`, without parentheses, is
// plain text.
//
// The arguments reach the script as globals of the interpreter, set just
// before each evaluation, never spliced into the source. The interpreter is
// the one given with WithVM (shared with its other users: it runs one
// evaluation at a time) or, without one, a new one of the expression's own.
// The script is checked for syntax errors once, when it is compiled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/js/js.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::js::eval {

// The current value of an argument, asked for at every evaluation.
using Provider = std::function<vm::HostValue()>;

struct Arg {
  std::string name;
  Provider provider;
};

struct Config {
  std::shared_ptr<JSHelper> vm;
  std::vector<Arg> args;
  // Globals set before each evaluation besides the arguments (not passed to
  // an arrow function).
  std::vector<std::pair<std::string, vm::HostValue>> globals;
  bool literalInterpolation = true;
};

using Option = std::function<void(Config&)>;

// The interpreter to evaluate on.
Option WithVM(std::shared_ptr<JSHelper> vm);
// One more argument; an arrow function receives the arguments in the order
// of these options.
Option WithArg(std::string name, Provider provider);
// A global the script sees at every evaluation, such as the robot's
// identity.
Option WithGlobal(std::string name, vm::HostValue value);

class Compiled;

// Prepares the text; a syntax error fails with "invalid value expression: "
// and the compiler's message.
tarvo::Result<std::shared_ptr<const Compiled>> Compile(std::string_view text, const std::vector<Option>& options = {});

class Compiled {
 public:
  // The expression's text for the arguments' current values. The context
  // bounds the evaluation: its end interrupts the script. Errors of the
  // evaluation come back unchanged.
  tarvo::Result<std::string> EvalString(const Context& ctx) const;

  bool IsArrow() const { return isArrow_; }
  // What is evaluated: "(" + text + ")(" + the argument names + ")" for an
  // arrow function, the template literal otherwise.
  const std::string& Script() const { return script_; }

 private:
  friend tarvo::Result<std::shared_ptr<const Compiled>> Compile(std::string_view text, const std::vector<Option>& options);

  std::shared_ptr<JSHelper> vm_;
  std::vector<Arg> args_;
  std::vector<std::pair<std::string, vm::HostValue>> globals_;
  bool isArrow_ = false;
  std::string script_;
  bool isLiteral_ = false;
  std::string literal_;
};

// Whether the text is taken as an arrow function.
bool IsArrowFunction(std::string_view text);
// The text as the script of a template literal: a text of two characters or
// more already between backticks as it is, any other with its backticks
// escaped and put between two.
std::string WrapTemplateLiteral(std::string_view text);

}  // namespace tarvo::js::eval
