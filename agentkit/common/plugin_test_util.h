#pragma once
// Doubles of the plug-in tests: a component as a plug-in holds it, a plug-in
// process that can exit, its console and a broker that brokers nothing.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/common/component_interface.h"
#include "agentkit/proto/conversionspb/conversions.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"

namespace tarvo::common::testing {

// A component as a plug-in would hold it: answers the test sets, and records
// what reached it.
class FakeComponent final : public ComponentInterface {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  types::v1::ComponentConfig config;
  std::shared_ptr<types::ControlMessage> control;
  CallbackMapKey key;
  time::TimeSyncManagerParameters params;
  types::TreelikeQuery query;
  Status start_result;
  types::v1::ComponentState state = types::v1::ComponentStopped;
  // The responses HandleCall sends, or its refusal.
  std::vector<types::CallableResponse> responses;
  std::optional<Error> refuse;
  // Responses by callable name, in place of responses.
  std::map<std::string, std::vector<types::CallableResponse>> by_name;
  std::shared_ptr<ConnectionBroker> passed_broker;
  // Whether the call's handler stopped sending because its consumer went.
  std::atomic<bool> send_refused{false};

  void Record(std::string name) {
    const std::lock_guard lock(mu);
    calls.push_back(std::move(name));
  }
  std::size_t Count() {
    const std::lock_guard lock(mu);
    return calls.size();
  }

  std::string ComponentID(const Context&) override { return Record("ComponentID"), "kind"; }
  std::string Destination(const Context&) override { return Record("Destination"), "/dest"; }
  bool Exited() override { return false; }
  std::pair<types::CallableDefinitionPtr, bool> GetCallableDefinition(const Context&, const std::string& name) override {
    Record("GetCallableDefinition");
    if (name == "known") {
      return {std::make_shared<types::CallableDefinition>(
                  types::CallableDefinition{.Schema = {"req", "res"}, .Children = {"c"}, .Hash = "h"}),
              true};
    }
    return {nullptr, true};
  }
  types::CallableDefinitions GetCallableDefinitions(const Context&, const types::TreelikeQuery& q) override {
    Record("GetCallableDefinitions");
    query = q;
    return {{"a", std::make_shared<types::CallableDefinition>()}, {"gone", nullptr}};
  }
  std::pair<types::SourceDefinitionPtr, bool> GetSourceDefinition(const Context&, const std::string&) override {
    Record("GetSourceDefinition");
    return {nullptr, false};
  }
  types::SourceDefinitionMap GetSourceDefinitions(const Context&, const types::TreelikeQuery& q) override {
    Record("GetSourceDefinitions");
    query = q;
    return {{"t", std::make_shared<conversionspb::SourceDefinitionStruct>("{}", std::vector<std::string>{"p"}, "h",
                                                                           false, 0)},
            {"gone", nullptr}};
  }
  Result<types::CallableResponseQueue> HandleCall(const Context& ctx, const std::string& name,
                                                  std::shared_ptr<types::CallableRequest> request) override {
    Record("HandleCall " + name + " " + request->Endpoint()->Path.Topic + " " + request->TxID());
    if (refuse || name == "refuse") {
      return Fail(refuse.value_or(Error("refused by the component")));
    }
    std::vector<types::CallableResponse> answers = responses;
    if (const auto it = by_name.find(name); it != by_name.end()) {
      answers = it->second;
    }
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>(0);
    tasks.spawn("call", [this, ctx, queue, answers](const Context&) {
      for (const auto& r : answers) {
        if (!queue->send(ctx, r)) {
          send_refused = true;
          break;
        }
      }
      queue->close();
    });
    return queue;
  }
  Status HandleControl(const Context&, std::shared_ptr<types::ControlMessage> message) override {
    Record("HandleControl");
    control = std::move(message);
    return {};
  }
  Status HandleControlWithAck(const Context&, std::shared_ptr<types::ControlMessage> message,
                              const CallbackMapKey& k) override {
    Record("HandleControlWithAck");
    control = std::move(message);
    key = k;
    return Fail("no handler for the topic");
  }
  std::string InstanceName(const Context&) override { return Record("InstanceName"), "inst"; }
  std::shared_ptr<ConnectionBroker> PassBroker(const Context&, std::shared_ptr<ConnectionBroker> broker) override {
    Record("PassBroker");
    passed_broker = broker;
    return nullptr;
  }
  Status PassCallbacksBrokerID(const Context&, std::uint32_t id) override {
    return Record("PassCallbacksBrokerID " + std::to_string(id)), Status();
  }
  Status PassLoggingBrokerID(const Context&, std::uint32_t id) override {
    return Record("PassLoggingBrokerID " + std::to_string(id)), Status();
  }
  Status PassPluginPath(const Context&, const std::string& path) override {
    return Record("PassPluginPath " + path), Status();
  }
  Status PassTelemetryRouterOutBrokerID(const Context&, std::uint32_t id) override {
    return Record("PassTelemetryRouterOutBrokerID " + std::to_string(id)), Status();
  }
  void RegisterServiceDefinitionsCB(const Context&, CallbackMapKey k, const types::TreelikeQuery& q,
                                    callbackspb::ServiceDefinitionsCallback cb) override {
    Record("RegisterServiceDefinitionsCB");
    key = k;
    query = q;
    cb("name", "/x", {});  // the server's callback does nothing
  }
  void RegisterSourceDefinitionsCB(const Context&, CallbackMapKey k, const types::TreelikeQuery& q,
                                   callbackspb::SourceDefinitionsCallback) override {
    Record("RegisterSourceDefinitionsCB");
    key = k;
    query = q;
  }
  Status SetConfig(const Context&, const types::v1::ComponentConfig& c) override {
    Record("SetConfig");
    config = c;
    return {};
  }
  void SetLogger(const Context&, logging::Logger) override {}
  Status Start(const Context&) override { return Record("Start"), start_result; }
  Status StartPluginClients(const Context&) override { return Record("StartPluginClients"), Status(); }
  types::v1::ComponentState State(const Context&) override { return Record("State"), state; }
  Status Stop(const Context&) override { return Record("Stop"), Status(); }
  Status StopPlugin(const Context&) override { return Record("StopPlugin"), Status(); }
  Status Subscribe(const Context&, const std::string& source) override {
    Record("Subscribe " + source);
    return Fail("unknown source");
  }
  void Unsubscribe(const Context&, const std::string& source) override { Record("Unsubscribe " + source); }
  Status UpdateTimeSyncManager(const Context&, const time::TimeSyncManagerParameters& p) override {
    Record("UpdateTimeSyncManager");
    params = p;
    return {};
  }

  TaskGroup tasks;
};

class FakeProcess final : public ExecClient {
 public:
  std::atomic<bool> exited{false};
  bool Exited() override { return exited.load(); }
};

class FakeConsole final : public ConsoleCache {
 public:
  std::vector<std::string> Get() override { return {"panic: boom", "exit 2"}; }
};

class NoBroker final : public ConnectionBroker {
 public:
  std::uint32_t NextId() override { return 0; }
  void AcceptAndServe(std::uint32_t, std::shared_ptr<grpc::Server>) override {}
};

}  // namespace tarvo::common::testing
