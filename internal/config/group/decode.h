// Decoding a configuration value into a record, by the loose rules of a
// group's Unmarshal:
//  - each field takes the member whose name equals the field's name, compared
//    without regard to case (an exact match first); members without a field
//    are ignored; a missing or null member leaves the field as it was;
//  - texts, numbers and booleans convert into each other where the text reads
//    as the needed type ("1", "true", "2.5"); an empty text gives the zero
//    value; a boolean is 1 or 0 as a number and "1" or "0" as a text;
//  - a single value fills a one-element list;
//  - a duration field takes a duration text ("10s", "1h30m") or a number of
//    nanoseconds;
//  - a field of a type that reads itself from text is filled from the text.
//
//   return group->Config()->Unmarshal("settings", [&](const nlohmann::json& v) {
//     RecordDecoder d(v);
//     d.Field("name", s.name).Field("timeout", s.timeout).Field("hosts", s.hosts);
//     return d.status();
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::config {

class RecordDecoder {
 public:
  // The value must be an object (or null: then every field stays as it was);
  // any other value is an error of status().
  explicit RecordDecoder(const nlohmann::json& value);

  // A member that cannot be converted leaves the field as it was and records
  // "'<name>' ...": status() gives the first such error.
  RecordDecoder& Field(std::string_view name, bool& out);
  RecordDecoder& Field(std::string_view name, int& out);
  RecordDecoder& Field(std::string_view name, std::int64_t& out);
  RecordDecoder& Field(std::string_view name, double& out);
  RecordDecoder& Field(std::string_view name, std::string& out);
  RecordDecoder& Field(std::string_view name, std::chrono::nanoseconds& out);
  RecordDecoder& Field(std::string_view name, std::vector<std::string>& out);
  RecordDecoder& Field(std::string_view name, std::vector<std::int64_t>& out);
  RecordDecoder& Field(std::string_view name, std::vector<double>& out);
  // Any value, as it is (an object or list for the caller to read further).
  RecordDecoder& Field(std::string_view name, nlohmann::json& out);
  // A field of a type that reads itself from text: the member's text form is
  // handed to from_text.
  RecordDecoder& Text(std::string_view name, const std::function<Status(std::string_view text)>& from_text);
  // A nested record or any other value: the member is handed to decode.
  RecordDecoder& Nested(std::string_view name, const std::function<Status(const nlohmann::json& value)>& decode);

  // The first error, or Ok.
  Status status() const { return status_; }

 private:
  // The member for the field name, or null.
  const nlohmann::json* Member(std::string_view name) const;
  void Record(std::string_view name, const Error& error);
  // Fills out from the member through convert, or records the failure.
  template <class T, class Convert>
  RecordDecoder& Take(std::string_view name, T& out, Convert convert);

  const nlohmann::json& value_;
  Status status_;
};

}  // namespace tarvo::config
