/*
 * Checks how a byte stream is cut into whole JSON values and how the two bounds stop it. The first
 * test goes through a helper that joins what Feed completes with what Finish gives, so the result
 * can be compared whatever the piece size. The other tests call Feed directly, because there its
 * status is what matters.
 */
#include "internal/tcp/json_framer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvo::tcp {
namespace {

// Every value of stream, fed in pieces of `piece` bytes, and the last one
// the end of the stream completes.
std::vector<std::string> Frame(std::string_view stream, std::size_t piece) {
  JsonValueFramer framer;
  std::vector<std::string> values;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    EXPECT_TRUE(framer.Feed(stream.substr(at, piece), values));
  }
  // Finish is what brings out a bare number or word with no delimiter after it, such as the 7 in
  // [4]7.
  if (auto last = framer.Finish()) values.push_back(*last);
  return values;
}

TEST(TcpJsonFramer, CutsValuesThatFollowOneAnother) {
  struct Case {
    const char* stream;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {R"({"a":1}{"b":[2,{"c":3}]})", {R"({"a":1})", R"({"b":[2,{"c":3}]})"}},
      {" null\n1.5e3\t\"x\\\"}]\" true ", {"null", "1.5e3", R"("x\"}]")", "true"}},
      {R"([1,"]",{"}":"\\"}]"tail")", {R"([1,"]",{"}":"\\"}])", R"("tail")"}},
      {R"(12{"a":1}-3[4]7)", {"12", R"({"a":1})", "-3", "[4]", "7"}},
      // Bytes that open no value come alone, for the parser to refuse.
      {"1,2]", {"1", ",", "2", "]"}},
      {"[1,2", {}},     // half an array is dropped at the end
      {"\"open", {}},  // and so is half a string
  };
  for (const auto& c : cases) {
    // Pieces of one byte split values inside strings and escapes, and 4096 takes each of these
    // streams in one go; the result has to be the same.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << c.stream << " in pieces of " << piece);
      EXPECT_EQ(Frame(c.stream, piece), c.values);
    }
  }
  for (const auto& value : Frame(R"({"a":[1,{"b":null}]} "s" 2)", 2)) {
    // With exceptions off, parse gives a discarded value for malformed text, so a bad cut fails
    // the check instead of throwing.
    EXPECT_FALSE(nlohmann::json::parse(value, nullptr, false).is_discarded()) << value;
  }
}

TEST(TcpJsonFramer, AValuePastABoundFailsTheStream) {
  struct Case {
    const char* name;
    JsonFramerLimits limits;
    std::string stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nesting", {.max_bytes = 1024, .max_depth = 3}, "[[{\"a\":[1]}]]", "JSON value nested deeper than 3 levels"},
      {"a long string", {.max_bytes = 8, .max_depth = 4}, "\"abcdefghij\"", "JSON value longer than 8 bytes"},
      {"a long number", {.max_bytes = 4, .max_depth = 4}, "123456", "JSON value longer than 4 bytes"},
      {"brackets in a string do not nest", {.max_bytes = 8, .max_depth = 1}, "[\"[[[\"]", ""},
      {"the bound is per value", {.max_bytes = 4, .max_depth = 1}, "[12] [34] 5678 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValueFramer framer(c.limits);
    std::vector<std::string> values;
    auto fed = framer.Feed(c.stream, values);
    // An empty error marks a stream that must pass: [12] is exactly 4 bytes, and the count starts
    // afresh for [34] and 5678.
    if (c.error.empty()) {
      EXPECT_TRUE(fed) << fed.error().what();
      EXPECT_FALSE(values.empty());
      continue;
    }
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().what(), c.error);
    EXPECT_FALSE(framer.Feed("1 ", values)) << "a failed stream takes nothing more";
  }
}

TEST(TcpJsonFramer, EndlessValuesStopAtTheDefaultBounds) {
  {
    JsonValueFramer framer;
    std::vector<std::string> values;
    Status fed = Ok();
    // Opens up to one array more than the bound: 512 pass and the next one fails.
    for (std::size_t i = 0; fed && i <= canonical_json::kMaxDepth; ++i) fed = framer.Feed("[", values);
    ASSERT_FALSE(fed);
    EXPECT_NE(fed.error().what().find("nested deeper than 512"), std::string::npos);
  }
  JsonValueFramer framer;
  std::vector<std::string> values;
  const std::string chunk(1 << 20, 'a');
  // The opening quote already counts as one byte, so 15 chunks fit and the 16th would end one byte
  // past 16 MiB.
  Status fed = framer.Feed("\"", values);
  std::size_t chunks = 0;
  while (fed && chunks < 20) {
    fed = framer.Feed(chunk, values);
    ++chunks;
  }
  ASSERT_FALSE(fed);
  EXPECT_EQ(chunks, 16u);  // the 16th MiB passes the bound
  EXPECT_EQ(fed.error().what(), "JSON value longer than 16777216 bytes");
  EXPECT_TRUE(values.empty());
}

}  // namespace
}  // namespace tarvo::tcp
