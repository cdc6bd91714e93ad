#include "internal/components/int/files/decode.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::kinds::files::decode {
namespace {

using ojson = nlohmann::ordered_json;

std::string KindOf(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return "boolean";
    case ojson::value_t::string:
      return "string";
    case ojson::value_t::array:
      return "array";
    case ojson::value_t::object:
      return "object";
    default:
      return "number " + value.dump();
  }
}

Status Mismatch(const ojson& value, const std::string& where, std::string_view type) {
  return Fail("cannot decode {} into {} of type {}", KindOf(value), where, type);
}

Status Assign(const ojson& object, std::string_view record, const std::vector<Member>& members) {
  if (!object.is_object()) {
    return Fail("cannot decode {} into {}", KindOf(object), record);
  }
  for (const auto& [key, value] : object.items()) {
    for (const auto& member : members) {
      if (!strings::EqualFold(key, member.name)) {
        continue;
      }
      if (value.is_null()) {
        break;
      }
      if (auto s = member.set(value, fmt::format("{}.{}", record, member.name)); !s) {
        return s;
      }
      break;
    }
  }
  return Ok();
}

}  // namespace

Member String(std::string_view name, std::string* out) {
  return {name, [out](const ojson& value, const std::string& where) -> Status {
            if (!value.is_string()) {
              return Mismatch(value, where, "string");
            }
            *out = value.get<std::string>();
            return Ok();
          }};
}

Member Bool(std::string_view name, bool* out) {
  return {name, [out](const ojson& value, const std::string& where) -> Status {
            if (!value.is_boolean()) {
              return Mismatch(value, where, "bool");
            }
            *out = value.get<bool>();
            return Ok();
          }};
}

Member Uint32(std::string_view name, std::uint32_t* out) {
  return {name, [out](const ojson& value, const std::string& where) -> Status {
            if (!value.is_number_unsigned() ||
                value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
              return Mismatch(value, where, "uint32");
            }
            *out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
            return Ok();
          }};
}

Member StringList(std::string_view name, std::vector<std::string>* out) {
  return {name, [out](const ojson& value, const std::string& where) -> Status {
            if (!value.is_array()) {
              return Mismatch(value, where, "[]string");
            }
            std::vector<std::string> list;
            for (const auto& item : value) {
              if (item.is_null()) {
                list.emplace_back();
                continue;
              }
              if (!item.is_string()) {
                return Mismatch(item, where, "string");
              }
              list.push_back(item.get<std::string>());
            }
            *out = std::move(list);
            return Ok();
          }};
}

Member Object(std::string_view name, std::string_view record, std::vector<Member> members) {
  return {name, [record = std::string(record), members = std::move(members)](const ojson& value,
                                                                          const std::string& where) -> Status {
            if (!value.is_object()) {
              return Mismatch(value, where, record);
            }
            return Assign(value, record, members);
          }};
}

Status Record(std::string_view payload, std::string_view record, const std::vector<Member>& members) {
  if (strings::Trim(payload, " \t\r\n").empty()) {
    return Fail("unexpected end of JSON input");
  }
  ojson value;
  try {
    value = ojson::parse(payload);
  } catch (const ojson::exception& e) {
    return Fail("invalid JSON: {}", e.what());
  }
  if (value.is_null()) {
    return Ok();
  }
  return Assign(value, record, members);
}

}  // namespace tarvo::kinds::files::decode
