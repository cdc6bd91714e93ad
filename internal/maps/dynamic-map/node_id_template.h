// Node ids made from a template: the text of a JavaScript template literal
// evaluated with "i" and "$i" both set to a counter that starts at 0; the
// first value that names no node of the map is the new id ("waypoint-${i}"
// gives waypoint-0, waypoint-1, ...).
//
// A template whose only placeholders are "${i}" and "${$i}" is rendered
// without an interpreter. Any other goes through one interpreter without
// event loop, made on first use and shared by every map of the component
// (NodeIDTemplates), each evaluation under a time limit of its own, with
// the counter imported as a value, never spliced into the source.
//
// The search runs inside the caller's write transaction, so it is bounded:
// at most kMaxTemplateAttempts values, ids of at most kMaxTemplateIDBytes
// bytes, and it ends when the caller's context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/accessors.h"
#include "corelib/js/js.h"

namespace tarvo::maps::dynamicmap {

inline constexpr std::string_view kDefaultNodeIDTemplate = "waypoint-${i}";
inline constexpr std::size_t kMaxTemplateAttempts = 10000;
inline constexpr std::size_t kMaxTemplateIDBytes = 1024;
inline constexpr std::chrono::milliseconds kTemplateEvalLimit{250};

// The interpreter the templates of a component's maps share.
class NodeIDTemplates {
 public:
  // The value of the template for the counter: "failed to execute template"
  // or "bad template result" around the cause.
  Result<std::string> Render(std::string_view idTemplate, std::uint64_t i);
  // Whether the interpreter has been made.
  bool HasInterpreter();
  // The interpreter, made on first use; the component's value expressions
  // evaluate on it too. It runs one evaluation at a time.
  std::shared_ptr<js::JSHelper> Interpreter();

 private:
  core::Mutex mu_;
  std::shared_ptr<js::JSHelper> helper_ TARVO_GUARDED_BY(mu_);
};

// The first value of the template that names no node of the map: "template
// doesn't create new values" when a value repeats the one before it,
// "template gives no free id after 10000 attempts" at the bound.
Result<std::string> GenerateNodeIDFromTemplate(const Context& ctx, const graph::MapReadAccessor& m,
                                               NodeIDTemplates& templates, std::string_view idTemplate);

}  // namespace tarvo::maps::dynamicmap
