#include "main/diagnostics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "internal/components/dependency/registry/registry.h"
#include "testing/support/temp_dir.h"

namespace tarvo::entry {
namespace {

using tarvo::testing::Eventually;

class RecordingPublisher final : public instrumentation::Publisher {
 public:
  void PublishInstrumentation(const instrumentation::EndpointPtr& endpoint,
                              const instrumentation::Value& value) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(endpoint->Topic(), value);
  }
  std::vector<std::pair<std::string, instrumentation::Value>> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, instrumentation::Value>> seen_;
};

TEST(DiagnosticsTest, SyncPublishesTheLatestValueOncePerFlushToGroupAndOwnPublishers) {
  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto own = std::make_shared<RecordingPublisher>();
  auto member = std::make_shared<RecordingPublisher>();
  registry::Register(ctx, member);  // joins the registry's Publisher group
  auto hub = NewInstrumentation(ctx, {own}, std::chrono::milliseconds(50));

  auto status = hub->Endpoint("component-manager/components");
  status->Sync(1);
  status->Sync(2);  // replaces the first before the flush
  ASSERT_TRUE(Eventually([&] { return !own->Seen().empty(); }));
  ASSERT_TRUE(Eventually([&] { return !member->Seen().empty(); }));
  // Nothing new: nothing is published again.
  hub->Endpoint("other")->Sync("x");
  ASSERT_TRUE(Eventually([&] { return own->Seen().size() == 2; }));
  const auto seen = own->Seen();
  EXPECT_EQ(seen[0], (std::pair<std::string, instrumentation::Value>{"component-manager/components", 2}));
  EXPECT_EQ(seen[1].first, "other");
  EXPECT_EQ(member->Seen().front().second, 2);

  hub->Endpoint("stream/healthy")->Async(true);
  ASSERT_TRUE(Eventually([&] { return own->Seen().size() == 3; }));
  EXPECT_EQ(own->Seen()[2].second, true);
}

TEST(DiagnosticsTest, SchemaKindIsFixedByTheFirstValue) {
  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto hub = NewInstrumentation(ctx, {});
  struct Case {
    instrumentation::Value first;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {true, "boolean"},  {-3, "integer"},          {7u, "integer"},
      {1.5, "number"},    {"text", "string"},       {nlohmann::json::array({1}), "object"},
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
}

TEST(DiagnosticsTest, PageListsTheLatestValueOfEveryTopicSorted) {
  auto page = NewDiagnostics();
  EXPECT_EQ(page->Serve("GET", "/instrumentation/").body, "[]\n");
  EXPECT_EQ(page->Serve("GET", "/instrumentation/raw").body, "[]\n");

  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto hub = NewInstrumentation(ctx, {});
  page->PublishInstrumentation(hub->Endpoint("b/topic"), nlohmann::json{{"k", "<&>"}});
  page->PublishInstrumentation(hub->Endpoint("a/topic"), 1);
  page->PublishInstrumentation(hub->Endpoint("a/topic"), 2);

  auto raw = page->Serve("GET", "/instrumentation/raw");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type, "application/json");
  EXPECT_NE(raw.body.find("\\u003c\\u0026\\u003e"), std::string::npos);
  const auto list = nlohmann::json::parse(raw.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["topic"], "a/topic");
  EXPECT_EQ(list[0]["value"], 2);
  EXPECT_GE(list[0]["last_sent"].get<std::int64_t>(), 0);
  EXPECT_EQ(list[1]["value"]["k"], "<&>");
  EXPECT_TRUE(raw.body.starts_with("[{\"topic\":\"a/topic\",\"value\":2,\"last_sent\":"));

  auto text = page->Serve("GET", "/instrumentation/anything");
  EXPECT_EQ(text.content_type, "text/plain");
  EXPECT_EQ(nlohmann::json::parse(text.body).size(), 2u);
  EXPECT_TRUE(text.body.starts_with("[\n\t{\n\t\t\"topic\": \"a/topic\",\n\t\t\"value\": 2,\n")) << text.body;
  EXPECT_NE(text.body.find("\t\t\"value\": {\n\t\t\t\"k\": \"\\u003c\\u0026\\u003e\"\n\t\t},"), std::string::npos)
      << text.body;
  EXPECT_EQ(nlohmann::json::parse(text.body)[1]["value"]["k"], "<&>");

  auto refused = page->Serve("PUT", "/instrumentation/");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"Only GET is supported.\"}\n");
}

}  // namespace
}  // namespace tarvo::entry
