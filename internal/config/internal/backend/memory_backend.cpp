#include "internal/config/internal/backend/memory_backend.h"

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/fatal.h"
#include "corelib/strings/strings.h"
#include "internal/config/internal/backend/tree.h"
#include "internal/config/internal/backend/values.h"

namespace tarvo::config::backend {

namespace {

using json = nlohmann::json;

// The in-memory readings: typed values are taken as they are, texts are read
// as the needed type, and nothing else converts.
class MemoryValues final : public TreeValues {
 public:
  bool Bool(std::string_view key) override {
    auto v = Lookup(key);
    if (v && v->is_boolean()) {
      return v->get<bool>();
    }
    if (v && v->is_string()) {
      return strings::ParseBool(v->get_ref<const std::string&>()).value_or(false);
    }
    return false;
  }

  bool Exists(std::string_view key) override {
    auto v = Lookup(key);
    return v && !v->is_null();
  }

  double Float64(std::string_view key) override {
    auto v = Lookup(key);
    if (v && v->is_number()) {
      return v->get<double>();
    }
    if (v && v->is_string()) {
      return tree::ParseDecimal(v->get_ref<const std::string&>()).value_or(0);
    }
    return 0;
  }

  // A whole number that does not fit the native int counts as a 64-bit one,
  // which Int does not read.
  int Int(std::string_view key) override { return NarrowToInt(Integer(key)); }

  std::int64_t Int64(std::string_view key) override { return Integer(key).value_or(0); }

  Status Persist() override { return Ok(); }

  Status Replace(std::string_view key, const json& object) override {
    Put(key, object, false);
    return Ok();
  }

  Status Set(std::string_view key, const json& value) override {
    Put(key, value, false);
    return Ok();
  }

  std::map<std::string, std::string> StringMap(std::string_view key) override {
    std::map<std::string, std::string> out;
    core::ReaderLock lock(mu_);
    const json* v = tree::Find(store_, key);
    if (v != nullptr && v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        out.emplace(it.key(), tree::DefaultText(it.value()));
      }
    }
    return out;
  }

  Status Unmarshal(std::string_view key, const types::ConfigDecoder& decode) override {
    auto v = Lookup(key);
    if (!v || v->is_null()) {
      return Fail("config key doesn't exist: {}", key);
    }
    if (auto decoded = decode(*v); !decoded) {
      return Fail(decoded.error(), "unable to unmarshal config key {}", key);
    }
    return Ok();
  }

 private:
  // A whole number as it is, a float truncated toward zero, a text read as a
  // decimal integer.
  std::optional<long long> Integer(std::string_view key) {
    auto v = Lookup(key);
    if (!v) {
      return std::nullopt;
    }
    if (v->is_number_float()) {
      return tree::Truncate(v->get<double>());
    }
    if (v->is_string()) {
      return tree::ParseInteger(v->get_ref<const std::string&>());
    }
    return WholeNumber(*v);
  }
};

class MemoryBackend final : public ConfigBackend, public OptionWithCallback {
 public:
  explicit MemoryBackend(std::string name) : name_(std::move(name)), values_(std::make_shared<MemoryValues>()) {}

  Result<bool> ApplyRemoteConfig(const Context& ctx, std::string_view profile, std::string_view version,
                                 std::string_view username, std::chrono::system_clock::time_point modified,
                                 const json& items) override {
    (void)values_->Set("configgroup", name_);
    (void)values_->Set("profile", std::string(profile));
    (void)values_->Set("version", std::string(version));
    (void)values_->Set("username", std::string(username));
    (void)values_->Set("dateupdated",
                       std::chrono::duration_cast<std::chrono::milliseconds>(modified.time_since_epoch()).count());
    (void)values_->Replace("configitems", items);
    if (callback_) {
      callback_(ctx);
    }
    return true;
  }

  std::shared_ptr<types::Config> Config() override { return values_; }
  std::string Group() override { return name_; }
  Status SafeWriteToFile() override {
    // Only groups that have a file can write one; reaching here is a fault of
    // the caller.
    core::Fatal("SafeWriteToFile() should not be called for in-memory backend");
  }

  Status ApplyOptionWithCallback(ChangeCallback callback) override {
    callback_ = std::move(callback);
    return Ok();
  }

 private:
  std::string name_;
  std::shared_ptr<MemoryValues> values_;
  ChangeCallback callback_;
};

}  // namespace

std::shared_ptr<ConfigBackend> NewMemoryBackend(std::string name, const std::vector<ConfigBackendOption>& options) {
  auto backend = std::make_shared<MemoryBackend>(std::move(name));
  for (const auto& option : options) {
    (void)option(*backend);
  }
  return backend;
}

}  // namespace tarvo::config::backend
