// The "starlink" component built outside the factory with a recording
// advertiser: what it advertises, and what a service call gets once the run
// has ended.
#include "internal/components/int/starlink/component.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/recording_advertiser_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::starlink {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using nlohmann::json;

class StarlinkComponent : public ::testing::Test {
 protected:
  StarlinkComponent() { registry::Register(env.ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser)); }
  ~StarlinkComponent() override {
    End();
    if (component) {
      embedded_types::StopEmbeddedTypes(*component);
    }
  }

  void Start(const json& settings) {
    auto config = std::make_shared<types::ComponentConfig>();
    config->ID = kKind;
    config->Settings = std::make_shared<const json>(settings);
    registry::Register(env.ctx, config);
    component = std::make_shared<C>();
    embedded_types::InitEmbeddedTypes(*component, env.ctx);
    auto [run_ctx, cancel] = WithCancel(env.ctx);
    end_ = cancel;
    run_ = std::make_unique<Task>(run_ctx, [this](const Context& c) {
      auto status = component->Run(c);
      const core::MutexLock lock(mu_);
      result_ = std::move(status);
      returned_ = true;
    });
  }
  // Ends the run and waits for Run to return.
  void End() {
    if (run_) {
      end_();
      run_->stop();
      run_.reset();
    }
  }
  Status Result() {
    const core::MutexLock lock(mu_);
    return returned_ ? result_ : Status(Fail("Run has not returned"));
  }

  ComponentContext env{kKind, "s1"};
  std::shared_ptr<tarvo::testing::RecordingAdvertiser> advertiser =
      std::make_shared<tarvo::testing::RecordingAdvertiser>(kKind, "s1");
  std::shared_ptr<C> component;

 private:
  CancelFunc end_;
  std::unique_ptr<Task> run_;
  core::Mutex mu_;
  Status result_ TARVO_GUARDED_BY(mu_) = Ok();
  bool returned_ TARVO_GUARDED_BY(mu_) = false;
};

TEST_F(StarlinkComponent, AdvertisesItsThreeTopicsWithTheirSchemaAndIntervals) {
  // Nothing listens at this address: the dial makes no connection.
  Start({{"address", "127.0.0.1:1"}, {"name", "dishy"}});
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return advertiser->Topics().size() == 3; }));
  const std::vector<std::string> names = {"status", "history", "location"};
  const auto topics = advertiser->Topics();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(topics[i].topic, names[i]);
    EXPECT_EQ(topics[i].applied, (std::vector<std::string>{"schema", "default 1000000000", "min 100000000"}));
    const json schema = json::parse(topics[i].schema);
    EXPECT_EQ(schema.size(), 4u) << topics[i].schema;
    EXPECT_EQ(schema.at("$id"), "/dishy/" + names[i]);
    EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema.at("hidden"), false);
    EXPECT_EQ(schema.at("type"), "object");
  }
}

TEST_F(StarlinkComponent, EveryCallAfterTheRunHasEndedIsRefused) {
  Start({{"address", "127.0.0.1:1"}});
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component->GetCallableDefinition("getDiagnostics").has_value(); }));
  End();
  ASSERT_TRUE(Result()) << Result().error().what();
  // The run's end leaves the definitions to the service part, which clears
  // them with the component's own context: a call in between is refused.
  for (const char* service : {"reboot", "stow", "unstow", "deviceInfo", "getDiagnostics"}) {
    SCOPED_TRACE(service);
    auto queue = component->HandleCall(env.ctx, embedded_types::testutil::Request("s1", service, "{}"));
    ASSERT_TRUE(queue) << queue.error().what();
    std::vector<types::CallableResponse> responses;
    auto [bounded, cancel] = WithTimeout(env.ctx, 30s);
    while (auto response = (*queue)->receive(bounded)) {
      responses.push_back(*response);
    }
    cancel();
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().Status, types::CallableResultStatus(1));
    EXPECT_EQ(responses.back().Msg, "starlink: component is not started");
  }
}

}  // namespace
}  // namespace tarvo::kinds::starlink
