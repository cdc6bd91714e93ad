// The radio model table: the RM-1700's locations and presets, the band
// templates, and the three look-ups with their failures.
#include "internal/doodlelabs/models/models.h"

#include <gtest/gtest.h>

namespace tarvo::doodlelabs::models {
namespace {

// The constant is turned into a std::string for the key. at() throws on a missing model, so a lost
// entry fails the test instead of yielding an empty one.
const DeviceModel& RM1700() { return Models().at(std::string(ModelRM1700)); }

// The size check pins the table to a single model, so adding a second one means changing this test
// as well.
TEST(RadioModels, TheRM1700Entry) {
  const auto& m = RM1700();
  EXPECT_EQ(Models().size(), 1u);
  EXPECT_EQ(m.Channel, (UCIPath{"wireless", "radio0", "channel"}));
  EXPECT_EQ(m.Bandwidth, (UCIPath{"wireless", "radio0", "chanbw"}));
  EXPECT_EQ(m.MeshKey, (UCIPath{"wireless", "wifi0", "key"}));
  EXPECT_EQ(m.Submodel, (UCIPath{"system", "@system[0]", "submodel"}));
  EXPECT_EQ(m.SoundingInterval, (UCIPath{"ath9k_tpcd", "general", "sounding_interval"}));
  EXPECT_EQ(m.OGMIntervalMs, (UCIPath{"simpleconfig", "@commonholders[0]", "ogm_interval_in_ms"}));
  EXPECT_EQ(m.TXPowerMin, 1);
  EXPECT_EQ(m.TXPowerMax, 32);
  EXPECT_EQ(m.LinkStatusPath, "/tmp/linkstate_current.json");
  EXPECT_EQ(m.MACAddressPath, "/sys/class/net/wlan0/address");
  EXPECT_EQ(m.PancakePath, "/tmp/run/pancake.txt");
  // Compared exactly, with no tolerance: the divisor must be the double nearest to 20.2, not a
  // computed value close to it.
  EXPECT_EQ(m.VINDivisor, 20.2);
  EXPECT_EQ(m.BandSwitchSettleTime, std::chrono::seconds(6));
  EXPECT_EQ(m.DefaultUsername, "user");
  EXPECT_EQ(UCIBool{true}.String(), "1");
  EXPECT_EQ(UCIBool{false}.String(), "0");

  // The ranges follow each other without gap or overlap: one ends at 2 and the next starts at 3,
  // then 5 and 6, 10 and 11. The limits are numbers, while the settings are compared as text.
  const struct {
    const char* name;
    std::int64_t min, max;
    const char *tpc, *ogm, *rts, *sounding;
  } presets[] = {{"1_to_2", 1, 2, "500", "1000", "2347", "5"},
                 {"3_to_5", 3, 5, "1000", "500", "500", "10"},
                 {"6_to_10", 6, 10, "5000", "2000", "500", "50"},
                 {"11_to_100", 11, 100, "10000", "5000", "500", "100"}};
  // This must stop the test on a mismatch, because the loop below indexes the buckets by preset
  // position and would read past the end of a shorter list.
  ASSERT_EQ(m.NodesInNetworkBuckets.size(), std::size(presets));
  for (std::size_t i = 0; i < std::size(presets); ++i) {
    const auto& b = m.NodesInNetworkBuckets[i];
    EXPECT_EQ(b.Name, presets[i].name);
    EXPECT_EQ(b.Min, presets[i].min) << b.Name;
    EXPECT_EQ(b.Max, presets[i].max) << b.Name;
    EXPECT_EQ(b.TPCInterval, presets[i].tpc) << b.Name;
    EXPECT_EQ(b.OGMInterval, presets[i].ogm) << b.Name;
    EXPECT_EQ(b.RTS, presets[i].rts) << b.Name;
    EXPECT_EQ(b.SoundingInterval, presets[i].sounding) << b.Name;
  }
}

TEST(RadioModels, BandTemplates) {
  auto bands = RM1700().BuildBandDefinitions({"RM-2455v4-2KM-XO", "RM-915v4-2KM-XW", "RM-2450v4-2KM-XW",
                                              "RM-915v4-2KM-XW"});
  // The text after << is evaluated just when the assertion fails, so error() is not called on a
  // result that holds bands.
  ASSERT_TRUE(bands) << bands.error().what();
  ASSERT_EQ(bands->size(), 4u) << "input order and repeats kept";
  const auto& b2455 = (*bands)[0];
  EXPECT_EQ(b2455.Submodel, "RM-2455v4-2KM-XO");
  // Channels 2 to 99 without a gap are 99 - 2 + 1 = 98 entries. The three frequencies below fit
  // 2399 + channel: 2401 for 2, 2450 for 51 and 2498 for 99.
  EXPECT_EQ(b2455.Channels.front(), 2);
  EXPECT_EQ(b2455.Channels.back(), 99);
  EXPECT_EQ(b2455.Channels.size(), 98u);
  EXPECT_EQ(b2455.DefaultChannel, 51);
  EXPECT_EQ(b2455.ChannelFreqs.at(51), 2450);
  EXPECT_EQ(b2455.ChannelFreqs.at(2), 2401);
  EXPECT_EQ(b2455.ChannelFreqs.at(99), 2498);
  EXPECT_EQ(b2455.DefaultBandwidth, 10);
  EXPECT_EQ(b2455.BandLowerMHz, 2400);
  EXPECT_EQ(b2455.BandUpperMHz, 2500);

  const auto& b900 = (*bands)[1];
  EXPECT_EQ(b900.Bandwidths, (std::vector<std::int64_t>{3, 5, 10, 20, 26}));
  // Here the frequency falls as the channel number rises: 926 at channel 1 and 904 at channel 23
  // both fit 927 - channel.
  EXPECT_EQ(b900.ChannelFreqs.at(1), 926);
  EXPECT_EQ(b900.ChannelFreqs.at(23), 904);
  EXPECT_EQ(b900.Channels.size(), 23u);
  EXPECT_EQ(b900.DefaultChannel, 12);
  EXPECT_EQ(b900.BandLowerMHz, 902);
  EXPECT_EQ(b900.BandUpperMHz, 928);
  EXPECT_EQ(b900.Aliases, (std::vector<std::string>{"900", "915", "900mhz", "915mhz"}));

  const auto& b2450 = (*bands)[2];
  EXPECT_EQ(b2450.Bandwidths, (std::vector<std::int64_t>{3, 5, 10, 15, 20, 26}));
  // From 2412 to 2472 is 60 MHz over 12 channel steps, thus 5 MHz a step, unlike the 1 MHz of the
  // two bands above.
  EXPECT_EQ(b2450.ChannelFreqs.at(1), 2412);
  EXPECT_EQ(b2450.ChannelFreqs.at(13), 2472);
  EXPECT_EQ(b2450.DefaultChannel, 7);
  EXPECT_EQ(b2450.BandUpperMHz, 2484);
  // The built band carries the requested name in Submodel while the template's own stays empty.
  // Writing the name into the shared template would leak it into later look-ups.
  EXPECT_TRUE(BandTemplates().at("RM-2450v4-2KM-XW").Submodel.empty()) << "the template is not changed";

  // No submodels is a success with an empty list, not a failure.
  EXPECT_TRUE(RM1700().BuildBandDefinitions({})->empty());
  // A known name comes first on purpose: one unknown name fails the whole call, and no partial
  // list is returned.
  auto unknown = RM1700().BuildBandDefinitions({"RM-2450v4-2KM-XW", "RM-1700"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().what().starts_with("unknown submodel \"RM-1700\"; known submodels: "))
      << unknown.error().what();
  // The check walks the template table, so a new template is covered without a change here. The
  // order of the names in the message is left open.
  for (const auto& [name, band] : BandTemplates()) {
    EXPECT_NE(unknown.error().what().find(name), std::string::npos) << name;
  }
}

TEST(RadioModels, BandAliases) {
  // The order given here decides which band wins a shared alias and in what order the error
  // message names the submodels.
  auto bands = RM1700().BuildBandDefinitions({"RM-915v4-2KM-XW", "RM-2450v4-2KM-XW", "RM-2450v4-2KM-XO"});
  ASSERT_TRUE(bands);
  const struct {
    const char* input;
    const char* result;  // nullptr: fails
  } cases[] = {
      {"  2.4GHz \t", "RM-2450v4-2KM-XW"},  // the first of two bands with the alias
      {"rm-915v4-2km-xw", "RM-915v4-2KM-XW"},
      {"RM-2450V4-2KM-XO", "RM-2450v4-2KM-XO"},
      {"915MHZ", "RM-915v4-2KM-XW"},
      {"5.8", nullptr},
  };
  // Matching ignores letter case and outer blanks, and the result has the spelling of the band
  // list, not that of the input: "rm-915v4-2km-xw" comes back as "RM-915v4-2KM-XW".
  for (const auto& c : cases) {
    auto resolved = ResolveBandAlias(*bands, c.input);
    if (c.result == nullptr) {
      ASSERT_FALSE(resolved) << c.input;
      // The expected text names "5.8" outright, so a second failing row would need its own
      // message.
      EXPECT_EQ(resolved.error().what(),
                "unknown band \"5.8\"; valid submodels: RM-915v4-2KM-XW, RM-2450v4-2KM-XW, RM-2450v4-2KM-XO");
      continue;
    }
    ASSERT_TRUE(resolved) << c.input << ": " << resolved.error().what();
    EXPECT_EQ(*resolved, c.result) << c.input;
  }
}

TEST(RadioModels, NodesInNetwork) {
  const std::string mustBeNumber = "nodes_in_network must be a number or one of: 1_to_2, 3_to_5, 6_to_10, 11_to_100; got ";
  // An input is either an exact preset name or a whole number looked up in the ranges. 0, -1 and
  // 101 do parse, so they get the range error; a leading blank, a second sign or other letter case
  // does not parse and gets the quoted one.
  const struct {
    const char* input;
    const char* name;  // nullptr: fails with error
    std::string error;
  } cases[] = {
      {"3_to_5", "3_to_5", ""},
      {"7", "6_to_10", ""},
      {"+7", "6_to_10", ""},
      {"1", "1_to_2", ""},
      {"100", "11_to_100", ""},
      {"0", nullptr, "nodes_in_network 0 is out of range"},
      {"-1", nullptr, "nodes_in_network -1 is out of range"},
      {"101", nullptr, "nodes_in_network 101 is out of range"},
      {"3_TO_5", nullptr, mustBeNumber + "\"3_TO_5\""},
      {" 7", nullptr, mustBeNumber + "\" 7\""},
      {"seven", nullptr, mustBeNumber + "\"seven\""},
      {"+-7", nullptr, mustBeNumber + "\"+-7\""},
      {"", nullptr, mustBeNumber + "\"\""},
  };
  for (const auto& c : cases) {
    auto choice = RM1700().ResolveNodesInNetwork(c.input);
    if (c.name == nullptr) {
      ASSERT_FALSE(choice) << c.input;
      EXPECT_EQ(choice.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(choice) << c.input << ": " << choice.error().what();
    // The name and the bucket must agree even when the input was a number: "7" lies in 6 to 10, so
    // both say "6_to_10".
    EXPECT_EQ(choice->Name, c.name) << c.input;
    EXPECT_EQ(choice->Bucket.Name, c.name) << c.input;
  }
}

}  // namespace
}  // namespace tarvo::doodlelabs::models
