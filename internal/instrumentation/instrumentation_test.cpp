#include "internal/instrumentation/instrumentation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvo::instrumentation {
namespace {

TEST(NoopInstrumentation, EndpointsKeepTheirTopicAndDiscardValues) {
  auto instr = NoopInstrumentation();
  auto e = instr->Endpoint("commands/x/healthy");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Topic(), "commands/x/healthy");
  EXPECT_EQ(e->Schema("/robot/agent"), "");
  e->Sync(Value(1));
  e->Async(Value(false));
  // Values change nothing: still no schema.
  EXPECT_EQ(e->Schema(""), "");
  auto same = e->Expect(Value("text"));
  EXPECT_EQ(same, e);
  EXPECT_EQ(same->Schema(""), "");
  // Each call makes an endpoint of its own topic.
  EXPECT_EQ(instr->Endpoint("")->Topic(), "");
  EXPECT_NE(instr->Endpoint("a"), instr->Endpoint("a"));
}

}  // namespace
}  // namespace tarvo::instrumentation
