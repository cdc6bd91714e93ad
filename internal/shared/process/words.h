// Splitting a command text into the words of an argument vector by the
// quoting rules of a POSIX shell, without running a shell: blanks (space,
// tab, newline) separate words; a backslash keeps the next character (a
// backslash before a newline joins the lines); single quotes keep everything
// up to the next single quote; double quotes keep everything up to the next
// unescaped double quote, a backslash inside them escaping only $ ` " \ and
// newline. Nothing is expanded: "$HOME", "*" and "~" stay as they are.
//
//   SplitWords(R"(bash -c "cd / ; echo 'hi there'")")  // {"bash", "-c", "cd / ; echo 'hi there'"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::process {

// The words of text; none for a text of blanks only. Fails for a quote that
// is not closed ("Unterminated single-quoted string", "Unterminated
// double-quoted string") and for a backslash at the very end
// ("Unterminated backslash-escape").
Result<std::vector<std::string>> SplitWords(std::string_view text);

}  // namespace tarvo::process
