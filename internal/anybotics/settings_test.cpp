// The settings of an instance as one configuration after another makes
// them: the required keys in their order, the thermal formats, and the
// values an absent key keeps.
#include "internal/anybotics/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "testing/support/log_entries.h"

namespace tarvo::anybotics {
namespace {

using nlohmann::json;

TEST(AnymalSettings, RequiredKeysInOrderThermalFormatsAndKeptValues) {
  struct Case {
    const char* name;
    json given;
    const char* error;  // "" for success
    std::vector<std::string> thermal;
    std::string address;  // as held afterwards
  };
  const json base = {{"address", "robot:50051"}, {"robotName", "dog"}};
  auto with = [&](json extra) {
    json s = base;
    s.update(extra);
    return s;
  };
  const Case cases[] = {
      {"no address, robotName given", {{"robotName", "dog"}}, "missing address in anymal settings", {}, ""},
      {"an address of the wrong type is absent", {{"address", 5}, {"robotName", "dog"}},
       "missing address in anymal settings", {}, ""},
      {"an empty address passes", {{"address", ""}, {"robotName", "dog"}}, "", {}, ""},
      {"no robotName: the address read before it stays", {{"address", "robot:1"}}, "missing robotName in anymal settings",
       {}, "robot:1"},
      {"jpeg is stored as jpg", with({{"thermalImageType", "jpeg"}}), "", {"jpg"}, "robot:50051"},
      {"an unsupported word falls to the list, whose other members are skipped",
       with({{"thermalImageType", "bmp"}, {"thermalImageTypes", {"csv", 3, "tiff", "png"}}}), "", {"csv", "tiff"},
       "robot:50051"},
      {"a list of unsupported words only", with({{"thermalImageTypes", {"png", "gif"}}}), "", {"tiff"}, "robot:50051"},
      {"neither key", base, "", {}, "robot:50051"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<logging::MemoryOutput>();
    Settings held;
    const Status configured = Configure(c.given, held, logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
    if (*c.error != 0) {
      ASSERT_FALSE(configured);
      EXPECT_EQ(configured.error().what(), std::string(c.error));
    } else {
      ASSERT_TRUE(configured) << configured.error().what();
    }
    EXPECT_EQ(held.thermal_image_types, c.thermal);
    EXPECT_EQ(held.address, c.address);
  }

  // The warning of a list without a supported member names the list and the
  // default.
  auto out = std::make_shared<logging::MemoryOutput>();
  Settings held;
  ASSERT_TRUE(Configure(with({{"thermalImageTypes", {"png"}}, {"isSimulation", true}}), held,
                        logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));
  const auto warned = testing::LogEntriesWith(*out, "unsupported thermal image type; using default");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["thermalImageTypes"], json({"png"}));
  EXPECT_EQ(warned[0]["default"], "tiff");
  EXPECT_EQ(testing::LogEntriesWith(*out, "simulation mode enabled").size(), 1u);

  // A later configuration keeps what its absent keys held, but not the
  // upload directory; neither thermal key keeps the formats.
  ASSERT_TRUE(Configure(with({{"certPath", "/a.crt"}, {"uploadDataDirectory", "/up"}, {"thermalImageType", "csv"}}),
                        held, logging::Nop()));
  ASSERT_TRUE(Configure(with({{"certPath", 7}}), held, logging::Nop()));
  EXPECT_EQ(held.cert_path, "/a.crt");
  EXPECT_EQ(held.upload_data_directory, "");
  EXPECT_EQ(held.thermal_image_types, std::vector<std::string>{"csv"});
  EXPECT_TRUE(held.is_simulation);
}

}  // namespace
}  // namespace tarvo::anybotics
