// What the wire and JSON writers print for a field value of the wrong
// kind: the value's own type name without its package ("int32",
// "JsonFloat64", "Time"), the empty text for any list and for a message
// reference, and "nil" for a message slot that holds no message at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "roswire/ros/dynamic_message.h"

namespace tarvo::ros::detail {

template <class T>
std::string_view KindName(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, JsonFloat32>) {
    return "JsonFloat32";
  } else if constexpr (std::is_same_v<T, JsonFloat64>) {
    return "JsonFloat64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "Time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "Duration";
  } else if constexpr (std::is_same_v<T, std::shared_ptr<DynamicMessage>>) {
    return value ? "" : "nil";
  } else {
    return "";  // a list
  }
}

// Whether T is one of the list alternatives of Value.
template <class T>
inline constexpr bool kIsList = false;
template <class E>
inline constexpr bool kIsList<std::vector<E>> = true;

}  // namespace tarvo::ros::detail
