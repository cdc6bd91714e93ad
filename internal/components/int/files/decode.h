// Requests of the files services decoded into their records: the payload
// must be one JSON value; an object's members are matched to the record's
// members without regard to letter case (the last matching member wins),
// members the record lacks are ignored, a null member leaves the record's
// member as it is, and a member of the wrong JSON type fails the decoding.
// null as the whole payload gives the empty record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::kinds::files::decode {

// One member of a record: its name and how a JSON value is stored into it.
struct Member {
  std::string_view name;
  std::function<Status(const nlohmann::ordered_json& value, const std::string& where)> set;
};

Member String(std::string_view name, std::string* out);
Member Bool(std::string_view name, bool* out);
Member Uint32(std::string_view name, std::uint32_t* out);
Member StringList(std::string_view name, std::vector<std::string>* out);
// A nested record.
Member Object(std::string_view name, std::string_view record, std::vector<Member> members);

// Decodes the payload into the record named record (the name only shows in
// errors). Errors: "unexpected end of JSON input" for an empty payload,
// "invalid JSON: ..." for text that is not one JSON value, "cannot decode
// <JSON type> into <record>" for a payload that is not an object, and
// "cannot decode <JSON type> into <record>.<member> of type <type>".
Status Record(std::string_view payload, std::string_view record, const std::vector<Member>& members);

}  // namespace tarvo::kinds::files::decode
