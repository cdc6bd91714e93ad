// A stand-in for the flow engine that hosts loaders in tests: a component
// with the real telemetry source and service parts, registered over a real
// registry with a recording outward router, and a host accessor onto it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/types/interfaces.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::flow::testutil {

// The hosting component: every source may be subscribed.
class HostComponent final : public tarvo::types::Component, public embedded_types::DefaultSourcer {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }
};

// A host accessor onto the component; its caller, when given, answers the
// flow's outward service calls.
class Host final : public types::HostAccessor {
 public:
  explicit Host(HostComponent* component, std::shared_ptr<tarvo::types::Caller> caller = nullptr)
      : component_(component), caller_(std::move(caller)) {}
  std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return "/flow-engine"; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return component_; }
  std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() override { return caller_; }
  std::shared_ptr<tarvo::types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return component_; }
  std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() override { return nullptr; }
  tarvo::types::Sourcer* GetHostAsSourcer() override { return component_; }
  std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() override { return nullptr; }

 private:
  HostComponent* component_;
  std::shared_ptr<tarvo::types::Caller> caller_;
};

// The engine stand-in, its router and one loader for flow "f1", instance "i1".
struct HostFixture {
  HostFixture() : env("flow-engine", "flow-engine") {
    embedded_types::InitEmbeddedTypes(component, env.ctx);
    registry::Register(env.ctx, router);
    for (const char* topic : {"flows/agg/logs", "flows/f1/agg/logs", "flows/f1/i1/logs"}) {
      component.AddSubscriber(topic);
    }
  }
  ~HostFixture() { embedded_types::StopEmbeddedTypes(component); }

  std::shared_ptr<loader::Loader> NewLoader(logging::Logger log, bool tracing = false, std::string flow = "f1",
                                            std::string instance = "i1") {
    return loader::Loader::New({.host = host,
                                .definition = nullptr,
                                .log = std::move(log),
                                .instanceID = std::move(instance),
                                .flowID = std::move(flow),
                                .tracing = tracing,
                                .tracerProvider = nullptr});
  }

  // The messages routed so far on a topic, as (payload JSON, metadata).
  struct Routed {
    nlohmann::json payload;
    tarvo::types::Metadata meta;
  };
  std::vector<Routed> On(const std::string& topic) const {
    std::vector<Routed> out;
    for (const auto& m : router->Messages()) {
      for (const auto& e : m->Endpoints()) {
        if (e == "/flow-engine/" + topic) {
          auto bytes = m->Payload()->Bytes(tarvo::types::JSONPayloadCodec);
          out.push_back({bytes ? nlohmann::json::parse(*bytes) : nlohmann::json(), m->Meta()});
        }
      }
    }
    return out;
  }

  embedded_types::testutil::ComponentContext env;
  HostComponent component;
  std::shared_ptr<embedded_types::testutil::RecordingRouter> router =
      std::make_shared<embedded_types::testutil::RecordingRouter>();
  std::shared_ptr<Host> host = std::make_shared<Host>(&component);
};

}  // namespace tarvo::flow::testutil
