#include "corelib/utility/utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::utility {
namespace {

struct Case {
  std::string address;
  bool want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivateIP(c.address), c.want) << "address: \"" << c.address << "\"";
  }
}

TEST(IsPrivateIP, AddressesInsideAndOutsideEachBlock) {
  ExpectAll({
      {"10.1.2.3:443", true},
      {"[fd00::1]:50051", true},
      {"8.8.8.8:53", false},
      {"169.254.1.1:80", false},  // link-local IPv4 is not in the list
      // 127.0.0.0/8
      {"127.0.0.1:80", true},
      {"127.255.255.255:1", true},
      {"128.0.0.1:80", false},
      // 10.0.0.0/8
      {"10.0.0.0:1", true},
      {"10.255.255.255:1", true},
      {"11.0.0.1:1", false},
      {"9.255.255.255:1", false},
      // 172.16.0.0/12: 172.16.0.0 .. 172.31.255.255
      {"172.16.0.1:80", true},
      {"172.31.255.255:80", true},
      {"172.15.255.255:80", false},
      {"172.32.0.1:80", false},
      // 192.168.0.0/16
      {"192.168.0.1:80", true},
      {"192.168.255.255:80", true},
      {"192.169.0.1:80", false},
      {"192.167.255.255:80", false},
      // ::1/128
      {"[::1]:80", true},
      {"[::2]:80", false},
      {"[::]:80", false},
      // fe80::/10: fe80:: .. febf:ffff:...
      {"[fe80::1]:80", true},
      {"[febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:80", true},
      {"[fec0::1]:80", false},
      {"[fe7f::1]:80", false},
      // fc00::/7: fc00:: .. fdff:...
      {"[fc00::]:80", true},
      {"[fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:80", true},
      {"[fe00::1]:80", false},
      {"[fbff::1]:80", false},
      {"[2001:db8::1]:443", false},
  });
}

TEST(IsPrivateIP, IPv4MappedIPv6CountsAsIPv4) {
  ExpectAll({
      {"[::ffff:10.0.0.1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:a00:1]:80", true},  // 10.0.0.1 in hex form
      {"[::ffff:8.8.8.8]:80", false},
      {"[::ffff:172.32.0.1]:80", false},
      // IPv4-compatible (not mapped) and NAT64 forms are plain IPv6 addresses.
      {"[::10.0.0.1]:80", false},
      {"[64:ff9b::10.0.0.1]:80", false},
      // An IPv4 address in brackets is still an address.
      {"[10.0.0.1]:80", true},
  });
}

TEST(IsPrivateIP, HostNamesAndNonLiteralHostsAreNeverPrivate) {
  ExpectAll({
      {"localhost:443", false},
      {"my-host.internal:443", false},
      {"10.1.2.3.nip.io:80", false},
      {"010.1.2.3:80", false},  // leading zeros are not a literal address
      {"10.1.2:80", false},     // shorthand forms are not literal addresses
      {"0x0a.1.2.3:80", false},
      {" 10.1.2.3:80", false},
      {"10.1.2.3 :80", false},
      {"[fe80::1%eth0]:1", false},  // zoned addresses are not plain literals
  });
}

TEST(IsPrivateIP, TextNotOfTheHostPortFormIsFalse) {
  ExpectAll({
      {"", false},
      {":", false},
      {"[", false},
      {"]", false},
      {"[]:80", false},
      {"[::1", false},
      {"[::1]", false},  // no port
      {"::1", false},    // bare IPv6 with several colons and no brackets
      {"fd00::1:80", false},
      {"10.1.2.3", false},  // no port
      {"1.2.3.4:", false},
      {"[::1]80", false},
      {"[::1]:80:90", false},
      {"[[::1]]:80", false},
      {"[::1]]:80", false},
      {"10.0.0.1]:80", false},
      {"10.0.0.1[:80", false},
      {"x[::1]:80", false},
  });
}

TEST(IsPrivateIP, AnEmptyPortIsStillAPort) {
  // "host:" splits into the host and an empty port, as host:port splitters do.
  ExpectAll({
      {"10.1.2.3:", true},
      {"[::1]:", true},
  });
}

TEST(IsPrivateIP, EmbeddedNulDoesNotCutTheHostShort) {
  ExpectAll({
      {std::string("10.0.0.1\0junk:80", 16), false},
      {std::string("[::1\0x]:80", 10), false},
      {std::string("10.0.0.1\0:80", 12), false},
  });
}

TEST(IsPrivateIP, VeryLongTextIsFalse) {
  ExpectAll({
      {std::string(100000, '1') + ":80", false},
      {"[" + std::string(100000, ':') + "]:80", false},
      {"10.0.0.1" + std::string(100000, ' ') + ":80", false},
      // The longest literal form still parses.
      {"[fdff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:80", true},
      {"[0000:0000:0000:0000:0000:ffff:10.255.255.255]:80", true},
  });
}

TEST(HexEncode, EveryByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff")
      << "bytes above 0x7f are not sign-extended";
}

}  // namespace
}  // namespace tarvo::utility
