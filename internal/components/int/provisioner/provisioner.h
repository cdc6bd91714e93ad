// The "provisioner" component: brings the robot, or a computer it reaches
// over ssh, into the states that recipes describe.
//
// At start it writes the recipes built into the agent into its recipes
// directory (replacing files of the same name, leaving others alone), then
// applies the boot targets one after another, each with its own retry
// policy. The service "apply" applies a target on request. Applying a target:
// the device credentials it names go into its parameters, the recipe is
// compiled with its dependencies into one script, the script runs with the
// local POSIX shell (on standard input, never written to disk), and every
// line it prints becomes a log entry; the step markers also become results
// of the call and decide the entries' levels. Topics per recipe:
// "status/targets/<recipe>/raw" and ".../filtered" (every second), and the
// aggregate "status/agg/raw" and "status/agg/filtered" (after every line).
//
// Settings: "name", "recipesDirectory" and "targetsOnBoot" (objects with
// "recipe", "params", "retry" {"maxAttempts", "initialDelay", "maxDelay"}
// and "credentials" [{"system", "idParam", "keyParam"}]).
//
// Parameter values and credentials are never logged; the compiled script
// (which holds them) lives only in memory and on the shell's standard input.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/types/component.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::provisioner {

inline constexpr const char* kKind = "provisioner";

// One entry of "targetsOnBoot" as declared: "params", "retry" and
// "credentials" as given (null when absent), for the readers below.
struct BootTargetSettings {
  std::string recipe;
  nlohmann::json params;
  nlohmann::json retry;
  nlohmann::json credentials;
};

// The settings. A name or directory that cannot be used, an empty text
// included, takes the default without a message; an empty
// "recipesDirectory" is the installed recipes' directory. Every problem of
// "targetsOnBoot" is silent here: the component names it, or skips the entry,
// with texts of its own.
struct Settings {
  std::string name;
  std::string recipesDirectory;
  std::vector<BootTargetSettings> targetsOnBoot;
};

const settings::Spec<Settings>& SettingsSpec();

struct credentialRef {
  std::string System;    // "system": the device name in the group "credentials"
  std::string IDParam;   // "idParam": receives the stored user name
  std::string KeyParam;  // "keyParam": receives the stored password or key
};

struct retryPolicy {
  int MaxAttempts = 1;  // -1: unlimited
  std::chrono::nanoseconds InitialDelay = std::chrono::seconds(30);
  std::chrono::nanoseconds MaxDelay = std::chrono::minutes(5);
};

struct provisioningTarget {
  std::string TargetRecipeFilePath;  // "recipe"
  nlohmann::json TargetRecipeParams;  // "params": an object, or null when absent
  std::vector<credentialRef> Credentials;
  bool DryRun = false;
  std::optional<retryPolicy> Retry;
  std::string script;  // the compiled script of the last apply
};

// Parsing of the settings' parts (exposed for tests).
Result<retryPolicy> parseRetryPolicy(const nlohmann::json* value);
Result<std::vector<credentialRef>> parseCredentialRefs(const nlohmann::json* value);
Status validate(const provisioningTarget* target);
// The target of an "apply" request; a JSON null gives none.
Result<std::optional<provisioningTarget>> decodeTarget(const std::string& payload);
// The level of an output line's entry.
std::string determineScriptOutputLogLevel(const std::string& line);
// The recipe identifier without one leading and one trailing "/".
std::string trimRecipeFilePath(const std::string& identifier);
// The delay before retry k (0 for the first): uniform in
// [initial, initial * 2^k], held within [initial, max].
std::chrono::nanoseconds retryDelay(const retryPolicy& policy, int k);

// The request and response schema documents of the service "apply".
std::pair<std::string, std::string> ApplySchemas(const std::string& instance);
// The schema document of a script-output topic.
std::string ScriptOutputSchema(const std::string& instance, const std::string& topic);
// An entry's time stamp: date, time of day with its fraction of a second,
// zone offset and zone name ("2026-01-02 15:04:05.123456789 +0000 UTC").
std::string FormatEntryTime(std::chrono::system_clock::time_point t);

inline constexpr std::size_t kDefaultStderrLimit = 16 * 1024 * 1024;

// Messages of one apply: the JSON of each marker's entry. Null for boot
// targets, whose messages are discarded.
using MessageChannel = std::shared_ptr<Channel<std::string>>;

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  const std::string& RecipesDirectory() const { return recipesDirectory_; }

  // The most of a script's standard error kept for its debug log, in bytes
  // (kDefaultStderrLimit); the rest is read and dropped. Tests lower it.
  void SetStderrLimit(std::size_t limit) { stderrLimit_.store(limit); }
  const std::vector<provisioningTarget>& TargetsOnBoot() const { return targetsOnBoot_; }

  // Applies one target (exposed for tests): credentials, compile, run and
  // follow. The channel, when given, is closed when this returns.
  Status applyTarget(const Context& ctx, provisioningTarget& target, const MessageChannel& messages);

  // Handles one line of a script's standard output.
  Status handleStdOutLine(const Context& ctx, const std::string& line, const std::string& recipe,
                          const MessageChannel& messages);

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Reports started itself once the apply service is defined, and failed
  // when the embedded recipes cannot be copied after that.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  struct logEntry {
    std::string time;
    std::string level;
    std::string message;
  };
  struct scriptOutput {
    std::vector<std::shared_ptr<logEntry>> raw;
    std::vector<std::shared_ptr<logEntry>> filtered;
  };

  Status addTargetsOnBoot(const settings::Decoded<Settings>& read);
  Status copyEmbeddedRecipesToRecipesDir();
  void executeProvisioning(const Context& ctx);
  void applyTargetOnBoot(const Context& ctx, provisioningTarget& target);
  Status injectCredentials(provisioningTarget& target);
  Status compileScript(provisioningTarget& target);
  Status executeScriptAndMonitorOutput(const Context& ctx, provisioningTarget& target, const MessageChannel& messages);
  void declareSources(const std::string& recipe);
  void resetOutput(const std::string& recipe);
  // One publication of every recipe's output to its subscribers.
  void sendScriptOutputAsTelemetry();
  void sendEntries(const std::string& topic, const std::vector<std::shared_ptr<logEntry>>& entries);
  void cbApplyTarget(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                     const types::CallableResponseQueue& responses);

  std::string recipesDirectory_;
  std::vector<provisioningTarget> targetsOnBoot_;
  std::chrono::nanoseconds pollInterval_ = std::chrono::seconds(1);

  core::SharedMutex allRecipesScriptOutputLock_;
  std::map<std::string, scriptOutput> allRecipesScriptOutput_ TARVO_GUARDED_BY(allRecipesScriptOutputLock_);

  std::atomic<std::size_t> stderrLimit_{kDefaultStderrLimit};

  core::Mutex runLock_;
  std::optional<Context> baseCtx_ TARVO_GUARDED_BY(runLock_);
  CancelFunc cancel_ TARVO_GUARDED_BY(runLock_);
  std::unique_ptr<TaskGroup> wg_;  // the boot provisioning
  // The outputs' publication each poll interval, on a task of its own.
  std::unique_ptr<PeriodicTask> publisher_;
};

}  // namespace tarvo::kinds::provisioner
