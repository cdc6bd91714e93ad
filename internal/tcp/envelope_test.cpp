/*
 * Checks both directions of the enveloped JSON mode: service replies and telemetry envelopes are
 * parsed from JSON text and opened, and service requests are encoded and compared as exact text.
 * The opening tests are tables of inputs with the expected result or the full error message,
 * followed by single cases for what a table row cannot hold. Error texts are compared whole, so
 * rewording one in the code breaks these tests.
 */
#include "internal/tcp/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::tcp {
namespace {

using nlohmann::json;

TEST(TcpEnvelope, RepliesAreCheckedInOrder) {
  struct Case {
    const char* value;
    std::string error;  // "" for a reply
    ReplyStatus status = ReplyStatus::kIgnored;
  };
  // A failing row has a single fault, with the properties checked before it valid, so its message
  // points to one check. The status rows cover truncation (1.9 gives 1) and the negative fraction
  // -0.5, which must not round to 0 and pass as done.
  const std::vector<Case> cases = {
      {R"([1])", "could not unmarshal envelope type"},
      {R"({"txid":7,"status":0,"payload":1})", "could not find transaction id property"},
      {R"({"txid":"a","status":"0","payload":1})", "could not find status property"},
      {R"({"txid":"a","status":0})", "could not find payload property"},
      {R"({"txid":"a","status":0,"payload":null})", "", ReplyStatus::kDone},
      {R"({"txid":"a","status":1.9,"payload":{}})", "", ReplyStatus::kIntermediate},
      {R"({"txid":"a","status":2,"payload":{}})", "", ReplyStatus::kFailed},
      {R"({"txid":"a","status":3,"payload":{}})", "", ReplyStatus::kIgnored},
      {R"({"txid":"a","status":-1,"payload":{}})", "", ReplyStatus::kIgnored},
      {R"({"txid":"a","status":-0.5,"payload":{}})", "", ReplyStatus::kIgnored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto reply = OpenServiceEnvelope(json::parse(c.value));
    if (!c.error.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().what();
    EXPECT_EQ(reply->txid, "a");
    EXPECT_EQ(reply->status, c.status);
  }

  // The payload is written again canonically; "msg" only as a text; a
  // "source" beside them does not make it an envelope.
  auto reply = OpenServiceEnvelope(json::parse(
      R"({"source":"/t","txid":"x","status":2,"msg":"broken","payload":{"z":"<a&b>","a":[1,2.5]}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"a":[1,2.5],"z":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(reply->msg, "broken");
  reply = OpenServiceEnvelope(json::parse(R"({"txid":"x","status":2,"msg":5,"payload":"p"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->msg, "");
  // The quotes stay: the payload is kept as JSON text, not as the string's contents.
  EXPECT_EQ(reply->payload, R"("p")");
}

TEST(TcpEnvelope, TelemetryEnvelopesNameTheirTopic) {
  struct Case {
    const char* value;
    // Holds the topic when ok is true and the error message otherwise.
    std::string topic_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"source":"/pump","payload":{"rpm":3}})", "pump", true},
      {R"({"source":"pump/a","payload":null})", "pump/a", true},
      {R"({"source":"//pump","payload":1})", "/pump", true},
      {R"({"source":" pump ","payload":1})", " pump ", true},
      {R"({"source":" / ","payload":1})", "invalid source", false},
      {R"({"source":"","payload":1})", "invalid source", false},
      {R"({"source":"/","payload":1})", "invalid source", false},
      {R"({"source":"pump"})", "could not find payload property (got <nil>)", false},
      {R"({"source":3,"payload":1})", "could not find source property", false},
      {R"([{"source":"pump","payload":1}])", "could not unmarshal envelope type", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto envelope = OpenEnvelope(json::parse(c.value));
    // Has to stop the test on a mismatch, because the next line reads either the value or the
    // error according to c.ok.
    ASSERT_EQ(envelope.has_value(), c.ok);
    EXPECT_EQ(c.ok ? envelope->topic : envelope.error().what(), c.topic_or_error);
  }
  auto envelope = OpenEnvelope(json::parse(R"({"source":"/pump","payload":{"rpm":3},"extra":1})"));
  ASSERT_TRUE(envelope);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(envelope->payload, (json{{"rpm", 3}}));
}

TEST(TcpEnvelope, RequestsAreCompactInTheirOrder) {
  // The length 4 is passed because the bytes contain a NUL. 68 69 00 encodes to "aGkA" and the
  // lone FF to "/w==".
  EXPECT_EQ(EncodeServiceRequest("t1", std::string("hi\x00\xff", 4), false),
            R"({"txid":"t1","payload":"aGkA/w==","cancel":false})");
  EXPECT_EQ(EncodeServiceRequest("t1", std::nullopt, false), R"({"txid":"t1","payload":null,"cancel":false})");
  // An empty payload and none at all look the same to the devices.
  EXPECT_EQ(EncodeServiceRequest("t1", std::string(), false), R"({"txid":"t1","payload":null,"cancel":false})");
  EXPECT_EQ(EncodeServiceRequest("t1", std::string("hi"), true), R"({"txid":"t1","payload":null,"cancel":true})");
  // A transaction id is quoted as any JSON text is, so it cannot break out.
  const std::string odd = EncodeServiceRequest("a\"},\"cancel\":true,\"<", std::nullopt, false);
  auto parsed = json::parse(odd);
  // The id comes back whole, quotes and braces included, and the count of 3 below shows that its
  // text added no key.
  EXPECT_EQ(parsed["txid"], "a\"},\"cancel\":true,\"<");
  EXPECT_EQ(parsed["cancel"], false);
  EXPECT_EQ(parsed.size(), 3u);
}

}  // namespace
}  // namespace tarvo::tcp
