// Lexical path rules shared by the file libraries: separators are "/", and
// nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::files {

// The shortest equivalent path: repeated separators become one, "." elements
// go, ".." removes the element before it (and is dropped at the root); "." for
// an empty result.
std::string CleanPath(std::string_view path);

// The last element, trailing separators ignored: "." for an empty path, "/"
// for a path of separators only.
std::string BaseName(std::string_view path);

// Everything before the last element, trailing separators ignored, cleaned:
// "." when there is nothing before it.
std::string DirName(std::string_view path);

// The non-empty parts joined by "/", cleaned; empty when all parts are empty.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tarvo::files
