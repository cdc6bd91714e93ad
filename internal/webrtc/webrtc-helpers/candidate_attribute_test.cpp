#include "internal/webrtc/webrtc-helpers/candidate_attribute.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::webrtchelpers {
namespace {

// What each reading of rport makes of an attribute: the strict one refuses
// what is not a port, the lenient one takes the leading digits modulo 65536;
// both refuse the same broken leading fields with the same texts.
TEST(CandidateAttribute, TheTwoReadingsOfRelatedPort) {
  struct Case {
    std::string attribute;
    std::optional<std::uint16_t> strict;   // nothing: refused
    std::optional<std::uint16_t> lenient;
  };
  const std::string head = "candidate:1 1 udp 7 10.0.0.1 9 typ srflx raddr 10.0.0.2 rport ";
  const std::vector<Case> cases = {
      {head + "3478", 3478, 3478},
      {head + "65535", 65535, 65535},
      {head + "65536", std::nullopt, 0},
      {head + "99999", std::nullopt, 34463},
      {head + "12ab", std::nullopt, 12},
      {head + "x", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto strict = ReadCandidateAttribute(c.attribute, RelatedPortRead::kStrict);
    auto lenient = ReadCandidateAttribute(c.attribute, RelatedPortRead::kLenient);
    ASSERT_EQ(strict.has_value(), c.strict.has_value()) << c.attribute;
    ASSERT_EQ(lenient.has_value(), c.lenient.has_value()) << c.attribute;
    if (c.strict) {
      EXPECT_EQ(strict->RelatedPort, *c.strict) << c.attribute;
    } else {
      EXPECT_EQ(strict.error().what(), "malformed candidate attribute: " + c.attribute);
    }
    if (c.lenient) {
      EXPECT_EQ(lenient->RelatedPort, *c.lenient) << c.attribute;
      EXPECT_EQ(lenient->RelatedAddress, "10.0.0.2");
    }
  }
  for (RelatedPortRead mode : {RelatedPortRead::kStrict, RelatedPortRead::kLenient}) {
    auto none = ReadCandidateAttribute("a=cand:1", mode);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().what(), "not a candidate attribute: cand:1");
    auto short_one = ReadCandidateAttribute("a=candidate:1 1 udp 7 h 70000 typ host", mode);
    ASSERT_FALSE(short_one.has_value());
    EXPECT_EQ(short_one.error().what(), "malformed candidate attribute: candidate:1 1 udp 7 h 70000 typ host");
  }
}

// The transport reads in lower case and the type as written; the writer puts
// back what it is given, tcptype whenever there is one.
TEST(CandidateAttribute, FieldsReadAndWrittenBack) {
  auto read = ReadCandidateAttribute("a=candidate:f 2 TCP 4294967295 ::1 65535 typ HOST tcptype active",
                                     RelatedPortRead::kStrict);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (CandidateAttribute{.Foundation = "f",
                                       .Priority = 4294967295U,
                                       .Address = "::1",
                                       .Protocol = "tcp",
                                       .Port = 65535,
                                       .Type = "HOST",
                                       .Component = 2,
                                       .RelatedAddress = "",
                                       .RelatedPort = 0,
                                       .TCPType = "active"}));
  EXPECT_EQ(WriteCandidateAttribute(*read), "candidate:f 2 tcp 4294967295 ::1 65535 typ HOST tcptype active");
  read->RelatedAddress = "10.0.0.2";
  read->RelatedPort = 9;
  read->TCPType.clear();
  EXPECT_EQ(WriteCandidateAttribute(*read), "candidate:f 2 tcp 4294967295 ::1 65535 typ HOST raddr 10.0.0.2 rport 9");
}

}  // namespace
}  // namespace tarvo::webrtchelpers
