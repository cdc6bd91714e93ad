// Rendering a text template: a script whose value is the text, evaluated
// with the caller's values as data, under a time limit of its own.
//
//   auto helper = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
//   auto text = js::RenderTemplate(*helper, "`${$params.who} waves`", "$params",
//                                  vm::HostMap{{"who", "rover7"}}, 250ms);   // "rover7 waves"
//
// The values reach the script only as the global `name` (Import): nothing of
// them is spliced into the source, so a value that looks like code stays a
// text. The script is compiled once per helper and text (the helper's cache
// is keyed by the script alone). The limit runs on a context of its own, not
// derived from any caller, so a script that never ends is interrupted at the
// limit ("JS execution timed out"). The values are set and the script run in
// one use of the helper, so no other use comes between them. The value must
// be a text or bytes; any other gives the export error of Result::AsString.
// A failure to import the values is marked with ErrTemplateImport (its text
// is the import's own).
//
// A template that only splices texts and integers of the values into a
// literal (RenderPlainTemplate) is rendered without the interpreter, to the
// text the interpreter would give.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "corelib/js/js.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::js {

extern const tarvo::ErrorKind ErrTemplateImport;

// The text of a template literal without escapes, whose substitutions are
// each exactly `${<name>.<member>}` naming a text or an integer (within
// ±(2^53−1)) of the values, while every value imports as it is (texts of
// well-formed UTF-8 without NUL, numbers, booleans, null): the literal's
// characters as they are, each text as it is, each integer in decimal.
// Nothing for any other script, which only the interpreter can render.
std::optional<std::string> RenderPlainTemplate(std::string_view script, std::string_view name,
                                               const vm::HostValue& values);

tarvo::Result<std::string> RenderTemplate(JSHelper& helper, std::string_view script, std::string_view name,
                                          const vm::HostValue& values, std::chrono::milliseconds limit);

}  // namespace tarvo::js
