#include "internal/dji/functions/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::dji::fields {
namespace {

using nlohmann::json;

// What Read gives for the member "n" of a record, or none when it throws
// the decoder's type error. The field starts at a sentinel, so an absent
// member shows as the sentinel.
template <class T>
std::optional<T> ReadN(const std::string& member) {
  const json record = json::parse(R"({"n":)" + member + "}");
  T out = 7;
  try {
    Read(record, "n", out);
  } catch (const json::type_error&) {
    return std::nullopt;
  }
  return out;
}

struct ReadCase {
  const char* member;
  std::optional<std::int32_t> as32;
  std::optional<std::int64_t> as64;
};

TEST(DjiJsonFields, WholeNumbersAreReadInRangeOrRefused) {
  const std::vector<ReadCase> cases = {
      {"21", 21, 21},
      {"-21", -21, -21},
      {"null", 7, 7},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", INT32_MIN, -2147483648LL},
      // Beyond 32 bits: cut to 32 bits these would read as 1 and INT32_MAX.
      {"4294967297", std::nullopt, 4294967297LL},
      {"-2147483649", std::nullopt, -2147483649LL},
      // Beyond 64 bits: cut to 64 bits this would read as INT64_MIN.
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      // A float is no whole number here, with a fraction or without.
      {"2.5", std::nullopt, std::nullopt},
      {"1e10", std::nullopt, std::nullopt},
      {"3.0", std::nullopt, std::nullopt},
      {"\"3\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadN<std::int32_t>(c.member), c.as32) << c.member;
    EXPECT_EQ(ReadN<std::int64_t>(c.member), c.as64) << c.member;
  }
}

TEST(DjiJsonFields, AMemberOutOfRangeFailsWithItsKeyNamed) {
  const json record = json::parse(R"({"current_step":4294967297})");
  std::int32_t step = 0;
  try {
    Read(record, "current_step", step);
    ADD_FAILURE() << "read " << step;
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"current_step\""), std::string::npos) << e.what();
  }

  std::int64_t size = 5;
  const auto s = Member(json::parse(R"({"size":9223372036854775808})"), "size", size, Integer);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(std::string(s.error().what()).find("\"size\""), std::string::npos) << s.error().what();
  EXPECT_EQ(size, 5);
}

TEST(DjiJsonFields, IntegerTakesOnlyWholeNumbersWrittenAsSuch) {
  EXPECT_EQ(Integer(json::parse("-5")).value(), -5);
  EXPECT_EQ(Integer(json::parse("9223372036854775807")).value(), INT64_MAX);
  for (const char* bad : {"9223372036854775808", "3.0", "2.5", "1e10", "\"3\"", "null"}) {
    EXPECT_FALSE(Integer(json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarvo::dji::fields
