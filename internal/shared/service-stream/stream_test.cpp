/*
 * Checks the metadata and cancellation of a stream's context, and how Outcome's wait ends: by
 * time-out, by an ended context or with the first status set. Everything runs on one thread,
 * without a gateway.
 */
#include "internal/shared/service-stream/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;

TEST(StreamContext, IdentityInMetadataAndCancellable) {
  auto [ctx, cancel] = StreamContext(Context::Background(), "cs-1", "proj-1", "sub-1");
  auto md = ctxmeta::FromOutgoingContext(ctx);
  ASSERT_TRUE(md.has_value());
  const auto value = [&](const char* key) {
    const std::vector<std::string>* values = md->Values(key);
    return values == nullptr ? std::vector<std::string>{"<none>"} : *values;
  };
  EXPECT_EQ(value("r-cs"), std::vector<std::string>{"cs-1"});
  EXPECT_EQ(value("r-p"), std::vector<std::string>{"proj-1"});
  EXPECT_EQ(value("r-s"), std::vector<std::string>{"sub-1"});
  EXPECT_EQ(value("r-v"), std::vector<std::string>{""});  // no registry: no host, no version
  EXPECT_FALSE(ctx.done());
  cancel();
  EXPECT_TRUE(ctx.done());
}

TEST(Outcome, FirstSetKeptAndWaitsEnd) {
  Outcome unset;
  EXPECT_FALSE(unset.Wait(Context::Background(), 10ms).has_value());
  auto [ended, end] = WithCancel(Context::Background());
  end();
  const auto before = std::chrono::steady_clock::now();
  // The 30 s limit far exceeds the 10 s bound below, so a wait that ignored the ended context
  // would fail the test.
  EXPECT_FALSE(unset.Wait(ended, 30s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // at once when ctx has ended

  Outcome set;
  set.Set(Fail("first"));
  set.Set(Ok());
  auto got = set.Wait(Context::Background(), 10s);
  ASSERT_TRUE(got.has_value());
  // The outcome is there but holds a failure: the later Ok did not replace it.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().what(), "first");
}

}  // namespace
}  // namespace tarvo::service_stream
