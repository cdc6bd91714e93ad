/*
 * Runs the data acquisition client against a robot double and checks what the client sends, what
 * it writes and what it logs. The fixture installs a scripted acquisition model on the double,
 * then builds the client with a shifted clock, a recording sourcer and a fresh target directory.
 * Capture tests compare the recorded requests and status polls; download tests store pieces in the
 * model, run passes, and compare file names, bytes, extended attributes and the cursor of each
 * store query. Tests that wait on timers install a manual clock and run the blocking call on a
 * second thread, because that call returns only when the test moves the clock. The model keeps its
 * requests, queries and stored pieces for the whole test, so later expectations count on from
 * earlier steps.
 */
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "bosdyn/api/data_acquisition.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib/core/manual_clock.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

namespace api = bosdyn::api;
using namespace std::chrono_literals;
using Status_ = api::GetAcquisitionStatusResponse;

// Robot time is agent time shifted by a fixed offset, so a test sees the
// conversion in the "timestamp" attribute.
class ShiftedTime final : public TimeClient {
 public:
  // The robot's clock runs this far ahead of the agent's: robot second 1000 is agent second 993,
  // which the download tests expect as "993000000000" nanoseconds.
  static constexpr std::chrono::seconds kShift{7};
  void OfferServices(integration::Face&) override {}
  Status Dial() override { return Ok(); }
  void SetRedialClient(std::shared_ptr<RedialClient>) override {}
  Status VerifyCallbacks() const override { return Ok(); }
  Status TimeSync(const Context&) override { return Ok(); }
  std::optional<std::chrono::nanoseconds> ClockSkew() const override { return kShift; }
  bool ValidClockSync() const override { return true; }
  std::string TimeClockID() const override { return "clock"; }
  google::protobuf::Timestamp GenerateTimestampInRobotTime(time::TimePoint) const override { return {}; }
  google::protobuf::Timestamp GenerateTimestampNowInRobotTime() const override { return {}; }
  google::protobuf::Timestamp GenerateTimestampInRobotTimeFromTTL(std::chrono::nanoseconds) const override {
    return {};
  }
  // Seconds and nanos are summed at nanosecond precision before the cast to the clock's own
  // duration, so no fraction is lost earlier than that cast. The shift is subtracted because the
  // direction is robot to agent.
  time::TimePoint ConvertRobotTimestampToRtime(const google::protobuf::Timestamp& t) const override {
    return time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(
               std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()))) -
           kShift;
  }
};

// A parse error marks the test as failed and prints the JSON, but the function still returns, so
// the caller runs on with whatever was parsed.
google::protobuf::Struct StructOf(const std::string& json) {
  google::protobuf::Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

// One stored piece of the action (name, group) taken at robot second 1000.
api::QueryStoredCaptureResult Piece(const std::string& action, const std::string& channel,
                                    const std::string& data_name = "d", const std::string& group = "g") {
  // The timestamp is fixed, so two pieces with equal action and group names belong to the same
  // capture action. No store id is set here; the expected file names and cursors number the pieces
  // from 1 in the order of the Store calls.
  api::QueryStoredCaptureResult r;
  auto* id = r.mutable_data_id();
  id->mutable_action_id()->set_action_name(action);
  id->mutable_action_id()->set_group_name(group);
  id->mutable_action_id()->mutable_timestamp()->set_seconds(1000);
  id->set_channel(channel);
  id->set_data_name(data_name);
  return r;
}

// Channel "cam" and data name "img" come back in the file name as "_cam_img_", followed by the
// store id and ".jpg".
api::QueryStoredCaptureResult Jpeg(const std::string& action, const std::string& bytes = "JPEG-BYTES") {
  auto r = Piece(action, "cam", "img");
  r.mutable_image()->mutable_image()->set_format(api::Image::FORMAT_JPEG);
  r.mutable_image()->mutable_image()->set_data(bytes);
  return r;
}

// A capture action is held until a piece like this one arrives or its waiting time is over, so
// most download tests store one beside the image.
api::QueryStoredCaptureResult Meta(const std::string& action, const std::string& json) {
  auto r = Piece(action, "metadata", "metadata");
  *r.mutable_metadata()->mutable_metadata()->mutable_data() = StructOf(json);
  return r;
}

// The message has the same shape as that of Meta; only the channel and the data name tell the pose
// from ordinary metadata.
api::QueryStoredCaptureResult Position(const std::string& action, const std::string& json) {
  auto r = Piece(action, "basic-position-data", "basic-position-data");
  *r.mutable_metadata()->mutable_metadata()->mutable_data() = StructOf(json);
  return r;
}

// The extension is passed on as given. Tests use both ".json" and "json" and expect a single dot
// in the file name either way.
api::QueryStoredCaptureResult DataFile(const std::string& action, const std::string& bytes,
                                       const std::string& extension) {
  auto r = Piece(action, "sensor", "reading");
  r.mutable_data()->set_data(bytes);
  r.mutable_data()->set_file_extension(extension);
  return r;
}

// Action and group names stay empty, so the client has to make up its own ids for the request.
AcquireDataRequest Data(std::string service) {
  AcquireDataRequest r;
  r.ServiceName = std::move(service);
  return r;
}

// Without an image source name the request stands for every source the service lists.
AcquireImageRequest Image(std::string service) {
  AcquireImageRequest r;
  r.ServiceName = std::move(service);
  return r;
}

// The action key of Piece's actions.
std::string ActionKey(const std::string& action, const std::string& group = "g") {
  // The last part is robot second 1000 in nanoseconds, 1000 * 10^9. It is not shifted to agent
  // time, unlike the "timestamp" attribute of the same file.
  return action + "_" + group + "_1000000000000";
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with the expected content also catches a missing file.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at one level only and counts subdirectories like files, which lets a test check each
// directory of a path separately. A missing directory throws.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Members are destroyed in reverse order of declaration, so the client goes first, while the
// clock, the sourcer and the model it works with still exist. Keep client_ last when adding
// members.
class DataAcquisitionTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // The model has to be in place before the client is made, since making the client already
    // dials both services on the double.
    model_ = tarvo::testing::AcquisitionModel::Install(*robot_);
    sourcer_ = std::make_shared<testing::RecordingSourcer>();
    // None of these three levels exists yet, so a successful start also shows that the parents are
    // created.
    target_ = dir_.path() + "/a/b/out";
    auto client = NewDataAcquisitionClient(Context::Background(), &time_, sourcer_, Dial(),
                                           target_, thermal_types_, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    // The mask keeps the nine permission bits and drops set-id and sticky bits, which a parent
    // directory may pass on.
    ASSERT_EQ(std::filesystem::status(target_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
  }

  // Runs fn on another thread while the manual clock moves in steps of
  // 100 ms until fn returns (bounded).
  template <class Fn>
  auto RunWithClock(ScopedManualClock& clock, Fn fn) {
    // The call under test blocks on the manual clock, so it needs its own thread while this one
    // moves the time.
    auto done = std::async(std::launch::async, std::move(fn));
    // At most 200 steps, which is 20 s of manual time and about 4 s of real time. The 20 ms wait
    // in each step gives the other thread a chance to react before time moves again, and ends
    // early once fn has returned.
    for (int i = 0; i < 200 && done.wait_for(0ms) != std::future_status::ready; ++i) {
      clock.Advance(100ms);
      (void)done.wait_for(20ms);
    }
    EXPECT_EQ(done.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
    return done.get();
  }

  // The timeout keeps the endless retries of the client from hanging a test whose robot does not
  // answer.
  Status Initialize() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), tarvo::testing::kTestWait);
    return client_->Initialize(ctx);
  }

  Status Pass(const FileAttributes& attributes = {}) {
    return client_->DownloadAndWriteLatestFiles(Context::Background(), attributes);
  }

  // Needs a file system with extended attributes below the temporary directory; a failed listing
  // fails the test instead of looking like a file without attributes.
  std::map<std::string, std::string> Attributes(const std::string& name) {
    auto list = files::ExtendedAttributeList(target_ + "/" + name);
    EXPECT_TRUE(list.status.has_value());
    return list.values;
  }

  // Entries are chosen by their message alone; the log level is not checked here.
  std::vector<std::string> Warnings(std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& e : tarvo::testing::LogEntriesWith(*log_out_, msg)) {
      out.push_back(e.dump());
    }
    return out;
  }

  tarvo::testing::TempDir dir_;
  // SetUp hands this list to the client, and the raw thermal image of the bad-images test is
  // expected as a ".csv" file because of it.
  std::vector<std::string> thermal_types_ = {"csv"};
  std::string target_;
  std::shared_ptr<tarvo::testing::AcquisitionModel> model_;
  std::shared_ptr<testing::RecordingSourcer> sourcer_;
  // The client gets a plain pointer to this object, so it must outlive client_.
  ShiftedTime time_;
  std::unique_ptr<DataAcquisitionClient> client_;
};

TEST_F(DataAcquisitionTest, CaptureRequestsCarryAttributesUuidAndPosition) {
  struct Case {
    AcquireDataRequest request;
    std::string want_uuid;  // empty: a random UUID
  };
  // The first case leaves the names and the UUID to the client. The second gives "data-uuid" as an
  // ordinary attribute, which gets the prefix like the others and so takes the place of the random
  // one.
  const std::vector<Case> cases = {
      {{"svc", {{"site", "A"}}, "", "", {{"p", "1"}}}, ""},
      {{"svc", {{"data-uuid", "abc"}}, "act", "grp", {}}, "abc"},
  };
  ScopedManualClock clock;
  const std::regex hex32("[0-9a-f]{32}");
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID, so a plain run
  // of hex digits in the same layout does not pass.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ASSERT_TRUE(RunWithClock(clock, [&] { return client_->AcquireData(Context::Background(), c.request); }));
    // Each case runs exactly one capture, so the request at index i belongs to case i.
    const api::AcquireDataRequest sent = model_->Requests().at(i);
    const auto& fields = sent.metadata().data().fields();
    for (const auto& [k, v] : c.request.FileAttributes) {
      ASSERT_TRUE(fields.contains("__bm__" + k));
      EXPECT_EQ(fields.at("__bm__" + k).string_value(), v);
    }
    ASSERT_TRUE(fields.contains("__bm__data-uuid"));
    if (c.want_uuid.empty()) {
      EXPECT_TRUE(std::regex_match(fields.at("__bm__data-uuid").string_value(), uuid4));
      // One field more than the caller gave, for the generated UUID: site and data-uuid make two.
      // In the second case the caller's own attribute is the UUID, and the count stays at one.
      EXPECT_EQ(fields.size(), c.request.FileAttributes.size() + 1);
      EXPECT_TRUE(std::regex_match(sent.action_id().action_name(), hex32));
      EXPECT_TRUE(std::regex_match(sent.action_id().group_name(), hex32));
      // Action and group are drawn separately; one id used for both would pass the two pattern
      // checks above.
      EXPECT_NE(sent.action_id().action_name(), sent.action_id().group_name());
    } else {
      EXPECT_EQ(fields.at("__bm__data-uuid").string_value(), c.want_uuid);
      EXPECT_EQ(fields.size(), c.request.FileAttributes.size());
      EXPECT_EQ(sent.action_id().action_name(), c.request.ActionName);
      EXPECT_EQ(sent.action_id().group_name(), c.request.GroupName);
    }
    const auto& captures = sent.acquisition_requests().data_captures();
    // The order matters to the checks below: the caller's capture comes first and carries the
    // custom parameters, the position capture follows.
    ASSERT_EQ(captures.size(), 2);
    EXPECT_EQ(captures[0].name(), "svc");
    EXPECT_EQ(captures[1].name(), "basic-position-data");
    for (const auto& [k, v] : c.request.CustomParams) {
      EXPECT_EQ(captures[0].custom_params().values().at(k).string_value().value(), v);
    }
  }
}

TEST_F(DataAcquisitionTest, CaptureLifecycles) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    int acquire_status;
    std::string want_error;  // empty: success
    std::size_t want_polls;
  };
  // The third case is refused by the first answer, so its scripted status is never asked for and
  // the expected number of polls is zero.
  const std::vector<Case> cases = {
      {"acquiring, saving, complete",
       {Status_::STATUS_ACQUIRING, Status_::STATUS_SAVING, Status_::STATUS_COMPLETE},
       api::AcquireDataResponse::STATUS_OK,
       "",
       3},
      {"data error",
       {Status_::STATUS_ACQUIRING, Status_::STATUS_DATA_ERROR},
       api::AcquireDataResponse::STATUS_OK,
       "error awaiting successful data acquisition: not ok status for data acquisition: STATUS_DATA_ERROR",
       2},
      {"unknown capture type",
       {Status_::STATUS_COMPLETE},
       api::AcquireDataResponse::STATUS_UNKNOWN_CAPTURE_TYPE,
       "not ok status received in acquire data response: STATUS_UNKNOWN_CAPTURE_TYPE",
       0},
  };
  ScopedManualClock clock;
  std::size_t polls_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->ScriptStatuses(c.statuses);
    model_->SetAcquireStatus(c.acquire_status);
    // The double keeps its call records over all cases, so each case is measured by the
    // difference.
    const auto acquired_before = robot_->Calls("/bosdyn.api.DataAcquisitionService/AcquireData").size();
    Status got = RunWithClock(clock, [&] { return client_->AcquireData(Context::Background(), Data("svc")); });
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().what();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.want_error);
    }
    const auto acquired = robot_->Calls("/bosdyn.api.DataAcquisitionService/AcquireData");
    ASSERT_EQ(acquired.size(), acquired_before + 1);
    const auto polls = robot_->Calls("/bosdyn.api.DataAcquisitionService/GetStatus");
    ASSERT_EQ(polls.size() - polls_before, c.want_polls);
    // Each poll comes at least 100 ms after the one before (the first after
    // the capture was started).
    auto previous = acquired.back().arrival;
    // Starts at the first poll of this case. With previous set to the arrival of the capture
    // request, the first round checks the delay before the first poll and later rounds the gaps
    // between polls.
    for (std::size_t i = polls_before; i < polls.size(); ++i) {
      EXPECT_GE(polls[i].arrival - previous, 100ms);
      previous = polls[i].arrival;
    }
    polls_before = polls.size();
  }
}

TEST_F(DataAcquisitionTest, EndOfContextStopsTheWaitAtOnce) {
  ScopedManualClock clock;
  // The capture never completes, so only the end of the context can stop the wait.
  model_->ScriptStatuses({Status_::STATUS_ACQUIRING});
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline);
    // Both ways for a context to end are tried: a deadline of 1 s, which follows the manual clock,
    // and an explicit cancel.
    auto [ctx, cancel] = deadline ? WithTimeout(Context::Background(), 1s) : WithCancel(Context::Background());
    const auto before = robot_->Calls("/bosdyn.api.DataAcquisitionService/GetStatus").size();
    // The task gets its own copy of the context; everything else is captured by reference and
    // stays alive because the task is finished before the round ends.
    auto done = std::async(std::launch::async, [&, c = ctx] { return client_->AcquireData(c, Data("svc")); });
    // Two polls must have arrived first, so that the context ends in the middle of the polling
    // loop and not while the capture is still being started.
    for (int i = 0; i < 100 && robot_->Calls("/bosdyn.api.DataAcquisitionService/GetStatus").size() < before + 2;
         ++i) {
      clock.Advance(100ms);
      (void)tarvo::testing::Eventually(
          [&] { return robot_->Calls("/bosdyn.api.DataAcquisitionService/GetStatus").size() >= before + 2; }, 50ms);
    }
    if (deadline) {
      // A full second passes the deadline however much of it the steps above have already used.
      clock.Advance(1s);
    } else {
      cancel();
    }
    ASSERT_EQ(done.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
    Status got = done.get();
    ASSERT_FALSE(got.has_value());
    // A passed deadline is reported as canceled too; callers do not get to see a separate error
    // for it.
    EXPECT_TRUE(got.error().is(core::ErrCanceled)) << got.error().what();
    // A request sent just before the end may still be reaching the double:
    // what counts is that none is sent after it.
    (void)tarvo::testing::Eventually([&] { return robot_->InFlight() == 0; }, 200ms);
    // The count is taken after the double has come to rest. The clock then moves by ten poll
    // periods, and a loop that was still running would show up as a higher count.
    const auto after = robot_->Calls("/bosdyn.api.DataAcquisitionService/GetStatus").size();
    clock.Advance(1s);
    (void)tarvo::testing::Eventually([&] { return robot_->InFlight() == 0; }, 200ms);
    EXPECT_EQ(robot_->Calls("/bosdyn.api.DataAcquisitionService/GetStatus").size(), after);
  }
}

TEST_F(DataAcquisitionTest, ImageCaptureOfEverySourceOfTheService) {
  // The service "cam" lists two sources. "other" lists none and is there to show that the sources
  // are looked up by service name.
  api::GetServiceInfoResponse info;
  auto* cam = info.mutable_capabilities()->add_image_sources();
  cam->set_service_name("cam");
  cam->add_image_sources()->set_name("a");
  cam->add_image_sources()->set_name("b");
  info.mutable_capabilities()->add_image_sources()->set_service_name("other");
  model_->SetServiceInfo(info);
  ScopedManualClock clock;

  ASSERT_TRUE(RunWithClock(clock, [&] { return client_->AcquireImage(Context::Background(), Image("cam")); }));
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2U);
  // The name is the caller's action name, a dash and the source. It is empty here, which leaves
  // "-a": the random id for empty names does not come in before the source is added.
  EXPECT_EQ(requests[0].action_id().action_name(), "-a");
  EXPECT_EQ(requests[1].action_id().action_name(), "-b");
  // The empty group name is filled in once per capture, so the two captures of one request do not
  // share a group.
  EXPECT_NE(requests[0].action_id().group_name(), requests[1].action_id().group_name());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& image = requests[i].acquisition_requests().image_captures();
    ASSERT_EQ(image.size(), 1);
    EXPECT_EQ(image[0].image_service(), "cam");
    EXPECT_EQ(image[0].image_request().image_source_name(), i == 0 ? "a" : "b");
    EXPECT_EQ(image[0].image_request().quality_percent(), 100);
    EXPECT_EQ(requests[i].acquisition_requests().data_captures(0).name(), "basic-position-data");
  }

  // A service the robot does not list captures nothing, and succeeds.
  ASSERT_TRUE(RunWithClock(clock, [&] { return client_->AcquireImage(Context::Background(), Image("unlisted")); }));
  // Still the two requests from above: the unlisted service added none.
  EXPECT_EQ(model_->Requests().size(), 2U);
  // Runs without the clock helper, since an empty service name is refused before anything waits.
  EXPECT_EQ(client_->AcquireData(Context::Background(), Data("")).error().what(), "empty service name");
}

TEST_F(DataAcquisitionTest, InitializeRetriesWithGrowingBackoff) {
  ScopedManualClock clock;
  const std::string method = "/bosdyn.api.DataAcquisitionStoreService/QueryMaxCaptureId";
  // Three queued failures make the first three tries fail; the fourth gets the model's own answer.
  for (int i = 0; i < 3; ++i) {
    robot_->Enqueue(method, tarvo::testing::RobotDouble::Reply::Error(14, "robot away"));
  }
  auto done = std::async(std::launch::async, [&] { return client_->Initialize(Context::Background()); });
  // After each failure the next try comes within the attempt's bound
  // (5 s, 10 s, 20 s), never before 5 s.
  const auto failures = [&] { return tarvo::testing::LogEntriesWith(*log_out_, "error storing last capture ID").size(); };
  // The wait before a retry varies within its bound, so the test looks for the retry inside a
  // window instead of at a fixed time.
  for (const auto bound : {5s, 10s, 20s}) {
    // The try before this wait has failed.
    ASSERT_TRUE(tarvo::testing::Eventually([&] { 
      const auto n = robot_->Calls(method).size();
      return n > 0 && failures() == n;
    }));
    const auto calls = robot_->Calls(method).size();
    ASSERT_GE(calls, 1U);
    // Just short of the 5 s minimum, so a retry seen here would be too early.
    clock.Advance(4900ms);
    EXPECT_EQ(robot_->Calls(method).size(), calls);
    // Continues in small steps from 4.9 s and stops at the first new call, so the time left over
    // does not run into the next wait. For the 5 s bound that is three steps at most, up to 5.2 s.
    for (auto waited = 4900ms; waited < bound + 200ms && robot_->Calls(method).size() == calls; waited += 100ms) {
      clock.Advance(100ms);
      (void)tarvo::testing::Eventually([&] { return robot_->Calls(method).size() > calls; }, 20ms);
    }
    // Exactly one more call: neither a missed retry nor two in the same window.
    ASSERT_EQ(robot_->Calls(method).size(), calls + 1) << "bound " << bound.count();
  }
  ASSERT_EQ(done.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "error storing last capture ID").size(), 3U);

  // The cursor is set behind the newest capture: only later ones come.
  model_->Store(Jpeg("old"));
  // "old" has store id 1, so initializing again puts the cursor at 2, and the pass asks from there
  // without fetching it.
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(model_->Queries().back(), 2U);

  // An ended context ends the retries.
  robot_->Enqueue(method, tarvo::testing::RobotDouble::Reply::Error(14, "robot away"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stopped = std::async(std::launch::async, [&, c = ctx] { return client_->Initialize(c); });
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return tarvo::testing::LogEntriesWith(*log_out_, "error storing last capture ID").size() == 4; }));
  // The clock has not moved since the failure, so only the cancel can end the back-off. Four log
  // entries are three from the first part and one from this failed try.
  cancel();
  ASSERT_EQ(stopped.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
}

TEST_F(DataAcquisitionTest, CompleteCaptureIsWrittenWithItsAttributes) {
  ASSERT_TRUE(Initialize());
  model_->Store(Jpeg("act"));
  // Covers the forms a metadata value can take: a prefixed agent attribute, plain text, nested
  // objects and lists, a list of one, a number too large for 64 bits, null and an empty object.
  model_->Store(Meta("act", R"({"__bm__site": "A", "operator": "B", "inspection": {"gauge": [1.5, 2], "ok": true},
                                "one": [0.5], "big": 1e21, "none": null, "empty": {}})"));
  model_->Store(Position("act", R"({"seed_tform_body": {"position": {"x": 1, "y": 2.5, "z": -3},
                                    "rotation": {"x": 0, "y": 0, "z": 0.6, "w": 0.8}}})"));
  // The answer arrives in pieces of 7 bytes.
  model_->SetChunkSize(7);
  // The pass's attributes are the weakest. "timestamp" and "spot-operator" are also set by the
  // capture and lose to it, while "owner" has no rival and stays.
  ASSERT_TRUE(Pass({{"owner", "ops"}, {"timestamp", "pass"}, {"spot-operator", "pass"}}));

  const std::string name = ActionKey("act") + "_cam_img_1.jpg";
  ASSERT_EQ(Names(target_), std::set<std::string>{name});
  EXPECT_EQ(Read(target_ + "/" + name), "JPEG-BYTES");
  // "__bm__site" loses its prefix, other metadata gets "spot-". Nesting becomes a dotted path with
  // list indexes, as in "spot-inspection.gauge.0", but a list of one drops its index: "spot-one".
  // 1e21 is written out in digits, and null and the empty object leave no attribute.
  const std::map<std::string, std::string> want = {
      {"owner", "ops"},
      {"site", "A"},
      {"spot-operator", "B"},
      {"spot-inspection.gauge.0", "1.5"},
      {"spot-inspection.gauge.1", "2"},
      {"spot-inspection.ok", "true"},
      {"spot-one", "0.5"},
      {"spot-big", "1000000000000000000000"},
      {"frame-id", "seed"},
      {"x", "1"},
      {"y", "2.5"},
      {"z", "-3"},
      {"qx", "0"},
      {"qy", "0"},
      {"qz", "0.6"},
      {"qw", "0.8"},
      // Robot second 1000, shifted to agent time.
      {"timestamp", "993000000000"},
  };
  // Comparing the whole map also catches attributes that should not be there.
  EXPECT_EQ(Attributes(name), want);
  EXPECT_EQ(model_->Queries().back(), 1U);

  // The cursor moved past the pass's results; the metadata-only copy gives a
  // late piece of the same action the same metadata.
  model_->Store(DataFile("act", "{}", ".json"));
  ASSERT_TRUE(Pass());
  // The image, its metadata and the position took ids 1 to 3, so this pass asks from 4 and gets
  // only the late piece.
  EXPECT_EQ(model_->Queries().back(), 4U);
  const std::string late = ActionKey("act") + "_sensor_reading_4.json";
  ASSERT_TRUE(Names(target_).contains(late));
  auto late_attrs = Attributes(late);
  EXPECT_EQ(late_attrs["site"], "A");
  // Only the metadata is remembered for late pieces; the pose went to the files of the first pass
  // and is not repeated.
  EXPECT_EQ(late_attrs.count("x"), 0U);
}

TEST_F(DataAcquisitionTest, PiecesArrivingOverSeveralPasses) {
  ScopedManualClock clock;
  ASSERT_TRUE(Initialize());
  // An image whose metadata comes one pass later is held, then written with it.
  model_->Store(Jpeg("late-meta"));
  // Live metadata is neither written nor counted for the cursor.
  model_->Store(Meta("bm-live-metadata-1", R"({"k": "v"})"));
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(Names(target_).empty());
  model_->Store(Meta("late-meta", R"({"k": "v"})"));
  ASSERT_TRUE(Pass());
  // The live piece has id 2, but the cursor stops right behind the image with id 1. Had the live
  // piece counted, the second query would have asked from 3.
  EXPECT_EQ(model_->Queries(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(Names(target_), std::set<std::string>{ActionKey("late-meta") + "_cam_img_1.jpg"});

  // A pass with only live metadata keeps the cursor.
  model_->Store(Meta("bm-live-metadata-2", R"({"k": "v"})"));
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  // Both passes ask from the same id, although the first of them received a live piece.
  EXPECT_EQ(model_->Queries().back(), model_->Queries()[model_->Queries().size() - 2]);

  // An image whose metadata never comes is written, with a warning, by the
  // first pass more than 10 minutes after it was first seen; metadata alone
  // is dropped then.
  model_->Store(Jpeg("no-meta"));
  model_->Store(Meta("meta-only", R"({"k": "v"})"));
  ASSERT_TRUE(Pass());
  // Exactly 600 s after the first sight is not yet too long: the capture is written only when more
  // time has passed, which the extra second below provides.
  clock.Advance(600s);
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(Names(target_).contains(ActionKey("no-meta") + "_cam_img_5.jpg"));
  clock.Advance(1s);
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(Names(target_).contains(ActionKey("no-meta") + "_cam_img_5.jpg"));
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "writing action data with no metadata to disk").size(), 1U);
  EXPECT_FALSE(tarvo::testing::LogEntriesWith(*log_out_, "discarding action data with no images or data").empty());
  // The image written with its metadata and the one written without; the lone metadata left no
  // file.
  EXPECT_EQ(Names(target_).size(), 2U);
}

TEST_F(DataAcquisitionTest, UndecodableAnswerLeavesCursorAndHeldCaptures) {
  ASSERT_TRUE(Initialize());
  model_->Store(Jpeg("held"));
  ASSERT_TRUE(Pass());  // held, waiting for its metadata
  model_->Store(Meta("held", R"({"k": "v"})"));
  // The new metadata is in the answer that cannot be decoded, so the pass must fail without losing
  // the image held since the pass before.
  model_->CorruptNextAnswer("\xff\xff\xff");
  auto failed = Pass();
  ASSERT_FALSE(failed.has_value());
  // A search from the back limited to position 0 is a starts-with check. The text after the prefix
  // comes from the parser and is left open.
  EXPECT_EQ(failed.error().what().rfind("error getting data results: error getting query response: "
                                        "error unmarshalling stored capture response: ",
                                        0),
            0U)
      << failed.error().what();
  ASSERT_TRUE(Pass());
  // The failed pass asked from 2 and so does the one after it, which then receives the metadata
  // and completes the held image.
  EXPECT_EQ(model_->Queries(), (std::vector<std::uint64_t>{1, 2, 2}));
  EXPECT_EQ(Names(target_), std::set<std::string>{ActionKey("held") + "_cam_img_1.jpg"});
  EXPECT_EQ(Attributes(ActionKey("held") + "_cam_img_1.jpg")["spot-k"], "v");
}

// A capture whose file could not be written is downloaded again by the next
// pass: the cursor does not move past it.
TEST_F(DataAcquisitionTest, ACaptureWhoseFileFailsIsDownloadedAgain) {
  ASSERT_TRUE(Initialize());
  model_->Store(Jpeg("first"));
  model_->Store(Meta("first", R"({"k": "v"})"));
  // The target directory is gone for one pass.
  const std::string away = target_ + ".away";
  // Moving the directory away makes the file writes fail while the query to the store still works.
  std::filesystem::rename(target_, away);
  // A file that cannot be written is logged and does not fail the pass; its effect is on the
  // cursor.
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(Warnings("error writing image to disk").empty());
  std::filesystem::rename(away, target_);
  EXPECT_TRUE(Names(target_).empty());

  ASSERT_TRUE(Pass());
  const std::string name = ActionKey("first") + "_cam_img_1.jpg";
  EXPECT_EQ(Names(target_), std::set<std::string>{name});
  EXPECT_EQ(Attributes(name)["spot-k"], "v");
  // Written: the next pass starts after it.
  ASSERT_TRUE(Pass());
  // The second query starts at 1 again because the image was not written. After the successful
  // write the cursor is behind both pieces, at 3.
  EXPECT_EQ(model_->Queries(), (std::vector<std::uint64_t>{1, 1, 3}));
}

TEST_F(DataAcquisitionTest, EveryFileLandsDirectlyInTheTargetDirectory) {
  ASSERT_TRUE(Initialize());
  // The slashes of the action name become underscores in the file name: "../../x" turns into
  // ".._.._x".
  auto image = Jpeg("../../x");
  model_->Store(image);
  model_->Store(Meta("../../x", R"({"k": "v"})"));
  // The extension does not begin with a dot, so one is put in front, and its slashes are replaced
  // as well: "/../y" becomes "._.._y".
  model_->Store(DataFile("../../x", "payload", "/../y"));
  ASSERT_TRUE(Pass());
  const auto names = Names(target_);
  ASSERT_EQ(names.size(), 2U);
  EXPECT_TRUE(names.contains(".._.._x_g_1000000000000_cam_img_1.jpg"));
  EXPECT_TRUE(names.contains(".._.._x_g_1000000000000_sensor_reading_3._.._y"));
  // Nothing beside or above the target directory.
  EXPECT_EQ(Names(dir_.path() + "/a/b"), std::set<std::string>{"out"});
  // Checked level by level because Names does not descend. Seen from a/b/out, a name that kept its
  // "../../" would have ended up here.
  EXPECT_EQ(Names(dir_.path() + "/a"), std::set<std::string>{"b"});
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"a"});
}

TEST_F(DataAcquisitionTest, RefusedAttributesAreDroppedAndTheFileWritten) {
  ASSERT_TRUE(Initialize());
  // With "spot-" in front the attribute name has 305 characters, more than the 255 bytes Linux
  // allows for one.
  const std::string long_key(300, 'k');
  model_->Store(Jpeg("act"));
  // Without its prefix the first key is "modified_time", the same name the pass gives below, so
  // the refused name arrives from both sides.
  model_->Store(Meta("act", R"({"__bm__modified_time": "m", "k": "v", ")" + long_key + R"(": "x"})"));
  ASSERT_TRUE(Pass({{"modified_time", "p"}, {"owner", "ops"}}));
  const std::string name = ActionKey("act") + "_cam_img_1.jpg";
  ASSERT_TRUE(Names(target_).contains(name));
  auto attrs = Attributes(name);
  EXPECT_EQ(attrs["spot-k"], "v");
  EXPECT_EQ(attrs["owner"], "ops");
  EXPECT_EQ(attrs.count("modified_time"), 0U);
  const auto warned = tarvo::testing::LogEntriesWith(*log_out_, "dropping file attribute the file writer refuses");
  // Two and not three: the attributes are merged before they are checked, so the doubled
  // "modified_time" is dropped once.
  ASSERT_EQ(warned.size(), 2U);
  std::set<std::string> dropped;
  for (const auto& w : warned) {
    dropped.insert(w.at("attribute").get<std::string>());
  }
  EXPECT_EQ(dropped, (std::set<std::string>{"modified_time", "spot-" + long_key}));
}

TEST_F(DataAcquisitionTest, AlertingCaptureTagsEveryFileAndPublishes) {
  ASSERT_TRUE(Initialize());
  model_->Store(Jpeg("act"));
  model_->Store(DataFile("act", "x", "json"));
  model_->Store(Meta("act", R"({"k": "v"})"));
  // The alert belongs to the same action through its name and group. It makes no file of its own
  // but changes how the action's other files are treated.
  auto alert = Piece("act", "alerts", "alert");
  auto* data = alert.mutable_alert_data()->mutable_alert_data();
  data->set_source("S");
  data->set_title("T");
  data->set_severity(api::AlertData::SEVERITY_LEVEL_WARN);
  *data->mutable_additional_data() = StructOf(R"({"count": 3, "zone": "Z"})");
  model_->Store(alert);
  ASSERT_TRUE(Pass());

  const std::set<std::string> names = {ActionKey("act") + "_cam_img_1.jpg",
                                       ActionKey("act") + "_sensor_reading_2.json"};
  ASSERT_EQ(Names(target_), names);
  for (const auto& name : names) {
    auto attrs = Attributes(name);
    EXPECT_EQ(attrs["spot-alert-source"], "S");
    EXPECT_EQ(attrs["spot-alert-title"], "T");
    EXPECT_EQ(attrs["spot-alert-severity"], "SEVERITY_LEVEL_WARN");
    EXPECT_EQ(attrs["spot-alert-zone"], "Z");
    // Additional data that is not text appears in the attribute in the message's text form, while
    // the text "Z" is taken as it is. The published message below keeps the JSON number 3.
    EXPECT_EQ(attrs["spot-alert-count"], "number_value: 3");
  }
  const auto sent = sourcer_->On("data/alert");
  // One message per file, told apart only by "filename". The names are gathered in a set because
  // the order of the messages is not fixed.
  ASSERT_EQ(sent.size(), 2U);
  std::set<std::string> filenames;
  for (const auto& message : sent) {
    EXPECT_EQ(message.size(), 5U);
    EXPECT_EQ(message.at("source"), "S");
    EXPECT_EQ(message.at("title"), "T");
    EXPECT_EQ(message.at("severity"), "SEVERITY_LEVEL_WARN");
    EXPECT_EQ(message.at("additional_data"), (nlohmann::json{{"count", 3}, {"zone", "Z"}}));
    filenames.insert(message.at("filename").get<std::string>());
  }
  EXPECT_EQ(filenames, names);
}

TEST_F(DataAcquisitionTest, BadImagesFailTheirFilesOnly) {
  ASSERT_TRUE(Initialize());
  auto rle = Jpeg("act");
  // A format the client does not write; it gets a log message of its own, apart from the decoding
  // errors.
  rle.mutable_image()->mutable_image()->set_format(api::Image::FORMAT_RLE);
  model_->Store(rle);
  auto wrong_pixels = Piece("act", "thermal", "wrong");
  auto* w = wrong_pixels.mutable_image()->mutable_image();
  w->set_format(api::Image::FORMAT_RAW);
  w->set_pixel_format(api::Image::PIXEL_FORMAT_RGB_U8);
  w->set_cols(1);
  w->set_rows(1);
  // Two bytes would fit a single 16-bit pixel, so the size is plausible and the colour pixel
  // format is the reason for the failure.
  w->set_data("\x0b\x86");
  model_->Store(wrong_pixels);
  // The copy keeps the two bytes but now declares two 16-bit pixels in one row, which need four.
  auto short_data = wrong_pixels;
  short_data.mutable_data_id()->set_data_name("short");
  short_data.mutable_image()->mutable_image()->set_pixel_format(api::Image::PIXEL_FORMAT_GREYSCALE_U16);
  short_data.mutable_image()->mutable_image()->set_cols(2);
  model_->Store(short_data);
  auto good = wrong_pixels;
  good.mutable_data_id()->set_data_name("good");
  *good.mutable_image()->mutable_image() = short_data.image().image();
  // Same declared size as the short image, now with all four bytes.
  good.mutable_image()->mutable_image()->set_data(std::string("\x0b\x86\x0a\xab", 4));
  model_->Store(good);
  model_->Store(Meta("act", R"({"k": "v"})"));
  ASSERT_TRUE(Pass());

  EXPECT_EQ(Names(target_), std::set<std::string>{ActionKey("act") + "_thermal_good_4.csv"});
  // Pixels are read high byte first, as tenths of a kelvin, and written in degrees Celsius: 0x0b86
  // is 2950, and 295.0 - 273.15 = 21.85; 0x0aab is 2731, which gives -0.05. A comma follows every
  // value, the last of the row included.
  EXPECT_EQ(Read(target_ + "/" + ActionKey("act") + "_thermal_good_4.csv"), "21.850000,-0.050000,\n");
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "unsupported image format").size(), 1U);
  const auto failed = tarvo::testing::LogEntriesWith(*log_out_, "error decoding image data");
  // The wrong pixel format and the short data. Neither keeps the good image of the same action
  // from being written.
  ASSERT_EQ(failed.size(), 2U);
  std::set<std::string> errors;
  for (const auto& f : failed) {
    errors.insert(f.at("err").get<std::string>());
  }
  EXPECT_TRUE(errors.contains(
      "error decoding raw thermal image: unsupported pixel format for raw thermal image: PIXEL_FORMAT_RGB_U8"));
}

TEST(DataAcquisitionRequestTest, DecodingTakesTheOlderNameForm) {
  struct Case {
    const char* json;
    std::string want_service;
    std::string want_action;
  };
  // "name" counts only when "serviceName" is absent, and unknown keys such as "meta" are skipped.
  // An empty object decodes to an empty request; the missing service name is refused later, when
  // the capture is started.
  const std::vector<Case> cases = {
      {R"({"serviceName": "svc", "actionName": "a", "attributes": {"k": "v"}})", "svc", "a"},
      {R"({"name": "x", "meta": {"ignored": 1}, "actionName": "a"})", "x", "a"},
      {R"({"serviceName": "svc", "name": "x"})", "svc", ""},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DecodeAcquireDataRequest(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->ServiceName, c.want_service);
    EXPECT_EQ(got->ActionName, c.want_action);
  }
  EXPECT_EQ(DecodeAcquireDataRequest(R"({"serviceName": "svc", "attributes": {"k": "v"}})")->FileAttributes.at("k"),
            "v");
  // Attribute values must be strings, a number is not converted. In the next line the body is a
  // list, and only an object is accepted.
  EXPECT_FALSE(DecodeAcquireDataRequest(R"({"attributes": {"k": 1}})").has_value());
  EXPECT_FALSE(DecodeAcquireDataRequest("[]").has_value());
  auto image = DecodeAcquireImageRequest(R"({"serviceName": "cam", "imageSourceName": "a"})");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->ImageSourceName, "a");
}

}  // namespace
}  // namespace tarvo::spot
