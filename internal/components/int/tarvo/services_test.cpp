/*
 * Checks the profile summary twice: against a small hand-built profile whose shares can be worked
 * out on paper, and against a live CPU capture where only relations between the numbers can be
 * tested. The crafted profile is encoded and gzipped first, so processResults gets bytes of the
 * same kind as a real capture. Input without a usable sample count must still give a result, with
 * an empty top list and the bytes unchanged. The last test pins the exact text layout of self-test
 * results.
 */
#include "internal/components/int/tarvo/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "corelib/diagnostics/cpu_profiler.h"
#include "corelib/diagnostics/profile.h"

namespace tarvo::kinds::tarvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A profile with the sample types samples/count and cpu/nanoseconds: "leaf"
// is the innermost frame of every sample, "main" the outermost.
std::string CraftedProfile(bool with_samples_type) {
  diagnostics::ProfileMessage p;
  // Only the name of the first sample type changes. With "objects" the profile still decodes, but
  // it has no samples/count column to rank by.
  p.sample_types.push_back({p.Intern(with_samples_type ? "samples" : "objects"), p.Intern("count")});
  p.sample_types.push_back({p.Intern("cpu"), p.Intern("nanoseconds")});
  const char* names[] = {"leaf", "middle", "main"};
  for (std::uint64_t i = 1; i <= 3; ++i) {
    p.functions.push_back({i, p.Intern(names[i - 1]), p.Intern(names[i - 1])});
    p.locations.push_back({i, 0, 0x1000 * i, {{i}}});
  }
  // Counts are 3 and 1, so the total is 4. "leaf" is innermost in both: self 4/4 = 100%. "middle"
  // is only in the first: cumulative 3/4 = 75%. "main" is in both but never innermost: self 0%,
  // cumulative 100%.
  p.samples.push_back({{1, 2, 3}, {3, 30}});
  p.samples.push_back({{1, 3}, {1, 10}});
  return *diagnostics::Gzip(diagnostics::EncodeProfile(p));
}

TEST(ProcessResults, SelfAndCumulativeSharesOfACraftedProfile) {
  auto results = processResults(logging::Nop(), CraftedProfile(true));
  ASSERT_TRUE(results.has_value()) << results.error().what();
  ASSERT_EQ(results->Top.size(), 3u);
  EXPECT_EQ(results->Top[0].SystemName, "leaf");
  EXPECT_DOUBLE_EQ(results->Top[0].Percent, 100);
  EXPECT_DOUBLE_EQ(results->Top[0].PercentCumulative, 100);
  for (const auto& f : results->Top) {
    if (f.SystemName == "main") {
      EXPECT_DOUBLE_EQ(f.Percent, 0);
      EXPECT_DOUBLE_EQ(f.PercentCumulative, 100);
    } else if (f.SystemName == "middle") {
      EXPECT_DOUBLE_EQ(f.PercentCumulative, 75);
    }
  }
  const json j = ToJSON(*results);
  EXPECT_EQ(j.at("top").at(0).at("name"), "leaf");
  EXPECT_FALSE(j.contains("mem"));
  // Compares the unpacked profiles, so equality of the compressed bytes is not needed here.
  EXPECT_EQ(*diagnostics::Gunzip(CraftedProfile(true)), *diagnostics::Gunzip(results->Raw));
}

TEST(ProcessResults, NoSampleCountOrUnreadableBytesGiveAnEmptyTopAndTheRawBytes) {
  // The explicit length 16 is 14 characters of text plus the two escaped bytes.
  for (const std::string& bytes : {CraftedProfile(false), std::string("not a profile \x1f\x8b", 16), std::string()}) {
    auto results = processResults(logging::Nop(), bytes);
    ASSERT_TRUE(results.has_value());
    EXPECT_TRUE(results->Top.empty());
    EXPECT_EQ(ToJSON(*results).at("top"), json::array());
    EXPECT_EQ(results->Raw, bytes);
  }
}

// Work the profiler can name: allocations go through the allocator's
// exported entry points, which a profile names from the dynamic symbols.
std::uint64_t AllocateForProfile(std::chrono::milliseconds how_long) {
  std::uint64_t sum = 0;
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) {
      void* p = std::malloc(256 + static_cast<std::size_t>(i));
      // Reading the address gives the allocation a use; a compiler may drop a malloc and free pair
      // whose result is ignored.
      sum += reinterpret_cast<std::uintptr_t>(p) & 0xff;
      std::free(p);
    }
  }
  return sum;
}

TEST(ProcessResults, ARealCpuProfileIsSummarisedBusiestFirst) {
  std::atomic<bool> stop{false};
  std::jthread busy([&] {
    while (!stop) {
      (void)AllocateForProfile(50ms);
    }
  });
  auto profile = diagnostics::CaptureCpuProfile(Context::Background(), 1500ms);
  // Must come before the first ASSERT: a failed ASSERT returns from the test, and the jthread's
  // destructor would then join a loop that never ends.
  stop = true;
  ASSERT_TRUE(profile.has_value()) << profile.error().what();
  auto results = processResults(logging::Nop(), *profile);
  ASSERT_TRUE(results.has_value());
  ASSERT_FALSE(results->Top.empty());
  EXPECT_LE(results->Top.size(), kTopFunctions);
  double total = 0;
  for (std::size_t i = 0; i < results->Top.size(); ++i) {
    const auto& f = results->Top[i];
    total += f.Percent;
    // The tolerance absorbs rounding when both shares are equal.
    EXPECT_GE(f.PercentCumulative, f.Percent - 1e-9) << f.SystemName;
    if (i > 0) {
      EXPECT_LE(f.selfCount, results->Top[i - 1].selfCount);
    }
  }
  // A sample counts as self time for one function only, so the shares cannot add up to more than
  // 100; the list is capped, so they may add up to less.
  EXPECT_LE(total, 100 + 1e-6);
  // Each self count is a share of the samples the profile holds.
  auto parsed = diagnostics::ParseProfile(*profile);
  ASSERT_TRUE(parsed.has_value());
  std::int64_t samples = 0;
  for (const auto& s : parsed->samples) {
    samples += s.values.at(0);
  }
  EXPECT_GT(samples, 0);
  EXPECT_NEAR(results->Top[0].Percent, 100.0 * static_cast<double>(results->Top[0].selfCount) / samples, 1e-9);
}

TEST(SelfTestText, SuitesSortedResultsPaddedNoFinalLineFeed) {
  std::map<std::string, std::vector<selftest::TestResult>> results;
  results["Time Sync"] = {{"HTTP Connection to Tarvo Time Server", "http://x/time", true},
                          {"NTP", "pool: refused", false}};
  results["Http w/ TLS"] = {{"a:443", "", true}};
  // "Http w/ TLS" is inserted second but printed first, in the map's key order. The 36-character
  // name is followed by five spaces, so the detail column starts 41 characters after the name
  // does; an empty detail keeps the padding.
  EXPECT_EQ(selfTestResultsToString(results),
            "Http w/ TLS\n[PASS] a:443                                    \n"
            "Time Sync\n[PASS] HTTP Connection to Tarvo Time Server     http://x/time\n"
            "[FAIL] NTP                                      pool: refused");
  EXPECT_EQ(selfTestResultsToString({}), "");
}

}  // namespace
}  // namespace tarvo::kinds::tarvo
