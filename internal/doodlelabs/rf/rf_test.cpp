// The RF plan on the model's bands: the checks of a target triple with their
// texts, the steps of the plan for the model's example transitions, and the
// script with its quoting, read back through a real shell.
#include "internal/doodlelabs/rf/rf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarvo::doodlelabs::rf {
namespace {

const models::DeviceModel& Model() { return models::Models().at(std::string(models::ModelRM1700)); }

std::vector<models::BandDefinition> Bands() {
  auto bands = Model().BuildBandDefinitions(
      {"RM-915v4-2KM-XW", "RM-915v4-2KM-XO", "RM-2450v4-2KM-XW", "RM-2455v4-2KM-XW"});
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(bands) << bands.error().what();
  return bands ? *bands : std::vector<models::BandDefinition>{};
}

// The result refers into the vector passed in, so the caller has to keep that vector alive; the
// tests hold it in a local.
const models::BandDefinition& Band(const std::vector<models::BandDefinition>& bands, const std::string& name) {
  for (const auto& b : bands) {
    if (b.Submodel == name) {
      return b;
    }
  }
  ADD_FAILURE() << name;
  return bands.front();
}

TEST(RFPlan, TheListsOfValidValues) {
  EXPECT_EQ(formatIntRange({}), "");
  // A single value counts as a run from itself to itself.
  EXPECT_EQ(formatIntRange({7}), "7-7");
  EXPECT_EQ(formatIntRange({1, 2, 3}), "1-3");
  EXPECT_EQ(formatIntRange({1, 2, 4}), "1, 2, 4");
  EXPECT_EQ(formatIntList({3, 5, 10}), "3, 5, 10");
}

TEST(RFPlan, TheChecksOfATargetInOrder) {
  const auto bands = Bands();
  // On the 915 band the frequency falls as the channel rises: channel 1 is 926 MHz, 12 is 915 and
  // 23 is 904. That is why the high channel breaks the lower edge and the low channel the upper
  // one. On the 2455 band it rises by 1 MHz per channel, from 2401 at channel 2 to 2498 at channel
  // 99.
  const struct {
    const char* band;
    std::int64_t channel;
    std::int64_t bandwidth;
    const char* tail;  // after the em dash; nullptr: valid
  } cases[] = {
      {"RM-2450v4-2KM-XW", 14, 20, "channel 14 is not valid on this band (valid: 1-13)"},
      {"RM-2450v4-2KM-XW", 6, 7, "bandwidth 7 MHz is not valid on this band (valid: 3, 5, 10, 15, 20, 26 MHz)"},
      {"RM-2450v4-2KM-XW", 1, 26, "channel 1 (2412 MHz) + 26 MHz spans 2399-2425 MHz, below band lower edge of 2400 MHz"},
      {"RM-2450v4-2KM-XW", 13, 26,
       "channel 13 (2472 MHz) + 26 MHz spans 2459-2485 MHz, exceeding band upper edge of 2484 MHz"},
      {"RM-2450v4-2KM-XW", 1, 20, nullptr},
      {"RM-915v4-2KM-XW", 12, 15, "bandwidth 15 MHz is not valid on this band (valid: 3, 5, 10, 20, 26 MHz)"},
      {"RM-915v4-2KM-XW", 23, 5, "channel 23 (904 MHz) + 5 MHz spans 901.5-906.5 MHz, below band lower edge of 902 MHz"},
      {"RM-915v4-2KM-XW", 1, 5,
       "channel 1 (926 MHz) + 5 MHz spans 923.5-928.5 MHz, exceeding band upper edge of 928 MHz"},
      {"RM-915v4-2KM-XW", 12, 26, nullptr},  // 902-928: both edges touched
      {"RM-915v4-2KM-XW", 1, 3, "this combination is blocked because the radio cannot reliably exit it"},
      {"RM-915v4-2KM-XO", 1, 3, "this combination is blocked because the radio cannot reliably exit it"},
      {"RM-915v4-2KM-XW", 2, 3, nullptr},
      {"RM-2455v4-2KM-XW", 100, 3, "channel 100 is not valid on this band (valid: 2-99)"},
      {"RM-2455v4-2KM-XW", 2, 3, "channel 2 (2401 MHz) + 3 MHz spans 2399.5-2402.5 MHz, below band lower edge of 2400 MHz"},
      {"RM-2455v4-2KM-XW", 3, 3, nullptr},
      {"RM-2455v4-2KM-XW", 98, 5, nullptr},
      {"RM-2455v4-2KM-XW", 99, 5,
       "channel 99 (2498 MHz) + 5 MHz spans 2495.5-2500.5 MHz, exceeding band upper edge of 2500 MHz"},
  };
  for (const auto& c : cases) {
    auto valid = validateFinalRFCombination(Band(bands, c.band), c.channel, c.bandwidth);
    const std::string label = std::string(c.band) + " " + std::to_string(c.channel) + "/" + std::to_string(c.bandwidth);
    if (c.tail == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(valid) << label << ": " << valid.error().what();
      continue;
    }
    ASSERT_FALSE(valid) << label;
    // The whole message is compared, including the head shared by every failure, so a change of
    // wording in rf.cpp has to be made here too.
    EXPECT_EQ(valid.error().what(), std::string("invalid RF combination: band=") + c.band + ", channel=" +
                                        std::to_string(c.channel) + ", bandwidth=" + std::to_string(c.bandwidth) +
                                        " MHz \u2014 " + c.tail);
  }
}

TEST(RFPlan, TheStepsOfATransition) {
  const auto bands = Bands();
  constexpr const char* k915 = "RM-915v4-2KM-XW";
  constexpr const char* k2450 = "RM-2450v4-2KM-XW";
  constexpr const char* k2455 = "RM-2455v4-2KM-XW";
  // The expected steps follow from the spans. From 6/20 to 13/20 one step is enough, as 2472 + 10
  // = 2482 stays below 2484. A change to 2450 lands on 7/10, where channel 1 at 10 MHz starts at
  // 2407, so the target follows directly. On 2455 the default is 51/10, and channel 3 at 10 MHz
  // would start at 2402 - 5 = 2397, so the bandwidth has to drop to 3 before the channel moves.
  const struct {
    const char* from;
    std::int64_t fromChannel, fromBandwidth;
    const char* to;
    std::int64_t toChannel, toBandwidth;
    std::vector<scriptCall> steps;
  } cases[] = {
      {k2450, 6, 20, k2450, 13, 20, {{k2450, "13", "20"}}},
      {k2450, 7, 26, k2450, 1, 3, {{k2450, "7", "3"}, {k2450, "1", "3"}}},
      {k915, 12, 10, k2450, 7, 10, {{k2450, "7", "10"}}},
      {k915, 12, 10, k2450, 1, 3, {{k2450, "7", "10"}, {k2450, "1", "3"}}},
      {k2450, 6, 20, k2455, 3, 3, {{k2455, "51", "10"}, {k2455, "51", "3"}, {k2455, "3", "3"}}},
      {k2450, 6, 20, k2450, 6, 20, {{k2450, "6", "20"}}},  // nothing changes: one step still
  };
  for (const auto& c : cases) {
    auto steps = planTransition(bands, c.from, c.fromChannel, c.fromBandwidth, c.to, c.toChannel, c.toBandwidth);
    ASSERT_TRUE(steps) << c.to << " " << c.toChannel << ": " << steps.error().what();
    EXPECT_EQ(*steps, c.steps) << c.from << " " << c.fromChannel << "/" << c.fromBandwidth << " to " << c.to << " "
                               << c.toChannel << "/" << c.toBandwidth;
  }
  // The target itself does not fit, since 2472 + 13 = 2485, so the validator's error comes back in
  // place of any steps.
  auto edge = planTransition(bands, k2450, 6, 5, k2450, 13, 26);
  ASSERT_FALSE(edge);
  EXPECT_TRUE(edge.error().what().ends_with("spans 2459-2485 MHz, exceeding band upper edge of 2484 MHz"));
  auto unknown = planTransition(bands, k2450, 6, 20, "RM-5800", 1, 20);
  ASSERT_FALSE(unknown);
  // The unknown name is quoted, and the known ones are listed in the order of the vector.
  EXPECT_EQ(unknown.error().what(),
            R"(unknown band "RM-5800"; known: RM-915v4-2KM-XW, RM-915v4-2KM-XO, RM-2450v4-2KM-XW, RM-2455v4-2KM-XW)");
}

TEST(RFPlan, TheScriptAndItsQuotingSurviveTheShell) {
  // Two steps are the smallest plan that shows the parts that differ by position: the first has
  // the abort block and no sleep before it, the last has the sleep and no abort block.
  bandSwitchMultiStepParams params{.Steps = {{"RM-2455v4-2KM-XW", "51", "10"}, {"RM-2455v4-2KM-XW", "3", "3"}},
                                   .Script = Model().BandSwitchingScript,
                                   .LogPath = Model().BandSwitchLogPath,
                                   .ScriptPath = Model().BandSwitchScriptPath,
                                   .SettleSeconds = 6};
  const std::string script = renderBandSwitchScript(params);
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
  // Cuts off the shebang and the script's own comment lines, so their wording can change without
  // breaking the comparison.
  const std::string body = script.substr(script.find("echo \"band_switch"));
  EXPECT_EQ(body,
            "echo \"band_switch steps=2\" > /tmp/band_switch.log\n"
            "/usr/share/simpleconfig/band_switching.sh RM-2455v4-2KM-XW 51 10 >> /tmp/band_switch.log 2>&1\n"
            "R1=$?\n"
            "echo \"step1 exit=$R1\" >> /tmp/band_switch.log\n"
            "if [ \"$R1\" -ne 0 ]; then\n"
            "  echo \"aborting remaining steps\" >> /tmp/band_switch.log\n"
            "  rm -f /tmp/band_switch.sh\n"
            "  exit 1\n"
            "fi\n"
            "sleep 6\n"
            "/usr/share/simpleconfig/band_switching.sh RM-2455v4-2KM-XW 3 3 >> /tmp/band_switch.log 2>&1\n"
            "R2=$?\n"
            "echo \"step2 exit=$R2\" >> /tmp/band_switch.log\n"
            "rm -f /tmp/band_switch.sh\n");
  EXPECT_EQ(bandSwitchCommand(params), "printf '%s' '" + shellSingleQuoted(script) +
                                           "' > /tmp/band_switch.sh && chmod +x /tmp/band_switch.sh && "
                                           "start-stop-daemon -S -b -x /tmp/band_switch.sh");

  // A quote anywhere in the text comes back unchanged through the shell.
  params.LogPath = "/tmp/it's $(id) `id`.log";
  const std::string quoted = renderBandSwitchScript(params);
  EXPECT_EQ(shellSingleQuoted("it's"), "it'\\''s");
  // The same quoting as in bandSwitchCommand, but printed to the pipe instead of a file. popen
  // hands the line to sh, so a real shell undoes the quoting.
  FILE* shell = popen(("printf '%s' '" + shellSingleQuoted(quoted) + "'").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string echoed;
  char buf[4096];
  // fread returns 0 at the end of the output. The buffer is not zero-terminated, so each append
  // passes the count.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, shell)) > 0;) {
    echoed.append(buf, n);
  }
  // pclose waits for the shell and returns its status; 0 means that the line parsed and printf
  // succeeded.
  EXPECT_EQ(pclose(shell), 0);
  EXPECT_EQ(echoed, quoted);
}

}  // namespace
}  // namespace tarvo::doodlelabs::rf
