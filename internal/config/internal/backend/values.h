// The value tree of one group under a reader/writer lock, and the Config
// operations that both backends answer alike. Each backend adds its own
// typed readings, writes and decoding.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"

namespace tarvo::config::backend {

class TreeValues : public types::Config {
 public:
  // A copy of the value; null when absent.
  nlohmann::json Get(std::string_view key) override;
  // The member names of the object at the key, in ascending order.
  std::vector<std::string> MapKeys(std::string_view key) override;
  // The value's default text form; empty when absent.
  std::string String(std::string_view key) override;
  Status UnmarshalConfigItems(const types::ConfigDecoder& decode) override { return Unmarshal("configitems", decode); }

 protected:
  // A copy of the value at the key, or nothing when absent.
  std::optional<nlohmann::json> Lookup(std::string_view key);
  // tree::Put under the write lock.
  void Put(std::string_view key, nlohmann::json value, bool merge);

  core::SharedMutex mu_;
  nlohmann::json store_ TARVO_GUARDED_BY(mu_) = nlohmann::json::object();
};

// A whole number that fits 64 bits, as it is; nothing for any other value.
std::optional<long long> WholeNumber(const nlohmann::json& value);

// The number when it fits the native int, else 0.
int NarrowToInt(std::optional<long long> value);

}  // namespace tarvo::config::backend
