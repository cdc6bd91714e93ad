// The "mqtt" kind's client identifier and the broker URL it logs.
#include <gtest/gtest.h>

#include "internal/components/int/mqtt/component.h"

namespace tarvo::kinds::mqtt {
namespace {

TEST(IdentityTest, ClientIDAndLoggedURL) {
  EXPECT_EQ(ClientID("p1", "c1", ""), "tarvo-agent:p1.c1/mqtt");
  EXPECT_EQ(ClientID("p1", "c1", "s"), "tarvo-agent:p1.c1.s/mqtt");
  EXPECT_EQ(URLForLog("mqtt://user:secret@broker:1883/x"), "mqtt://broker:1883/x");
  EXPECT_EQ(URLForLog("mqtt://broker:1883"), "mqtt://broker:1883");
  EXPECT_EQ(URLForLog("mqtts://a@b@host"), "mqtts://host");
}

}  // namespace
}  // namespace tarvo::kinds::mqtt
