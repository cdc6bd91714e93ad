// The "missions/..." services: body checks, answers and the blocking play.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/strings/strings.h"
#include "internal/spot/client/missions/mission_robot_test_util.h"
#include "internal/spot/missions/flow-converter/testdata/three_element_walk.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Mission;
using testing::MissionTest;
using testing::MState;
namespace td = tarvo::testing;

// Runs each service in process: SetUp registers the services in `services_`, and `Call` finds one
// by name, invokes its `Imp` with a request and a queue, and drains the queue. The tests arrange
// state through `runner_` and `robot_` from the base fixture, then compare the responses with what
// those two and `missions_` report.
class MissionServicesTest : public MissionTest {
 protected:
  // An ASSERT in the base SetUp returns from that function only, so its failure is checked again
  // here before `missions_` is used. Failing fatally also keeps gtest from running the test body.
  void SetUp() override {
    MissionTest::SetUp();
    ASSERT_FALSE(HasFailure());
    // Fills `services_`: before this call neither `order` nor `by_name` has anything for a test to
    // look up.
    missions_->OfferServices(services_.face());
  }

  // One call of the service in this thread; every response until the queue
  // closes, and whether it closed.
  struct Answer {
    std::vector<types::CallableResponse> responses;
    bool closed = false;
    // Needs at least one response, since `back()` on an empty vector is undefined. The table loops
    // therefore assert that `responses` is not empty first.
    const types::CallableResponse& last() const { return responses.back(); }
  };
  // `Imp` runs to its end in the calling thread before anything is read from the queue. A service
  // that waits for the manual clock has to go through `CallInTask` instead, because the test
  // thread is the one that advances that clock.
  Answer Call(const std::string& name, std::string payload, const Context& ctx = Context::Background()) {
    auto request = std::make_shared<types::DefaultCallableRequest>(nullptr, std::move(payload), "tx-1",
                                                                   std::map<std::string, std::string>{}, time::Now());
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    services_.by_name.at(name).Imp(ctx, request, queue);
    Answer answer;
    while (auto response = queue->try_receive()) {
      answer.responses.push_back(std::move(*response));
    }
    // The loop above ends when nothing is left to receive, which alone does not tell a closed
    // queue from an open, empty one, so the closing is recorded separately.
    answer.closed = queue->closed();
    return answer;
  }
  // The same in a task of its own, for calls that block.
  struct Pending {
    // Held by pointer so that a Pending can be moved out of `CallInTask` while the task is already
    // running. The task has its own shares of `answer` and `done`, so both stay alive until it
    // ends.
    std::unique_ptr<core::TaskGroup> tasks = std::make_unique<core::TaskGroup>();
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    // Set after `*answer` has been written. A test must see true here before it reads the answer,
    // otherwise it races with the task.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  // Name and payload are captured by value because the parameters are gone once this returns. The
  // task's context is ignored and `Call` uses the background one, so cancelling the group does not
  // reach the service; tests wait for `done` first and call `stop()` after that.
  Pending CallInTask(const std::string& name, std::string payload) {
    Pending pending;
    pending.tasks->spawn([this, name, payload, answer = pending.answer, done = pending.done](const Context&) {
      *answer = Call(name, payload);
      *done = true;
    });
    return pending;
  }
  // Counts by method prefix, so a call to another of the robot's services does not change the
  // number.
  std::size_t MissionCalls() const {
    std::size_t n = 0;
    for (const auto& call : robot_->Calls()) {
      if (call.method.starts_with("/bosdyn.api.mission.MissionService/")) {
        ++n;
      }
    }
    return n;
  }

  testing::AddedServices services_;
};

TEST_F(MissionServicesTest, TheServicesComeInTheirOrderWithObjectSchemas) {
  // Compares whole vectors, so an added, missing or moved service fails the test just as a renamed
  // one does.
  EXPECT_EQ(services_.order,
            (std::vector<std::string>{"missions/playMission", "missions/restartMission", "missions/getState",
                                      "missions/pauseMission", "missions/stopMission", "missions/getInfo",
                                      "missions/downloadMissionFromSpot",
                                      "missions/downloadMissionFromSpotAndWriteToDisk", "missions/uploadMissionToSpot",
                                      "missions/readMissionFromDiskAndUploadToSpot", "missions/answerQuestion",
                                      "missions/getIDOfCurrentMission", "missions/autowalk/get",
                                      "missions/autowalk/convertToFlowGraph"}));
  const json play = json::parse(services_.by_name.at("missions/playMission").Definition->Schema.RequestSchema);
  EXPECT_EQ(play["$id"], "/spot/missions/playMission");
  // This default is schema text. The play test below sends `{}` and expects GROUND_CLUTTER_OFF, so
  // a missing member is not filled in from here.
  EXPECT_EQ(play["properties"]["avoidGroundClutter"]["default"], true);
  EXPECT_FALSE(play.contains("required"));
  const json hidden = json::parse(services_.by_name.at("missions/autowalk/get").Definition->Schema.RequestSchema);
  EXPECT_EQ(hidden["hidden"], true);
  const json download =
      json::parse(services_.by_name.at("missions/downloadMissionFromSpot").Definition->Schema.ResponseSchema);
  EXPECT_EQ(download["properties"]["getMissionResponse"]["type"], "string");
}

// Bad bodies get the row's text; nothing reaches the robot or the disk.
TEST_F(MissionServicesTest, BadBodiesAreAnsweredWithTheRowsTextAndTouchNothing) {
  // With a mission loaded, a refusal comes from the body and not from the robot having nothing to
  // play, restart or download.
  runner_->LoadMission(Mission("m"));
  // Valid base64 for three bytes that are no protobuf message: each 0xff announces a further
  // varint byte that never comes. This case gets past decoding and fails at parsing, while "%%"
  // below already fails at decoding; both must give the same text.
  const std::string not_a_node = strings::Base64Encode("\xff\xff\xff");
  const std::string root_error =
      "failed to unmarshal request; unable to decode and unmarshal base64 string input for root node";
  struct Case {
    const char* service;
    std::string body;
    // The distinction matters for similar rows: playMission appends a cause after "failed to
    // unmarshal request: ", while the download and upload rows must end right after "request".
    std::string message;  // ending in ": " means a prefix of the message
  };
  for (const Case& c : {
           Case{"missions/playMission", "", "invalid request"},
           Case{"missions/playMission", R"({"followStrictPath": "true"})", "failed to unmarshal request: "},
           Case{"missions/playMission", "[true]", "failed to unmarshal request: "},
           Case{"missions/restartMission", "", "invalid request"},
           Case{"missions/restartMission", "{", "failed to unmarshal request: "},
           Case{"missions/downloadMissionFromSpotAndWriteToDisk", "", "invalid request"},
           Case{"missions/downloadMissionFromSpotAndWriteToDisk", "{", "failed to unmarshal request"},
           Case{"missions/downloadMissionFromSpotAndWriteToDisk", R"({"missionName": 5})",
                "missing missionName parameter"},
           Case{"missions/downloadMissionFromSpotAndWriteToDisk", R"({"missionName": ""})",
                "error downloading mission and writing to disk: no mission name provided"},
           Case{"missions/readMissionFromDiskAndUploadToSpot", R"(["m"])", "failed to unmarshal request"},
           Case{"missions/readMissionFromDiskAndUploadToSpot", R"({"missionName": "nope"})",
                "error reading mission from disk and uploading: unable to get specified mission from missions "
                "storage file: nope"},
           Case{"missions/uploadMissionToSpot", "", "invalid request"},
           Case{"missions/uploadMissionToSpot", "3", "failed to unmarshal request"},
           Case{"missions/uploadMissionToSpot", R"({"rootNode": 3})", "invalid request; missing rootNode input"},
           Case{"missions/uploadMissionToSpot", R"({"rootNode": "%%"})", root_error},
           Case{"missions/uploadMissionToSpot", json{{"rootNode", not_a_node}}.dump(), root_error},
           Case{"missions/answerQuestion", "", "invalid request"},
           Case{"missions/answerQuestion", "[", "failed to unmarshal request: "},
           Case{"missions/answerQuestion", R"({"questionID": 3})",
                "invalid request. Parameters questionID and code are required."},
           Case{"missions/answerQuestion", R"({"questionID": 3, "code": "1"})",
                "invalid request. Parameters questionID and code are required."},
       }) {
    SCOPED_TRACE(std::string(c.service) + " " + c.body);
    // Taken anew for each case, so a call that slips through is reported under the body that
    // caused it.
    const std::size_t calls = MissionCalls();
    const Answer answer = Call(c.service, c.body);
    EXPECT_TRUE(answer.closed);
    ASSERT_FALSE(answer.responses.empty());
    EXPECT_EQ(answer.last().Status, types::CallableStatusFailed);
    if (c.message.ends_with(": ")) {
      // `rfind` with position 0 can match only at the start, so 0 means "begins with". The size
      // check then demands that some cause follows the prefix.
      EXPECT_EQ(answer.last().Msg.rfind(c.message, 0), 0u) << answer.last().Msg;
      EXPECT_GT(answer.last().Msg.size(), c.message.size());
    } else {
      EXPECT_EQ(answer.last().Msg, c.message);
    }
    EXPECT_EQ(MissionCalls(), calls);
    // Nothing may have been stored on disk either, which matters most for the rows that write a
    // downloaded mission.
    EXPECT_TRUE(missions_->GetStoredMissionInfo().empty());
  }
}

TEST_F(MissionServicesTest, StateInfoAndIdAnswerInTheSpotJsonForm) {
  const auto root = Mission("tour", {"a"});
  runner_->LoadMissionWithId(root, 42);
  // The question has to be open under id 3 before the call, as the body below answers that id.
  runner_->AddQuestion(3, "ok?");
  // A fractional code is cut to a whole number.
  Answer answered = Call("missions/answerQuestion", R"({"questionID": 3, "code": 1.9})");
  ASSERT_EQ(answered.last().Status, types::CallableStatusSuccess) << answered.last().Msg;
  ASSERT_EQ(runner_->Answered().size(), 1u);
  // 1.9 in the body arrives as 1: the fraction is dropped, where rounding would have given 2.
  EXPECT_EQ(runner_->Answered()[0].accepted_answer_code(), 1);

  runner_->SetStatus(MState::STATUS_RUNNING);
  const Answer state = Call("missions/getState", "");
  ASSERT_EQ(state.last().Status, types::CallableStatusSuccess) << state.last().Msg;
  const json body = json::parse(state.last().Payload);
  // Enums appear as their number, not their name, so STATUS_RUNNING is 2 here.
  EXPECT_EQ(body["state"]["status"], 2);
  EXPECT_EQ(body["state"]["mission_id"], 42);
  // Field names keep their proto spelling, but the members of a oneof are wrapped in an object and
  // written in camel case: hence "AcceptedAnswer" inside "answered_questions".
  EXPECT_EQ(body["state"]["answered_questions"][0]["AcceptedAnswer"]["AcceptedAnswerCode"], 1);
  // No play was called in this test, so being in progress follows from the robot's running status
  // alone.
  EXPECT_TRUE(missions_->IsMissionInProgress());

  const Answer info = Call("missions/getInfo", "");
  ASSERT_EQ(info.last().Status, types::CallableStatusSuccess) << info.last().Msg;
  const json info_body = json::parse(info.last().Payload);
  EXPECT_EQ(info_body["mission_info"]["root"]["name"], "tour");
  EXPECT_EQ(info_body["mission_info"]["root"]["children"][0]["name"], "a");

  const Answer id = Call("missions/getIDOfCurrentMission", "");
  ASSERT_EQ(id.last().Status, types::CallableStatusSuccess);
  // The payload is the bare number as text, not a JSON object around it.
  EXPECT_EQ(id.last().Payload, "42");
  runner_->ClearMission();
  const Answer none = Call("missions/getIDOfCurrentMission", "");
  EXPECT_EQ(none.last().Msg, "error getting id of current mission on spot: no mission loaded on spot");
}

// The downloaded root is the bare base64 body, and it loads again as
// "rootNode".
TEST_F(MissionServicesTest, TheDownloadedRootUploadsAgainAsRootNode) {
  const auto root = Mission("tour", {"a", "b"});
  runner_->LoadMission(root);
  const Answer downloaded = Call("missions/downloadMissionFromSpot", "");
  ASSERT_EQ(downloaded.last().Status, types::CallableStatusSuccess) << downloaded.last().Msg;
  const std::string text = downloaded.last().Payload;
  // A JSON string or object would fail here, since quotes and braces are outside the base64
  // alphabet.
  ASSERT_TRUE(strings::Base64Decode(text).has_value()) << "bare base64, not JSON: " << text;
  // Emptied so that the root found after the upload can only have come from the upload.
  runner_->ClearMission();
  const Answer uploaded = Call("missions/uploadMissionToSpot", json{{"rootNode", text}}.dump());
  ASSERT_EQ(uploaded.last().Status, types::CallableStatusSuccess) << uploaded.last().Msg;
  ASSERT_TRUE(runner_->Root().has_value());
  // Protobuf messages have no `==`, so the two trees are compared by their serialized bytes.
  EXPECT_EQ(runner_->Root()->SerializeAsString(), root.SerializeAsString());

  bosdyn::api::autowalk::Walk walk;
  walk.set_map_name("map");
  walk.add_elements()->set_name("A");
  // From here on the loaded mission is one compiled from a walk. The service must give back that
  // walk, with its map name and elements, and not the mission's node tree.
  runner_->LoadMission(td::MissionRunnerModel::CompileWalk(walk));
  const Answer got = Call("missions/autowalk/get", "");
  ASSERT_EQ(got.last().Status, types::CallableStatusSuccess) << got.last().Msg;
  const json walk_body = json::parse(got.last().Payload);
  EXPECT_EQ(walk_body["map_name"], "map");
  EXPECT_EQ(walk_body["elements"][0]["name"], "A");
}

// The loaded Autowalk comes back as the flow document; a robot without one,
// or a walk that does not convert, gets the row's text around the cause and
// no body, and the robot is only read.
TEST_F(MissionServicesTest, TheLoadedAutowalkComesBackAsAFlowDocument) {
  const std::string service = "missions/autowalk/convertToFlowGraph";
  const json request_schema = json::parse(services_.by_name.at(service).Definition->Schema.RequestSchema);
  EXPECT_EQ(request_schema["$id"], "/spot/" + service);
  EXPECT_EQ(request_schema["type"], "null");
  EXPECT_EQ(request_schema["hidden"], false);
  const json response_schema = json::parse(services_.by_name.at(service).Definition->Schema.ResponseSchema);
  EXPECT_EQ(response_schema["type"], "null");
  // Only the request schema carries "hidden"; the response schema must leave the key out
  // altogether, not set it to false.
  EXPECT_FALSE(response_schema.contains("hidden"));

  // A robot slow to hand the mission over: the caller sees the row's
  // progress meanwhile.
  const auto walk = flow_converter::testdata::ThreeElementWalk();
  runner_->LoadMission(td::MissionRunnerModel::CompileWalk(walk));
  {
    // The 1500 ms delay passes on this clock, so it costs no real waiting. The clock must exist
    // before the call starts.
    ScopedManualClock clock;
    robot_->Delay(td::kMissionGetAsChunks, 1500ms);
    auto pending = CallInTask(service, "");
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return pending.done->load(); }));
    // The task is ended before its answer is read through the reference below.
    pending.tasks->stop();
    // The cases further down call the service in this thread without a manual clock, so the delay
    // must be gone by then.
    robot_->Delay(td::kMissionGetAsChunks, 0ms);
    const Answer& converted = *pending.answer;
    EXPECT_TRUE(converted.closed);
    ASSERT_EQ(converted.last().Status, types::CallableStatusSuccess) << converted.last().Msg;
    EXPECT_TRUE(flow_converter::testdata::IsFlowDocument(converted.last().Payload,
                                                         flow_converter::testdata::ThreeElementFlowText()));
    // At least one progress message and the final answer. The number of progress messages in
    // between is left open.
    ASSERT_GE(converted.responses.size(), 2u);
    EXPECT_EQ(converted.responses.front().Status, types::CallableStatusProgress);
    EXPECT_TRUE(converted.responses.front().Msg.starts_with("converting autowalk on spot to flow graph json"))
        << converted.responses.front().Msg;
  }

  // Copies the good walk, applies one change and compiles the result. Each case thus differs from
  // a walk that converts in a single respect, and `walk` itself stays intact for the next case.
  const auto with = [&](auto change) {
    auto changed = walk;
    change(changed);
    return td::MissionRunnerModel::CompileWalk(changed);
  };
  const std::string convert = "failed to convert autowalk to graph: ";
  // The prefixes nest: a walk without a dock answers "failed to convert autowalk to graph: error
  // converting autowalk to graph json: expected 1 dock in autowalk; found: 0". A missing mission
  // name carries the outer prefix only.
  const std::string graph = convert + "error converting autowalk to graph json: ";
  struct Case {
    const char* label;
    // Empty means that the robot's mission is cleared before the call.
    std::optional<mission_api::Node> loaded;
    std::string message;  // ending in ": " means a prefix of the message
  };
  // The first two rows fail while the walk is being fetched, the others while it is converted. A
  // dock id of 0 counts as empty, and in the last row `mutable_navigate_route()` alone selects a
  // route that has no waypoints.
  const Case cases[] = {
      {"no mission loaded", std::nullopt, "error getting mission as autowalk: error downloading mission from spot: "},
      {"a plain mission", Mission("tour", {"a"}),
       "error getting mission as autowalk: error unmarshalling source representation into walk: "},
      {"no mission name", with([](auto& w) { w.clear_mission_name(); }), convert + "mission name is empty"},
      {"no dock", with([](auto& w) { w.clear_docks(); }), graph + "expected 1 dock in autowalk; found: 0"},
      {"two docks", with([](auto& w) { *w.add_docks() = w.docks(0); }),
       graph + "expected 1 dock in autowalk; found: 2"},
      {"a dock without id", with([](auto& w) { w.mutable_docks(0)->set_dock_id(0); }),
       graph + "error creating dock node: dock id is empty"},
      {"a dock without docked waypoint", with([](auto& w) { w.mutable_docks(0)->clear_docked_waypoint_id(); }),
       graph + "error creating dock node: docked waypoint id is empty"},
      {"a prep pose without waypoint",
       with([](auto& w) { w.mutable_docks(0)->mutable_target_prep_pose()->mutable_navigate_route(); }),
       graph + "error creating dock node: error getting dock prep pose id: dock prep pose route has no waypoint ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.loaded) {
      runner_->LoadMission(*c.loaded);
    } else {
      runner_->ClearMission();
    }
    // Counts calls of every kind, not just mission calls, because the loop at the end checks the
    // method of each new one.
    const std::size_t calls = robot_->Calls().size();
    const Answer answer = Call(service, "");
    EXPECT_TRUE(answer.closed);
    ASSERT_FALSE(answer.responses.empty());
    for (const auto& r : answer.responses) {
      // Only the last response may be something other than progress. Comparing addresses works
      // because `last()` refers into the same vector.
      EXPECT_TRUE(r.Status == types::CallableStatusProgress || &r == &answer.last()) << r.Msg;
    }
    EXPECT_EQ(answer.last().Status, types::CallableStatusFailed);
    EXPECT_TRUE(answer.last().Payload.empty()) << answer.last().Payload;
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(answer.last().Msg.rfind(c.message, 0), 0u) << answer.last().Msg;
      EXPECT_GT(answer.last().Msg.size(), c.message.size());
    } else {
      EXPECT_EQ(answer.last().Msg, c.message);
    }
    // Only the mission was read.
    const auto made = robot_->Calls();
    // Starts at the old count, so the calls of earlier cases are skipped.
    for (std::size_t i = calls; i < made.size(); ++i) {
      EXPECT_EQ(made[i].method, td::kMissionGetAsChunks);
    }
  }
}

// A play call answers when the mission ends; its body's members stay false
// when missing; a parallel pause ends it within a second, and a second play
// meanwhile is refused.
TEST_F(MissionServicesTest, PlayCallsBlockUntilTheMissionEndsAndAPauseEndsThem) {
  ScopedManualClock clock;
  // The component's mission-info task takes each play's result.
  auto [info_ctx, end_info] = WithCancel(Context::Background());
  core::TaskGroup info;
  // The task listens to `info_ctx` and ignores the group's own context, so `end_info()` is what
  // makes it finish.
  info.spawn([&, c = info_ctx](const Context&) { missions_->PublishMissionInfo(c); });
  using Ann = bosdyn::api::graph_nav::Edge::Annotations;
  struct Case {
    std::string body;
    int path;
    int clutter;
  };
  // The second body shows that keys match regardless of case ("FOLLOWSTRICTPATH" selects the
  // strict path) and that unknown keys such as "other" are ignored.
  for (const Case& c : {Case{"{}", Ann::PATH_MODE_DEFAULT, Ann::GROUND_CLUTTER_OFF},
                        Case{R"({"avoidGroundClutter": true, "FOLLOWSTRICTPATH": true, "other": 1})",
                             Ann::PATH_MODE_STRICT, Ann::GROUND_CLUTTER_FROM_FOOTFALLS}}) {
    SCOPED_TRACE(c.body);
    runner_->LoadMission(Mission("m"));
    // Remembered so that the wait below ends on this case's play and not on one recorded earlier.
    const std::size_t plays = Plays();
    auto pending = CallInTask("missions/playMission", c.body);
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() > plays; }));
    mission_api::PlayMissionRequest request;
    ASSERT_TRUE(robot_->Calls(td::kMissionPlay).back().Request(request));
    EXPECT_EQ(request.settings().path_following_mode(), c.path);
    EXPECT_EQ(request.settings().ground_clutter_mode(), c.clutter);
    // The play call returns only after the robot reports an end state; until then `done` stays
    // false.
    runner_->SetStatus(MState::STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return pending.done->load(); }));
    pending.tasks->stop();
    EXPECT_TRUE(pending.answer->closed);
    EXPECT_EQ(pending.answer->last().Status, types::CallableStatusSuccess) << pending.answer->last().Msg;
  }

  runner_->LoadMission(Mission("m"));
  const std::size_t plays = Plays();
  auto pending = CallInTask("missions/playMission", "{}");
  // The first play must have reached the robot before the second call is made, otherwise the
  // second might not find a mission in progress.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() > plays; }));
  // Can run in this thread, as it is refused without waiting for the clock.
  const Answer second = Call("missions/playMission", "{}");
  EXPECT_EQ(second.last().Msg, "error playing mission: mission already in progress");
  const Answer paused = Call("missions/pauseMission", "");
  ASSERT_EQ(paused.last().Status, types::CallableStatusSuccess) << paused.last().Msg;
  // The loop ends at its next tick; the hand-over of its result to the
  // mission-info task (which polls once a second) adds up to one period.
  ASSERT_TRUE(AdvanceUntil(
      clock, [&] { return log_out_->count("mission manually stopped or paused; exiting play mission loop") == 1; }, 1s));
  // One polling period of 1 s plus 100 ms of slack.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return pending.done->load(); }, 1100ms));
  pending.tasks->stop();
  const auto& responses = pending.answer->responses;
  EXPECT_EQ(responses.back().Status, types::CallableStatusFailed);
  EXPECT_EQ(responses.back().Msg, "error playing mission: mission manually stopped or paused");
  // Searched over all responses, as the last one is the failure and the position of the progress
  // message is not fixed.
  bool progress = false;
  for (const auto& r : responses) {
    progress = progress || (r.Status == types::CallableStatusProgress && r.Msg.starts_with("playing mission"));
  }
  EXPECT_TRUE(progress);
  // Must come before `stop()`: cancelling this context is what lets the publishing task return.
  end_info();
  info.stop();
}

}  // namespace
}  // namespace tarvo::spot
