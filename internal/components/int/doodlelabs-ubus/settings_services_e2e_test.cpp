// The radio's setting services end to end on the agent harness: calls go
// through the registry's callables to the running kind, which reaches the
// radio double's "uci" object over HTTPS; the double keeps a small UCI store
// of staged and committed values. Values applied at once or staged, the
// refusals that change nothing, the pending set's view, commit and clear,
// the nodes-in-network preset through the radio's simpleconfig, the board
// information and the other readings, and a component without a radio.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/doodlelabs-ubus/services_e2e_test_util.h"

namespace tarvo::kinds::doodlelabs_ubus::e2e {
namespace {

using RadioSettingServices = RadioServicesTest;

// Follows one store of values through its states: the fixture puts txpower 20 on the radio, a
// setter applies, another stages, refusals leave both sides alone, and a later setter carries the
// staged values along. The call counts build on each other, so a step added in the middle shifts
// the numbers after it.
TEST_F(RadioSettingServices, ASetterAppliesAtOnceOrStages) {
  // A failed ASSERT inside a helper ends only that helper. The wrapper ends the test as well,
  // which would otherwise go on against an agent that is not running.
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(Answer("txpower/set", R"({"txpower": 20})"), MessageReply("txpower committed"));
  auto sets = radio_->Calls("uci", "set");
  // Asserted, not expected, because the next line reads the first element.
  ASSERT_EQ(sets.size(), 1u);
  // The number 20 goes out as the text "20", since UCI values are texts.
  EXPECT_EQ(sets[0].args, json({{"config", "wireless"}, {"section", "radio0"}, {"values", {{"txpower", "20"}}}}));
  ASSERT_EQ(Sent("commit"), 1u);
  EXPECT_EQ(radio_->Calls("uci", "commit")[0].args, json({{"config", "wireless"}}));

  // Staged: nothing reaches the radio, and the getter reads the radio.
  EXPECT_EQ(Answer("txpower/set", R"({"txpower": 25.9, "commit": false})"), MessageReply("txpower staged"));
  // Still the one set of the first call, so staging sent none.
  EXPECT_EQ(Sent("set"), 1u);
  EXPECT_EQ(Answer("txpower/get", "null"), json({{"value", "20"}}));
  // 25.9 was staged as 25: the fraction is dropped before the value is kept. The view nests the
  // kind of change, the config, the section and the option.
  EXPECT_EQ(View(), json({{"uci", {{"wireless", {{"radio0", {{"txpower", "25"}}}}}}}}));

  // Refused values change neither the radio nor the pending set.
  const struct {
    const char* service;
    const char* body;
    const char* error;
  } refused[] = {
      {"txpower/set", R"({"txpower": 33})", "txpower must be between 1 and 32, got 33"},
      {"txpower/set", R"({"txpower": 0})", "txpower must be between 1 and 32, got 0"},
      {"txpower/set", R"({"txpower": "20"})", "txpower must be an integer"},
      {"tpc_enabled/set", R"({"tpc_enabled": 1})", "tpc_enabled must be a boolean"},
      {"mesh_id/set", R"({"mesh_id": "two words"})", "must not contain whitespace or quotes"},
      {"mesh_id/set", R"({"mesh_id": ""})", "mesh_id must be a non-empty string"},
      {"mesh_key/set", R"({"mesh_key": "it's"})", "must not contain whitespace or quotes"},
      {"htmode/set", "null", "htmode must be a non-empty string"},
      {"htmode/set", "[1]", "invalid request: cannot read JSON array as the request object"},
  };
  // A refusal is an answered call with a failed status and the reason as its message, not an error
  // of the call itself; Call would report the latter separately.
  for (const auto& c : refused) {
    const Outcome out = Call(c.service, c.body);
    EXPECT_EQ(out.status, types::CallableStatusFailed) << c.service << " " << c.body;
    EXPECT_EQ(out.msg, c.error) << c.service << " " << c.body;
  }
  // All refused calls but none of their values got through: the count of sets is unchanged, and
  // the view below still holds the earlier txpower alone.
  EXPECT_EQ(Sent("set"), 1u);
  EXPECT_EQ(View(), json({{"uci", {{"wireless", {{"radio0", {{"txpower", "25"}}}}}}}}));

  // A "commit" that is not a boolean applies at once, and with it everything
  // staged: one set per section, "wireless" committed once.
  EXPECT_EQ(Answer("mesh_id/set", R"({"mesh_id": "fleet", "commit": false})"), MessageReply("mesh_id staged"));
  EXPECT_EQ(Answer("tpc_enabled/set", R"({"tpc_enabled": true, "commit": "false"})"),
            MessageReply("tpc_enabled committed"));
  // Read again because the first list is a copy taken before these calls.
  sets = radio_->Calls("uci", "set");
  // One from the first setter, then one for the section radio0 and one for wifi0.
  ASSERT_EQ(sets.size(), 3u);
  // The service key and the UCI option can differ: tpc_enabled is written as dynamic_txpower. It
  // shares radio0 with the staged txpower, so both travel in a single set.
  EXPECT_EQ(sets[1].args["values"], json({{"dynamic_txpower", "1"}, {"txpower", "25"}}));
  EXPECT_EQ(sets[2].args, json({{"config", "wireless"}, {"section", "wifi0"}, {"values", {{"mesh_id", "fleet"}}}}));
  // One for the first setter and one for this apply, though the latter touched two sections.
  EXPECT_EQ(Sent("commit"), 2u);
  EXPECT_EQ(View(), json::object());
  // The staged 25 is what the radio now returns, where the same getter gave 20 while it was
  // pending.
  EXPECT_EQ(Answer("txpower/get", "null"), json({{"value", "25"}}));
  EXPECT_EQ(Answer("mesh_id/get", "null"), json({{"value", "fleet"}}));
}

TEST_F(RadioSettingServices, OutsideTextsTravelOnlyAsJSONAndTheMeshKeyIsNeverLogged) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // The text mixes quotes, backticks, a command substitution and a backslash: characters that a
  // shell would interpret or that JSON has to escape. htmode asks only for a non-empty string, so
  // all of them are accepted.
  const std::string hostile = "HT20'; reboot; `id` $(firstboot) \"x\" \\";
  EXPECT_EQ(Answer("htmode/set", json{{"htmode", hostile}}.dump()), MessageReply("htmode committed"));
  // Compared character by character: nothing was stripped, quoted or expanded on the way to the
  // store.
  EXPECT_EQ(store_.Committed("wireless.radio0.htmode"), hostile);
  // This key has no space and no quote, because the mesh check would refuse those. The other shell
  // characters are allowed and must survive.
  const std::string key = "k3y$(reboot)`id`;|&";
  EXPECT_EQ(Answer("mesh_key/set", json{{"mesh_key", key}, {"commit", false}}.dump()), MessageReply("mesh_key staged"));
  EXPECT_EQ(View()["uci"]["wireless"]["wifi0"]["key"], key) << "the view shows it to its caller";
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("committed"));
  // The commit's log line gives the number of changes and the configs, not the values. Waiting for
  // it and for the next line also makes the counts of zero further down meaningful: by then the
  // commit has written its log.
  EXPECT_TRUE(agent_->WaitForLogged({"Committing pending config changes...", "1 UCI change(s) across: wireless"}));
  EXPECT_TRUE(agent_->WaitForLogged({"Successfully committed pending config changes"}));
  EXPECT_EQ(Answer("mesh_key/get", "null"), json({{"value", key}}));
  // The double records commands under "file" "exec"; an empty list means that the settings went
  // through the "uci" object alone.
  EXPECT_TRUE(radio_->Calls("file", "exec").empty()) << "no setting reaches the radio's shell";
  EXPECT_EQ(agent_->Logged({key}), 0u);
  // The short start of the key is searched as well, so a key that was cut or escaped in a log line
  // would still be found.
  EXPECT_EQ(agent_->Logged({"k3y"}), 0u);
}

// Takes the pending set through its whole life: empty, filled, kept after two kinds of failure,
// committed and, filled once more, cleared.
TEST_F(RadioSettingServices, ThePendingSetIsViewedCommittedAndCleared) {
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(View(), json::object());
  // Committing an empty set is a success with its own message, not a failure, and the line after
  // next checks that it sends nothing to the radio.
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("no pending changes"));
  EXPECT_TRUE(agent_->WaitForLogged({"commit-config: no pending changes"}));
  EXPECT_TRUE(radio_->Calls("uci", "set").empty() && radio_->Calls("uci", "commit").empty());

  // The same option twice counts once; two sections of one config and a
  // second config.
  for (const char* body : {R"({"txpower": 10, "commit": false})", R"({"txpower": 12, "commit": false})"}) {
    // The second value replaces the first, so the view below shows 12 and 10 is gone.
    EXPECT_EQ(Answer("txpower/set", body), MessageReply("txpower staged"));
  }
  EXPECT_EQ(Answer("mesh_id/set", R"({"mesh_id": "fleet", "commit": false})"), MessageReply("mesh_id staged"));
  // A boolean is staged as its UCI text, here "0", and the setting lives in the config "diffserv",
  // which gives the commit two configs to handle.
  EXPECT_EQ(Answer("qdetection/set", R"({"qdetection": false, "commit": false})"), MessageReply("qdetection staged"));
  const json staged = {{"uci",
                        {{"diffserv", {{"@qdetection[0]", {{"qdetection_enabled", "0"}}}}},
                         {"wireless", {{"radio0", {{"txpower", "12"}}}, {"wifi0", {{"mesh_id", "fleet"}}}}}}}};
  EXPECT_EQ(View(), staged);

  // A commit the radio refuses keeps everything staged.
  radio_->Script("uci", "commit", {UbusAnswer{.reply = {.code = 5, .data = std::nullopt}}});
  // The scripted refusal is met by the first config committed. That is diffserv, which the error
  // names along with the radio's code, so the configs are taken in the order the log lists them.
  const Outcome failed = Call("pending-changes/commit", "null");
  EXPECT_EQ(failed.status, types::CallableStatusFailed);
  EXPECT_EQ(failed.msg, "UCI commit failed: failed to commit UCI config: diffserv: uci commit failed with error code 5");
  EXPECT_TRUE(agent_->WaitForLogged({"failed to commit pending UCI config"}));
  // Three options are counted: one in diffserv and two in wireless. The twice-set txpower is one
  // of them.
  EXPECT_TRUE(agent_->WaitForLogged({"Committing pending config changes...", "3 UCI change(s) across: diffserv, wireless"}));
  EXPECT_EQ(View(), staged);
  // A setter whose apply fails keeps its own value staged too.
  radio_->Script("uci", "set", {UbusAnswer{.reply = {.code = 4, .data = std::nullopt}}});
  // Without a "commit" flag the setter stages its value and applies the whole set at once. The
  // scripted code 4 hits the set this time, before any commit.
  const Outcome apply = Call("diversity_rates/set", R"({"diversity_rates": true})");
  EXPECT_EQ(apply.msg, "apply failed: failed to apply staged UCI changes: uci set failed with error code 4");
  // The value that could not be applied is still pending, so the next commit carries it without
  // the caller sending it again.
  EXPECT_EQ(View()["uci"]["diffserv"]["@general[0]"], json({{"diversity_rates", "1"}}));

  // The failed attempts above sent calls of their own. Counting from here measures the next commit
  // alone.
  const std::size_t setsBefore = Sent("set");
  const std::size_t commitsBefore = Sent("commit");
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("committed"));
  // The sections are @qdetection[0] and @general[0] in diffserv, radio0 and wifi0 in wireless.
  EXPECT_EQ(Sent("set") - setsBefore, 4u) << "two sections of each config";
  EXPECT_EQ(Sent("commit") - commitsBefore, 2u) << "each config once";
  EXPECT_EQ(store_.Committed("wireless.radio0.txpower"), "12");
  EXPECT_EQ(store_.Committed("diffserv.@general[0].diversity_rates"), "1");
  EXPECT_EQ(View(), json::object());

  EXPECT_EQ(Answer("htmode/set", R"({"htmode": "HT40", "commit": false})"), MessageReply("htmode staged"));
  EXPECT_EQ(Answer("pending-changes/clear", "null"), MessageReply("cleared"));
  EXPECT_TRUE(agent_->WaitForLogged({"cleared all pending changes"}));
  EXPECT_EQ(View(), json::object());
  // "(unset)" is what the store gives for a missing key: the cleared value never reached the
  // radio.
  EXPECT_EQ(store_.Committed("wireless.radio0.htmode"), "(unset)");
}

TEST_F(RadioSettingServices, TheNodesInNetworkPresetIsStagedAndWrittenThroughSimpleconfig) {
  // The preset is written by running "uci" commands on the radio, which the double has to be able
  // to execute; the other options go through the "uci" object.
  ASSERT_TRUE(radio_->EnableExec());
  ASSERT_NO_FATAL_FAILURE(Run());
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"nodes_in_network": true})",
       "nodes_in_network must be a number (1-100) or one of: 1_to_2, 3_to_5, 6_to_10, 11_to_100"},
      {R"({"nodes_in_network": 0})", "nodes_in_network 0 is out of range"},
      {R"({"nodes_in_network": "3_to_5; reboot"})",
       R"(nodes_in_network must be a number or one of: 1_to_2, 3_to_5, 6_to_10, 11_to_100; got "3_to_5; reboot")"},
  };
  // The text "3_to_5; reboot" starts like a preset but has to match a name as a whole. The chosen
  // name later becomes part of a command, as the program calls below show.
  for (const auto& c : refused) {
    const Outcome out = Call("nodes_in_network/set", c.body);
    EXPECT_EQ(out.status, types::CallableStatusFailed) << c.body;
    EXPECT_EQ(out.msg, c.error) << c.body;
  }
  // A refused preset leaves nothing behind, neither its own entry nor the options that go with it.
  EXPECT_EQ(View(), json::object());

  // 4 lies between 3 and 5, so it picks "3_to_5"; the reply names the setting, not the preset.
  EXPECT_EQ(Answer("nodes_in_network/set", R"({"nodes_in_network": 4, "commit": false})"),
            MessageReply("nodes_in_network staged"));
  // One request stages three things: the preset under its own heading and two ordinary UCI options
  // that belong to it, the sounding interval and rts.
  EXPECT_EQ(View(), json({{"nodes_in_network", {{"nodes_in_network", "3_to_5"}}},
                          {"uci",
                           {{"ath9k_tpcd", {{"general", {{"sounding_interval", "10"}}}}},
                            {"wireless", {{"radio0", {{"rts", "500"}}}}}}}}));
  // As with the other settings, staging runs nothing on the radio.
  EXPECT_TRUE(radio_->ProgramCalls().empty());
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("committed"));
  // The count covers the two UCI options; the preset is listed after the semicolon and not
  // counted.
  EXPECT_TRUE(agent_->WaitForLogged({"Committing pending config changes...",
                                     "2 UCI change(s) across: ath9k_tpcd, wireless; nodes_in_network=3_to_5"}));
  // The two routes end in two places of the double: options sent to the "uci" object are in
  // store_, while those written by commands are read with radio_->Uci.
  EXPECT_EQ(store_.Committed("wireless.radio0.rts"), "500");
  EXPECT_EQ(store_.Committed("ath9k_tpcd.general.sounding_interval"), "10");
  EXPECT_EQ(radio_->Uci("simpleconfig.@commonholders[0].nodes_in_network"), std::vector<std::string>{"3_to_5"});
  EXPECT_EQ(radio_->Uci("simpleconfig.@commonholders[0].tpc_interval_in_ms"), std::vector<std::string>{"1000"});
  EXPECT_EQ(radio_->Uci("simpleconfig.@commonholders[0].ogm_interval_in_ms"), std::vector<std::string>{"500"});
  // The three sets come first and a single commit ends them, so simpleconfig takes effect as a
  // whole. The list is complete: rts and the sounding interval are not written by command.
  EXPECT_EQ(radio_->ProgramCalls(), (std::vector<std::string>{
                                        "uci set simpleconfig.@commonholders[0].nodes_in_network=3_to_5",
                                        "uci set simpleconfig.@commonholders[0].ogm_interval_in_ms=500",
                                        "uci set simpleconfig.@commonholders[0].tpc_interval_in_ms=1000",
                                        "uci commit simpleconfig",
                                    }));
  EXPECT_EQ(View(), json::object());

  // At once: a fraction is dropped, 7 picks "6_to_10".
  EXPECT_EQ(Answer("nodes_in_network/set", R"({"nodes_in_network": 7.9})"), MessageReply("nodes_in_network committed"));
  EXPECT_EQ(radio_->Uci("simpleconfig.@commonholders[0].nodes_in_network"), std::vector<std::string>{"6_to_10"});
  // The companion options follow the new preset, too: the sounding interval goes from 10 to 50.
  EXPECT_EQ(store_.Committed("ath9k_tpcd.general.sounding_interval"), "50");
  EXPECT_EQ(View(), json::object());
}

TEST_F(RadioSettingServices, AnOfflineRadioRefusesImmediateRFChangesButStagesThem) {
  // Run without OnlineRadio: the double has no link status to read, so the component never learns
  // the current band, channel and width.
  ASSERT_NO_FATAL_FAILURE(Run());
  const struct {
    const char* service;
    const char* body;
    const char* error;
  } cases[] = {
      {"channel/set", R"({"channel": 6})", "cannot plan RF change: radio not online (linkstatus stale)"},
      {"bandwidth/set", R"({"bandwidth": 10})", "cannot plan RF change: radio not online (linkstatus stale)"},
      {"band/set", R"({"band": "2.4"})", "radio bands not yet discovered (radio may be offline)"},
      {"band/set", R"({"band": ""})", "band is required"},
      {"channel/set", R"({"channel": 0})", "channel must be a positive integer"},
      {"channel/set", R"({})", "channel must be a positive integer"},
      {"bandwidth/set", R"({"bandwidth": 0})", "bandwidth must be in MHz; use 20 for HT20 default"},
      {"channel/set", R"({"channel": -1})", "invalid request: cannot read JSON number -1 as unsigned integer \"channel\""},
      {"bandwidth/set", R"({"bandwidth": 2.5})",
       "invalid request: cannot read JSON number 2.5 as unsigned integer \"bandwidth\""},
  };
  // Values are checked before the link is: channel 0 gets its own text although the radio is
  // offline. An absent channel reads as 0 and ends in that same text, while -1 and 2.5 are stopped
  // earlier, by the declaration.
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.service, c.body).msg, c.error) << c.service << " " << c.body;
  }
  // Staging needs no current state, since the switch is planned when it is committed.
  EXPECT_EQ(Answer("channel/set", R"({"channel": 6, "commit": false})"), MessageReply("channel staged"));
  EXPECT_EQ(Answer("bandwidth/set", R"({"bandwidth": 10, "commit": false})"), MessageReply("bandwidth staged"));
  // The RF values are kept as texts under their own heading, apart from the UCI options.
  EXPECT_EQ(View(), json({{"band_switching", {{"bandwidth", "10"}, {"channel", "6"}}}}));
  const Outcome commit = Call("pending-changes/commit", "null");
  // The prefix names the step of the commit that failed; the rest is the text the immediate setter
  // gave.
  EXPECT_EQ(commit.msg, "RF config failed: cannot plan RF change: radio not online (linkstatus stale)");
  // This differs from a refused UCI commit, which keeps its changes staged: after this failure the
  // caller has to send the RF values again.
  EXPECT_EQ(View(), json::object()) << "taken out when the step starts";
}

TEST_F(RadioSettingServices, RFChangesRunAsOneDetachedScriptOnTheRadio) {
  // Must come before Run: it puts the link status and band files in place and shortens the polling
  // interval that Run writes into the settings.
  ASSERT_NO_FATAL_FAILURE(OnlineRadio());
  ASSERT_NO_FATAL_FAILURE(Run());
  // Until the reader has the link and both bands, an immediate RF change would be refused as not
  // online.
  ASSERT_TRUE(WaitOnline());
  // The same band: one step, also for the values the radio runs.
  EXPECT_EQ(Answer("channel/set", R"({"channel": 6})"), MessageReply("channel committed"));
  // The answer comes once the script is started, so its command may appear later and has to be
  // waited for.
  ASSERT_TRUE(Eventually([&] { return SwitchCalls().size() == 1; }));
  // The request named only the channel. The band and the 20 MHz come from the radio's current
  // state.
  EXPECT_EQ(SwitchCalls(), std::vector<std::string>{"band_switching.sh RM-2450v4-2KM-XW 6 20"});
  // The script removes itself when it ends; the next one is written only then.
  const std::string script = radio_->rootDir() + "/tmp/band_switch.sh";
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(script); }));
  // The channel is checked against the band in use, and the call is refused before a script is
  // started; the count of calls further down leaves no room for one.
  EXPECT_EQ(Call("channel/set", R"({"channel": 14})").msg,
            "invalid RF combination: band=RM-2450v4-2KM-XW, channel=14, bandwidth=20 MHz \u2014 channel 14 is not "
            "valid on this band (valid: 1-13)");
  // A staged band by its alias, channel and bandwidth and a preset in one
  // commit: three steps with two pauses, and the preset written too.
  EXPECT_EQ(Answer("band/set", R"({"band": " 2.455GHz ", "commit": false})"), MessageReply("band staged"));
  EXPECT_EQ(Answer("channel/set", R"({"channel": 3, "commit": false})"), MessageReply("channel staged"));
  EXPECT_EQ(Answer("bandwidth/set", R"({"bandwidth": 3, "commit": false})"), MessageReply("bandwidth staged"));
  EXPECT_EQ(Answer("nodes_in_network/set", R"({"nodes_in_network": "3_to_5", "commit": false})"),
            MessageReply("nodes_in_network staged"));
  // The alias was resolved while staging: spaces, the decimal point and the unit are accepted, and
  // the view shows the full name from the radio's band list.
  EXPECT_EQ(View()["band_switching"], json({{"band", "RM-2455v4-2KM-XW"}, {"bandwidth", "3"}, {"channel", "3"}}));
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("committed"));
  EXPECT_TRUE(agent_->WaitForLogged({"RF commit: applying plan", "RM-2455v4-2KM-XW"}));
  // One call from the first change, then three steps and the two pauses between them.
  ASSERT_TRUE(Eventually([&] { return SwitchCalls().size() == 6; }));
  // The radio is moved in stages: first to the new band on channel 51 at 10 MHz, then to 3 MHz on
  // that channel, then to channel 3. A pause of 6 stands between two steps and none follows the
  // last.
  EXPECT_EQ(SwitchCalls(), (std::vector<std::string>{
                               "band_switching.sh RM-2450v4-2KM-XW 6 20",
                               "band_switching.sh RM-2455v4-2KM-XW 51 10",
                               "sleep 6",
                               "band_switching.sh RM-2455v4-2KM-XW 51 3",
                               "sleep 6",
                               "band_switching.sh RM-2455v4-2KM-XW 3 3",
                           }));
  EXPECT_EQ(radio_->Uci("simpleconfig.@commonholders[0].nodes_in_network"), std::vector<std::string>{"3_to_5"})
      << "the preset of the same commit is applied";
  EXPECT_EQ(View(), json::object());
  // The script runs apart from the commit, so the test waits for its end before the fixture takes
  // the double down.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(script); }));
}

TEST_F(RadioSettingServices, AFailingStepAbortsTheRestOfTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(OnlineRadio());
  // Any switch to the 2455 band prints this text and exits with 3, which makes the first of the
  // planned steps fail.
  radio_->SetProgramFor("band_switching.sh", "RM-2455v4-2KM-XW", "no such channel\n", 3);
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitOnline());
  // 2450 XW channel 6 at 20 MHz to 2455 XW channel 3 at 3 MHz takes three
  // steps; the first fails on the radio and nothing else runs. Started is
  // all the commit's answer says: the failure shows in the radio's log.
  const std::string script = radio_->rootDir() + "/tmp/band_switch.sh";
  EXPECT_EQ(Answer("band/set", R"({"band": "2455", "commit": false})"), MessageReply("band staged"));
  EXPECT_EQ(Answer("channel/set", R"({"channel": 3, "commit": false})"), MessageReply("channel staged"));
  EXPECT_EQ(Answer("bandwidth/set", R"({"bandwidth": 3, "commit": false})"), MessageReply("bandwidth staged"));
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("committed"));
  // Both conditions are needed. The script is also absent before it has been written, and the log
  // line alone does not show that the script has removed itself.
  ASSERT_TRUE(Eventually([&] {
    return !std::filesystem::exists(script) &&
           tarvo::testing::ReadFile(radio_->rootDir() + "/tmp/band_switch.log").find("aborting remaining steps") !=
               std::string::npos;
  }));
  // The pause is missing as well: it comes after a step that succeeded.
  EXPECT_EQ(SwitchCalls(), std::vector<std::string>{"band_switching.sh RM-2455v4-2KM-XW 51 10"})
      << "only the first step ran";
  const std::string log = tarvo::testing::ReadFile(radio_->rootDir() + "/tmp/band_switch.log");
  // The log opens with the number of steps, then has each command's output followed by its exit
  // code. The 3 after "exit=" is the code set above, not the step count.
  EXPECT_EQ(log, "band_switch steps=3\nno such channel\nstep1 exit=3\naborting remaining steps\n");
}

TEST_F(RadioSettingServices, AFailingSecondStepAbortsTheRestAndRemovesTheScript) {
  ASSERT_NO_FATAL_FAILURE(OnlineRadio());
  // Matching all three arguments singles out the second step. The first one has the same band and
  // channel but 10 MHz, so it still succeeds.
  radio_->SetProgramForArgs("band_switching.sh", {"RM-2455v4-2KM-XW", "51", "3"}, "bandwidth refused\n", 4);
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitOnline());
  // "2.4" names the band the radio runs, found on its band list.
  EXPECT_EQ(Answer("band/set", R"({"band": "2.4", "commit": false})"), MessageReply("band staged"));
  EXPECT_EQ(View()["band_switching"], json({{"band", "RM-2450v4-2KM-XW"}}));
  // Clearing empties the RF values too, so the switch below is built from its own three requests.
  EXPECT_EQ(Answer("pending-changes/clear", "null"), MessageReply("cleared"));

  const std::string script = radio_->rootDir() + "/tmp/band_switch.sh";
  // The full name is accepted like the aliases used elsewhere.
  EXPECT_EQ(Answer("band/set", R"({"band": "RM-2455v4-2KM-XW", "commit": false})"), MessageReply("band staged"));
  EXPECT_EQ(Answer("channel/set", R"({"channel": 3, "commit": false})"), MessageReply("channel staged"));
  EXPECT_EQ(Answer("bandwidth/set", R"({"bandwidth": 3, "commit": false})"), MessageReply("bandwidth staged"));
  EXPECT_EQ(Answer("pending-changes/commit", "null"), MessageReply("committed"));
  ASSERT_TRUE(Eventually([&] {
    return !std::filesystem::exists(script) &&
           tarvo::testing::ReadFile(radio_->rootDir() + "/tmp/band_switch.log").find("aborting remaining steps") !=
               std::string::npos;
  }));
  // The failing command is in the list because it did run. One pause precedes it, and none
  // follows.
  EXPECT_EQ(SwitchCalls(), (std::vector<std::string>{
                               "band_switching.sh RM-2455v4-2KM-XW 51 10",
                               "sleep 6",
                               "band_switching.sh RM-2455v4-2KM-XW 51 3",
                           }))
      << "the third step never ran";
  // Step 1 printed nothing, so just its exit code is logged. The 4 of step 2 is what stops the
  // script.
  EXPECT_EQ(tarvo::testing::ReadFile(radio_->rootDir() + "/tmp/band_switch.log"),
            "band_switch steps=3\nstep1 exit=0\nbandwidth refused\nstep2 exit=4\naborting remaining steps\n");
}

TEST_F(RadioSettingServices, TheOperatingDistance) {
  ASSERT_NO_FATAL_FAILURE(Run());
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"distance_m": 0})", "distance_m must be between 1 and 100000, got 0"},
      {R"({"distance_m": 100001})", "distance_m must be between 1 and 100000, got 100001"},
      {R"({"distance_m": 12.5})", R"(distance_m must be an integer: parsing "12.5": invalid syntax)"},
      {R"({"distance_m": "1e3"})", R"(distance_m must be an integer: parsing "1e3": invalid syntax)"},
      {R"({})", R"(distance_m must be an integer: parsing "": invalid syntax)"},
  };
  // The distance is read as a whole decimal number and nothing is rounded: 12.5 is refused, where
  // txpower would drop the fraction. A string is accepted if it holds such a number, so "150"
  // works below and "1e3" does not. A missing value is parsed as an empty text.
  for (const auto& c : refused) {
    EXPECT_EQ(Call("distance/set", c.body).msg, c.error) << c.body;
  }
  EXPECT_EQ(View(), json::object());
  EXPECT_EQ(Answer("distance/set", R"({"distance_m": "150", "commit": false})"),
            json({{"distance_m", "150"}, {"message", "staged"}}));
  EXPECT_EQ(Answer("distance/set", R"({"distance_m": 300, "commit": false})"),
            json({{"distance_m", "300"}, {"message", "staged"}}));
  // The later 300 replaced the 150; number or string, the value is staged as text.
  EXPECT_EQ(View(), json({{"uci", {{"wireless", {{"radio0", {{"distance", "300"}}}}}}}}));
  EXPECT_TRUE(agent_->WaitForLogged({"staged operating distance (pending commit)", "300"}));
  EXPECT_EQ(Answer("distance/set", R"({"distance_m": 100000})"),
            json({{"distance_m", "100000"}, {"message", "committed"}}));
  // 100000 is the upper limit and still allowed, while 100001 was refused above. It also took the
  // place of the staged 300.
  EXPECT_EQ(store_.Committed("wireless.radio0.distance"), "100000");
  EXPECT_TRUE(agent_->WaitForLogged({"set and committed operating distance", "100000"}));
  EXPECT_EQ(View(), json::object());
}

TEST_F(RadioSettingServices, TheRadiosOtherReadings) {
  // The board's answer has its members in another order than the reply and lacks several of them,
  // to show that the reply depends on neither.
  radio_->Handle("system", "board", [](const json&) {
    return UbusReply{.code = 0,
                     .data = json{{"sub_model", "RM-2450v4-2KM-XW"},
                                  {"hostname", "mesh-7"},
                                  {"release", {{"version", "2024.1"}}},
                                  {"model", "RM-1700"}}};
  });
  store_.Put("wireless.radio0.distance", "1500");
  store_.Put("system.@system[0].submodel", "RM-2450v4-2KM-XW");
  ASSERT_NO_FATAL_FAILURE(Run());
  // Called directly and not through Answer, which parses the payload into a json object and so
  // loses the order of its members.
  const auto responses = agent_->Call(kSettingsInstance, "board_info/get", "null");
  ASSERT_TRUE(responses && !responses->empty());
  EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  // Compared as text to pin that order. Members the radio did not send appear as empty strings,
  // inside "release" too.
  EXPECT_EQ(responses->back().Payload,
            R"({"kernel":"","hostname":"mesh-7","system":"","model":"RM-1700","board_name":"",)"
            R"("release":{"distribution":"","version":"2024.1","revision":"","target":"","description":""},)"
            R"("parent_model":"","sub_model":"RM-2450v4-2KM-XW"})");
  // The earlier reading succeeded and this one fails, so the board is asked on each call and no
  // old answer is served.
  radio_->Script("system", "board", {UbusAnswer{.reply = {.code = 4, .data = std::nullopt}}});
  EXPECT_EQ(Call("board_info/get", "null").msg, "failed to read board info: read board info failed with error code 4");

  // The value is the one put in the store, returned as text and without a unit.
  EXPECT_EQ(Answer("distance/get", "null"), json({{"value", "1500"}}));
  EXPECT_EQ(Answer("band/get", "null"), json({{"value", "RM-2450v4-2KM-XW"}}));
  // Nothing was stored for the channel, so the store answers code 5. Answer puts "failed: " in
  // front of a failure's message.
  EXPECT_EQ(Answer("channel/get", "null"), json("failed: failed to read channel: uci get failed with error code 5"));
  // The radio's link status was never read: the default width.
  EXPECT_EQ(Answer("bandwidth/get", "null"), json({{"value", "20"}}));
}

TEST_F(RadioSettingServices, WithoutARadioEveryRadioServiceSaysSo) {
  // Without an address the component still starts and files its services; Run waits for the last
  // of them, so the calls below do reach a handler.
  ASSERT_NO_FATAL_FAILURE(Run(/*withoutRadio=*/true));
  const struct {
    const char* service;
    const char* body;
  } cases[] = {
      {"txpower/set", "{not json"},
      {"mesh_id/set", R"({"mesh_id": "two words"})"},
      {"txpower/get", "null"},
      {"nodes_in_network/get", "null"},
      {"pending-changes/commit", "null"},
      {"nodes_in_network/set", "[]"},
      {"board_info/get", "null"},
      {"bandwidth/get", "null"},
      {"distance/get", "null"},
  };
  // The missing radio is reported before the body is looked at: broken JSON, an array and a mesh
  // id with a space all get this one answer.
  for (const auto& c : cases) {
    const Outcome out = Call(c.service, c.body);
    EXPECT_EQ(out.status, types::CallableStatusFailed) << c.service;
    EXPECT_EQ(out.msg, "no radio configured") << c.service;
  }
  // Clearing and viewing work on the pending set in the component and need no radio, unlike the
  // commit above.
  EXPECT_EQ(Answer("pending-changes/clear", "null"), MessageReply("cleared"));
  EXPECT_EQ(View(), json::object());
  // The double is running but its address was left out of the settings; not a single request may
  // have arrived.
  EXPECT_EQ(radio_->RequestCount(), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::doodlelabs_ubus::e2e
