#include "corelib/randomid/randomid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvo::randomid {
namespace {

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomID, GivesDistinctLowerCaseHexIdentifiersOf32Characters) {
  auto a = GenerateRandomID();
  auto b = GenerateRandomID();
  ASSERT_TRUE(a.has_value()) << a.error().what();
  ASSERT_TRUE(b.has_value()) << b.error().what();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(b->size(), 32u);
  EXPECT_TRUE(IsLowerHex(*a)) << *a;
  EXPECT_TRUE(IsLowerHex(*b)) << *b;
  EXPECT_NE(*a, *b);
}

// A scripted source: each call plays the next step, either a number of bytes
// to hand out (from a running counter) or an errno to fail with.
struct Step {
  ssize_t give;  // bytes to give; -1 to fail with err
  int err = 0;
};

internal::RandomSource Scripted(std::vector<Step> steps, std::uint8_t first, int* calls) {
  return [steps = std::move(steps), next = first, calls](void* buf, std::size_t len) mutable -> ssize_t {
    const Step s = steps.at(static_cast<std::size_t>((*calls)++));
    if (s.give < 0) {
      errno = s.err;
      return -1;
    }
    const auto n = std::min(static_cast<std::size_t>(s.give), len);
    auto* out = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < n; ++i) out[i] = next++;
    return static_cast<ssize_t>(n);
  };
}

TEST(RandomID, EncodesEachByteAsTwoHexCharactersHighHalfFirst) {
  int calls = 0;
  auto id = internal::GenerateRandomIDFrom(Scripted({{16}}, 0xf0, &calls));
  ASSERT_TRUE(id.has_value());
  // Bytes f0 f1 ... ff.
  EXPECT_EQ(*id, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(RandomID, RetriesInterruptedAndShortReadsInOrder) {
  int calls = 0;
  auto id = internal::GenerateRandomIDFrom(
      Scripted({{-1, EINTR}, {5}, {-1, EINTR}, {1}, {10}}, 0x00, &calls));
  ASSERT_TRUE(id.has_value()) << id.error().what();
  EXPECT_EQ(*id, "000102030405060708090a0b0c0d0e0f") << "bytes must stay in the order read";
  EXPECT_EQ(calls, 5);
}

TEST(RandomID, SourceFailureGivesTheFixedError) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fails at once", {{-1, ENOSYS}}},
      {"fails after a short read", {{8}, {-1, EIO}}},
      {"gives nothing", {{0}}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto id = internal::GenerateRandomIDFrom(Scripted(c.steps, 0, &calls));
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error().what(), "failed to generate new id") << c.name;
  }
}

TEST(RandomID, SourceClaimingMoreThanAskedIsAFailure) {
  auto id = internal::GenerateRandomIDFrom([](void*, std::size_t len) { return static_cast<ssize_t>(len + 1); });
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().what(), "failed to generate new id");
}

// The version and variant bits replace the random ones and nothing else:
// bytes f0..ff give version nibble 4 in place of 6 and variant 8..b from the
// low bits of the nibble f.
TEST(RandomID, UUIDSetsVersionAndVariantBits) {
  int calls = 0;
  auto uuid = internal::NewUUIDFrom(Scripted({{16}}, 0xf0, &calls));
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(*uuid, "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
  calls = 0;
  uuid = internal::NewUUIDFrom(Scripted({{16}}, 0x00, &calls));
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(*uuid, "00010203-0405-4607-8809-0a0b0c0d0e0f");

  auto a = NewUUID();
  auto b = NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);

  calls = 0;
  auto failed = internal::NewUUIDFrom(Scripted({{-1, EIO}}, 0, &calls));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "failed to generate new id");
}

}  // namespace
}  // namespace tarvo::randomid
