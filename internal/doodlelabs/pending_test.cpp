// The pending radio configuration: what staging keeps, the log line and the
// view it gives, and how applying it reaches the radio and keeps every value
// when the radio fails.
#include "internal/doodlelabs/pending.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::doodlelabs {
namespace {

using nlohmann::json;

// Records each call as one line and fails the call numbered failAt (from 1).
class RecordingConfigurer final : public doodlelabs::uciConfigurer {
 public:
  // Sets and commits go through record into one list, so a test can compare both their content and
  // their order.
  Status uciCommit(const Context&, const std::string& config) override { return record("commit " + config); }
  // Not recorded, so a call to it would not shift the numbering that failAt relies on.
  Result<std::string> uciGet(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail("not used");
  }
  Status uciSet(const Context&, const std::string& config, const std::string& section,
                const std::map<std::string, std::string>& values) override {
    return record("set " + config + " " + section + " " + json(values).dump());
  }

  // With 0 no call fails, because the list holds at least one line when it is compared.
  int failAt = 0;
  std::vector<std::string> calls;

 private:
  Status record(std::string line) {
    // The line is added before the check, so the failing call is recorded too: failAt 2 leaves two
    // lines.
    calls.push_back(std::move(line));
    if (static_cast<int>(calls.size()) == failAt) {
      return Fail("radio said no");
    }
    return Ok();
  }
};

TEST(PendingConfig, DescribeAndSnapshotShowWhatIsStaged) {
  pendingConfig empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.describe(), "no pending changes");
  // Compared with an empty object because a default json value is null, which is not equal to {}.
  EXPECT_EQ(empty.snapshot(), json::object());

  pendingConfig p;
  p.stageUCI("wireless", "radio0", "txpower", "10");
  p.stageUCI("wireless", "radio0", "txpower", "20");  // replaces, counted once
  p.stageUCI("wireless", "wifi0", "key", "s3cret");
  // Staged last but listed first below, since configs come out in name order.
  p.stageUCI("ath9k_tpcd", "general", "sounding_interval", "10");
  EXPECT_EQ(p.describe(), "3 UCI change(s) across: ath9k_tpcd, wireless");
  EXPECT_EQ(p.describe().find("s3cret"), std::string::npos) << "the log line carries no value";
  // The view shows the key in plain text, which the log line above must not do.
  EXPECT_EQ(p.snapshot().dump(),
            R"({"uci":{"ath9k_tpcd":{"general":{"sounding_interval":"10"}},)"
            R"("wireless":{"radio0":{"txpower":"20"},"wifi0":{"key":"s3cret"}}}})");

  // A single one of the band switch fields is enough to make the configuration non-empty, and just
  // the fields that are set are named.
  pendingConfig rf;
  rf.rfChannel = "6";
  EXPECT_FALSE(rf.empty());
  EXPECT_EQ(rf.describe(), "band_switching: channel=6");
  rf.rfBand = "RM-2450v4-2KM-XW";
  rf.rfBandwidth = "20";
  rf.nodesInNetwork = "3_to_5";
  rf.stageUCI("wireless", "radio0", "rts", "500");
  EXPECT_EQ(rf.describe(),
            "1 UCI change(s) across: wireless; band_switching: band=RM-2450v4-2KM-XW channel=6 bandwidth=20; "
            "nodes_in_network=3_to_5");
  // The JSON has bandwidth before channel because members are in name order, while the log line
  // keeps its own order of band, channel, bandwidth.
  EXPECT_EQ(rf.snapshot().dump(),
            R"({"band_switching":{"band":"RM-2450v4-2KM-XW","bandwidth":"20","channel":"6"},)"
            R"("nodes_in_network":{"nodes_in_network":"3_to_5"},"uci":{"wireless":{"radio0":{"rts":"500"}}}})");
  // Unlike applyUCI, clear also drops the band switch and the preset.
  rf.clear();
  EXPECT_TRUE(rf.empty());
  EXPECT_EQ(rf.snapshot(), json::object());
}

TEST(PendingConfig, ApplySetsEachSectionOnceThenCommitsEachConfigOnce) {
  pendingConfig p;
  // The two radio0 options must arrive in one set call, and diffserv, staged last, must be set and
  // committed first.
  p.stageUCI("wireless", "radio0", "txpower", "20");
  p.stageUCI("wireless", "radio0", "htmode", "HT20");
  p.stageUCI("wireless", "wifi0", "mesh_id", "fleet");
  p.stageUCI("diffserv", "@general[0]", "diversity_rates", "1");
  p.rfChannel = "6";
  p.nodesInNetwork = "3_to_5";
  RecordingConfigurer radio;
  ASSERT_TRUE(p.applyUCI(Context::Background(), radio));
  EXPECT_EQ(radio.calls, (std::vector<std::string>{
                             R"(set diffserv @general[0] {"diversity_rates":"1"})",
                             R"(set wireless radio0 {"htmode":"HT20","txpower":"20"})",
                             R"(set wireless wifi0 {"mesh_id":"fleet"})",
                             "commit diffserv",
                             "commit wireless",
                         }));
  EXPECT_TRUE(p.configs().empty());
  EXPECT_TRUE(p.uciChanges().empty());
  EXPECT_EQ(p.describe(), "band_switching: channel=6; nodes_in_network=3_to_5") << "the rest stays staged";
}

// Two configs with one section each give four calls: 1 and 2 are the sets, 3 commits diffserv and
// 4 commits wireless. Failing each in turn covers both loops and both error texts.
TEST(PendingConfig, AFailedApplyKeepsEveryValueForTheNextTry) {
  const struct {
    int failAt;
    const char* error;
  } cases[] = {
      {1, "failed to apply staged UCI changes: radio said no"},
      {2, "failed to apply staged UCI changes: radio said no"},
      {3, "failed to commit UCI config: diffserv: radio said no"},
      {4, "failed to commit UCI config: wireless: radio said no"},
  };
  for (const auto& c : cases) {
    pendingConfig p;
    p.stageUCI("wireless", "radio0", "txpower", "20");
    p.stageUCI("diffserv", "@general[0]", "diversity_rates", "1");
    // The view holds every staged value, so comparing it after the failure shows that nothing was
    // lost.
    const json before = p.snapshot();
    RecordingConfigurer radio;
    radio.failAt = c.failAt;
    auto applied = p.applyUCI(Context::Background(), radio);
    ASSERT_FALSE(applied) << c.failAt;
    EXPECT_EQ(applied.error().what(), c.error);
    EXPECT_EQ(radio.calls.size(), static_cast<std::size_t>(c.failAt)) << "the first failure stops";
    EXPECT_EQ(p.snapshot(), before) << c.failAt;
    // A new recorder starts its count at zero and fails nothing. In the last case diffserv was
    // already committed, yet the retry still makes four calls, because progress is not remembered.
    RecordingConfigurer again;
    ASSERT_TRUE(p.applyUCI(Context::Background(), again));
    EXPECT_EQ(again.calls.size(), 4u) << "everything is set and committed again";
  }
}

}  // namespace
}  // namespace tarvo::doodlelabs
