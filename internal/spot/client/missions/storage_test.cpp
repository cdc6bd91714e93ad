// Stored missions and transfers: the group "missions" on a file backend,
// the chunked download and upload against the double's mission runner.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "internal/spot/client/missions/mission_robot_test_util.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;
using testing::Mission;
using testing::MissionTest;
namespace td = tarvo::testing;

// Gives the tests a view of the stored group that does not pass through the client: they read the
// file itself, plant records in it, and look at the raw pieces the robot double received.
class MissionStorageTest : public MissionTest {
 protected:
  std::string GroupFile() const { return dir_->file("missions.json"); }
  std::string FileText() const {
    std::ifstream in(GroupFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  json Items() const { return json::parse(FileText(), nullptr, false)["configitems"]; }
  // Writes the records as given, past WriteMissionToDisk, so that a test can store shapes the
  // client would not write, such as an ID held as text. Replace is followed by SafeWriteToFile to
  // put them in the file too.
  void PutItems(const json& items) {
    auto group = manager_->NewConfigGroup(ctx_, kMissionsConfigGroup);
    ASSERT_TRUE(group.has_value());
    ASSERT_TRUE((*group)->Config()->Replace("configitems", items).has_value());
    ASSERT_TRUE((*group)->SafeWriteToFile().has_value());
  }
  std::vector<bosdyn::api::DataChunk> UploadedPieces() const {
    std::vector<bosdyn::api::DataChunk> pieces;
    const auto calls = robot_->Calls(td::kMissionLoadAsChunks);
    EXPECT_FALSE(calls.empty());
    // EXPECT_FALSE records a failure but does not stop the function, and back() on an empty list
    // is undefined, hence the early return.
    if (calls.empty()) {
      return pieces;
    }
    for (std::size_t i = 0; i < calls.back().requests.size(); ++i) {
      bosdyn::api::DataChunk chunk;
      EXPECT_TRUE(calls.back().Request(chunk, i));
      pieces.push_back(chunk);
    }
    return pieces;
  }
};

// A serialised request of exactly 204,800 bytes is one piece; one byte more
// makes two, each naming the size of the whole.
TEST_F(MissionStorageTest, UploadsGoInPiecesOfAtMost204800BytesEachNamingTheWhole) {
  ScopedManualClock clock;  // the header's time, and so its size, stands still
  // Uploads a mission whose name has the given length and returns the size of the joined request
  // as the robot double received it.
  const auto upload = [&](std::size_t padding) {
    auto root = Mission(std::string(padding, 'x'));
    auto loaded = missions_->UploadMissionToSpot(Context::Background(), root);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().what());
    return robot_->Calls(td::kMissionLoadAsChunks).back().Joined().size();
  };
  // The probe measures how many bytes the request adds around the name. If that were 100, the
  // probe would be 200,100 and exact 200,000 + 4,700 = 204,700, which brings the request to
  // 204,800. The sum holds because protobuf length prefixes take three bytes at both sizes.
  const std::size_t probe = upload(200000);
  const std::size_t exact = 200000 + (kMissionChunkBytes - probe);
  ASSERT_EQ(upload(exact), kMissionChunkBytes);
  auto pieces = UploadedPieces();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].total_size(), kMissionChunkBytes);

  // One byte past the limit must start a second piece holding just that byte.
  ASSERT_EQ(upload(exact + 1), kMissionChunkBytes + 1);
  pieces = UploadedPieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].data().size(), kMissionChunkBytes);
  EXPECT_EQ(pieces[1].data().size(), 1u);
  for (const auto& piece : pieces) {
    EXPECT_EQ(piece.total_size(), kMissionChunkBytes + 1);
  }
  // The mission the runner holds has the full name, so the two pieces were joined without loss.
  EXPECT_EQ(runner_->Root()->name().size(), exact + 1);
}

TEST_F(MissionStorageTest, NoLoadedMissionIsAnErrorAndIdZeroIsAMission) {
  // Nothing has been loaded yet, so the download itself succeeds and the error comes from the ID
  // in the response.
  auto none = missions_->GetIDOfCurrentMissionOnSpot(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNoMissionLoadedOnSpot));
  EXPECT_EQ(none.error().what(), "no mission loaded on spot");
  // Zero is the value a protobuf integer has when unset, so a check for a nonzero ID would wrongly
  // reject this mission.
  runner_->LoadMissionWithId(Mission("zero"), 0);
  runner_->SetDownloadChunkBytes(3);  // many small pieces, joined
  auto zero = missions_->GetIDOfCurrentMissionOnSpot(Context::Background());
  ASSERT_TRUE(zero.has_value()) << zero.error().what();
  EXPECT_EQ(*zero, 0);
  auto mission = missions_->DownloadMissionFromSpot(Context::Background());
  ASSERT_TRUE(mission.has_value());
  EXPECT_EQ(mission->root().name(), "zero");
}

// Download, clear the robot, read back and upload: the same root, and the
// record takes the id the robot gave the upload; a later client reads it
// from the file.
TEST_F(MissionStorageTest, AStoredMissionRoundTripsAndKeepsTheRobotsNewId) {
  // The model has to be set before the download, because the record takes the client's model at
  // the time of writing.
  SpotModel model;
  model.IsArmAttached = true;
  auto id = std::make_shared<bosdyn::api::RobotId>();
  id->mutable_software_release()->mutable_version()->set_major_version(4);
  model.RobotID = id;
  missions_->SetSpotModel(model);
  const auto root = Mission("walk", {"a", "b"});
  const auto first_id = runner_->LoadMission(root);
  ASSERT_TRUE(missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "m1").has_value());
  // Copied from the file before the upload rewrites it, so that the old and new records can be
  // compared below.
  json record = Items()["m1"];
  EXPECT_EQ(record["missionID"], first_id);
  ASSERT_TRUE(record["spotModel"].is_string());
  const json stored_model = json::parse(record["spotModel"].get<std::string>());
  EXPECT_EQ(stored_model["arm_attached"], true);
  EXPECT_EQ(stored_model["robot_id"]["software_release"]["version"]["major_version"], 4);
  // Compares whole serialised roots, so a lost child or field would show and not just a changed
  // name.
  auto decoded = DecodeBase64StringAndUnmarshalToRootNode(record["rootNode"].get<std::string>());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->SerializeAsString(), root.SerializeAsString());

  // With the runner emptied, a root found on it afterwards can only have come from the upload.
  runner_->ClearMission();
  ASSERT_TRUE(missions_->ReadMissionFromDiskAndUploadToSpot(Context::Background(), "m1").has_value());
  ASSERT_TRUE(runner_->Root().has_value());
  EXPECT_EQ(runner_->Root()->SerializeAsString(), root.SerializeAsString());
  // The upload must bring a different ID, or the next check could pass on a record that was never
  // rewritten.
  EXPECT_NE(runner_->MissionId(), first_id);
  EXPECT_EQ(Items()["m1"]["missionID"], runner_->MissionId());
  EXPECT_EQ(Items()["m1"]["rootNode"], record["rootNode"]);

  // The old client is destroyed before a new one is built, so the list checked below cannot come
  // from its memory and must have been read from storage.
  missions_.reset();
  BuildMissions();
  const auto infos = missions_->GetStoredMissionInfo();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].MissionName, "m1");
  EXPECT_EQ(infos[0].MissionID, runner_->MissionId());
  ASSERT_NE(infos[0].Model, nullptr);
  EXPECT_TRUE(infos[0].Model->IsArmAttached);
}

// Puts each record through both readers, the list rebuild and the single read, which must agree on
// the ID or on the error text.
TEST_F(MissionStorageTest, StoredFieldsReadBackByTheirTypes) {
  const std::string root = *MarshalRootNodeAndEncodeToBase64String(Mission("r"));
  struct Case {
    const char* name;
    json record;
    std::optional<std::int64_t> id;  // nothing: the reading fails
    std::string error;
    bool model;
  };
  // A model of "null" is valid JSON and gives a model with default values, whereas "{" does not
  // parse and gives none. The ID is read in both cases, as a bad model does not fail the record.
  for (const Case& c : {
           Case{"integer", {{"rootNode", root}, {"missionID", 42}, {"spotModel", "null"}}, 42, "", true},
           Case{"float after a reload", {{"rootNode", root}, {"missionID", 42.0}, {"spotModel", "null"}}, 42, "", true},
           Case{"negative float truncated", {{"rootNode", root}, {"missionID", -3.7}}, -3, "", false},
           Case{"text", {{"rootNode", root}, {"missionID", "42"}}, std::nullopt, "failed to convert interface to integer",
                false},
           Case{"missing", {{"rootNode", root}}, std::nullopt, "no missionID in config", false},
           Case{"model not JSON", {{"rootNode", root}, {"missionID", 1}, {"spotModel", "{"}}, 1, "", false},
       }) {
    SCOPED_TRACE(c.name);
    // Replaces all items, so one case's record cannot remain for the next and the list has exactly
    // one entry.
    PutItems(json{{"m", c.record}});
    const Status rebuilt = missions_->UpdateStoredMissionInfo();
    auto read = missions_->ReadMissionFromDisk("m");
    if (c.id) {
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().what();
      ASSERT_TRUE(read.has_value()) << read.error().what();
      EXPECT_EQ(read->id, *c.id);
      EXPECT_EQ(read->root.name(), "r");
      const auto infos = missions_->GetStoredMissionInfo();
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].MissionID, *c.id);
      EXPECT_EQ(infos[0].Model != nullptr, c.model);
      if (c.model) {
        EXPECT_FALSE(infos[0].Model->IsEnterprise);
        EXPECT_EQ(infos[0].Model->RobotID, nullptr);
      }
    } else {
      ASSERT_FALSE(rebuilt.has_value());
      EXPECT_EQ(rebuilt.error().what(), c.error);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().what(), c.error);
    }
  }
  // A root that is no base64 or no node fails only its own reading.
  PutItems(json{{"bad", {{"rootNode", "%%%"}, {"missionID", 1}}}, {"good", {{"rootNode", root}, {"missionID", 2}}}});
  // The text "%%%" is no base64, so this read fails, while its neighbour in the same file still
  // reads.
  EXPECT_FALSE(missions_->ReadMissionFromDisk("bad").has_value());
  EXPECT_TRUE(missions_->ReadMissionFromDisk("good").has_value());
  // The rebuild succeeds with the bad root present because it looks only at the name, the ID and
  // the model.
  EXPECT_TRUE(missions_->UpdateStoredMissionInfo().has_value());
  auto missing = missions_->ReadMissionFromDisk("absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "unable to get specified mission from missions storage file: absent");
}

TEST_F(MissionStorageTest, NamesAreCheckedBeforeAnyCallAndDeletesReportUnknownNames) {
  // A mission is loaded so that the download with an empty name would succeed if the name check
  // were missing.
  runner_->LoadMission(Mission("m"));
  for (int download = 0; download < 2; ++download) {
    const Status done = download ? missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "")
                                 : missions_->ReadMissionFromDiskAndUploadToSpot(Context::Background(), "");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().what(), "no mission name provided");
  }
  // The robot double saw neither kind of call, which shows that the check runs before any transfer
  // and not just before the disk is used.
  EXPECT_TRUE(robot_->Calls(td::kMissionGetAsChunks).empty());
  EXPECT_TRUE(robot_->Calls(td::kMissionLoadAsChunks).empty());

  ASSERT_TRUE(missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "kept").has_value());
  // Comparing the file's whole text shows that the refused delete changed no record at all.
  const std::string before = FileText();
  const Status unknown = missions_->DeleteMissionFromDisk("other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "no mission stored with name: other");
  EXPECT_EQ(FileText(), before);
  ASSERT_TRUE(missions_->DeleteMissionFromDisk("kept").has_value());
  EXPECT_EQ(Items(), json::object());
  EXPECT_TRUE(missions_->GetStoredMissionInfo().empty());
  ASSERT_TRUE(missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "again").has_value());
  ASSERT_TRUE(missions_->DeleteAllMissionsFromDisk().has_value());
  EXPECT_EQ(Items(), json::object());
}

// Each write rewrites the whole "configitems": writers started together all
// land.
TEST_F(MissionStorageTest, WritersStartedTogetherAreAllStored) {
  runner_->LoadMission(Mission("m"));
  constexpr int kWriters = 6;
  // A starting line: each task counts itself in and spins until all six have arrived, so their
  // writes overlap as much as possible. This needs all six to run at the same time.
  std::atomic<int> ready{0};
  std::vector<Status> results(kWriters, Ok());
  {
    core::TaskGroup tasks;
    // i is captured by value because the loop changes it while the tasks run. Each task writes
    // only its own slot of the vector, sized beforehand, so the results need no lock.
    for (int i = 0; i < kWriters; ++i) {
      tasks.spawn([&, i](const Context&) {
        ++ready;
        while (ready.load() < kWriters) {
        }
        results[static_cast<std::size_t>(i)] =
            missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "w" + std::to_string(i));
      });
    }
  }
  for (const auto& r : results) {
    EXPECT_TRUE(r.has_value()) << r.error().what();
  }
  // Two writers reading the same old items would each write back a group without the other's
  // mission, and the count would fall below six. The list in memory is checked as well, since
  // every writer also rebuilds it.
  EXPECT_EQ(Items().size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(missions_->GetStoredMissionInfo().size(), static_cast<std::size_t>(kWriters));
}

TEST_F(MissionStorageTest, TheAutowalkOfAMissionIsItsPackedWalk) {
  bosdyn::api::autowalk::Walk walk;
  walk.set_mission_name("tour");
  walk.add_elements()->set_name("A");
  walk.add_elements()->set_name("B");
  runner_->LoadMission(td::MissionRunnerModel::CompileWalk(walk));
  auto got = missions_->GetMissionAsAutowalk(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ((*got)->SerializeAsString(), walk.SerializeAsString());

  // A mission built without a walk downloads well and fails at unpacking. Only the start of the
  // message is compared: rfind with position 0 can match nowhere else.
  runner_->LoadMission(Mission("plain"));
  auto plain = missions_->GetMissionAsAutowalk(Context::Background());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().what().rfind("error unmarshalling source representation into walk: ", 0), 0u);
  // With nothing loaded the failure comes a step earlier, so the message names the download and
  // not the unpacking.
  runner_->ClearMission();
  auto none = missions_->GetMissionAsAutowalk(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "error downloading mission from spot: no mission loaded on spot");
}

TEST_F(MissionStorageTest, TheStoredListIsPublishedOnlyWhileSubscribed) {
  ScopedManualClock clock;
  runner_->LoadMission(Mission("m"));
  ASSERT_TRUE(missions_->DownloadMissionFromSpotAndWriteToDisk(Context::Background(), "one").has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  core::TaskGroup tasks;
  // PublishStoredMissions waits on c, not on the context the group hands to the task, so
  // cancelling ctx is what lets it return.
  tasks.spawn([&, c = ctx](const Context&) { missions_->PublishStoredMissions(c); });
  // Time passes with no subscriber, and the topic must stay empty even though a mission is stored.
  clock.Advance(3s);
  EXPECT_TRUE(sourcer_->On(kMissionsSavedToDiskTopic).empty());
  sourcer_->Subscribe(std::string(kMissionsSavedToDiskTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kMissionsSavedToDiskTopic).empty(); }));
  const json sent = sourcer_->On(kMissionsSavedToDiskTopic).front();
  ASSERT_EQ(sent["missions"].size(), 1u);
  EXPECT_EQ(sent["missions"][0]["mission_name"], "one");
  EXPECT_EQ(sent["missions"][0]["mission_id"], runner_->MissionId());
  // The model arrives as a nested object whose fields can be read directly, although the disk
  // record holds it as a string.
  EXPECT_EQ(sent["missions"][0]["spot_model"]["enterprise_model"], false);
  // Must come before stop(): the task is blocked on this context and returns once it is cancelled.
  cancel();
  tasks.stop();
}

}  // namespace
}  // namespace tarvo::spot
