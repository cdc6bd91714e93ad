/*
 * Turns names from the ROS graph into source and callable names and back, by text edits alone. A
 * topic loses its leading "/" for good, so "/a/b" comes back as "a/b", while a disambiguated
 * callable keeps it behind its prefix and gives "/a/b" again. Both directions need the same
 * disambiguate flag, since prefixes are put on and taken off only under it.
 */
#include "internal/components/int/ros/naming.h"

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::kinds::ros {

namespace {

// The result is a view into the caller's characters. At most one slash goes: "//a" becomes "/a".
std::string_view DropSlash(std::string_view name) {
  if (!name.empty() && name.front() == '/') {
    name.remove_prefix(1);
  }
  return name;
}

// Ends in "/" because DropSlash has removed the topic's own; the service prefix has none because
// CallableName keeps the ROS name's slash when it disambiguates.
constexpr std::string_view kTopicPrefix = "topic/";
constexpr std::string_view kServicePrefix = "service";

}  // namespace

std::string TopicSourceName(std::string_view ros_name, bool disambiguate) {
  std::string source(DropSlash(ros_name));
  return disambiguate ? std::string(kTopicPrefix) + source : source;
}

std::string SourceRosTopic(std::string_view source, bool disambiguate) {
  // Without the flag, a leading "topic/" belongs to the ROS name and stays.
  if (disambiguate && source.starts_with(kTopicPrefix)) {
    source.remove_prefix(kTopicPrefix.size());
  }
  return std::string(source);
}

namespace {

// The callable name of a ROS service or action: the ROS name without its
// first "/", or the prefix followed by the ROS name.
std::string CallableName(std::string_view ros_name, bool disambiguate, std::string_view prefix) {
  if (disambiguate) {
    return std::string(prefix) + std::string(ros_name);
  }
  std::string name(ros_name);
  if (const auto slash = name.find('/'); slash != std::string::npos) {
    name.erase(slash, 1);
  }
  return name;
}

// The ROS name a callable names: itself, or with its first prefix taken out.
std::string CallableRosName(std::string_view callable, bool disambiguate, std::string_view prefix) {
  std::string name(callable);
  if (disambiguate) {
    // Only the first match goes: "service/get_service" becomes "/get_service".
    if (const auto at = name.find(prefix); at != std::string::npos) {
      name.erase(at, prefix.size());
    }
  }
  return name;
}

constexpr std::string_view kActionPrefix = "action";

}  // namespace

std::string ServiceCallableName(std::string_view ros_name, bool disambiguate) {
  return CallableName(ros_name, disambiguate, kServicePrefix);
}

std::string ServiceRosName(std::string_view callable, bool disambiguate) {
  return CallableRosName(callable, disambiguate, kServicePrefix);
}

std::string ActionCallableName(std::string_view ros_name, bool disambiguate) {
  return CallableName(ros_name, disambiguate, kActionPrefix);
}

std::string ActionRosName(std::string_view callable, bool disambiguate) {
  return CallableRosName(callable, disambiguate, kActionPrefix);
}

std::string FallbackSchema(std::string_view source, std::string_view type) {
  nlohmann::ordered_json doc;
  doc["$id"] = "___" + std::string(source);
  doc["$schema"] = "http://json-schema.org/draft-07/schema#";
  doc["properties"] = nlohmann::ordered_json::object();
  // The inner pair starts with a string, so the library builds an object from it. The type name is
  // a single key, its slash included.
  doc["properties"][std::string(type)] = {{"type", "string"}};
  doc["type"] = "object";
  return canonical_json::LenientDump(doc);  // the type name is the master's text
}

bool SameTopic(std::string_view a, std::string_view b) { return DropSlash(a) == DropSlash(b); }

}  // namespace tarvo::kinds::ros
