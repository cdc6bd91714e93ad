/*
 * Turns ROS graph names into canonical full names and applies a node's remappings.
 * canonicalizeName() is the base of the rest: it splits a name with Pieces() and joins it again
 * with single slashes. NameResolver resolves both sides of its mappings once, at construction, so
 * that remap() needs just one resolve and one lookup.
 */
#include "roswire/ros/names.h"

#include <vector>

namespace tarvo::ros {
namespace {

std::vector<std::string_view> Pieces(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t slash = name.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    // Empty pieces are dropped, which removes doubled and trailing slashes: /a//b/ gives a and b.
    if (end > at) {
      pieces.push_back(name.substr(at, end - at));
    }
    if (slash == std::string_view::npos) {
      break;
    }
    at = slash + 1;
  }
  return pieces;
}

std::string Join(const std::vector<std::string_view>& pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out += '/';
    }
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::string canonicalizeName(std::string_view name) {
  if (name == "/") {
    return "/";
  }
  const std::vector<std::string_view> pieces = Pieces(name);
  std::string out = Join(pieces, pieces.size());
  // Pieces do not record the leading slash, so it is put back here; without it an absolute name
  // would turn relative.
  if (!name.empty() && name.front() == '/') {
    out.insert(out.begin(), '/');
  }
  return out;
}

Result<std::pair<std::string, std::string>> qualifyNodeName(std::string_view name) {
  if (name.empty()) {
    return Fail("Empty node name");
  }
  if (name.front() == '~') {
    return Fail("Node name should not contain '~'");
  }
  const std::string canonical = canonicalizeName(name);
  const std::vector<std::string_view> pieces = Pieces(canonical);
  if (pieces.empty()) {
    return Fail("Node name has no base name: {}", name);
  }
  // A single piece lives in the root namespace: node gives / and node, while a/b/c gives /a/b and
  // c.
  if (pieces.size() == 1) {
    return std::pair<std::string, std::string>("/", std::string(pieces[0]));
  }
  // Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
  return std::pair<std::string, std::string>(std::string("/").append(Join(pieces, pieces.size() - 1)),
                                              std::string(pieces.back()));
}

NameResolver::NameResolver(std::string_view ns, std::string node_name, NameMap mapping)
    : node_name_(std::move(node_name)), namespace_(canonicalizeName(ns)), mapping_(std::move(mapping)) {
  for (const auto& [from, to] : mapping_) {
    // resolve() needs namespace_ and node_name_, both set by now. If two sources resolve to the
    // same name, the later one in the map's order wins.
    resolved_mapping_.insert_or_assign(resolve(from), resolve(to));
  }
}

std::string NameResolver::resolve(std::string_view name) const {
  if (name.empty()) {
    return namespace_;
  }
  const std::string c = canonicalizeName(name);
  // c is not empty: a non-empty name has either a piece or a leading slash.
  if (c.front() == '/') {
    return c;
  }
  if (c.front() == '~') {
    // With namespace /ns and node cam, ~rate becomes /ns/cam/rate.
    return canonicalizeName(namespace_ + "/" + node_name_ + "/" + c.substr(1));
  }
  return canonicalizeName(namespace_ + "/" + c);
}

std::string NameResolver::remap(std::string_view name) const {
  std::string resolved = resolve(name);
  // Applied once, not chained: with a to b and b to c, a gives b.
  if (const auto it = resolved_mapping_.find(resolved); it != resolved_mapping_.end()) {
    return it->second;
  }
  return resolved;
}

}  // namespace tarvo::ros
