#include "internal/components/int/tunnel/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(TunnelMessages, WrongTypesAndWidthsFailTheWholeMessage) {
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[]",
      "null",
      R"({"address":5})",
      R"({"sdp":{"type":"offer","sdp":"v=0"}})",
      R"({"sdp":"v=0"})",
      R"({"sdp":{"type":1.5}})",
      R"({"candidates":{}})",
      R"({"candidates":[null]})",
      R"({"candidates":[{"port":65536}]})",
      R"({"candidates":[{"port":-1}]})",
      R"({"candidates":[{"priority":4294967296}]})",
      R"({"candidates":[{"relatedPort":"80"}]})",
      R"({"candidates":[{"component":70000}]})",
      R"({"candidates":[{"foundation":1}]})",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(DecodeRequest(text).has_value()) << text;
  }
  EXPECT_FALSE(DecodeResponse(R"({"id":1})").has_value());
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
