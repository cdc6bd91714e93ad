// Templated configuration texts: an operator's text evaluated as a JavaScript
// template literal, with the robot's identity and the caller's values in
// reach.
//
//   auto user = TemplateString(ctx, "${robot.callsign}-uplink");  // "robot-7-uplink"
//   auto topic = TemplateString(ctx, "${prefix}/${robot.project}", {WithInjectedValue("prefix", "fleet")});
//
// The template sees exactly these globals besides the interpreter's built-ins:
// "robot" and "tenant" (both {callsign, project} of the context's Tenant) and
// the injected values. Each evaluation runs in an interpreter of its own, so
// nothing one template does is seen by another, and it is stopped after
// 100 ms.
#pragma once

#include <chrono>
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

namespace tarvo::config::helpers {

// How long one template may run.
inline constexpr std::chrono::milliseconds kTemplateTimeLimit{100};

// What the options of one TemplateString call collect.
struct TemplateOptions {
  // The compiled programs; a new cache when none is given.
  std::shared_ptr<js::JSTransformCache> cache;
  // Globals of the template, made visible in this order after robot and
  // tenant (so an injected "robot" replaces the identity record).
  std::vector<std::pair<std::string, vm::HostValue>> injected;
  std::chrono::milliseconds timeLimit = kTemplateTimeLimit;
};

using TemplateOption = std::function<void(TemplateOptions& options)>;

// Evaluates with this cache of compiled programs (shared by the caller's
// evaluations; safe for use from several tasks).
TemplateOption WithCache(std::shared_ptr<js::JSTransformCache> cache);
// Makes the value visible to the template under the name.
TemplateOption WithInjectedValue(std::string name, vm::HostValue value);

// The text evaluated as a template literal (the text enclosed in backquotes)
// and read as text. ctx must carry a dependency registry with the Tenant; the
// evaluation ends when ctx ends or the time limit passes. A text without "$",
// backquote or backslash (and without control or non-ASCII characters) comes
// back unchanged without being evaluated, since evaluating it would give the
// same text. A text with a backquote that is not escaped would end the
// template literal early and is refused. Any failure reads "failed to evaluate
// template: " and the cause.
Result<std::string> TemplateString(const Context& ctx, std::string_view text, std::vector<TemplateOption> options = {});

}  // namespace tarvo::config::helpers
