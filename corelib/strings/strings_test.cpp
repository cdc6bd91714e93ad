/*
 * Checks the text, Base64, boolean and MD5 helpers against tables of inputs and expected results.
 * The tests share no state, so they can run in any order, and the table loops compare one row at a
 * time. Rows with an embedded zero byte need the s suffix, because a plain literal converted to a
 * string ends at the first zero. The Base64 tests pair encoding with decoding, and the MD5 tests
 * hold the streaming class to the one-shot functions.
 */
#include "corelib/strings/strings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::strings {
namespace {

using namespace std::string_literals;

TEST(EqualFold, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // "@" and "`" differ by 0x20 just as "A" and "a" do, so a fold that merely ignored that bit
  // would wrongly call them equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"ABCXYZ", "abcxyz", true},
      {"abc", "abcd", false},  // a prefix is not equal
      {"abc", "abd", false},
      {"@[`{", "`{@[", false},  // neighbours of the letter ranges do not fold
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // non-ASCII bytes are never folded
      {"\xc3\x89", "\xc3\x89", true},
      {"a\0b"s, "A\0B"s, true},
      {"a\0b"s, "A\0C"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << "\"" << c.a << "\" vs \"" << c.b << "\"";
    // The result must not depend on the order of the arguments, so each row runs both ways.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << "\"" << c.b << "\" vs \"" << c.a << "\"";
  }
}

TEST(Trim, RemovesOnlyTheGivenCharactersAtEitherEnd) {
  struct Case {
    std::string_view in, chars, both, left, right;
  };
  const std::vector<Case> cases = {
      {"", kAsciiWhitespace, "", "", ""},
      {" \t\n\r\f\v", kAsciiWhitespace, "", "", ""},
      {"  a b  ", kAsciiWhitespace, "a b", "a b  ", "  a b"},
      {"\r\nvalue\n", kAsciiWhitespace, "value", "value\n", "\r\nvalue"},
      {"x", kAsciiWhitespace, "x", "x", "x"},
      // Space and tab only: line ends stay.
      {" \tvalue\r\n", kSpaceAndTab, "value\r\n", "value\r\n", " \tvalue\r\n"},
      {"\t \t", kSpaceAndTab, "", "", ""},
      // Non-ASCII bytes (here a no-break space) are no whitespace.
      {"\xc2\xa0x\xc2\xa0", kAsciiWhitespace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {"--a-b--", "-", "a-b", "a-b--", "--a-b"},
  };
  for (const auto& c : cases) {
    // The three results are checked separately because a one-sided trim must leave the other end
    // alone, blanks included.
    EXPECT_EQ(Trim(c.in, c.chars), c.both) << "\"" << c.in << "\"";
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left) << "\"" << c.in << "\"";
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right) << "\"" << c.in << "\"";
  }
  EXPECT_EQ(Trim(" \v a \f"), "a");  // the default is all ASCII whitespace
  const std::string_view text = "  inner  ";
  EXPECT_EQ(Trim(text).data(), text.data() + 2);  // a view into the input, not a copy
}

TEST(AsciiCase, ChangesAsciiLettersAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"MiXeD-case_09", "mixed-case_09", "MIXED-CASE_09"},
      {"@[`{", "@[`{", "@[`{"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // "Été": only the t changes
      {"\xff\x80Z\0z"s, "\xff\x80z\0z"s, "\xff\x80Z\0Z"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << "\"" << c.in << "\"";
    EXPECT_EQ(ToUpper(c.in), c.upper) << "\"" << c.in << "\"";
  }
  // One byte folds as it does inside a text, for every byte value.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // A char argument picks the constexpr overload and a string_view the one that builds a string.
    // The two must agree, also for bytes 128 to 255, which are negative where char is signed.
    EXPECT_EQ(std::string(1, ToLower(c)), ToLower(std::string_view(&c, 1))) << b;
    EXPECT_EQ(std::string(1, ToUpper(c)), ToUpper(std::string_view(&c, 1))) << b;
  }
  // Checked at compile time, which also proves that the one-byte overloads work in constant
  // expressions. "{" and "@" sit directly beside the letter ranges.
  static_assert(ToUpper('q') == 'Q' && ToLower('Q') == 'q' && ToUpper('{') == '{' && ToLower('@') == '@');
}

TEST(Base64, EncodesTheKnownVectorsInEachForm) {
  struct Case {
    std::string bytes, standard, url_unpadded;
  };
  // RFC 4648, section 10, and bytes that differ between the alphabets.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\0\0\0"s, "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    // The bytes 0xFB 0xFF split into the values 62, 63 and 60. The first two are the places where
    // the alphabets differ, hence "+/8=" against "-_8".
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64Encode(c.bytes, Base64Alphabet::kUrl, Base64Padding::kOptional), c.url_unpadded);
    auto standard = Base64Decode(c.standard);
    // ASSERT leaves the test here on an error, since the next line reads a value that a failed
    // Result does not hold.
    ASSERT_TRUE(standard) << c.standard << ": " << standard.error().what();
    EXPECT_EQ(*standard, c.bytes);
    auto url = Base64Decode(c.url_unpadded, Base64Alphabet::kUrl, Base64Padding::kOptional);
    ASSERT_TRUE(url) << c.url_unpadded << ": " << url.error().what();
    EXPECT_EQ(*url, c.bytes);
  }
  // The loop covers standard with padding and URL without; these two lines cover the crossed
  // pairs.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kUrl, Base64Padding::kRequired), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kStandard, Base64Padding::kOptional), "+/8");
}

TEST(Base64, RoundTripsEveryLengthAndByteInEveryForm) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    // Counting down from 255 puts the high bytes first, so even the short inputs contain them.
    bytes += static_cast<char>(255 - i);
  }
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrl}) {
    for (auto padding : {Base64Padding::kRequired, Base64Padding::kOptional}) {
      for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        // The n % 3 extra bytes vary the length of the tail: n = 0, 37 and 74 give inputs of 0, 38
        // and 76 bytes, which leave 0, 2 and 1 bytes after the last full group. Each ending the
        // encoder can write is thus reached.
        const std::string in = bytes.substr(0, n) + bytes.substr(n % 7, n % 3);
        auto back = Base64Decode(Base64Encode(in, alphabet, padding), alphabet, padding);
        ASSERT_TRUE(back) << back.error().what();
        EXPECT_EQ(*back, in);
      }
    }
  }
}

TEST(Base64, PaddedDecodingRefusesBadTextAndSaysWhere) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  // The length is checked before the characters, which is why "Zg=" reports byte 0 and not the "="
  // at byte 2.
  const std::vector<Case> cases = {
      {"Zg=", 0},        // not a multiple of four
      {"Zm9vY", 4},      // the incomplete group starts at byte 4
      {"Zg", 0},         // padding is required
      {"Zm=v", 2},       // "=" only at the very end
      {"Zg==Zm9v", 2},   // and only in the last group
      {"Z===", 1},       // at most two of them
      {"====", 0},
      {"Zm9v*A==", 4},   // a character outside the alphabet
      {"-_8=", 0},       // the URL alphabet is not the standard one
      {"Zm 9", 2},       // whitespace is no base64
      {"Zm9\xc3", 3},    // nor is a non-ASCII byte
      {"Zg\0="s, 2},
  };
  for (const auto& c : cases) {
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    // The whole message is compared, so both its wording and the byte position are fixed by this
    // test.
    EXPECT_EQ(decoded.error().what(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
  }
  // The refusal works both ways: "+" and "/" are no URL characters, while "-" and "_" decode there
  // to the values 62 and 63.
  EXPECT_FALSE(Base64Decode("+/8=", Base64Alphabet::kUrl));
  EXPECT_EQ(Base64Decode("-_8=", Base64Alphabet::kUrl), "\xfb\xff");
}

TEST(Base64, UnpaddedDecodingTakesPaddingOnlyWhereItFits) {
  const auto decode = [](std::string_view text) {
    return Base64Decode(text, Base64Alphabet::kUrl, Base64Padding::kOptional);
  };
  EXPECT_EQ(decode("Zm8="), "fo");  // padding is accepted
  EXPECT_EQ(decode("Zg=="), "f");
  EXPECT_EQ(decode("Zg"), "f");
  // "Z" and "Zm9vY" leave a single character over; "Zg=", "Zg===" and "Z===" carry padding that
  // does not complete a group; "Zm=v" has "=" inside the text; "e3+" and "e3/=" use characters of
  // the other alphabet; the last two hold a space and non-ASCII bytes.
  for (std::string_view bad : {"Z", "Zm9vY", "Zg=", "Zg===", "Z===", "Zm=v", "e3+", "e3/=", "Zm 9", "Zm\xc3\xa9"}) {
    auto decoded = decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(decoded.error().what().starts_with("illegal base64 data at input byte ")) << decoded.error().what();
  }
}

TEST(ParseBool, TakesExactlyTheTwelveWords) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(text), true) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(text), false) << text;
  }
  // Near misses: matching is exact, with no trimming and no case folding, so " true" and "tRUE"
  // are refused.
  for (const char* text : {"", "yes", "tRUE", " true", "2", "fAlse"}) {
    auto parsed = ParseBool(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // None of these inputs holds a character that needs escaping, so plain quotes give the same
    // text as the quoting in the parser.
    EXPECT_EQ(parsed.error().what(), fmt::format("parsing \"{}\": invalid syntax", text));
  }
}

TEST(Md5Hex, GivesTheKnownDigests) {
  struct Case {
    std::string in, hex;
  };
  // RFC 1321, appendix A.5.
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"\0"s, "93b885adfe0da089cdf634904fd59f71"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.in), c.hex) << "\"" << c.in << "\"";
    const std::string raw = Md5Sum(c.in);
    ASSERT_EQ(raw.size(), 16u);
    std::string hex;
    // The hexadecimal text is built here without Md5Hex, so the raw digest is checked
    // independently of it.
    for (const char b : raw) {
      hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
    }
    EXPECT_EQ(hex, c.hex) << "\"" << c.in << "\"";
    // The same bytes fed in pieces of every size around the 64-byte block,
    // the last piece short, give the same digest.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65}}) {
      Md5 md5;
      // substr cuts the last piece to what is left: the 80-digit input in pieces of 63 arrives as
      // 63 and 17 bytes. The empty input makes no Update call, so Sum must also work on an
      // untouched digest.
      for (std::size_t at = 0; at < c.in.size(); at += piece) {
        md5.Update(std::string_view(c.in).substr(at, piece));
      }
      EXPECT_EQ(md5.Sum(), raw) << "\"" << c.in << "\" in pieces of " << piece;
    }
  }
}

TEST(Md5, StartsOverAfterEachSum) {
  Md5 md5;
  md5.Update("message ");
  // An empty piece between two others must change nothing.
  md5.Update("");
  md5.Update("digest");
  EXPECT_EQ(md5.Sum(), Md5Sum("message digest"));
  EXPECT_EQ(md5.Sum(), Md5Sum(""));  // nothing fed since the last sum
  // After two sums the object must still take data, with nothing of the earlier message mixed in.
  md5.Update("abc");
  EXPECT_EQ(md5.Sum(), Md5Sum("abc"));
}

}  // namespace
}  // namespace tarvo::strings
