/*
 * Checks the conversions between the shell's own candidate and description structs and the WebRTC
 * text forms, and the JSON reading and writing of the start exchange. The first test takes
 * candidates in both directions. The second follows a request from JSON text through
 * ParseStartRequest to ToTypedRequest, where a candidate object ends up as one candidate line.
 */
#include "internal/components/int/shell/webrtc/convert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::shell::shellwebrtc {
namespace {

TEST(ShellStartConversions, CandidatesGoBothWays) {
  const ShellCandidate host{.Foundation = "1",
                            .Priority = 2130706431,
                            .Address = "127.0.0.1",
                            .Protocol = "udp",
                            .Port = 50000,
                            .Type = "host",
                            .Component = 1,
                            .RelatedAddress = "",
                            .RelatedPort = 0,
                            .TCPType = ""};
  EXPECT_EQ(ToWebRTCCandidate(host), "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host");
  // The parser has to accept the SDP attribute prefix "a=" as well as the bare line. Comparing
  // whole structs also pins that an absent raddr, rport and tcptype come back as empty text and 0.
  auto back = WebRTCCandidateToShellCandidate("a=" + ToWebRTCCandidate(host));
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, host);

  ShellCandidate relay = host;
  // Mixed case goes in on purpose: the line must carry "tcp" and "relay" in lower case.
  relay.Protocol = "TCP";
  relay.Type = "Relay";
  relay.RelatedAddress = "10.0.0.1";
  relay.RelatedPort = 3478;
  relay.TCPType = "passive";
  EXPECT_EQ(ToWebRTCCandidate(relay),
            "candidate:1 1 tcp 2130706431 127.0.0.1 50000 typ relay raddr 10.0.0.1 rport 3478 tcptype passive");
  // Unknown texts: UDP and host on the way in, "unknown" on the way out.
  relay.Protocol = "sctp";
  relay.Type = "weird";
  // TCPType is still "passive" here, but the protocol fell back to udp, so tcptype is left out;
  // raddr and rport stay even for a host.
  EXPECT_EQ(ToWebRTCCandidate(relay), "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host raddr 10.0.0.1 rport 3478");
  auto odd = WebRTCCandidateToShellCandidate("candidate:x 1 sctp 1 ::1 9 typ other");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Protocol, "unknown");
  EXPECT_EQ(odd->Type, "unknown");
  // The prefix is right but the line ends after the protocol, so the required fields are
  // incomplete.
  EXPECT_FALSE(WebRTCCandidateToShellCandidate("candidate:1 1 udp"));
  EXPECT_FALSE(WebRTCCandidateToShellCandidate("not a candidate"));
}

TEST(ShellStartConversions, DescriptionsAndTheRequest) {
  for (const auto& [text, type] : std::vector<std::pair<std::string, std::optional<rtc::SDPType>>>{
           {"offer", rtc::SDPType::kOffer},
           {"Offer", rtc::SDPType::kOffer},
           {"ANSWER", rtc::SDPType::kAnswer},
           {"pranswer", rtc::SDPType::kPranswer},
           {"rollback", rtc::SDPType::kRollback},
           {"bogus", std::nullopt}}) {
    EXPECT_EQ(SDPTypeFromText(text), type) << text;
  }
  EXPECT_EQ(WebRTCSessionDescriptionToShellSDP({.Type = rtc::SDPType::kAnswer, .SDP = "v=0"}).Type, "answer");

  // The type is capitalised, the related address is absent and "extra" is an unknown key; none of
  // these may fail the parse.
  auto raw = ParseStartRequest(R"({"cols":80,"rows":24,"sdp":{"type":"Offer","sdp":"v=0"},
      "candidates":[{"foundation":"f","priority":7,"address":"127.0.0.1","protocol":"udp","port":9,"type":"host","component":1}],
      "extra":true})");
  ASSERT_TRUE(raw) << raw.error().what();
  auto typed = ToTypedRequest(*raw);
  EXPECT_EQ(typed.Cols, 80);
  EXPECT_EQ(typed.SDP.Type, rtc::SDPType::kOffer);
  EXPECT_EQ(typed.Candidates, (std::vector<std::string>{"candidate:f 1 udp 7 127.0.0.1 9 typ host"}));

  // In order: no JSON, not an object, three wrong value types or ranges (70000 is above the port
  // limit of 65535), a negative unsigned number and an object in place of a list.
  for (const char* bad : {"", "[1]", R"({"cols":"80"})", R"({"sdp":"v=0"})", R"({"candidates":[{"port":70000}]})",
                          R"({"candidates":[{"priority":-1}]})", R"({"candidates":{}})"}) {
    EXPECT_FALSE(ParseStartRequest(bad)) << bad;
  }
  auto encoded = nlohmann::json::parse(EncodeStartResponse({.ID = "abc", .SDP = {"answer", "v=0"}, .Candidates = {}}));
  // An empty candidate list must be encoded as [], not as null or a missing key.
  EXPECT_EQ(encoded, (nlohmann::json{{"id", "abc"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0"}}},
                                     {"candidates", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace tarvo::kinds::shell::shellwebrtc
