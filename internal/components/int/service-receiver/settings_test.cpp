#include "internal/components/int/service-receiver/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/receiver.h"

namespace tarvo::kinds::service_receiver {
namespace {

using nlohmann::json;

TEST(ServiceReceiverSettingsTest, ChunkSizeIsATruncatedPositiveNumberOrTheDefault) {
  struct Case {
    json value;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {1024.9, 1024},
      {4096, 4096},
      {"1024", kDefaultChunkSize},
      {true, kDefaultChunkSize},
      {0, kDefaultChunkSize},
      {-5, kDefaultChunkSize},
      {0.5, kDefaultChunkSize},
      {1e300, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ReadSettings(json{{"chunkSize", c.value}}).chunkSize, c.want);
  }
  EXPECT_EQ(ReadSettings(json()).chunkSize, kDefaultChunkSize);
}

TEST(ServiceReceiverSettingsTest, NameAndAddressAreTakenOnlyAsTexts) {
  const Settings read = ReadSettings(json{{"name", "rx"}, {"address", "10.1.2.3:443"}});
  EXPECT_EQ(read.name, "rx");
  EXPECT_EQ(read.address, "10.1.2.3:443");
  const Settings other = ReadSettings(json{{"name", 5}, {"address", 7}});
  EXPECT_EQ(other.name, "");
  EXPECT_FALSE(other.address.has_value());
}

TEST(ServiceReceiverSettingsTest, SetConfigRefusesAnAddressThatDoesNotParse) {
  Receiver receiver;
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const json>(json{{"address", "a:b:c"}});
  auto set = receiver.SetConfig(config);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().what(), "failed to parse address");
  auto start = receiver.Start(Context());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().what(), "attempted to start component without configuration loaded");

  config.Settings = std::make_shared<const json>(json{{"name", "rx"}, {"chunkSize", 1024.9}});
  ASSERT_TRUE(receiver.SetConfig(config).has_value());
  EXPECT_EQ(receiver.ComponentID(), "service-receiver");
  EXPECT_EQ(receiver.ComponentAddress(), "/rx");
  EXPECT_EQ(receiver.ChunkSize(), 1024);
}

}  // namespace
}  // namespace tarvo::kinds::service_receiver
