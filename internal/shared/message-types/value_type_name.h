// The type name that the media payload readers print for a decoded value
// they cannot read: "nil" for no value, the JSON type ("number", "string",
// "boolean", "array", "object", "null"), "bytes", or the dynamic type of an
// in-process object. For the .cpp files of the message-type libraries; it
// brings in the JSON library.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <variant>

#include "corelib-shared/v2/types/payload.h"

namespace tarvo::message_types {

inline std::string ValueTypeName(const types::PayloadValue& value) {
  struct Visitor {
    std::string operator()(const std::monostate&) const { return "nil"; }
    std::string operator()(const nlohmann::json& j) const { return j.type_name(); }
    std::string operator()(const types::Bytes&) const { return "bytes"; }
    std::string operator()(const std::shared_ptr<const types::PayloadObject>& obj) const {
      if (!obj) {
        return "nil";
      }
      const types::PayloadObject& object = *obj;  // the dynamic type is the name wanted
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status),
                                                  std::free);
      return status == 0 && name ? std::string(name.get()) : std::string(typeid(object).name());
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tarvo::message_types
