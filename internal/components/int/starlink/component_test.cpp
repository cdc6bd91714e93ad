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
  // Registered as the interface type, and before Start initialises the component from the same
  // context.
  StarlinkComponent() { registry::Register(env.ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser)); }
  // The run has to be over before the embedded parts are stopped. A test that never called Start
  // has no component, hence the check.
  ~StarlinkComponent() override {
    End();
    if (component) {
      embedded_types::StopEmbeddedTypes(*component);
    }
  }

  // The order matters: the config must be in the context and the embedded parts initialised before
  // Run starts on its task.
  void Start(const json& settings) {
    auto config = std::make_shared<types::ComponentConfig>();
    config->ID = kKind;
    config->Settings = std::make_shared<const json>(settings);
    registry::Register(env.ctx, config);
    component = std::make_shared<C>();
    embedded_types::InitEmbeddedTypes(*component, env.ctx);
    // The run gets a context of its own below env.ctx. Ending it leaves env.ctx alive, so a test
    // can still call the component afterwards.
    auto [run_ctx, cancel] = WithCancel(env.ctx);
    end_ = cancel;
    run_ = std::make_unique<Task>(run_ctx, [this](const Context& c) {
      auto status = component->Run(c);
      // Taken only after Run has returned, so Result is not blocked while the component runs. Both
      // fields change under one hold, and a reader never sees the flag without its status.
      const core::MutexLock lock(mu_);
      result_ = std::move(status);
      returned_ = true;
    });
  }
  // Ends the run and waits for Run to return.
  void End() {
    // Resetting run_ makes a second End do nothing, as when a test has ended the run itself and
    // the destructor calls it again.
    if (run_) {
      end_();
      run_->stop();
      run_.reset();
    }
  }
  // A run still in progress counts as a failure, so a true result proves both that Run returned
  // and that it succeeded.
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
  // Members are destroyed in reverse order, so mu_ and result_, which the task writes to, would go
  // before run_. The End in the destructor stops the task while they still exist.
  std::unique_ptr<Task> run_;
  core::Mutex mu_;
  Status result_ TARVO_GUARDED_BY(mu_) = Ok();
  bool returned_ TARVO_GUARDED_BY(mu_) = false;
};

TEST_F(StarlinkComponent, AdvertisesItsThreeTopicsWithTheirSchemaAndIntervals) {
  // Nothing listens at this address: the dial makes no connection.
  Start({{"address", "127.0.0.1:1"}, {"name", "dishy"}});
  // The topics are advertised from the run's task, so the test has to wait for them.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return advertiser->Topics().size() == 3; }));
  const std::vector<std::string> names = {"status", "history", "location"};
  const auto topics = advertiser->Topics();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(topics[i].topic, names[i]);
    // The intervals are in nanoseconds: the default of 1 s and the minimum of 100 ms.
    EXPECT_EQ(topics[i].applied, (std::vector<std::string>{"schema", "default 1000000000", "min 100000000"}));
    const json schema = json::parse(topics[i].schema);
    // The four members are the ones checked below, so the document has no "properties": the topic
    // promises an object and nothing about its contents.
    EXPECT_EQ(schema.size(), 4u) << topics[i].schema;
    EXPECT_EQ(schema.at("$id"), "/dishy/" + names[i]);
    EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema.at("hidden"), false);
    EXPECT_EQ(schema.at("type"), "object");
  }
}

// The services' documents are under the name the settings give: each
// request the open object, each response its record's members or the open
// object, neither hidden and the response without the flag.
TEST_F(StarlinkComponent, ServicesPublishTheirDocumentsUnderTheName) {
  Start({{"address", "127.0.0.1:1"}, {"name", "dishy"}});
  // getDiagnostics is the last service the run adds, so once it is there the other four are too.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component->GetCallableDefinition("getDiagnostics").has_value(); }));
  const auto definitions = component->GetCallableDefinitions(embedded_types::testutil::Query(types::kTreelikeQueryAll));
  std::vector<std::string> names;
  for (const auto& [name, definition] : definitions) {
    names.push_back(name);
  }
  // The component adds five of these itself. getServices and getTelemetry do not come from
  // addCallableDefinitions, yet they appear in the same listing.
  EXPECT_EQ(names, (std::vector<std::string>{"deviceInfo", "getDiagnostics", "getServices", "getTelemetry", "reboot",
                                             "stow", "unstow"}));
  const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  for (const char* service : {"reboot", "stow", "unstow", "deviceInfo", "getDiagnostics"}) {
    SCOPED_TRACE(service);
    const auto& schema = definitions.at(service)->Schema;
    // Compared as text, so the order of the members and the lack of spaces count too. For "stow"
    // the id is "/dishy/stow".
    EXPECT_EQ(schema.RequestSchema,
              std::string(R"({"$id":"/dishy/)") + service + R"(",)" + draft + R"(,"hidden":false,"type":"object"})");
    // Parsed rather than compared as text, since the responses differ in their properties from
    // service to service.
    const json response = json::parse(schema.ResponseSchema);
    EXPECT_EQ(response.at("$id"), std::string("/dishy/") + service);
    EXPECT_FALSE(response.contains("hidden"));
    EXPECT_EQ(response.at("type"), "object");
  }
  // For an action the whole text is pinned, which shows that its response lists no properties.
  EXPECT_EQ(definitions.at("reboot")->Schema.ResponseSchema,
            R"({"$id":"/dishy/reboot",)" + draft + R"(,"type":"object"})");
  // Compared as parsed values, so the order of the members does not matter here. Each member
  // carries its type's zero as default: the empty string or 0.
  EXPECT_EQ(json::parse(definitions.at("deviceInfo")->Schema.ResponseSchema).at("properties"), json::parse(R"({
    "id":{"type":"string","default":""},"hardwareVersion":{"type":"string","default":""},
    "softwareVersion":{"type":"string","default":""},"countryCode":{"type":"string","default":""},
    "generationNumber":{"type":"integer","default":0},"bootCount":{"type":"integer","default":0}})"));
  const json diagnostics = json::parse(definitions.at("getDiagnostics")->Schema.ResponseSchema).at("properties");
  // Seven at the top: four plain members, the stowed flag among them, and the three nested
  // objects. The counts below guard the nested lists against a lost or added name.
  EXPECT_EQ(diagnostics.size(), 7u);
  EXPECT_EQ(diagnostics.at("alerts").at("properties").size(), 9u);
  EXPECT_EQ(diagnostics.at("location").at("properties").at("gpsTimeS").at("type"), "number");
  EXPECT_EQ(diagnostics.at("alignment").at("properties").size(), 4u);
}

TEST_F(StarlinkComponent, EveryCallAfterTheRunHasEndedIsRefused) {
  Start({{"address", "127.0.0.1:1"}});
  // Waiting for the last service ensures that the run got past its dial and stored a client, so
  // the refusals below come from the run's end and not from an unfinished start.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component->GetCallableDefinition("getDiagnostics").has_value(); }));
  End();
  ASSERT_TRUE(Result()) << Result().error().what();
  // The run's end leaves the definitions to the service part, which clears
  // them with the component's own context: a call in between is refused.
  for (const char* service : {"reboot", "stow", "unstow", "deviceInfo", "getDiagnostics"}) {
    SCOPED_TRACE(service);
    auto queue = component->HandleCall(env.ctx, embedded_types::testutil::Request("s1", service, "{}"));
    // The call itself is accepted; the refusal arrives as a response in the queue.
    ASSERT_TRUE(queue) << queue.error().what();
    std::vector<types::CallableResponse> responses;
    // The bound keeps a queue that never ends from hanging the test: receive then gives up and the
    // loop stops.
    auto [bounded, cancel] = WithTimeout(env.ctx, 30s);
    while (auto response = (*queue)->receive(bounded)) {
      responses.push_back(*response);
    }
    cancel();
    ASSERT_FALSE(responses.empty());
    // Only the last response is judged, whatever came before it. Its message is the text of
    // errStopped, which runAction and runJSON report when they find no client.
    EXPECT_EQ(responses.back().Status, types::CallableResultStatus(1));
    EXPECT_EQ(responses.back().Msg, "starlink: component is not started");
  }
}

}  // namespace
}  // namespace tarvo::kinds::starlink
