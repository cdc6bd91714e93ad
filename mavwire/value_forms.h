// Which alternative of Value a field of each type holds; shared by the
// message's setter, its JSON reader and the codec.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "mavwire/dialect.h"
#include "mavwire/message.h"

namespace tarvo::mavwire {

template <class T>
inline constexpr bool IsList = false;
template <class T>
inline constexpr bool IsList<std::vector<T>> = true;

// Value's alternatives, in its order.
inline constexpr std::size_t kSingleForm[] = {
    0,  // kNone
    9,  // float64: JsonFloat64
    7,  // uint64
    6,  // int64
    8,  // float32: JsonFloat32
    5,  // uint32
    4,  // int32
    3,  // uint16
    2,  // int16
    1,  // uint8
    0,  // int8
    10, // string
};
inline constexpr std::size_t kListOffset = 11;
inline constexpr std::size_t kBoolForm = 21;
inline constexpr std::size_t kTextListForm = 22;

// The alternative a field of the type holds; a "string" field holds a text
// whether or not it has a length.
inline std::size_t FormIndex(DialectFieldType type, bool array) {
  const std::size_t single = kSingleForm[static_cast<std::size_t>(type)];
  if (type == DialectFieldType::kString || !array) {
    return single;
  }
  return single + kListOffset;
}

// The form's name in the setter's refusal ("uint16", "[]JsonFloat32").
inline std::string FormName(DialectFieldType type, bool array) {
  std::string name;
  switch (type) {
    case DialectFieldType::kString:
      return "string";
    case DialectFieldType::kFloat32:
      name = "JsonFloat32";
      break;
    case DialectFieldType::kFloat64:
      name = "JsonFloat64";
      break;
    default:
      name = std::string(DialectFieldTypeString(type));
      // The type names of the reader ("uint16"), not the MAVLink texts.
      if (name.ends_with("_t")) {
        name.resize(name.size() - 2);
      }
      break;
  }
  if (!array) {
    return name;
  }
  std::string list = "[]";
  list += name;
  return list;
}

static_assert(std::is_same_v<std::variant_alternative_t<9, Value>, JsonFloat64>);
static_assert(std::is_same_v<std::variant_alternative_t<10, Value>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<19, Value>, std::vector<JsonFloat32>>);
static_assert(std::is_same_v<std::variant_alternative_t<kBoolForm, Value>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<kTextListForm, Value>, std::vector<std::string>>);

}  // namespace tarvo::mavwire
