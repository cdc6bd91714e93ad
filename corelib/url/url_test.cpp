/*
 * Pins the behaviour of the URL parser, the host and port splitter and the escaping functions
 * through tables of inputs and expected results. Tests share no state, so they can run in any
 * order. The parsing tests cover accepted text, with the component each piece lands in, and
 * refused text. The escaping and query tests also feed encoder output back through the matching
 * decoder, so a change to one side alone tends to show up as a failed round trip.
 */
#include "corelib/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::url {
namespace {

// Members of want that a case leaves out stay empty, so each case also asserts which components
// must be absent.
struct ParseCase {
  std::string text;
  URL want;
};

TEST(UrlParseTest, ParsesComponents) {
  // The delimiters decide the split. "demo:arm..." has no "/" after the scheme, so the rest is
  // Opaque, while "demo:/abs/path" fills Path. In "a/b:c" the colon comes after a slash and starts
  // no scheme. "x?a?b#c#d" splits at the first "?" and the first "#", so later ones stay in the
  // query and fragment.
  const std::vector<ParseCase> cases = {
      {"demo://gw1/arm.rover7.p-alpha/camera/x?enc=CBOR&int=100#frag",
       {.Scheme = "demo", .Host = "gw1", .Path = "/arm.rover7.p-alpha/camera/x", .RawQuery = "enc=CBOR&int=100",
        .Fragment = "frag"}},
      {"demo:arm.rover7.p-beta/camera/x?a=1", {.Scheme = "demo", .Opaque = "arm.rover7.p-beta/camera/x", .RawQuery = "a=1"}},
      {"demo:/abs/path", {.Scheme = "demo", .Path = "/abs/path"}},
      {"demo:", {.Scheme = "demo"}},
      {"rover7.p-alpha/camera/front%20left", {.Path = "rover7.p-alpha/camera/front left"}},
      {"/camera/a+b%2Fc", {.Path = "/camera/a+b/c"}},
      {"//gw1:8080", {.Host = "gw1:8080"}},
      {"//gw1:/x", {.Host = "gw1:", .Path = "/x"}},
      {"https://[::1]:443/x", {.Scheme = "https", .Host = "[::1]:443", .Path = "/x"}},
      {"https://[fe80::1%25eth0]/", {.Scheme = "https", .Host = "[fe80::1%25eth0]", .Path = "/"}},
      {"https://[v7.abc:def]/", {.Scheme = "https", .Host = "[v7.abc:def]", .Path = "/"}},
      {"https://[::ffff:10.0.0.1]", {.Scheme = "https", .Host = "[::ffff:10.0.0.1]"}},
      {"s://user:p%40ss@host/", {.Scheme = "s", .User = Userinfo{"user", "p@ss"}, .Host = "host", .Path = "/"}},
      {"s://user@host", {.Scheme = "s", .User = Userinfo{"user", std::nullopt}, .Host = "host"}},
      {"///x", {.Path = "/x"}},
      {"a/b:c", {.Path = "a/b:c"}},
      {"?only=query", {.RawQuery = "only=query"}},
      {"#f%41", {.Fragment = "fA"}},
      {"", {}},
      {"x?a?b#c#d", {.Path = "x", .RawQuery = "a?b", .Fragment = "c#d"}},
      {"caf\xc3\xa9/t\xc3\xbcr", {.Path = "caf\xc3\xa9/t\xc3\xbcr"}},
      {"s://h\xc3\xa9.example/", {.Scheme = "s", .Host = "h\xc3\xa9.example", .Path = "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    // Must be an ASSERT: the lines below dereference got. A failure leaves the whole test, so
    // later cases do not run. The error is read only when the check fails.
    ASSERT_TRUE(got.has_value()) << got.error().what();
    // Compared member by member so that a failure names the wrong component. A member added to URL
    // needs its own line here.
    EXPECT_EQ(got->Scheme, c.want.Scheme);
    EXPECT_EQ(got->Opaque, c.want.Opaque);
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Path, c.want.Path);
    EXPECT_EQ(got->RawQuery, c.want.RawQuery);
    EXPECT_EQ(got->Fragment, c.want.Fragment);
  }
}

TEST(UrlParseTest, RejectsMalformedText) {
  // The explicit length 3 in the control character case matters: built from the bare literal, the
  // string would end at the NUL and become "a", a valid path.
  const std::vector<std::string> bad = {
      "a%zz",                       // bad escape in path
      "a%4",                        // truncated escape
      "%",                          // escape at the very end
      "x#%g1",                      // bad escape in fragment
      "1ab:c",                      // first segment with a colon, not a scheme
      ":x",                         // empty scheme
      std::string("a\0b", 3),       // control character
      "a\x7f",                      // DEL
      "line\nbreak",                // newline
      "s://host:8x/",               // port not digits
      "s://[::1/x",                 // unclosed bracket
      "s://[::1]x/",                // text after the literal
      "s://[1:2:3:4:5:6:7:8:9]/",   // too many groups
      "s://[1::2::3]/",             // two gaps
      "s://[12345::]/",             // group too long
      "s://[::1.2.3.256]/",         // bad IPv4 tail
      "s://[::01.2.3.4]/",          // leading zero in IPv4 octet
      "s://[fe80::1%eth0]/",        // zone without %25
      "s://[v.x]/",                 // IPvFuture without version
      "s://ho st/",                 // space in host
      "s://a@b@c/",                 // "@" in user information
      "s://us%zer@host/",           // bad escape in user information
      "s://host%2/",                // bad escape in host
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_FALSE(got.has_value());
    // Looks for the phrase anywhere in the message, so the rest of the wording may change freely.
    EXPECT_NE(got.error().what().find("invalid URI reference"), std::string::npos) << got.error().what();
  }
}

TEST(UrlParseTest, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  };
  const std::vector<Case> cases = {
      {"gw1", "gw1", ""}, {"gw1:8080", "gw1", "8080"}, {"[::1]", "::1", ""}, {"[::1]:443", "::1", "443"}, {"", "", ""}};
  for (const auto& c : cases) {
    // Host is set directly, without Parse, so these cases depend on the two accessors alone.
    URL u{.Host = c.host};
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(SplitHostPortTest, SplitsAddresses) {
  struct Case {
    std::string text;
    HostPort want;
  };
  // The zone in "[fe80::1%eth0]:1" comes back as written, since this function does no
  // percent-decoding. Parse, in contrast, refuses a bare "%eth0" in a host.
  const std::vector<Case> cases = {
      {"host:443", {"host", "443"}},
      {"[::1]:8443", {"::1", "8443"}},
      {"[fe80::1%eth0]:1", {"fe80::1%eth0", "1"}},
      {":80", {"", "80"}},
      {"host:", {"host", ""}},
      {"10.0.0.1:5000", {"10.0.0.1", "5000"}},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // "::1:80" is refused because, without brackets, the colons of the address cannot be told from
  // the port separator. "host:8o" ends in a letter, not a zero.
  for (std::string bad : {"host", "::1:80", "[::1]", "[::1]x:80", "[::1:80", "a]b:80", "host:8o", "", "[]]:1"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
}

TEST(QueryTest, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("/?=+%\xff"), "%2F%3F%3D%2B%25%FF");
  EXPECT_EQ(QueryUnescape("a+b%26c"), "a b&c");
  // Hexadecimal digits are accepted in either case, and a "+" that comes from an escape is not
  // turned into a space afterwards.
  EXPECT_EQ(QueryUnescape("%2b%2B"), "++");
  for (std::string bad : {"%", "%2", "%zz", "a%g0"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
  }
  std::string all;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
}

TEST(PathSegmentTest, EscapeKeepsOnlyTheNamedBytes) {
  struct Case {
    std::string text;
    std::string keep;
    std::string want;
  };
  // The same "/" is kept or escaped depending on keep: "a/b#c" gives "a/b%23c" with "/" listed,
  // while "a/b:c" gives "a%2Fb%3Ac" without it.
  const std::vector<Case> cases = {
      {"arm state:ok", "-_.~$&+=@/", "arm%20state%3Aok"},
      {"a/b#c%d;e,f?g", "-_.~$&+=@/", "a/b%23c%25d%3Be%2Cf%3Fg"},
      {"a/b:c", "-._~", "a%2Fb%3Ac"},
      {std::string("\xff\0", 2), "", "%FF%00"},
      {"", "-", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegmentEscape(c.text, c.keep), c.want) << c.text;
  }
}

TEST(PathSegmentTest, UnescapeKeepsPlusAndRefusesBadEscapes) {
  EXPECT_EQ(PathUnescape("%23"), "#");
  EXPECT_EQ(PathUnescape("/+/state%2Fx"), "/+/state/x");
  EXPECT_EQ(PathUnescape("application%2fjson"), "application/json");
  for (std::string bad : {"%", "a%2", "%zz", "%g0"}) {
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  // Keeping "+" unescaped makes this round trip depend on PathUnescape leaving it alone; decoding
  // it to a space, as QueryUnescape does, would fail here.
  EXPECT_EQ(PathUnescape(PathSegmentEscape(all, "+/")), all);
}

TEST(QueryTest, ParseDropsBadPairsAndKeepsOrder) {
  // "c=x%3Dy=z" is split before decoding: the first literal "=" ends the key, and the value
  // "x%3Dy=z" then becomes "x=y=z". "&=empty" has an empty key but is kept, unlike the empty pair
  // in "&&".
  const Values got = ParseQuery("b=2&a=1&&b=1&flag&bad=%zz&semi=a;b&=empty&c=x%3Dy=z&a=+");
  const Values want = {
      {"a", {"1", " "}}, {"b", {"2", "1"}}, {"flag", {""}}, {"", {"empty"}}, {"c", {"x=y=z"}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_TRUE(ParseQuery("&&&").empty());
}

TEST(QueryTest, EncodeSortsKeysAndKeepsValueOrder) {
  const Values v = {{"int", {"100"}}, {"enc", {"CBOR", "a b&c"}}, {"none", {}}};
  EXPECT_EQ(EncodeQuery(v), "enc=CBOR&enc=a+b%26c&int=100");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"only", {}}}), "");
  // "none" has no values and so leaves no trace in the text, which is why the expected map lacks
  // it. The parentheses around Values keep the preprocessor from splitting the braced list at its
  // commas.
  EXPECT_EQ(ParseQuery(EncodeQuery(v)), (Values{{"int", {"100"}}, {"enc", {"CBOR", "a b&c"}}}));
}

}  // namespace
}  // namespace tarvo::url
