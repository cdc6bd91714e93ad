// How the bridge names what it finds in the ROS graph, and the schema of a
// topic whose type cannot be built.
//
// Topic /a/b: the source a/b, or topic/a/b with disambiguated names.
// Service /a/b: the callable a/b, or service/a/b. Every schema's "$id" is
// "/" + instance + "/" + that name.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::kinds::ros {

// The source name of a ROS topic.
std::string TopicSourceName(std::string_view ros_name, bool disambiguate);
// The ROS topic (without its leading "/") of a source name.
std::string SourceRosTopic(std::string_view source, bool disambiguate);
// The callable name of a ROS service.
std::string ServiceCallableName(std::string_view ros_name, bool disambiguate);
// The ROS name a callable calls: the callable name itself, or with its first
// "service" taken out.
std::string ServiceRosName(std::string_view callable, bool disambiguate);
// The same for an action, with "action" in place of "service".
std::string ActionCallableName(std::string_view ros_name, bool disambiguate);
std::string ActionRosName(std::string_view callable, bool disambiguate);
// The schema of a topic whose message type or schema could not be made: its
// "$id" "___" + source, one property named after the type.
std::string FallbackSchema(std::string_view source, std::string_view type);
// Whether two topic names are equal once one leading "/" is dropped from each.
bool SameTopic(std::string_view a, std::string_view b);

}  // namespace tarvo::kinds::ros
