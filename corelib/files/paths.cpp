/*
 * Works on path text alone, with CleanPath as the common last step: DirName and JoinPath build a
 * raw string and let it remove doubled separators and dots. BaseName returns its element
 * uncleaned, so "a/.." gives "..".
 */
#include "corelib/files/paths.h"

#include <vector>

namespace tarvo::files {
namespace {

std::string_view TrimTrailingSeparators(std::string_view path) {
  // Stops at one character, so "///" ends as "/" and not as an empty path.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../../a" stays whole, while "a/../b"
      // becomes "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  path = TrimTrailingSeparators(path);
  if (path == "/") {
    return "/";
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  path = TrimTrailingSeparators(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept in the cut, so "/a" yields "/"; without it the empty rest would clean to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace tarvo::files
