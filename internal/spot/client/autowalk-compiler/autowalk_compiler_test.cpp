/*
 * Runs the Autowalk compiler client against the robot double and its mission runner model, both
 * directly and through the two services. The model decides the status, the failed elements and the
 * size of the answer's pieces, while the double records the streams, so a test can check what was
 * sent and also that nothing was. The tests cover duplicate names, cutting and joining, the
 * sublease, and the texts that build up as an error passes through the layers.
 */
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/autowalk.pb.h"
#include "bosdyn/api/autowalk/walks.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "corelib/strings/strings.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "testing/spot/robot_double_mission_runner.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;
namespace autowalk = bosdyn::api::autowalk;
namespace td = tarvo::testing;

// Builds a walk whose elements have nothing but a name, in the given order; an empty string gives
// an unnamed element.
autowalk::Walk WalkOf(const std::vector<std::string>& names) {
  autowalk::Walk walk;
  walk.set_mission_name("tour");
  for (const auto& name : names) {
    walk.add_elements()->set_name(name);
  }
  return walk;
}

// The model must be installed on the robot before a test streams to it. services_ is declared
// after compiler_ and so goes first, while the client behind the offered handlers still exists.
class AutowalkCompilerTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_FALSE(HasFailure());
    runner_ = td::MissionRunnerModel::Install(*robot_);
    auto client = NewAutowalkCompilerClient(lease_.get(), Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    compiler_ = std::move(*client);
    compiler_->SetRedialClient(NewRedialClient([] {}, log_));
    compiler_->OfferServices(services_.face());
  }
  // Counts the streams of both RPCs since the robot was made. The count never goes back, so tests
  // compare it before and after a step.
  std::size_t Streams() const {
    return robot_->Calls(td::kAutowalkCompile).size() + robot_->Calls(td::kAutowalkLoad).size();
  }

  std::shared_ptr<td::MissionRunnerModel> runner_;
  std::unique_ptr<AutowalkCompilerClient> compiler_;
  testing::AddedServices services_;
};

TEST_F(AutowalkCompilerTest, VerifyCallbacksAndServiceOrder) {
  // Made without SetRedialClient, so the missing redial client is what gets reported.
  auto bare = NewAutowalkCompilerClient(lease_.get(), Dial(), log_);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)->VerifyCallbacks().error().what(), "nil redialClient");
  EXPECT_TRUE(compiler_->VerifyCallbacks().has_value());
  EXPECT_EQ(services_.order, (std::vector<std::string>{"autowalk/compile", "autowalk/load"}));
  const json schema = json::parse(services_.by_name.at("autowalk/load").Definition->Schema.RequestSchema);
  // The "$id" is not in the schema the client writes; it is derived from the service name while
  // the service is offered.
  EXPECT_EQ(schema["$id"], "/spot/autowalk/load");
  EXPECT_EQ(schema["properties"]["walk"]["type"], "string");
}

// The first repeated name in element order is refused, before any call.
TEST_F(AutowalkCompilerTest, DuplicateElementNamesAreRefusedBeforeAnyCall) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: the walk goes to the robot
  };
  // An unnamed element leaves nothing between "name: " and " at", hence the two spaces in the
  // second text. In the third case B repeats at 2 before A does at 3, so B is reported. A walk
  // with no elements has no duplicates and goes to the robot.
  for (const Case& c : {Case{{"A", "B", "A"}, "duplicate element name: A at indices 0, 2"},
                        Case{{"A", "", "B", ""}, "duplicate element name:  at indices 1, 3"},
                        Case{{"A", "B", "B", "A"}, "duplicate element name: B at indices 1, 2"},
                        Case{{}, ""}, Case{{"A", "B"}, ""}}) {
    SCOPED_TRACE(c.error);
    const std::size_t streams = Streams();
    auto compiled = compiler_->CompileAutowalk(Context::Background(), WalkOf(c.names));
    auto loaded = compiler_->LoadAutowalk(Context::Background(), WalkOf(c.names));
    if (c.error.empty()) {
      EXPECT_TRUE(compiled.has_value()) << compiled.error().what();
      EXPECT_TRUE(loaded.has_value()) << loaded.error().what();
      // One stream for the compile and one for the load.
      EXPECT_EQ(Streams(), streams + 2);
    } else {
      ASSERT_FALSE(compiled.has_value());
      EXPECT_EQ(compiled.error().what(), c.error);
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().what(), c.error);
      EXPECT_EQ(Streams(), streams);
    }
  }
}

TEST_F(AutowalkCompilerTest, AWalkGoesUpInPiecesAndTheAnswerComesBackJoined) {
  // A name of 300,000 bytes makes the request longer than one piece of 204,800 but shorter than
  // two (409,600), so exactly two pieces are expected.
  auto walk = WalkOf({"A", std::string(300000, 'b')});
  // Small pieces make the client join several whenever the answer is longer than 1000 bytes.
  runner_->SetDownloadChunkBytes(1000);
  // The key is the element's index from 0, so 1 is the element with the long name.
  runner_->SetFailedElements({{1, "too far"}});
  auto compiled = compiler_->CompileAutowalk(Context::Background(), walk);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().what();
  EXPECT_EQ(compiled->failed_elements().at(1).errors(0), "too far") << "failed elements with STATUS_OK succeed";
  EXPECT_EQ(log_out_->count("compile autowalk response contains failed elements"), 1u);
  EXPECT_EQ(compiled->root().sequence().children_size(), 2);
  const auto call = robot_->Calls(td::kAutowalkCompile).back();
  ASSERT_EQ(call.requests.size(), 2u);
  bosdyn::api::DataChunk first;
  bosdyn::api::DataChunk second;
  ASSERT_TRUE(call.Request(first, 0));
  ASSERT_TRUE(call.Request(second, 1));
  EXPECT_EQ(first.data().size(), kAutowalkChunkBytes);
  // Both pieces state the size of the whole request, not their own.
  EXPECT_EQ(first.total_size(), first.data().size() + second.data().size());
  EXPECT_EQ(second.total_size(), first.total_size());
  autowalk::CompileAutowalkRequest sent;
  // Parsing the joined pieces would go wrong if the cuts left a gap or an overlap.
  ASSERT_TRUE(sent.ParseFromString(call.Joined()));
  EXPECT_TRUE(sent.treat_warnings_as_errors());
  EXPECT_TRUE(sent.has_header());

  // The stream itself still succeeds here; only the status inside the answer is bad. The text
  // therefore starts at the status message, without "failed to get compile autowalk response".
  runner_->SetCompileStatus(autowalk::CompileAutowalkResponse::STATUS_COMPILE_ERROR);
  auto refused = compiler_->CompileAutowalk(Context::Background(), WalkOf({"A"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "compile autowalk failed with status: STATUS_COMPILE_ERROR");
}

TEST_F(AutowalkCompilerTest, ALoadCarriesASubleaseAndWithoutALeaseFailsBeforeAnyStream) {
  auto loaded = compiler_->LoadAutowalk(Context::Background(), WalkOf({"A", "B"}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  EXPECT_EQ(loaded->mission_id(), runner_->MissionId());
  ASSERT_TRUE(runner_->Root().has_value());
  // Element names in the mission count from 0, so the second child is "Autowalk Element 1".
  EXPECT_EQ(runner_->Root()->sequence().children(1).name(), "Autowalk Element 1");
  autowalk::LoadAutowalkRequest sent;
  ASSERT_TRUE(sent.ParseFromString(robot_->Calls(td::kAutowalkLoad).back().Joined()));
  ASSERT_EQ(sent.leases_size(), 1);
  EXPECT_EQ(sent.leases(0).sequence_size(), 3);

  // A second lease client on which no lease is taken, so that the sublease has to fail.
  auto no_lease = NewLeaseClient(Context::Background(), time_.get(), Dial(), nullptr, log_);
  ASSERT_TRUE(no_lease.has_value());
  auto client = NewAutowalkCompilerClient(no_lease->get(), Dial(), log_);
  ASSERT_TRUE(client.has_value());
  const std::size_t streams = Streams();
  auto failed = (*client)->LoadAutowalk(Context::Background(), WalkOf({"A"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what().rfind("failed to get sublease: ", 0), 0u) << failed.error().what();
  // An unchanged count shows that the load stopped before it opened a stream.
  EXPECT_EQ(Streams(), streams);
}

TEST_F(AutowalkCompilerTest, TheServicesCheckTheBodyAndAnswerInTheSpotJsonForm) {
  const std::string walk = strings::Base64Encode(WalkOf({"A", "B"}).SerializeAsString());
  struct Case {
    const char* service;
    std::string body;
    std::string message;  // ending in ": ": a prefix
    bool progress;        // whether progress messages may come first
  };
  // The cases go one layer deeper at a time. "%%" is not base64. The bytes ff ff are good base64
  // but no message, because each byte announces a further one that never comes. The walk with A
  // twice decodes well and is refused by the duplicate check, with the service's and the decoder's
  // prefixes in front.
  for (const Case& c : {
           Case{"autowalk/compile", "", "invalid request", false},
           Case{"autowalk/compile", "[1]", "failed to unmarshal request: ", false},
           Case{"autowalk/load", R"({"walk": 1})", "missing \"walk\" input", false},
           Case{"autowalk/compile", R"({"walk": "%%"})",
                "failed to compile autowalk: failed to base64 decode walk: ", true},
           Case{"autowalk/load", json{{"walk", strings::Base64Encode("\xff\xff")}}.dump(),
                "failed to load autowalk: failed to unmarshal walk: ", true},
           Case{"autowalk/compile", json{{"walk", strings::Base64Encode(WalkOf({"A", "A"}).SerializeAsString())}}.dump(),
                "failed to compile autowalk: failed to compile autowalk: duplicate element name: A at indices 0, 1",
                true},
       }) {
    SCOPED_TRACE(c.body);
    const auto responses = services_.Call(c.service, c.body);
    EXPECT_TRUE(services_.closed);
    ASSERT_FALSE(responses.empty());
    if (!c.progress) {
      // A body refused before progress starts gets a single answer. The other cases may have
      // progress messages first, which is why the checks below look at the last one.
      EXPECT_EQ(responses.size(), 1u);
    }
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed);
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(responses.back().Msg.rfind(c.message, 0), 0u) << responses.back().Msg;
    } else {
      EXPECT_EQ(responses.back().Msg, c.message);
    }
  }
  // Counted from the start of the test: none of the bad bodies led to a stream.
  EXPECT_EQ(Streams(), 0u);

  auto responses = services_.Call("autowalk/compile", json{{"walk", walk}}.dump());
  ASSERT_EQ(responses.back().Status, types::CallableStatusSuccess) << responses.back().Msg;
  const json compiled = json::parse(responses.back().Payload);
  // Enums are written as numbers in this JSON form, and 1 is STATUS_OK.
  EXPECT_EQ(compiled["status"], 1);
  // A oneof shows up as a "Type" object whose key names the field that is set, here "Sequence";
  // its own fields sit one level further down.
  ASSERT_TRUE(compiled["root"]["Type"].contains("Sequence")) << compiled.dump();
  EXPECT_EQ(compiled["root"]["Type"]["Sequence"]["children"][1]["name"], "Autowalk Element 1");

  responses = services_.Call("autowalk/load", json{{"walk", walk}}.dump());
  ASSERT_EQ(responses.back().Status, types::CallableStatusSuccess) << responses.back().Msg;
  EXPECT_EQ(json::parse(responses.back().Payload)["mission_id"], runner_->MissionId());

  runner_->SetCompileStatus(autowalk::CompileAutowalkResponse::STATUS_COMPILE_ERROR);
  responses = services_.Call("autowalk/compile", json{{"walk", walk}}.dump());
  // Three layers in one text: the service's prefix, the same prefix from the decoding step, then
  // the message about the status.
  EXPECT_EQ(responses.back().Msg,
            "failed to compile autowalk: failed to compile autowalk: compile autowalk failed with status: "
            "STATUS_COMPILE_ERROR");
}

}  // namespace
}  // namespace tarvo::spot
