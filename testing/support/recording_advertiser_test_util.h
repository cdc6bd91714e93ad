// A telemetry advertiser for the tests of a component built outside the
// factory: register it in the component's context and it records every
// advertisement, in order, with the topic's on-subscribe callback (a test
// runs it as the subscription manager would), the schema and what each
// option set. The endpoints it gives back know only the component's name,
// and it lists no advertised topics.
//
//   auto advertiser = std::make_shared<testing::RecordingAdvertiser>("nut", "n1");
//   registry::Register(ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser));
//   ... run the component ...
//   EXPECT_EQ(advertiser->Find("ups1")->applied, (std::vector<std::string>{"schema", "min 1000000000"}));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::testing {

class RecordingAdvertiser final : public types::TelemetryAdvertiser {
 public:
  struct Advertised {
    std::string topic;
    types::OnSubscribeCallback callback;
    // What the options set, in the order they set it: "schema",
    // "default <ns>", "min <ns>" (the intervals in nanoseconds), "query",
    // "poke", "active".
    std::vector<std::string> applied;
    // The document of the schema option, empty without one.
    std::string schema;
    // The context it was made with: the advertisement ends with it.
    Context ctx;
  };

  RecordingAdvertiser(std::string kind, std::string name) : kind_(std::move(kind)), name_(std::move(name)) {}

  types::TelemetryEndpointPtr AdvertiseTopic(const Context& ctx, const std::string& topic,
                                             types::OnSubscribeCallback on_subscribe,
                                             std::vector<types::TelemetryAdvertisementOption> options) override {
    Config config;
    for (const auto& option : options) {
      option(config);
    }
    const core::MutexLock lock(mu_);
    topics_.push_back({topic, std::move(on_subscribe), std::move(config.applied), std::move(config.schema), ctx});
    return std::make_shared<Endpoint>(types::NewComponentName(kind_, name_));
  }
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override { return {}; }

  // Every advertisement so far, in order.
  std::vector<Advertised> Topics() {
    const core::MutexLock lock(mu_);
    return topics_;
  }
  // Their topics, in order.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& t : Topics()) {
      names.push_back(t.topic);
    }
    return names;
  }
  // The topics of the advertisements whose context has not ended, in order.
  std::vector<std::string> Live() {
    std::vector<std::string> names;
    for (const auto& t : Topics()) {
      if (!t.ctx.done()) {
        names.push_back(t.topic);
      }
    }
    return names;
  }
  // The latest advertisement of the topic, or none.
  std::optional<Advertised> Find(const std::string& topic) {
    const auto topics = Topics();
    for (auto t = topics.rbegin(); t != topics.rend(); ++t) {
      if (t->topic == topic) {
        return *t;
      }
    }
    return std::nullopt;
  }

 private:
  class Config final : public types::TelemetryEndpointConfig {
   public:
    void ApplyDefaultInterval(std::chrono::nanoseconds d) override { applied.push_back("default " + Text(d)); }
    void ApplyHandledQueryParams(std::vector<std::string>) override { applied.push_back("query"); }
    void ApplyJSONSchema(std::string s) override {
      applied.push_back("schema");
      schema = std::move(s);
    }
    void ApplyMinInterval(std::chrono::nanoseconds d) override { applied.push_back("min " + Text(d)); }
    void ApplyOnPoke(types::OnPokeCallback) override { applied.push_back("poke"); }
    void ApplyOnTopicActive(types::OnTopicActiveCallback) override { applied.push_back("active"); }
    static std::string Text(std::chrono::nanoseconds d) { return std::to_string(d.count()); }

    std::vector<std::string> applied;
    std::string schema;
  };

  class Endpoint final : public types::TelemetryEndpoint {
   public:
    explicit Endpoint(std::shared_ptr<types::ComponentName> component) : component_(std::move(component)) {}
    std::shared_ptr<types::ComponentName> Component() override { return component_; }
    std::string JSONSchema() override { return ""; }
    std::string Topic() override { return ""; }

   private:
    std::shared_ptr<types::ComponentName> component_;
  };

  const std::string kind_;
  const std::string name_;
  core::Mutex mu_;
  std::vector<Advertised> topics_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::testing
