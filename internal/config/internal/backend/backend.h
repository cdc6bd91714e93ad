// The contract between a configuration group and the backend that keeps its
// values, and the backend options through which a group's options reach it.
//
// A backend implements ConfigBackend and any of the one-operation capability
// interfaces below. A backend option is a function of the backend that calls
// the matching capability when the backend has it, and otherwise fails with
// "config group backend does not support With...()".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::config::backend {

// Called whenever a group's contents changed, with a context that bounds how
// long the callback may take.
using ChangeCallback = std::function<void(const Context& ctx)>;

// A set of command-line flags for the flag layer of a group.
class FlagSet {
 public:
  virtual ~FlagSet() = default;
  // Calls visit for every flag of the set: its long name, its typed value
  // (the given value, or its default when it was not given) and whether it
  // was given on the command line.
  virtual void VisitAll(
      const std::function<void(std::string_view name, const nlohmann::json& value, bool changed)>& visit) const = 0;
};

class ConfigBackend {
 public:
  virtual ~ConfigBackend() = default;
  // Stores a document pushed by the platform. Answers false when the content
  // equals what is stored (nothing is written then), true when it was applied.
  virtual Result<bool> ApplyRemoteConfig(const Context& ctx, std::string_view profile, std::string_view version,
                                         std::string_view username, std::chrono::system_clock::time_point modified,
                                         const nlohmann::json& items) = 0;
  // The group's values; the same object for the backend's whole life.
  virtual std::shared_ptr<types::Config> Config() = 0;
  // The group's name.
  virtual std::string Group() = 0;
  // Writes the six members of the group document in place.
  virtual Status SafeWriteToFile() = 0;
};

// Capabilities: one per backend option.
class OptionWithCallback {
 public:
  virtual ~OptionWithCallback() = default;
  virtual Status ApplyOptionWithCallback(ChangeCallback callback) = 0;
};
class OptionWithDefaults {
 public:
  virtual ~OptionWithDefaults() = default;
  virtual Status ApplyOptionWithDefaults(const nlohmann::json& object) = 0;
};
class OptionWithEnvvars {
 public:
  virtual ~OptionWithEnvvars() = default;
  virtual Status ApplyOptionWithEnvvars(std::string_view prefix) = 0;
};
class OptionWithFilePath {
 public:
  virtual ~OptionWithFilePath() = default;
  virtual Status ApplyOptionWithFilePath(std::string_view directory) = 0;
};
class OptionWithPflags {
 public:
  virtual ~OptionWithPflags() = default;
  virtual Status ApplyOptionWithPflags(std::shared_ptr<const FlagSet> flags) = 0;
};
class OptionWithReadOnly {
 public:
  virtual ~OptionWithReadOnly() = default;
  virtual Status ApplyOptionWithReadOnly() = 0;
};

using ConfigBackendOption = std::function<Status(ConfigBackend& backend)>;

// The backend options behind the group options of the same names
// (config::WithFilePath and so on); named apart from them so that a call
// with a FlagSet argument never finds both.
ConfigBackendOption BackendWithCallback(ChangeCallback callback);
ConfigBackendOption BackendWithDefaults(const nlohmann::json& object);
ConfigBackendOption BackendWithEnvvars(std::string prefix);
ConfigBackendOption BackendWithFilePath(std::string directory);
ConfigBackendOption BackendWithPflags(std::shared_ptr<const FlagSet> flags);
ConfigBackendOption BackendWithReadOnly();

}  // namespace tarvo::config::backend
