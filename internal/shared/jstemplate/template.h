// A text template read as a JavaScript template literal over named values:
// each ${expression} is evaluated with the values as globals, every other
// character is kept. The values enter the interpreter as data (imported
// globals), never as source text, so no value can change what the template
// does.
//
//   EvalWithTemplate(ctx, R"(/usr/bin/env bash -c "cd / ; ${$cmd}")", {{"$cmd", "ls -l"}});
//   // → /usr/bin/env bash -c "cd / ; ls -l"
//
// Each evaluation makes an interpreter of its own, so nothing one template
// leaves behind is seen by the next; the evaluation is interrupted when ctx
// ends or, with a limit, once it has run that long. The limit starts when the
// interpreter exists: making one takes longer than a template's whole bound
// on a loaded machine (and under the sanitizers), and it is the agent's cost,
// not the template's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::jstemplate {

using Variables = std::vector<std::pair<std::string, vm::HostValue>>;

// A template that begins and ends with a backquote is evaluated as it
// stands (a script of its own); any other has each backquote escaped and is
// enclosed in backquotes. The result must be a string (or bytes); any other
// value, and a failed or interrupted evaluation, is an error.
Result<std::string> EvalWithTemplate(const Context& ctx, std::string_view tmpl, const Variables& variables,
                                     std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

}  // namespace tarvo::jstemplate
