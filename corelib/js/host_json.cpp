/*
 * Converts a JSON document to a host value by walking it recursively, so that it can be handed to
 * scripts as a global or an argument.
 */
#include "corelib/js/host_json.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::js {

vm::HostValue HostValueFromJson(const nlohmann::json& value) {
  using json = nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: return vm::HostValue::Null();
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so a parsed 3 comes this way and a
    // parsed -3 through the signed case.
    case json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::array: {
      vm::HostList list;
      list.reserve(value.size());
      for (const auto& element : value) {
        list.push_back(HostValueFromJson(element));
      }
      return list;
    }
    case json::value_t::object: {
      vm::HostMap map;
      for (const auto& [key, member] : value.items()) {
        map.emplace(key, HostValueFromJson(member));
      }
      return map;
    }
    case json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return vm::HostValue::Bytes(std::string(bytes.begin(), bytes.end()));
    }
    // The parser's mark for input it rejected without throwing; it holds no value and so becomes
    // undefined, not null.
    case json::value_t::discarded: break;
  }
  return vm::HostValue::Undefined();
}

}  // namespace tarvo::js
