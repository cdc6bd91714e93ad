#include "internal/components/int/tunnel/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/tunnel/common.h"

namespace tarvo::kinds::tunnel {
namespace {

Candidate Relayed() {
  return {.Foundation = "4",
          .Priority = 4294967295U,
          .Address = "10.1.2.3",
          .Protocol = 1,
          .Port = 65535,
          .Type = 4,
          .Component = 1,
          .RelatedAddress = "192.0.2.1",
          .RelatedPort = 3478,
          .TCPType = ""};
}

TEST(TunnelMessages, RequestWritesEveryMemberInOrderAndReadsBack) {
  const Request request{.Address = "127.0.0.1:22", .SDP = {.Kind = 1, .SDP = "v=0\r\n"}, .Candidates = {Relayed()}};
  const std::string text = EncodeRequest(request);
  EXPECT_EQ(text,
            R"({"address":"127.0.0.1:22","sdp":{"type":1,"sdp":"v=0\r\n"},"candidates":[{"foundation":"4",)"
            R"("priority":4294967295,"address":"10.1.2.3","protocol":1,"port":65535,"type":4,"component":1,)"
            R"("relatedAddress":"192.0.2.1","relatedPort":3478,"tcpType":""}]})");
  auto decoded = DecodeRequest(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().what();
  EXPECT_EQ(decoded->Address, request.Address);
  EXPECT_EQ(decoded->SDP, request.SDP);
  EXPECT_EQ(decoded->Candidates, request.Candidates);
}

TEST(TunnelMessages, EmptyMessagesStillCarryEveryMember) {
  EXPECT_EQ(EncodeRequest({}), R"({"address":"","sdp":{"type":0,"sdp":""},"candidates":[]})");
  EXPECT_EQ(EncodeResponse({.ID = "abc", .SDP = {.Kind = 3, .SDP = "x"}, .Candidates = {}}),
            R"({"id":"abc","sdp":{"type":3,"sdp":"x"},"candidates":[]})");
}

TEST(TunnelMessages, DecodingTakesAnyOrderIgnoresUnknownMembersAndZeroesAbsentOnes) {
  auto response = DecodeResponse(
      R"({"candidates":[{"port":9,"extra":true,"type":1}],"unknown":{"a":[1]},"sdp":{"sdp":"s","type":3},"id":"h"})");
  ASSERT_TRUE(response.has_value()) << response.error().what();
  EXPECT_EQ(response->ID, "h");
  EXPECT_EQ(response->SDP, (Description{.Kind = 3, .SDP = "s"}));
  ASSERT_EQ(response->Candidates.size(), 1U);
  EXPECT_EQ(response->Candidates[0], (Candidate{.Port = 9, .Type = 1}));

  auto bare = DecodeRequest(R"({"address":"a:1"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->Candidates.empty());
  // A description without kind decodes; only its use fails.
  EXPECT_EQ(bare->SDP.Kind, 0);
  EXPECT_FALSE(ToSessionDescription(bare->SDP).has_value());
}

// A refusal names the member by its own key, whatever its depth, and an
// integer member the value it was given.
TEST(TunnelMessages, WrongTypesAndWidthsFailTheWholeMessage) {
  const auto unreadable = [](const std::string& text) {
    auto parsed = canonical_json::Parse(text);
    return parsed ? std::string() : std::string(parsed.error().what());
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"", unreadable("")},
      {"not json", unreadable("not json")},
      {std::string(600, '['), unreadable(std::string(600, '['))},
      {"[]", "json: cannot unmarshal array into an object"},
      {"null", "json: cannot unmarshal null into an object"},
      {R"({"address":5})", R"(json: cannot unmarshal number into field "address" of type string)"},
      {R"({"sdp":{"type":"offer","sdp":"v=0"}})",
       R"(json: cannot unmarshal string "offer" into field "type" of an integer type)"},
      {R"({"sdp":"v=0"})", R"(json: cannot unmarshal string into field "sdp" of type object)"},
      {R"({"sdp":{"type":1.5}})", R"(json: cannot unmarshal number 1.5 into field "type" of an integer type)"},
      {R"({"sdp":{"type":1,"sdp":[]}})", R"(json: cannot unmarshal array into field "sdp" of type string)"},
      {R"({"sdp":{"type":9223372036854775808}})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "type" of an integer type)"},
      {R"({"candidates":{}})", R"(json: cannot unmarshal object into field "candidates" of type array)"},
      {R"({"candidates":[null]})", R"(json: cannot unmarshal null into field "candidates" of type candidate)"},
      {R"({"candidates":[{},7]})", R"(json: cannot unmarshal number into field "candidates" of type candidate)"},
      {R"({"candidates":[{"port":65536}]})",
       R"(json: cannot unmarshal number 65536 into field "port" of an integer type)"},
      {R"({"candidates":[{"port":-1}]})", R"(json: cannot unmarshal number -1 into field "port" of an integer type)"},
      {R"({"candidates":[{"priority":4294967296}]})",
       R"(json: cannot unmarshal number 4294967296 into field "priority" of an integer type)"},
      {R"({"candidates":[{"relatedPort":"80"}]})",
       R"(json: cannot unmarshal string "80" into field "relatedPort" of an integer type)"},
      {R"({"candidates":[{"component":70000}]})",
       R"(json: cannot unmarshal number 70000 into field "component" of an integer type)"},
      {R"({"candidates":[{"protocol":true}]})",
       R"(json: cannot unmarshal boolean true into field "protocol" of an integer type)"},
      {R"({"candidates":[{"foundation":1}]})", R"(json: cannot unmarshal number into field "foundation" of type string)"},
      {R"({"candidates":[{"tcpType":{}}]})", R"(json: cannot unmarshal object into field "tcpType" of type string)"},
      // The members are checked in their order, whatever the text's.
      {R"({"candidates":[{"port":"x"}],"address":1})",
       R"(json: cannot unmarshal number into field "address" of type string)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto decoded = DecodeRequest(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().what(), c.error);
  }
  auto response = DecodeResponse(R"({"id":1})");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().what(), R"(json: cannot unmarshal number into field "id" of type string)");
  // Null is an absent member, at any depth.
  auto nulls = DecodeRequest(R"({"address":null,"sdp":{"type":null,"sdp":null},"candidates":[{"port":null}]})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().what();
  EXPECT_EQ(nulls->Address, "");
  EXPECT_EQ(nulls->SDP, Description{});
  EXPECT_EQ(nulls->Candidates, std::vector<Candidate>{Candidate{}});
  EXPECT_TRUE(DecodeRequest(R"({"sdp":null,"candidates":null})").has_value());
}

TEST(TunnelMessages, DescriptionsOfEveryKindConvertBothWays) {
  for (std::int64_t kind = 1; kind <= 4; ++kind) {
    auto sd = ToSessionDescription({.Kind = kind, .SDP = "v=0"});
    ASSERT_TRUE(sd.has_value()) << kind;
    EXPECT_EQ(FromSessionDescription(*sd), (Description{.Kind = kind, .SDP = "v=0"}));
  }
  EXPECT_FALSE(ToSessionDescription({.Kind = 5, .SDP = "v=0"}).has_value());
  EXPECT_FALSE(ToSessionDescription({.Kind = 1, .SDP = ""}).has_value());
}

TEST(TunnelMessages, CandidateAttributesKeepTheirTenMembers) {
  const std::vector<std::string> attributes = {
      "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
      "candidate:4 1 udp 4294967295 10.1.2.3 65535 typ relay raddr 192.0.2.1 rport 3478",
      "candidate:2 2 tcp 1518280447 127.0.0.1 9 typ srflx raddr 0.0.0.0 rport 0 tcptype active",
      "candidate:3 1 udp 1 10.0.0.1 1 typ prflx raddr 10.0.0.2 rport 2",
  };
  for (const auto& attribute : attributes) {
    auto candidate = FromAttribute(attribute);
    ASSERT_TRUE(candidate.has_value()) << attribute;
    EXPECT_EQ(ToAttribute(*candidate), attribute);
  }
  auto relay = FromAttribute("a=" + attributes[1]);
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(*relay, Relayed());
  for (const char* bad : {"", "candidate:1 1 udp", "candidate:1 1 udp 1 h 70000 typ host",
                          "candidate:1 1 udp 1 h 1 type host", "foundation 1 udp 1 h 1 typ host",
                          "candidate:1 1 udp 1 h 1 typ host raddr x rport 99999"}) {
    EXPECT_FALSE(FromAttribute(bad).has_value()) << bad;
  }
  // What the stack does not name reads as unknown.
  auto odd = FromAttribute("candidate:1 1 sctp 1 h 1 typ other");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Protocol, 0);
  EXPECT_EQ(odd->Type, 0);
}

TEST(TunnelAddress, OnlyTheThreeFormsWithAPortPass) {
  struct Case {
    const char* address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:22", true},      {"999.1.1.1:99999", true},  {"my-host.local+x:8080", true},
      {"[::]:5000", true},         {"127.0.0.1", false},       {"Host:22", false},
      {"[::1]:22", false},         {"host:123456", false},     {" host:22", false},
      {"host:22\n", false},        {"1.2.3:4", false},         {"9host:22", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto verified = VerifyAddress(c.address);
    EXPECT_EQ(verified.has_value(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(verified.error().what(), std::string("invalid address ") + c.address + ", expected <address>:<port>");
    }
  }
}

}  // namespace
}  // namespace tarvo::kinds::tunnel
