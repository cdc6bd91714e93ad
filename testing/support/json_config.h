// The static configuration's reading side over one JSON object, for tests of
// what reads it: Bool, Exists, Get and String read the object's members, Set
// writes one; the other readers give zero or nothing and the writers succeed
// without doing anything.
//
//   testing::JsonConfig config(nlohmann::json{{"time-sync-period", "1h30m"}});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"

namespace tarvo::testing {

class JsonConfig final : public types::Config {
 public:
  explicit JsonConfig(nlohmann::json values) : values_(std::move(values)) {}
  bool Bool(std::string_view key) override {
    auto v = Get(key);
    return v.is_boolean() && v.get<bool>();
  }
  bool Exists(std::string_view key) override { return values_.contains(std::string(key)); }
  double Float64(std::string_view) override { return 0; }
  nlohmann::json Get(std::string_view key) override { return values_.value(std::string(key), nlohmann::json()); }
  int Int(std::string_view) override { return 0; }
  std::int64_t Int64(std::string_view) override { return 0; }
  std::vector<std::string> MapKeys(std::string_view) override { return {}; }
  Status Persist() override { return Ok(); }
  Status Replace(std::string_view, const nlohmann::json&) override { return Ok(); }
  Status Set(std::string_view key, const nlohmann::json& value) override {
    values_[std::string(key)] = value;
    return Ok();
  }
  std::string String(std::string_view key) override {
    auto v = Get(key);
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  std::map<std::string, std::string> StringMap(std::string_view) override { return {}; }
  Status Unmarshal(std::string_view, const types::ConfigDecoder&) override { return Ok(); }
  Status UnmarshalConfigItems(const types::ConfigDecoder&) override { return Ok(); }

 private:
  nlohmann::json values_;
};

}  // namespace tarvo::testing
