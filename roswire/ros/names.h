// ROS names: the canonical form, a node name split into namespace and base
// name, and the resolver that brings every topic, service and parameter
// name a node is handed into its global form and applies the node's
// remapping table.
//
//   auto [ns, base] = *ros::qualifyNodeName("/robot/talker");  // "/robot", "talker"
//   ros::NameResolver names(ns, base, {{"chatter", "/other"}});
//   names.remap("chatter");   // "/other"
//   names.resolve("~rate");   // "/robot/talker/rate"
//
// No character of a name is checked: any text is accepted.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/core/error.h"

namespace tarvo::ros {

using NameMap = std::map<std::string, std::string, std::less<>>;

// Doubled and trailing slashes dropped: "//a//b/" gives "/a/b", "//" gives "/".
std::string canonicalizeName(std::string_view name);

// A node name as (namespace, base name): "a/b/c" and "/a/b/c" give ("/a/b",
// "c"), "talker" gives ("/", "talker"). Fails for the empty name, a name
// beginning with "~" and a name made only of slashes.
Result<std::pair<std::string, std::string>> qualifyNodeName(std::string_view name);

class NameResolver {
 public:
  // Both sides of every remapping pair are resolved against this resolver.
  NameResolver(std::string_view ns, std::string node_name, NameMap mapping);

  // The global form of a name: the empty name is the namespace, a global
  // name stays, "~x" is under the node's own name, anything else under the
  // namespace.
  std::string resolve(std::string_view name) const;
  // The resolved name, replaced by its remapping when there is one (one
  // step only).
  std::string remap(std::string_view name) const;

  const std::string& nodeName() const { return node_name_; }
  const std::string& ns() const { return namespace_; }
  const NameMap& mapping() const { return mapping_; }

 private:
  std::string node_name_;
  std::string namespace_;
  NameMap mapping_;
  NameMap resolved_mapping_;
};

}  // namespace tarvo::ros
