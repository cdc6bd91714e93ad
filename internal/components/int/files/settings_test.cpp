#include "internal/components/int/files/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo::kinds::files {
namespace {

using nlohmann::json;

class FilesSettingsTest : public ::testing::Test {
 protected:
  std::unique_ptr<types::TarvoURIBuilder> builder_ =
      types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"});
};

TEST_F(FilesSettingsTest, AbsentTargetsTakeTheDefaults) {
  for (const json& settings : {json(nullptr), json::object(), json{{"name", ""}}, json{{"name", 5}}}) {
    SCOPED_TRACE(settings.dump());
    auto parsed = ParseSettings(settings, *builder_);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_FALSE(parsed->name.has_value());
    EXPECT_EQ(parsed->download, (downloadUploadConfig{"/files-transfer-gcs/transfers/downloads/start",
                                                      "/files-transfer-gcs/transfers/downloads/stop",
                                                      "/files-transfer-gcs/transfers/downloads"}));
    EXPECT_EQ(parsed->upload, (downloadUploadConfig{"/files-transfer-gcs/transfers/uploads/start",
                                                    "/files-transfer-gcs/transfers/uploads/stop",
                                                    "/files-transfer-gcs/transfers/uploads"}));
  }
}

TEST_F(FilesSettingsTest, TheContentLimitIsAPositiveByteCountOrTheDefault) {
  const struct {
    json value;
    std::uint64_t want;
  } cases[] = {
      {json(1024), 1024u}, {json(1), 1u}, {json(0), kDefaultMaxContentBytes}, {json(-5), kDefaultMaxContentBytes},
      {json(1.5), kDefaultMaxContentBytes}, {json("big"), kDefaultMaxContentBytes}, {json(nullptr), kDefaultMaxContentBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto parsed = ParseSettings({{"maxContentBytes", c.value}}, *builder_);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(parsed->maxContentBytes, c.want);
  }
  EXPECT_EQ(ParseSettings(json::object(), *builder_)->maxContentBytes, kDefaultMaxContentBytes);
}

TEST_F(FilesSettingsTest, APresentTargetObjectReplacesAllThree) {
  const json settings = {{"name", "myfiles"},
                         {"uploader", {{"start", "/up/go"}, {"stop", "/up/halt"}, {"monitor", "/up/progress"}}}};
  auto parsed = ParseSettings(settings, *builder_);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->name, "myfiles");
  EXPECT_EQ(parsed->upload, (downloadUploadConfig{"/up/go", "/up/halt", "/up/progress"}));
  EXPECT_EQ(parsed->download, DefaultDownloadConfig());
}

TEST_F(FilesSettingsTest, InvalidTargetsAreRefusedWithTheFirstFailure) {
  const json valid = {{"start", "/a/b"}, {"stop", "/a/c"}, {"monitor", "/a/d"}};
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"downloader", {{"start", "/a/b"}}}},
       "downloader 'stop' invalid: 'stop' not found; must be a valid topic URI string"},
      {{{"downloader", "x"}}, "'downloader' must be a map[string]string"},
      {{{"downloader", nullptr}}, "'downloader' must be a map[string]string"},
      {{{"uploader", json::array()}}, "'uploader' must be a map[string]string"},
      {{{"uploader", {{"start", 3}, {"stop", "/a/c"}, {"monitor", "/a/d"}}}},
       "uploader 'start' invalid: 'start' must be a valid topic URI string"},
      {{{"downloader", valid}, {"uploader", {{"start", "/a/b"}, {"stop", "/a/c"}}}},
       "uploader 'monitor' invalid: 'monitor' not found; must be a valid topic URI string"},
  };
  for (const auto& [settings, message] : cases) {
    SCOPED_TRACE(settings.dump());
    auto parsed = ParseSettings(settings, *builder_);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().what(), message);
  }
  // A text the builder does not take as a local URI.
  auto unparsable = ParseSettings({{"downloader", {{"start", "/a/b"}, {"stop", "/a/c"}, {"monitor", "x://y z"}}}},
                                  *builder_);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().what().starts_with("downloader 'monitor' invalid: 'monitor' could not be parsed: "))
      << unparsable.error().what();
}

// A null member is a value of the wrong type, not a missing one; and of two
// unusable directions the downloader, checked first, is the one refused,
// its unparsable URI included.
TEST_F(FilesSettingsTest, NullIsNoTextAndTheDownloaderIsCheckedFirst) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"uploader", {{"start", "/a/b"}, {"stop", nullptr}, {"monitor", "/a/d"}}}},
       "uploader 'stop' invalid: 'stop' must be a valid topic URI string"},
      {{{"uploader", 1}, {"downloader", {{"stop", "/a/c"}}}},
       "downloader 'start' invalid: 'start' not found; must be a valid topic URI string"},
      {{{"uploader", 1}, {"downloader", {{"start", "x://y z"}}}}, "downloader 'start' invalid: 'start' could not be parsed: "},
  };
  for (const auto& [settings, message] : cases) {
    SCOPED_TRACE(settings.dump());
    auto parsed = ParseSettings(settings, *builder_);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().what().starts_with(message)) << parsed.error().what();
  }
}

}  // namespace
}  // namespace tarvo::kinds::files
