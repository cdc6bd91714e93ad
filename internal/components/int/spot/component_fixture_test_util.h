// A fixture for the Spot component's tests against the robot double: the
// component's surroundings (registry, tenant, paths, config groups, a
// recording router), a robot to adjust before the start, and the component
// started and ready.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::testutil {

class ReadyComponent : public ::testing::Test {
 protected:
  ReadyComponent() {
    registry::Register(env_.ctx, router_);
    registry::Register(env_.ctx, types::NewTenant("p-alpha", "rover7", ""));
    const auto registry = dependency::FromContext(env_.ctx);
    dependency::Register<types::Paths>(*registry, types::NewPaths(dir_.path(), dir_.path(), dir_.path()),
                                       dependency::TenantScope);
    manager_ = config::NewManager(env_.ctx, logging::Nop());
    dependency::Register<config::ConfigManager>(*registry, config::NewWeakManager(manager_), dependency::TenantScope);
  }

  // Starts the robot (with the payload "Spot CAM+IR" when spotcam), lets
  // adjust change it, then makes, configures and starts the component with
  // the extra settings and (unless told not to) waits until it is ready.
  void StartReady(const nlohmann::json& extra = nlohmann::json::object(), bool spotcam = false,
                  const std::function<void(Robot&)>& adjust = nullptr, bool wait_ready = true) {
    ASSERT_NO_FATAL_FAILURE(StartRobot(robot_, spotcam));
    if (adjust) {
      adjust(robot_);
    }
    const std::size_t ready = Logged("spot is ready");
    ASSERT_NO_FATAL_FAILURE(MakeStarted(extra, Hooks{.spotcam_stopping = spotcamStopping_}));
    if (wait_ready) {
      ASSERT_TRUE(WaitUntil([&] { return Logged("spot is ready") > ready; }, kSpotStartWait));
    }
  }

  // Makes, configures and starts the component on the started robot with
  // the extra settings; hooks gain the robot's root and an empty stored
  // login.
  void MakeStarted(const nlohmann::json& extra, Hooks hooks) {
    hooks.robot_root_pem = robot_.robot->root_pem();
    hooks.stored_login = [] { return StoredLogin{}; };
    component_ = std::make_shared<C>(env_.ctx, std::move(hooks));
    embedded_types::InitEmbeddedTypes(*component_, env_.ctx);
    component_->SetLog(logging::Logger().with_output(env_.lines).with_level(logging::Severity::kTrace));
    types::v1::ComponentConfig config;
    config.ID = kKind;
    config.Settings = std::make_shared<const nlohmann::json>(SettingsFor(*robot_.robot, extra));
    ASSERT_TRUE(component_->SetConfig(config).has_value());
    std::tie(run_, stopRun_) = WithCancel(env_.ctx);
    ASSERT_TRUE(component_->Start(run_).has_value());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : env_.lines->lines()) {
        if (line.find("\"level\":\"trace\"") == std::string::npos) {
          std::cerr << line;
        }
      }
    }
    if (component_ != nullptr) {
      (void)component_->Stop();
      stopRun_();
      component_.reset();
    }
  }

  std::size_t Logged(std::string_view text) const { return env_.lines->count(text); }

  ::tarvo::testing::TempDir dir_;
  embedded_types::testutil::ComponentContext env_{kKind, kKind};
  std::shared_ptr<config::ConfigManager> manager_;
  std::shared_ptr<embedded_types::testutil::RecordingRouter> router_ =
      std::make_shared<embedded_types::testutil::RecordingRouter>();
  Robot robot_;
  // The component's hook into its Spot CAM stream stops.
  std::function<void()> spotcamStopping_;
  std::shared_ptr<C> component_;
  Context run_;
  CancelFunc stopRun_;
};

}  // namespace tarvo::kinds::spot::testutil
