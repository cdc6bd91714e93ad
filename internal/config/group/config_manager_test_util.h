// A configuration manager for tests of one component: it hands out one
// group whose document is a JSON tree the test fills, and runs the
// component's change callback when the test pushes, as a platform push does.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::config::testutil {

using nlohmann::json;

// A group's values held in one JSON tree.
class TreeConfig final : public types::Config {
 public:
  bool Bool(std::string_view key) override { return Get(key).is_boolean() && Get(key).get<bool>(); }
  bool Exists(std::string_view key) override { return !Get(key).is_null(); }
  double Float64(std::string_view) override { return 0; }
  json Get(std::string_view key) override {
    const core::MutexLock lock(mu);
    return key.empty() ? tree : tree.value(std::string(key), json());
  }
  int Int(std::string_view) override { return 0; }
  std::int64_t Int64(std::string_view) override { return 0; }
  std::vector<std::string> MapKeys(std::string_view) override { return {}; }
  Status Persist() override { return Ok(); }
  Status Replace(std::string_view key, const json& object) override { return Set(key, object); }
  Status Set(std::string_view key, const json& value) override {
    const core::MutexLock lock(mu);
    tree[std::string(key)] = value;
    return Ok();
  }
  std::string String(std::string_view) override { return ""; }
  std::map<std::string, std::string> StringMap(std::string_view) override { return {}; }
  Status Unmarshal(std::string_view, const types::ConfigDecoder&) override { return Fail("unsupported"); }
  Status UnmarshalConfigItems(const types::ConfigDecoder&) override { return Fail("unsupported"); }

  core::Mutex mu;
  json tree TARVO_GUARDED_BY(mu) = json::object();
};

class FakeGroup final : public config::ConfigGroup {
 public:
  std::shared_ptr<types::Config> Config() override { return config; }
  std::string Group() override { return name; }
  Status SafeWriteToFile() override { return Ok(); }
  std::string name;
  std::shared_ptr<TreeConfig> config = std::make_shared<TreeConfig>();
};

// Hands out the one group, named as the component under test names it,
// and keeps the change callback of its caller.
class FakeManager : public config::ConfigManager {
 public:
  explicit FakeManager(std::string group_name) { group->name = std::move(group_name); }
  Result<std::shared_ptr<config::ConfigGroup>> NewConfigGroup(const Context& ctx, std::string_view name,
                                                              std::vector<config::ConfigGroupOption> options) override {
    config::GroupBuilder built;
    for (const auto& option : options) {
      (void)option(built);
    }
    const core::MutexLock lock(mu);
    asked.emplace_back(name);
    remote = built.remote_type;
    callback = built.callback;
    caller = ctx;
    return std::shared_ptr<config::ConfigGroup>(group);
  }
  // Replaces the items (and the profile, when given) and runs the change
  // callback, as a push does.
  void Push(const json& items, const std::optional<std::string>& profile = std::nullopt) {
    if (profile) {
      (void)group->config->Set("profile", *profile);
    }
    (void)group->config->Set("configitems", items);
    config::ChangeCallback cb;
    Context ctx;
    {
      const core::MutexLock lock(mu);
      cb = callback;
      ctx = caller;
    }
    if (cb) {
      cb(ctx);
    }
  }
  // Lets go of the caller's callback and context (which carries the
  // registry that holds this manager), as the real manager does when the
  // caller's context ends.
  void Forget() {
    const core::MutexLock lock(mu);
    callback = nullptr;
    caller = Context();
  }
  core::Mutex mu;
  std::vector<std::string> asked;
  config::RemoteConfigManagerType remote = config::RemoteConfigManagerNone;
  config::ChangeCallback callback;
  Context caller;
  std::shared_ptr<FakeGroup> group = std::make_shared<FakeGroup>();
};

}  // namespace tarvo::config::testutil
