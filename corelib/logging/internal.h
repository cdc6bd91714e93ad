// Pieces shared by the source files of the logging library; not for use
// outside it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/logging/logging.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::logging::internal {

using utf8::IsContinuation;

// Appends s as a JSON string: quote, backslash and control characters escaped
// (\n, \r and \t by name, the others as \u00XX), every byte that is not part of
// valid UTF-8 replaced by U+FFFD. "<", ">" and "&" are kept as they are.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the JSON form of a field value.
void AppendJsonValue(std::string& out, const FieldValue& value);
// Appends ,"key":value (no comma right after the opening brace).
void AppendField(std::string& out, std::string_view key, const FieldValue& value);

// "trace" ... "panic"; "" for kNoLevel and "disabled" for kDisabled.
std::string_view SeverityName(Severity severity);

// Now, from the process-wide time provider.
std::chrono::system_clock::time_point Now();

// Writes data to the descriptor in one write(2), repeated only for what a
// partial or interrupted write left. Other errors drop the rest.
void WriteAll(int fd, std::string_view data);

// The writers of standard output: JSON lines as they come, or the console form.
std::shared_ptr<Output> StdoutJsonOutput();
std::shared_ptr<Output> StdoutConsoleOutput();

// The console form of one JSON line (with or without its final newline); the
// result ends in a newline. A line that is not a JSON object is returned as it is.
std::string RenderConsoleLine(std::string_view json_line);

}  // namespace tarvo::logging::internal
