#include "internal/components/int/flow-engine/component.h"

#include <gtest/gtest.h>

namespace tarvo::kinds::flow_engine {
namespace {

TEST(FlowEngineTest, StartWithoutConfigurationFails) {
  C c;
  auto started = c.Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(c.State(), tarvo::types::v1::ComponentFailed);
}

}  // namespace
}  // namespace tarvo::kinds::flow_engine
