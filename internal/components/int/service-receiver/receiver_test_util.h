// What the service receiver's tests share: a registry like the agent's (the
// robot p-alpha/rover7, its token, the real inward service router and a
// component offering test services), the platform double as the gateway, and
// readers of what the receiver sent up the stream.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/auth/auth.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/service-receiver/receiver.h"
#include "internal/components/int/service-router-in/router.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/init.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::service_receiver::testutil {

namespace pb = ::placemat::v1;
using namespace std::chrono_literals;

inline constexpr const char* kRegister = "/placemat.v1.ServiceReceiver/RegisterReceiver";

// The robot's identity holder, with a fixed identity.
class FixedAuther final : public auth::Auther {
 public:
  explicit FixedAuther(std::string token)
      : id_(auth::NewRobotIdentity("rover7", "p-alpha", "", std::move(token), "")) {}
  void ForceTokenExpire() override { ++forced; }
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return std::shared_ptr<auth::RobotIdentity>(id_); }
  void RefreshTokenCB(auth::TokenRefresher) override {}
  std::atomic<int> forced = 0;

 private:
  std::shared_ptr<auth::DefaultRobotIdentity> id_;
};

// The component offering the services the calls go to.
class Provider final : public embedded_types::DefaultCallable {
 public:
  ~Provider() override {
    relays_.stop();
    DefaultCallableStop();
  }

  // While set, calls answer through a buffered queue that a task of the
  // provider's fills, as a component whose sends must not wait would.
  std::atomic<bool> buffered{false};

  Result<types::CallableResponseQueue> HandleCall(const Context& ctx,
                                                  std::shared_ptr<types::CallableRequest> request) override {
    auto answers = DefaultCallable::HandleCall(ctx, std::move(request));
    if (!answers || !buffered) {
      return answers;
    }
    auto out = std::make_shared<Channel<types::CallableResponse>>();
    relays_.spawn([in = *answers, out, ctx](const Context&) {
      while (auto answer = in->receive(ctx)) {
        if (!out->send(std::move(*answer))) {
          break;
        }
      }
      in->close_discarding();
      out->close();
    });
    return out;
  }

 private:
  TaskGroup relays_;
};

inline types::CallableResponse Answer(types::CallableResultStatus status, std::string msg, std::string payload = "") {
  return {.Status = status,
          .Msg = std::move(msg),
          .Payload = std::move(payload),
          .TxID = "",
          .Meta = {},
          .Created = time::Now()};
}

// A service that sends the answers (each waiting for the reader) and closes
// its queue; when `hold` is set it first waits for its context to end, which
// it records.
inline types::CallableImp Service(std::vector<types::CallableResponse> answers, bool hold = false,
                                  std::shared_ptr<std::atomic<bool>> ended = nullptr) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  auto handler = [answers, hold, ended](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                        types::CallableResponseQueue responses) {
    for (auto answer : answers) {
      if (answer.Payload == "<echo>") {
        answer.Payload = request->Payload();
      }
      answer.TxID = request->TxID();
      if (!responses->send(ctx, std::move(answer))) {
        break;
      }
    }
    if (hold) {
      ctx.wait();
      if (ended) {
        *ended = true;
      }
    }
    responses->close();
  };
  return types::CallableImp{std::move(definition), std::move(handler)};
}

// Keeps every value published, by topic, with how it was published.
class PublishedValues final : public instrumentation::Instrumentation {
 public:
  struct Published {
    bool async = false;
    instrumentation::Value value;
  };
  class Recorder final : public instrumentation::Endpoint {
   public:
    Recorder(PublishedValues& owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& v) override { owner_.Record(topic_, true, v); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& v) override { owner_.Record(topic_, false, v); }
    std::string Topic() override { return topic_; }

   private:
    PublishedValues& owner_;
    std::string topic_;
  };

  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Recorder>(*this, std::string(topic));
  }
  void Record(const std::string& topic, bool async, const instrumentation::Value& v) {
    const core::MutexLock lock(mu_);
    values_[topic].push_back({async, v});
  }
  std::vector<Published> Values(const std::string& topic) {
    const core::MutexLock lock(mu_);
    return values_[topic];
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::vector<Published>> values_ TARVO_GUARDED_BY(mu_);
};

// The tenant side of a unit test's agent: a registry whose logger keeps
// every line in memory at trace level, the robot p-alpha/rover7 with a fixed
// token, the host "9.8.7" and recorded instrumentation, and the platform
// reached at the gRPC address given. The owner calls cancel when done.
struct RobotContext {
  void BuildRobot(const std::string& grpc, std::string token = "token-1") {
    auto [base, end] = WithCancel(Context());
    cancel = end;
    log = logging::Logger().with_output(lines).with_level(logging::Severity::kTrace);
    ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>(log));
    registry::Register(ctx, std::make_shared<logging::Logger>(log));
    std::shared_ptr<types::TarvoURIBuilder> builder =
        types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
    registry::Register(ctx, builder);
    registry::Register(ctx, std::shared_ptr<auth::Auther>(auther = std::make_shared<FixedAuther>(std::move(token))));
    registry::Register(ctx, types::NewHost("9.8.7", "b1", "r1"));
    registry::Register(ctx, std::shared_ptr<instrumentation::Instrumentation>(published));
    auto uris = types::NewPlatformURI("http://127.0.0.1:1", grpc, "", "http://127.0.0.1:1");
    EXPECT_TRUE(uris.has_value());
    registry::Register(ctx, *uris);
  }
  std::size_t LogCount(std::string_view msg) const { return ::tarvo::testing::LogEntriesWith(*lines, msg).size(); }

  std::shared_ptr<logging::MemoryOutput> lines = std::make_shared<logging::MemoryOutput>();
  logging::Logger log;
  CancelFunc cancel;
  Context ctx;
  std::shared_ptr<FixedAuther> auther;
  std::shared_ptr<PublishedValues> published = std::make_shared<PublishedValues>();
};

// The agent's side: registry, inward router, provider and receiver, against
// the double. Nothing runs until Start.
struct ReceiverEnv : RobotContext {
  explicit ReceiverEnv(std::string token = "token-1") {
    auto started = testing::PlatformDouble::Start();
    if (!started) {
      ADD_FAILURE() << started.error().what();
      return;
    }
    platform = std::move(*started);
    Build(platform->grpc_address(), std::move(token));
  }

  // Against a double the test started, reached at the gRPC address given.
  ReceiverEnv(std::unique_ptr<testing::PlatformDouble> started, const std::string& grpc, std::string token)
      : platform(std::move(started)) {
    Build(grpc, std::move(token));
  }

  void Build(const std::string& grpc, std::string token) {
    BuildRobot(grpc, std::move(token));

    EXPECT_TRUE(inward->SetConfig({}).has_value());
    EXPECT_TRUE(inward->Start(ctx).has_value());
    registry::Register(ctx, std::shared_ptr<types::InwardServiceRouter>(inward));

    provider_ctx = dependency::Inherit(ctx);
    registry::Register(provider_ctx, types::NewComponentName("test", "provider"));
    embedded_types::InitEmbeddedTypes(*provider, provider_ctx);
    registry::Register(provider_ctx, std::shared_ptr<types::Callable>(provider));

    receiver_ctx = dependency::Inherit(ctx);
    registry::Register(receiver_ctx, types::NewComponentName(kKind, "receiver1"));
    receiver->SetLog(log);
    embedded_types::InitEmbeddedTypes(*receiver, receiver_ctx);
  }

  ~ReceiverEnv() {
    if (receiver != nullptr &&
        (receiver->State() == types::v1::ComponentStarted || receiver->State() == types::v1::ComponentStarting)) {
      (void)receiver->Stop();
    }
    (void)inward->Stop();
    cancel();
    if (platform) {
      platform->Stop();
    }
  }

  Status Start(nlohmann::json settings = nlohmann::json::object()) {
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
    if (auto set = receiver->SetConfig(config); !set) {
      return set;
    }
    return receiver->Start(receiver_ctx);
  }

  std::vector<nlohmann::json> Logged(std::string_view msg) const { return ::tarvo::testing::LogEntriesWith(*lines, msg); }

  // Everything the receiver sent up its streams but heartbeats.
  std::vector<pb::ResponseChannelMessage> Sent() const {
    std::vector<pb::ResponseChannelMessage> out;
    for (auto& message : platform->Received<pb::ResponseChannelMessage>(kRegister)) {
      if (!message.has_heartbeat()) {
        out.push_back(std::move(message));
      }
    }
    return out;
  }
  std::size_t Heartbeats() const {
    std::size_t n = 0;
    for (const auto& message : platform->Received<pb::ResponseChannelMessage>(kRegister)) {
      n += message.has_heartbeat() ? 1 : 0;
    }
    return n;
  }
  bool WaitForSent(std::size_t n) const {
    return ::tarvo::testing::Eventually([&] { return Sent().size() >= n; });
  }

  // Pushes the message down the open stream and waits until the receiver
  // has handled it.
  bool PushAndWait(const pb::RequestChannelMessage& message) {
    const std::size_t before = LogCount("received service stream message");
    if (!platform->Push(kRegister, message)) {
      return false;
    }
    return ::tarvo::testing::Eventually([&] { return LogCount("received service stream message") > before; });
  }

  std::unique_ptr<testing::PlatformDouble> platform;
  Context provider_ctx;
  Context receiver_ctx;
  std::shared_ptr<service_router_in::Router> inward = std::make_shared<service_router_in::Router>();
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

inline pb::RequestChannelMessage Heartbeat() {
  pb::RequestChannelMessage message;
  message.mutable_heartbeat();
  return message;
}

inline pb::ServiceRequestHeader Header(const std::string& service, pb::ServiceResponseLevel level,
                                       const std::string& callsign = "rover7") {
  pb::ServiceRequestHeader header;
  header.mutable_source()->mutable_path()->set_project("p-alpha");
  header.mutable_source()->mutable_path()->set_callsign(callsign);
  header.mutable_source()->mutable_path()->set_component("provider");
  header.mutable_source()->mutable_path()->set_topic(service);
  header.set_responselevel(level);
  return header;
}

inline pb::RequestChannelMessage Request(const std::string& tx, pb::ServiceRequestHeader header,
                                         std::string payload = "{}") {
  pb::RequestChannelMessage message;
  auto* request = message.mutable_requests()->add_requests();
  request->mutable_uid()->set_hash(tx);
  *request->mutable_header() = std::move(header);
  request->set_payload(std::move(payload));
  return message;
}

inline pb::RequestChannelMessage Cancellation(const std::string& tx) {
  pb::RequestChannelMessage message;
  message.mutable_cancellations()->add_cancellations()->mutable_uid()->set_hash(tx);
  return message;
}

// One sent message as a short text, for comparing sequences: "ack RECEIVED",
// "ack PROGRESS half way", "return 4", "result COMPLETE_SUCCESS", "empty",
// "chunk 0/4 header", "chunk 1/4 body 102400", "chunk 0/2 result FATAL x".
inline std::string Summary(const pb::ResponseChannelMessage& message) {
  if (message.has_responses()) {
    if (message.responses().responses().empty()) {
      return "empty";
    }
    std::string out;
    for (const auto& r : message.responses().responses()) {
      if (!out.empty()) {
        out += "; ";
      }
      if (r.has_ack()) {
        out +=
            "ack " + pb::AckStatus_Name(r.ack().status()) + (r.ack().message().empty() ? "" : " " + r.ack().message());
      } else if (r.has_result()) {
        out += "result " + pb::ResultStatus_Name(r.result().status()) +
               (r.result().message().empty() ? "" : " " + r.result().message());
      } else if (r.has_return_()) {
        out += "return " + r.return_().payload();
      }
    }
    return out;
  }
  std::string out;
  for (const auto& c : message.chunks().chunks()) {
    out += "chunk " + std::to_string(c.chunkindex()) + "/" + std::to_string(c.chunkcount());
    if (c.has_header()) {
      out += " header";
    } else if (c.has_payload()) {
      out += " body " + std::to_string(c.payload().size());
    } else if (c.has_result()) {
      out += " result " + pb::ResultStatus_Name(c.result().status()) + " " + c.result().message();
    }
  }
  return out;
}

// The summaries of the messages about one call, in order.
inline std::vector<std::string> Summaries(const std::vector<pb::ResponseChannelMessage>& messages,
                                          const std::string& tx) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    bool about = false;
    bool empty = message.has_responses() && message.responses().responses().empty();
    for (const auto& r : message.responses().responses()) {
      about = about || r.uid().hash() == tx;
    }
    for (const auto& c : message.chunks().chunks()) {
      about = about || c.uid().hash() == tx;
    }
    if (about || empty) {
      out.push_back(Summary(message));
    }
  }
  return out;
}

}  // namespace tarvo::kinds::service_receiver::testutil
