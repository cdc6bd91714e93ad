#include "corelib-shared/v2/types/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control_json.h"

namespace tarvo::types {
namespace {

using namespace std::chrono_literals;

TarvoURI RouterStatus() {
  TarvoURI u;
  u.Path.Callsign = "ops";
  u.Path.Project = "p-beta";
  u.Path.Component = "router";
  u.Path.Topic = "status";
  u.Query = QueryMap{{"a", {"1"}}};
  return u;
}

TEST(ControlMessage, FromTopicText) {
  const TimePoint created = std::chrono::system_clock::time_point(1700000000s);
  struct Case {
    std::string destination;
    TarvoURIPath want;
  };
  const Case cases[] = {
      {"ops.p-beta/router/status", {.Project = "p-beta", .Callsign = "ops", .Component = "router", .Topic = "status"}},
      {"status", {.Topic = "status"}},  // fewer than three pieces: the whole text is the topic
  };
  for (const auto& c : cases) {
    auto m = NewControlMessageAtTimeFromTopic("go", {{"k", "v"}}, created, c.destination, "tx-1");
    const auto uri = m->Endpoint();
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->Path, c.want) << c.destination;
    EXPECT_EQ(uri->Scheme, "") << c.destination;
    EXPECT_EQ(uri->Authority, "") << c.destination;
    EXPECT_EQ(m->Created(), created);
    EXPECT_EQ(m->TxID(), "tx-1");
    EXPECT_EQ(m->Payload(), "go");
    EXPECT_EQ(m->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

TEST(ControlMessage, AccessorsReturnCopies) {
  const TarvoURI dest = RouterStatus();
  const auto before = time::Now();
  auto m = NewControlMessage("abc", {{"k", "v"}}, dest, "tx-1");
  EXPECT_GE(m->Created(), before);
  EXPECT_LE(m->Created(), time::Now());

  std::string p = m->Payload();
  p[0] = 'X';
  EXPECT_EQ(m->Payload(), "abc");

  auto meta = m->Meta();
  meta["k"] = "changed";
  meta["new"] = "x";
  EXPECT_EQ(m->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));

  auto e1 = m->Endpoint();
  auto e2 = m->Endpoint();
  EXPECT_NE(e1.get(), e2.get());
  e1->Path.Topic = "changed";
  (*e1->Query)["a"].push_back("2");
  EXPECT_EQ(m->Endpoint()->Path.Topic, "status");
  EXPECT_EQ(*m->Endpoint()->Query, (QueryMap{{"a", {"1"}}}));
}

TEST(ControlMessage, AgentMessageSharesItsEndpoint) {
  auto uri = std::make_shared<TarvoURI>(RouterStatus());
  auto m = agent::NewControlMessage("abc", {{"k", "v"}}, uri, "tx-9");
  EXPECT_EQ(m->Endpoint().get(), uri.get());
  EXPECT_EQ(m->TxID(), "tx-9");
  EXPECT_EQ(m->Payload(), "abc");

  auto nil = agent::NilControlMessage();
  EXPECT_EQ(nil->TxID(), "");
  EXPECT_EQ(nil->Payload(), "");
  EXPECT_TRUE(nil->Meta().empty());
  const auto e1 = nil->Endpoint();
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e1->ToCanonical(), TarvoURI{}.ToCanonical());
  EXPECT_EQ(e1->Path, TarvoURIPath{});
  EXPECT_NE(nil->Endpoint().get(), e1.get());  // a new URI each time
  const auto before = time::Now();
  EXPECT_GE(nil->Created(), before);

  // A null endpoint reads as an empty URI.
  auto no_uri = agent::NewControlMessage("", {}, nullptr, "tx");
  ASSERT_NE(no_uri->Endpoint(), nullptr);
  EXPECT_EQ(no_uri->Endpoint()->Path, TarvoURIPath{});
}

TEST(ControlMessage, DiagnosticText) {
  auto m = NewControlMessageAtTimeFromTopic("go", {{"a", "1"}, {"b", "2"}},
                                            std::chrono::system_clock::time_point(1700000000s), "nonsense", "tx-1");
  const std::string text = m->String();
  EXPECT_EQ(text.rfind("{payload: go, meta: map[a:1 b:2], created: ", 0), 0u) << text;
  EXPECT_NE(text.find(", txID: tx-1}"), std::string::npos) << text;
  EXPECT_NE(text.find("endpoint: " + m->Endpoint()->ToCanonical() + ","), std::string::npos) << text;
}

TEST(CallableRequest, NewCallableRequestSharesEndpointCopiesMeta) {
  auto uri = std::make_shared<TarvoURI>(RouterStatus());
  const TimePoint created = std::chrono::system_clock::time_point(1700000000s);
  DefaultCallableRequest r(uri, "abc", "tx-1", {{"k", "v"}}, created);
  auto copy = NewCallableRequest(r);
  EXPECT_EQ(copy->Endpoint().get(), uri.get());
  EXPECT_EQ(copy->Payload(), "abc");
  EXPECT_EQ(copy->TxID(), "tx-1");
  EXPECT_EQ(copy->Meta(), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(copy->Created(), created);
}

TEST(CallableRequest, JSONForm) {
  auto uri = std::make_shared<TarvoURI>(RouterStatus());
  const TimePoint created = std::chrono::system_clock::time_point(1700000000s) + 5ms;
  DefaultCallableRequest r(uri, "abc", "tx-1", {{"k", "v"}}, created);
  const auto j = CallableRequestToJSON(r);

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "payload", "txid", "meta", "created"}));
  EXPECT_EQ(j["payload"], "YWJj");
  EXPECT_EQ(j["txid"], "tx-1");
  EXPECT_EQ(j["meta"], nlohmann::ordered_json({{"k", "v"}}));
  EXPECT_EQ(j["created"], time::FormatRFC3339Nano(created));
  EXPECT_NE(j["created"].get<std::string>().find(".005"), std::string::npos);
  EXPECT_EQ(j["endpoint"], nlohmann::ordered_json::parse(ToJSON(*uri)));
}

TEST(Base64, RoundTripAndMalformed) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(internal::EncodeBase64(c.bytes), c.text);
    auto back = internal::DecodeBase64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  for (std::string bad : {"YWJ", "YW=j", "Y===", "YW!j", "YQ==YQ=="}) {
    EXPECT_FALSE(internal::DecodeBase64(bad)) << bad;
  }
}

TEST(CallableDefinition, JSONForm) {
  CallableDefinition d;
  d.Schema = {R"({"type":"object"})", R"({"type":"string"})"};
  d.Hash = "00ff";
  const nlohmann::json j = d;
  EXPECT_EQ(
      j.dump(),
      R"({"children":null,"hash":"00ff","schema":{"request":"{\"type\":\"object\"}","response":"{\"type\":\"string\"}"}})");
  EXPECT_EQ(j.get<CallableDefinition>(), d);

  d.Children = {"a", "b"};
  const nlohmann::json with_children = d;
  EXPECT_EQ(with_children["children"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(with_children.get<CallableDefinition>(), d);
}

TEST(TreelikeQuery, JSONForm) {
  const auto q =
      nlohmann::json::parse(R"({"type":0,"data":{"path":"camera/*","showHidden":true}})").get<TreelikeQuery>();
  EXPECT_EQ(q.Type, kTreelikeQueryByPath);
  ASSERT_NE(q.Data, nullptr);
  EXPECT_EQ((*q.Data)["path"], "camera/*");

  const auto all = nlohmann::json::parse(R"({"type":1})").get<TreelikeQuery>();
  EXPECT_EQ(all.Type, kTreelikeQueryAll);
  EXPECT_EQ(all.Data, nullptr);
  EXPECT_EQ(nlohmann::json(all).dump(), R"({"data":null,"type":1})");

  EXPECT_THROW(nlohmann::json::parse(R"({"type":0,"data":[1]})").get<TreelikeQuery>(), nlohmann::json::exception);
}

TEST(CommandStatus, Reports) {
  using K = CommandStatusReport;
  struct Case {
    std::uint32_t status;
    K::Kind kind;
    std::string_view name;
    std::string_view message;
  };
  const Case cases[] = {
      {0, K::kAck, "RECEIVED", ""},
      {1, K::kAck, "PROGRESS", ""},
      {2, K::kReturn, "", ""},
      {3, K::kResult, "CANCELLED", ""},
      {4, K::kResult, "COMPLETE_SUCCESS", ""},
      {5, K::kResult, "COMPLETE_ERROR", ""},
      {6, K::kResult, "TIMED_OUT", ""},
      {7, K::kResult, "REJECTED_ID", ""},
      {8, K::kResult, "REJECTED_PARAMS", ""},
      {9, K::kResult, "REJECTED_PARAMS", ""},
      {10, K::kResult, "FATAL", ""},
      {11, K::kResult, "FATAL", "unhandled command response status"},
  };
  for (const auto& c : cases) {
    const auto r = ReportCommandStatus(c.status);
    EXPECT_EQ(r.kind, c.kind) << c.status;
    EXPECT_EQ(r.status, c.name) << c.status;
    EXPECT_EQ(r.message, c.message) << c.status;
    EXPECT_EQ(IsIntermediateCommandStatus(c.status), c.status <= 2) << c.status;
  }
}

}  // namespace
}  // namespace tarvo::types
