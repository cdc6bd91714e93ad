// The mission-info task's ticks over state sequences the double plays.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "internal/spot/client/missions/mission_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Mission;
using testing::MissionTest;
using testing::MState;
namespace td = tarvo::testing;
using NodeState = mission_api::State::NodeStatesAtTick::NodeState;

// Drives ticks one at a time, without the loop or a clock: the state comes from runner_, and what
// was published is read back from sourcer_. The paused count lives here because MissionInfoTick
// takes it by reference from its caller.
class MissionReportTest : public MissionTest {
 protected:
  void Tick() { missions_->MissionInfoTick(Context::Background(), paused_count_); }
  std::vector<json> On(std::string_view topic) const { return sourcer_->On(topic); }
  // The id is looked up by node name in runner_, so the mission has to be loaded before a state is
  // made.
  NodeState State(const std::string& name, mission_api::Result result, std::string error = "") {
    NodeState s;
    s.set_id(runner_->NodeId(name));
    s.set_result(result);
    s.set_error(std::move(error));
    return s;
  }
  int paused_count_ = 0;
};

// Runs not of the agent end when the robot's state leaves running; one
// paused reading is ignored, the second ends the run; a resume is a new run.
TEST_F(MissionReportTest, RunsNotOfTheAgentEndWhenTheStateLeavesRunning) {
  struct Case {
    const char* name;
    std::vector<MState::Status> states;
    std::size_t starts;
    std::vector<std::string> failed;  // "missions/missionFailed" texts
    std::size_t successes;
  };
  // The robot's error text is empty for a pause, so the message ends with the colon and a blank.
  const std::string paused_end = "received not ok status response for mission; status: STATUS_PAUSED, missionError: ";
  for (const Case& c : {
           Case{"success", {MState::STATUS_RUNNING, MState::STATUS_SUCCESS}, 1, {}, 1},
           Case{"failure",
                {MState::STATUS_RUNNING, MState::STATUS_FAILURE},
                1,
                {"received not ok status response for mission; status: STATUS_FAILURE, missionError: boom"},
                0},
           Case{"one paused reading", {MState::STATUS_RUNNING, MState::STATUS_PAUSED, MState::STATUS_RUNNING}, 1, {}, 0},
           Case{"two paused readings", {MState::STATUS_RUNNING, MState::STATUS_PAUSED, MState::STATUS_PAUSED}, 1,
                {paused_end}, 0},
           Case{"resumed",
                {MState::STATUS_RUNNING, MState::STATUS_PAUSED, MState::STATUS_PAUSED, MState::STATUS_RUNNING},
                2,
                {paused_end},
                0},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh client and sourcer per sequence.
    missions_.reset();
    sourcer_ = std::make_shared<testing::RecordingSourcer>();
    // A reused client would bring along the last state it saw: after the case that ends in
    // RUNNING, the next case's first RUNNING would not count as a start.
    BuildMissions();
    // This count belongs to the fixture, so rebuilding the client does not reset it.
    paused_count_ = 0;
    runner_->LoadMission(Mission("m", {"a"}));
    // One tick per listed status, so two PAUSED entries are two readings in a row.
    for (const auto status : c.states) {
      runner_->SetStatus(status, status == MState::STATUS_FAILURE ? "boom" : "");
      Tick();
    }
    EXPECT_EQ(On(kMissionStartTopic).size(), c.starts);
    std::vector<std::string> failed;
    for (const auto& f : On(kMissionFailedTopic)) {
      failed.push_back(f.get<std::string>());
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(On(kMissionSuccessTopic).size(), c.successes);
    const auto finals = On(kFinalMissionReportTopic);
    // A final report goes out once per ended run, failed or not; a run still going when the
    // sequence stops, as in "one paused reading", has none.
    ASSERT_EQ(finals.size(), c.failed.size() + c.successes);
    for (const auto& final_report : finals) {
      EXPECT_EQ(final_report["runByAgent"], false);
      // The key is left out of a successful run's report, hence the lookup with a default.
      EXPECT_EQ(final_report.value("missionError", ""), c.failed.empty() ? "" : c.failed[0]);
      EXPECT_TRUE(final_report.contains("finishTime"));
    }
  }
}

// The agent's run ends with the play loop's result, handed over through the
// queue while the task polls it; the state's leaving running does not end it.
TEST_F(MissionReportTest, TheAgentsRunEndsWithThePlayLoopsResult) {
  ScopedManualClock clock;
  runner_->LoadMission(Mission("m", {"a"}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  core::TaskGroup tasks;
  // The task runs on its own copy of ctx and ignores the group's context, so cancel() is what ends
  // the loop at the end of the test.
  tasks.spawn([&, c = ctx](const Context&) { missions_->PublishMissionInfo(c); });
  auto running = Start([&](const Context& c) { return missions_->PlayMission(c, std::nullopt); });
  // The start is awaited first, so that the report closed by the pause is the one created for this
  // run.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !On(kMissionStartTopic).empty(); }));
  ASSERT_TRUE(missions_->PauseMission(Context::Background()).has_value());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !On(kFinalMissionReportTopic).empty(); }));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return running.finished(); }));
  running.tasks->stop();
  EXPECT_EQ(running.result->error().what(), "mission manually stopped or paused");
  const json final_report = On(kFinalMissionReportTopic).front();
  EXPECT_EQ(final_report["runByAgent"], true);
  EXPECT_EQ(final_report["missionError"], "mission manually stopped or paused");
  ASSERT_EQ(On(kMissionFailedTopic).size(), 1u);
  EXPECT_EQ(On(kMissionFailedTopic)[0], "mission manually stopped or paused");
  EXPECT_EQ(log_out_->count("successfully sent mission error for reporting"), 1u);
  // Frozen: later live reports repeat the final content.
  const std::size_t live = On(kLiveMissionReportTopic).size();
  // The first further report may still come from the tick that published the final one, as that
  // tick sends its live report afterwards; the second is from a later tick.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return On(kLiveMissionReportTopic).size() >= live + 2; }));
  EXPECT_EQ(On(kLiveMissionReportTopic).back(), final_report);
  EXPECT_EQ(On(kFinalMissionReportTopic).size(), 1u);
  cancel();
  tasks.stop();
}

TEST_F(MissionReportTest, ANewReportHasAnEmptyNodeListNoQuestionsAndItsStartMetrics) {
  // UNKNOWN after no stored state is no transition, so this tick creates no report and shows the
  // untouched default one.
  runner_->SetStatus(MState::STATUS_UNKNOWN);
  Tick();
  json before = On(kLiveMissionReportTopic).back();
  EXPECT_EQ(before["missionName"], "");
  EXPECT_EQ(before["mission_id"], 0);
  EXPECT_EQ(before["runByAgent"], false);
  EXPECT_EQ(before["nodesReport"], json::array());
  EXPECT_TRUE(before["questionsAsked"].is_null());

  const auto id = runner_->LoadMission(Mission("m", {"a"}));
  // Set before the RUNNING tick, because that tick takes these values as the base for later
  // differences.
  metres_ = 10;
  motion_ns_ = std::chrono::nanoseconds(1s).count();
  runner_->SetStatus(MState::STATUS_RUNNING);
  Tick();
  json report = On(kLiveMissionReportTopic).back();
  EXPECT_EQ(report["nodesReport"], json::array());
  EXPECT_TRUE(report["questionsAsked"].is_null());
  EXPECT_TRUE(report["questionsAnswered"].is_null());
  EXPECT_EQ(report["mission_id"], id);
  EXPECT_EQ(report["missionName"], "") << "not stored on disk";
  // The fraction, if present, ends in a digit other than zero, while the part after m= keeps all
  // nine decimals.
  const std::regex time_text(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=[+-]\d+\.\d{9})");
  EXPECT_TRUE(std::regex_match(report["startTime"].get<std::string>(), time_text)) << report["startTime"];

  // Questions asked on several ticks are listed once; metrics since the start.
  runner_->AddQuestion(7, "left or right?");
  metres_ = 12.5;
  motion_ns_ = std::chrono::nanoseconds(2500ms).count();
  // Two ticks with question 7 still unanswered: the second must not list it again.
  Tick();
  Tick();
  ASSERT_TRUE(missions_->AnswerQuestion(Context::Background(), 7, 2).has_value());
  runner_->AddQuestion(8, "again?");
  Tick();
  report = On(kLiveMissionReportTopic).back();
  ASSERT_EQ(report["questionsAsked"].size(), 2u);
  EXPECT_EQ(report["questionsAsked"][0]["id"], 7);
  EXPECT_EQ(report["questionsAsked"][1]["id"], 8);
  ASSERT_EQ(report["questionsAnswered"].size(), 1u);
  EXPECT_EQ(report["questionsAnswered"][0]["AcceptedAnswer"]["AcceptedAnswerCode"], 2);
  // 12.5 less 10 metres, and 2.5 s less 1 s in motion.
  EXPECT_DOUBLE_EQ(report["metresTravelled"].get<double>(), 2.5);
  EXPECT_EQ(report["durationInMotion"], "1.5s");

  // A mission stored under a name is named in the next run's report.
  ASSERT_TRUE(missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "stored").has_value());
  // The name is looked up when a report is created, so the run has to end and start again before
  // the stored name shows.
  runner_->SetStatus(MState::STATUS_SUCCESS);
  Tick();
  runner_->SetStatus(MState::STATUS_RUNNING);
  Tick();
  EXPECT_EQ(On(kLiveMissionReportTopic).back()["missionName"], "stored");
}

// Element names of the stored walk name the action nodes; ids "AW..." do
// when the mission carries no walk.
TEST_F(MissionReportTest, ActionNodesAreNamedByTheWalksElementsOrByTheirUserDataIds) {
  bosdyn::api::autowalk::Walk walk;
  for (const char* name : {"A", "B", "C"}) {
    walk.add_elements()->set_name(name);
  }
  auto compiled = td::MissionRunnerModel::CompileWalk(walk);
  // A fourth element node for a walk of three elements: its index 3 lies outside the stored names
  // 0 to 2.
  compiled.mutable_sequence()->add_children()->set_name("Autowalk Element 3");
  runner_->LoadMission(compiled);
  runner_->SetStatus(MState::STATUS_RUNNING);
  Tick();  // a new run: the walk and the node tree are read
  runner_->SetNodeStates({State("Autowalk Element 2", mission_api::RESULT_RUNNING),
                          State("Autowalk Element 3", mission_api::RESULT_FAILURE, "lost")});
  Tick();
  Tick();
  const json report = On(kLiveMissionReportTopic).back();
  ASSERT_EQ(report["nodesReport"].size(), 1u) << report.dump();
  EXPECT_EQ(report["nodesReport"][0]["name"], "C");
  // The failed lookup is logged on both ticks that carry node states, whereas C is added to the
  // report once.
  EXPECT_EQ(log_out_->count("autowalk element index is bigger than stored length"), 2u);
  const json info = On(kMissionInfoTopic).back();
  EXPECT_EQ(info["state"], "STATUS_RUNNING");
  EXPECT_EQ(info["runningNodes"], json::array({"Autowalk Element 2"}));
  ASSERT_EQ(info["nodeStates"].size(), 2u);
  EXPECT_EQ(info["nodeStates"][0]["name"], "C");
  ASSERT_EQ(info["errorNodes"].size(), 1u);
  // Without a stored element name the node is no action node and keeps its tree name.
  EXPECT_EQ(info["errorNodes"][0]["name"], "Autowalk Element 3");
  EXPECT_EQ(info["errorNodes"][0]["result"], "RESULT_FAILURE");
  EXPECT_EQ(info["errorNodes"][0]["error"], "lost");

  // No walk: the "AW" user-data id marks an action node under its own name.
  auto plain = Mission("plain", {"step", "other"});
  plain.mutable_sequence()->mutable_children(0)->mutable_user_data()->set_id("AW-7");
  runner_->LoadMission(plain);
  // Leaving RUNNING ends the first run, so that the next RUNNING tick counts as a new one and
  // reads the node tree of the plain mission.
  runner_->SetStatus(MState::STATUS_SUCCESS);
  Tick();
  runner_->SetStatus(MState::STATUS_RUNNING);
  Tick();
  runner_->SetNodeStates(
      {State("step", mission_api::RESULT_RUNNING), State("other", mission_api::RESULT_RUNNING)});
  Tick();
  const json second = On(kLiveMissionReportTopic).back();
  // Both nodes run, but "other" has no id starting with "AW" and stays out of the report.
  ASSERT_EQ(second["nodesReport"].size(), 1u) << second.dump();
  EXPECT_EQ(second["nodesReport"][0]["name"], "step");
}

// Published reports are copies: a later tick does not change what was sent.
TEST_F(MissionReportTest, PublishedReportsAreCopiesAndGoOnlyToSubscribers) {
  runner_->LoadMission(Mission("m"));
  runner_->SetStatus(MState::STATUS_RUNNING);
  Tick();
  const json first = On(kLiveMissionReportTopic).back();
  metres_ = 5;
  Tick();
  // The first tick just records the starting metres; the travelled value is still zero, so its key
  // is left out.
  EXPECT_FALSE(first.contains("metresTravelled"));
  EXPECT_EQ(On(kLiveMissionReportTopic).back()["metresTravelled"], 5);
  // Nobody subscribed: nothing goes out.
  sourcer_->Unsubscribe(std::string(kLiveMissionReportTopic));
  const std::size_t sent = On(kLiveMissionReportTopic).size();
  Tick();
  EXPECT_EQ(On(kLiveMissionReportTopic).size(), sent);
  // Mission info has its own topic and went out on each of the three ticks, including the one
  // after the other topic was unsubscribed.
  EXPECT_EQ(On(kMissionInfoTopic).size(), 3u);
}

}  // namespace
}  // namespace tarvo::spot
