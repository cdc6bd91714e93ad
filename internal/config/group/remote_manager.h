// What the configuration manager hands to a remote configuration manager: the
// update handler of each group it registers, and the manager's interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::config {

// The kind of remote manager a group asks for.
enum RemoteConfigManagerType : unsigned {
  RemoteConfigManagerNone = 0,
  RemoteConfigManagerEdmund = 1,
};

// "none", "edmund"; the decimal number for any other value.
std::string RemoteConfigManagerTypeName(RemoteConfigManagerType type);

// A group document pushed by the platform.
struct RemoteUpdate {
  std::string Profile;
  std::string Version;
  std::string Username;
  std::chrono::system_clock::time_point Modified{};
  // The items: an object of item name to any JSON value; null reads as {}.
  std::shared_ptr<const nlohmann::json> Items;
};

class RemoteUpdateHandler {
 public:
  virtual ~RemoteUpdateHandler() = default;
  // Stores the update in the group; false when the content was already there.
  virtual Result<bool> ApplyRemoteUpdate(const Context& ctx, const RemoteUpdate& update) = 0;
};

class RemoteConfigManager {
 public:
  virtual ~RemoteConfigManager() = default;
  // The per-group status records, published as instrumentation.
  virtual nlohmann::json InstrumentationData() = 0;
  // Keeps the group registered with the platform until ctx ends.
  virtual Status ManageGroup(const Context& ctx, std::string_view name,
                             std::shared_ptr<RemoteUpdateHandler> handler) = 0;
};

// Makes the remote manager of one type: called with the configuration
// manager's context, its logger and its local-mode flag, the first time a
// group asks for that type.
using RemoteConfigManagerFactory = std::function<std::shared_ptr<RemoteConfigManager>(
    const Context& ctx, const logging::Logger& log, bool local_mode)>;

}  // namespace tarvo::config
