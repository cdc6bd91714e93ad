#include "internal/instrumentation/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/instrumentation/diagnostics.h"
#include "testing/support/temp_dir.h"

namespace tarvo::instrumentation {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

class RecordingPublisher final : public Publisher {
 public:
  void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) override {
    const core::MutexLock lock(mu_);
    seen_.emplace_back(endpoint->Topic(), value);
    endpoints_.push_back(endpoint);
  }
  std::vector<std::pair<std::string, Value>> Seen() const {
    const core::MutexLock lock(mu_);
    return seen_;
  }
  EndpointPtr Last() const {
    const core::MutexLock lock(mu_);
    return endpoints_.back();
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::pair<std::string, Value>> seen_ TARVO_GUARDED_BY(mu_);
  std::vector<EndpointPtr> endpoints_ TARVO_GUARDED_BY(mu_);
};

class OwnSchema final : public Schemable {
 public:
  std::string Schema(std::string_view id) const override { return "{\"$id\":\"" + std::string(id) + "\",\"own\":1}"; }
};

TEST(InstrumentationHub, SyncPublishesTheLatestValueOncePerFlushToGroupAndOwnPublishers) {
  ScopedManualClock clock;
  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto own = std::make_shared<RecordingPublisher>();
  auto member = std::make_shared<RecordingPublisher>();
  registry::Register(ctx, member);  // joins the registry's Publisher group
  auto hub = New(ctx, {WithPublisher({own})});

  auto status = hub->Endpoint("component-manager/components");
  status->Sync(1);
  status->Sync(2);
  status->Sync(3);  // the last of three within the period
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !own->Seen().empty() && !member->Seen().empty(); }));
  clock.Advance(1s);  // nothing new: nothing published again
  hub->Endpoint("other")->Sync("x");
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return own->Seen().size() == 2; }));
  const auto seen = own->Seen();
  EXPECT_EQ(seen[0], (std::pair<std::string, Value>{"component-manager/components", 3}));
  EXPECT_EQ(seen[1].first, "other");
  EXPECT_EQ(member->Seen().front().second, 3);

  // Async goes at once, without a tick, and leaves nothing for the flush.
  hub->Endpoint("stream/healthy")->Async(false);
  ASSERT_TRUE(Eventually([&] { return own->Seen().size() == 3; }));
  EXPECT_EQ(own->Seen()[2].second, false);
  clock.Advance(1s);
  EXPECT_FALSE(Eventually([&] { return own->Seen().size() > 3; }, 200ms));
}

// A document its owner records again every period is handed to the
// publishers as it is, never copied, and a value recorded after it replaces
// it; a null document records nothing.
class AddressRecorder final : public Publisher {
 public:
  void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) override {
    const core::MutexLock lock(mu_);
    seen_.emplace_back(endpoint->Topic(), &value, value);
  }
  std::vector<std::tuple<std::string, const Value*, Value>> Seen() const {
    const core::MutexLock lock(mu_);
    return seen_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::tuple<std::string, const Value*, Value>> seen_ TARVO_GUARDED_BY(mu_);
};

TEST(InstrumentationHub, ASharedSyncValueIsPublishedEachPeriodWithoutACopy) {
  ScopedManualClock clock;
  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto own = std::make_shared<AddressRecorder>();
  auto hub = New(ctx, {WithPublisher({own})});
  const auto document = std::make_shared<const Value>(Value{{"kinds", {"a", "b"}}});
  auto available = hub->Endpoint("component-manager/available");
  for (std::size_t period = 1; period <= 2; ++period) {
    available->SyncShared(document);
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return own->Seen().size() == period; }));
  }
  for (const auto& [topic, address, value] : own->Seen()) {
    EXPECT_EQ(topic, "component-manager/available");
    EXPECT_EQ(address, document.get()) << "the owner's document itself";
    EXPECT_EQ(value, *document);
  }
  EXPECT_EQ(nlohmann::json::parse(available->Schema(""))["type"], "object");

  available->SyncShared(document);
  available->Sync(Value{{"kinds", {"a"}}});  // the later value wins
  available->SyncShared(nullptr);            // and a null one records nothing
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return own->Seen().size() == 3; }));
  EXPECT_EQ(std::get<2>(own->Seen()[2]), (Value{{"kinds", {"a"}}}));

  // Through a tenant's wrapper and on an endpoint that keeps no value.
  auto member = std::make_shared<RecordingPublisher>();
  const Context parent = registry::ContextWithRegistry(Context::Background(), nullptr);
  registry::Register(parent, member);
  const Context tenant = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto tenant_hub = New(tenant, {WithPublisher({NewPublisherWrapper(NewFanoutPublisher(parent), "tenant/t1")})});
  tenant_hub->Endpoint("component-manager/available")->SyncShared(document);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return member->Seen().size() == 1; }));
  EXPECT_EQ(member->Seen()[0], (std::pair<std::string, Value>{"tenant/t1/component-manager/available", *document}));
  NoopEndpoint("x")->SyncShared(document);
}

TEST(InstrumentationHub, AfterTheContextEndsSyncValuesAreNotPublished) {
  ScopedManualClock clock;
  auto [base, cancel] = WithCancel(registry::ContextWithRegistry(Context::Background(), nullptr));
  auto own = std::make_shared<RecordingPublisher>();
  auto hub = New(base, {WithPublisher({own})});
  hub->Endpoint("a")->Sync(1);
  cancel();
  clock.Advance(2s);
  EXPECT_FALSE(Eventually([&] { return !own->Seen().empty(); }, 200ms));
}

TEST(InstrumentationHub, SchemaKindIsFixedByTheFirstValueOrRecord) {
  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto hub = New(ctx);
  struct Case {
    Value first;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {true, "boolean"},   {-3, "integer"},    {7u, "integer"},
      {1.5, "number"},     {"text", "string"}, {nlohmann::json::array({1}), "object"},
      {nullptr, "object"}, {nlohmann::json::object(), "object"},
  };
  for (const auto& c : cases) {
    auto endpoint = hub->Endpoint("/a//b/");
    EXPECT_EQ(endpoint->Schema("/tarvo"), "");  // no value yet
    EXPECT_EQ(endpoint->Expect(c.first), endpoint);
    endpoint->Sync("a later text changes nothing");
    EXPECT_EQ(endpoint->Schema("/tarvo/agent"),
              "{\"$id\":\"/tarvo/agent/a/b\",\"$schema\":\"http://json-schema.org/draft-07/schema#\",\"type\":\"" +
                  c.kind + "\"}");
    EXPECT_EQ(endpoint->Topic(), "/a//b/");
  }
  EXPECT_EQ(nlohmann::json::parse(hub->Endpoint("x/./y/../z")->Expect(1)->Schema(""))["$id"], "/x/z");
  EXPECT_EQ(nlohmann::json::parse(hub->Endpoint("/a/b")->Expect(1)->Schema("/robot/agent"))["$id"],
            "/robot/agent/a/b");

  // A record brings its own document; a later plain value changes nothing.
  auto record = hub->Endpoint("telemetry/heartbeat");
  record->Expect(std::make_shared<OwnSchema>());
  record->Expect(Value(0));
  EXPECT_EQ(record->Schema("/tarvo/agent"), "{\"$id\":\"/tarvo/agent/telemetry/heartbeat\",\"own\":1}");
  // And a record after a plain value changes nothing either.
  auto plain = hub->Endpoint("n")->Expect(Value(0));
  plain->Expect(std::make_shared<OwnSchema>());
  EXPECT_EQ(nlohmann::json::parse(plain->Schema(""))["type"], "integer");
}

TEST(InstrumentationHub, ATenantHubReachesTheParentsPublishersUnderItsPrefix) {
  ScopedManualClock clock;
  const Context parent = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto member = std::make_shared<RecordingPublisher>();
  registry::Register(parent, member);
  const Context tenant = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto hub = New(tenant, {WithPublisher({NewPublisherWrapper(NewFanoutPublisher(parent), "tenant/t1/instrumentation")})});
  hub->Endpoint("commands/x/healthy")->Async(true);
  ASSERT_TRUE(Eventually([&] { return member->Seen().size() == 1; }));
  EXPECT_EQ(member->Seen()[0].first, "tenant/t1/instrumentation/commands/x/healthy");
  const auto wrapped = member->Last();
  EXPECT_EQ(nlohmann::json::parse(wrapped->Schema("/tarvo/agent"))["$id"],
            "/tarvo/agent/tenant/t1/instrumentation/commands/x/healthy");
  EXPECT_EQ(wrapped->Expect(1), wrapped);  // the wrapper, not the inner endpoint
}

TEST(DiagnosticsPage, ListsTheLatestValueOfEveryTopicSorted) {
  auto page = NewDiagnostics();
  auto serve = [&](const std::string& method, const std::string& path) {
    diagnostics::Response response;
    diagnostics::Request request;
    request.method = method;
    request.path = path;
    page->ServeHTTP(response, request);
    return response;
  };
  EXPECT_EQ(serve("GET", "/instrumentation/").body, "[]\n");
  EXPECT_EQ(serve("GET", "/instrumentation/raw").body, "[]\n");

  page->PublishInstrumentation(NoopEndpoint("b/topic"), nlohmann::json{{"k", "<&>"}});
  page->PublishInstrumentation(NoopEndpoint("a/topic"), 1);
  page->PublishInstrumentation(NoopEndpoint("a/topic"), 2);

  auto raw = serve("GET", "/instrumentation/raw");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.Header("content-type"), "application/json");
  EXPECT_NE(raw.body.find("\\u003c\\u0026\\u003e"), std::string::npos);
  const auto list = nlohmann::json::parse(raw.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["value"]["k"], "<&>");
  EXPECT_TRUE(raw.body.starts_with("[{\"topic\":\"a/topic\",\"value\":2,\"last_sent\":"));

  for (const std::string path : {"/instrumentation/", "/instrumentation/anything"}) {
    auto text = serve("GET", path);
    EXPECT_EQ(text.Header("content-type"), "text/plain");
    EXPECT_TRUE(text.body.starts_with("[\n\t{\n\t\t\"topic\": \"a/topic\",\n\t\t\"value\": 2,\n")) << text.body;
    EXPECT_NE(text.body.find("\t\t\"value\": {\n\t\t\t\"k\": \"\\u003c\\u0026\\u003e\"\n\t\t},"), std::string::npos)
        << text.body;
    EXPECT_TRUE(text.body.ends_with("\n\t}\n]\n"));
  }
  for (const std::string method : {"POST", "PUT"}) {
    auto refused = serve(method, "/instrumentation/");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.body, "{\"error\":\"Only GET is supported.\"}\n");
  }
}

TEST(DiagnosticsPage, LastSentCountsNanosecondsSinceThePublication) {
  ScopedManualClock clock;
  auto page = NewDiagnostics();
  page->PublishInstrumentation(NoopEndpoint("t"), 1);
  clock.Advance(2500ms);
  diagnostics::Response response;
  diagnostics::Request request;
  request.method = "GET";
  request.path = "/instrumentation/raw";
  page->ServeHTTP(response, request);
  EXPECT_EQ(nlohmann::json::parse(response.body)[0]["last_sent"], 2500000000);
}

TEST(DiagnosticsPage, IsServedOverHttpWithItsRouteOnTheIndex) {
  auto page = NewDiagnostics();
  auto server = diagnostics::NewServer(logging::Nop(), {diagnostics::WithLogLevel(), DiagnosticsHandler(page)});
  diagnostics::Request index;
  index.method = "GET";
  index.path = "/";
  const auto body = server->Serve(index).body;
  EXPECT_NE(body.find("<a href=\"/instrumentation/\">/instrumentation/</a></h2>\n<p>Agent Instrumentation</p>"),
            std::string::npos)
      << body;
  EXPECT_LT(body.find("/instrumentation/"), body.find("/logging"));
}

}  // namespace
}  // namespace tarvo::instrumentation
