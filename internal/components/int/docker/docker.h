// The "docker" component: the robot's Docker Engine as telemetry and
// services.
//
// Start opens the Engine API client at the "dockerHost" setting (after the
// environment's DOCKER_* settings), makes sure every configured startup
// container exists (pulling its image and creating it when it is missing)
// and starts those marked "autostart", and runs the status worker, which
// polls the Engine once a second.
//
// Topics (under the instance name): "info" (the Engine's system
// information), "containers" (name to {"state"}), and per container NAME
// "containers/NAME/info", "containers/NAME/stats" and "containers/NAME/top";
// statistics and the process table are fetched only for running containers
// whose topic has subscribers.
//
// Services: "admin/listContainers", "admin/listConfigs", "admin/listImages",
// "admin/startContainer", "admin/stopContainer", "admin/restartContainer",
// "admin/getClientInfo", "create"; per container "containers/NAME/start",
// "/stop" and "/restart" while the worker lists it; "containers/copyTo" and
// "containers/copyFrom" from the first container seen on.
//
// Settings: "name", "dockerHost" (default "unix:///var/run/docker.sock") and
// "containers" (startup containers: "name", "image", "env", "ports",
// "autostart").
//
// An older-generation component: SetConfig, Start, Stop. Its two tasks (the
// worker and the startup containers) belong to the component and run on a
// child of Start's context; Stop ends them and waits for them, and so does
// a Stop after the worker has failed, so that nothing of a run (which holds
// the registry's context) stays behind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/docker/engine.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::docker {

inline constexpr const char* kKind = "docker";

// A container to create.
struct containerSpec {
  std::string Name;
  std::string Image;
  std::vector<std::string> Env;
  std::vector<std::string> Ports;
};

// One configured startup container.
struct startupContainer {
  containerSpec Spec;
  bool Autostart = false;
};

// What the component keeps of a known container.
struct containerSummary {
  std::string State;
};

// One element of "containers" as declared.
struct containerSetting {
  std::string name;
  std::string image;
  std::vector<std::string> env;
  std::vector<std::string> ports;
  bool autostart = false;
};

// The settings. A value that cannot be used takes the default without a
// message, as does an empty "dockerHost"; the lists of "containers" (the
// containers and each one's "env" and "ports") keep their usable elements.
struct Settings {
  std::string name;
  std::string dockerHost;
  std::vector<containerSetting> containers;
};

const settings::Spec<Settings>& SettingsSpec();

// The startup containers of the declared "containers".
std::vector<startupContainer> StartupContainersOf(const std::vector<containerSetting>& containers);
// The startup containers of a "containers" setting's value, read with the
// declaration; values of the wrong type read as missing, without a message.
std::vector<startupContainer> ReadStartupContainers(const nlohmann::json& containers);

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  std::string Root() override { return DefaultSourcer::Root(); }

  std::string DockerHost();
  std::vector<startupContainer> StartupContainers();

  // The implementation's operations (docker.cpp, worker.cpp, services.cpp,
  // copy.cpp).
  struct Ops;

 private:
  friend struct Ops;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Started is reported by the worker, once the Engine has answered.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  // A worker that failed has ended on its own; its run still holds Start's
  // context until it is let go of here.
  void StopRefused() override;

  // The run's tasks, ended and joined; the known containers dropped.
  void endRun();
  std::shared_ptr<Engine> client();

  core::Mutex clientLock_;
  std::shared_ptr<Engine> dockerAPIClient TARVO_GUARDED_BY(clientLock_);

  // The containers the worker has seen, by name; none outside a run.
  core::SharedMutex knownContainersLock;
  std::unique_ptr<std::map<std::string, std::shared_ptr<containerSummary>>> knownContainers
      TARVO_GUARDED_BY(knownContainersLock);

  core::Mutex configLock_;
  std::string dockerHost TARVO_GUARDED_BY(configLock_) = kDefaultDockerHost;
  std::vector<startupContainer> startupContainers TARVO_GUARDED_BY(configLock_);

  core::Mutex runLock_;  // guards workerWG
  // The worker and the startup containers, on a child of Start's context
  // (cancelling the group is the worker context's cancel).
  std::unique_ptr<TaskGroup> workerWG TARVO_GUARDED_BY(runLock_);
};

}  // namespace tarvo::kinds::docker
