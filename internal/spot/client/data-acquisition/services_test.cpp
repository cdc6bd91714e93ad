// The data acquisition services, live streams and per-capability services,
// against the robot double on the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/data_acquisition.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/common/spot_json.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

namespace api = bosdyn::api;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Status_ = api::GetAcquisitionStatusResponse;
using tarvo::testing::Eventually;

// Records what is published: plain values as they are, Spot messages in the
// Spot JSON form.
class Sourcer final : public SpotSourcer {
 public:
  // Tests call this while streams are running, so the set is changed under the lock that
  // IsSubscribed takes on the stream's thread.
  void Subscribe(std::string topic) {
    core::MutexLock held(mu_);
    subscribed_.insert(std::move(topic));
  }
  bool IsSubscribed(std::initializer_list<std::string_view> topics) override {
    core::MutexLock held(mu_);
    // Counted once per call, whatever the answer and however many topics are asked for. Tests can
    // thus see that a tick has happened even when it led to no poll.
    ++checks_;
    for (std::string_view t : topics) {
      if (subscribed_.contains(std::string(t))) {
        return true;
      }
    }
    return false;
  }
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>&) override {
    // The encoding is done before the lock is taken. A message that cannot be encoded is recorded
    // as the string "unencodable", so that a comparison fails visibly instead of the entry being
    // lost.
    auto text = MarshalJSON(value.get());
    core::MutexLock held(mu_);
    sent_.emplace_back(std::string(topic), text ? json::parse(*text) : json("unencodable"));
  }
  void SendPlainValue(std::string_view topic, const json& value) override {
    core::MutexLock held(mu_);
    sent_.emplace_back(std::string(topic), value);
  }
  // Returns copies in the order of sending, so a test can look at them while streams go on
  // publishing. A topic with nothing sent gives an empty vector.
  std::vector<json> On(std::string_view topic) const {
    core::MutexLock held(mu_);
    std::vector<json> out;
    for (const auto& [t, v] : sent_) {
      if (t == topic) {
        out.push_back(v);
      }
    }
    return out;
  }
  int Checks() const {
    core::MutexLock held(mu_);
    return checks_;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable core::Mutex mu_;
  std::set<std::string> subscribed_ TARVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, json>> sent_ TARVO_GUARDED_BY(mu_);
  int checks_ TARVO_GUARDED_BY(mu_) = 0;
};

// Builds a client against the acquisition model and collects its fixed services in services_,
// through which the tests call them by name.
class DataServicesTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // Installed before the client is built, so that anything the client asks of the robot from
    // then on meets the model.
    model_ = tarvo::testing::AcquisitionModel::Install(*robot_);
    sourcer_ = std::make_shared<Sourcer>();
    auto client = NewDataAcquisitionClient(Context::Background(), nullptr, sourcer_, Dial(), dir_.path(), {"csv"},
                                           log_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use client_
    // without checking it.
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    client_->OfferServices(services_.face());
  }

  // Runs the call on another thread while the manual clock moves in steps of
  // 100 ms until it returns (bounded).
  std::vector<types::CallableResponse> CallWithClock(ScopedManualClock& clock, const std::string& name,
                                                     std::string payload, const Context& ctx = Context::Background()) {
    // The lambda holds name, payload and ctx by reference. That works because get() below does not
    // return before the call has ended, and a future from std::async also waits in its destructor.
    auto done = std::async(std::launch::async, [&] { return services_.Call(name, payload, ctx); });
    // At most 600 steps of 100 ms, which is 60 s on the manual clock but only about 6 s of real
    // waiting at 10 ms a step.
    for (int i = 0; i < 600 && done.wait_for(0ms) != std::future_status::ready; ++i) {
      clock.Advance(100ms);
      (void)done.wait_for(10ms);
    }
    // Reports a call that hangs; get() on the next line would otherwise block without saying why.
    EXPECT_EQ(done.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
    return done.get();
  }

  std::size_t Logged(std::string_view msg) { return tarvo::testing::LogEntriesWith(*log_out_, msg).size(); }

  tarvo::testing::TempDir dir_;
  std::shared_ptr<tarvo::testing::AcquisitionModel> model_;
  std::shared_ptr<Sourcer> sourcer_;
  // Members are destroyed in reverse order, so the client goes before the sourcer and the
  // directory it was given.
  std::unique_ptr<DataAcquisitionClient> client_;
  testing::AddedServices services_;
};

// The expected order is the order of the calls in OfferFixedServices; moving a line there breaks
// this test.
TEST_F(DataServicesTest, TheFiveServicesAreRegisteredInOrderWithTheirDocuments) {
  EXPECT_EQ(services_.order,
            (std::vector<std::string>{"data/downloadLatestFiles", "data/getServiceInfo",
                                      "data/captureDataAndSaveToSpotStorage", "data/captureImageAndSaveToSpotStorage",
                                      "data/getTargetDirectory"}));
  // Parsing the document first makes the comparisons independent of white space and member order.
  const auto request = [&](const std::string& name) {
    return json::parse(services_.by_name.at(name).Definition->Schema.RequestSchema);
  };
  const json image = request("data/captureImageAndSaveToSpotStorage");
  EXPECT_EQ(image["$id"], "/spot/data/captureImageAndSaveToSpotStorage");
  EXPECT_EQ(image["$schema"], "https://json-schema.org/draft-07/schema#");
  EXPECT_EQ(image["type"], json::array({"object", "null"}));
  // The shape shared by the free string maps: an object whose values must be strings.
  const json strings = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  EXPECT_EQ(image["properties"],
            (json{{"serviceName", {{"type", "string"}}}, {"imageSourceName", {{"type", "string"}}},
                  {"actionName", {{"type", "string"}}}, {"groupName", {{"type", "string"}}},
                  {"attributes", strings}, {"customParams", strings}}));
  const json data = request("data/captureDataAndSaveToSpotStorage");
  EXPECT_FALSE(data["properties"].contains("imageSourceName"));
  // The image document has six properties; without imageSourceName five are left.
  EXPECT_EQ(data["properties"].size(), 5U);
  EXPECT_EQ(request("data/downloadLatestFiles")["properties"], (json{{"fileAttributes", strings}}));
  // The response document is built for the service too, so it carries the same id as the request
  // document.
  EXPECT_EQ(json::parse(services_.by_name.at("data/downloadLatestFiles").Definition->Schema.ResponseSchema)["$id"],
            "/spot/data/downloadLatestFiles");
}

// Runs through the refusals of the three services that read a body. The body null is valid JSON
// and allowed by the document's type, yet the download refuses it for lacking fileAttributes.
TEST_F(DataServicesTest, BadBodiesAreAnsweredOnceAndStartNothing) {
  struct Case {
    const char* service;
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"data/captureDataAndSaveToSpotStorage", "", "invalid request"},
      {"data/captureDataAndSaveToSpotStorage", "not json", "failed to unmarshal request"},
      {"data/captureImageAndSaveToSpotStorage", "", "invalid request"},
      {"data/captureImageAndSaveToSpotStorage", "{\"serviceName\": 3}", "failed to unmarshal request"},
      {"data/downloadLatestFiles", "", "invalid request"},
      {"data/downloadLatestFiles", "[1", "failed to unmarshal request"},
      {"data/downloadLatestFiles", "{}", "missing or invalid fileAttributes parameter"},
      {"data/downloadLatestFiles", "null", "missing or invalid fileAttributes parameter"},
      {"data/downloadLatestFiles", R"({"fileAttributes": null})", "missing or invalid fileAttributes parameter"},
      {"data/downloadLatestFiles", R"({"fileAttributes": {"a": 1}})",
       "input for fileAttributes key entry must be a string: a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.payload);
    const auto answers = services_.Call(c.service, c.payload);
    // Exactly one answer also means that no progress was sent before the failure.
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(answers[0].Msg, c.want);
    EXPECT_EQ(answers[0].TxID, "tx-1");
    EXPECT_TRUE(services_.closed);
  }
  // Neither a capture nor a store query may have reached the robot in any of the cases.
  EXPECT_TRUE(model_->Requests().empty());
  EXPECT_TRUE(model_->StoreRequests().empty());
}

TEST_F(DataServicesTest, ACompletedCaptureShowsAnimatedProgressThenSucceeds) {
  ScopedManualClock clock;
  // Thirty unfinished statuses keep the capture waiting long enough, in clock time, for several
  // progress answers to go out before it completes.
  std::vector<int> statuses(30, Status_::STATUS_ACQUIRING);
  statuses.push_back(Status_::STATUS_COMPLETE);
  model_->ScriptStatuses(statuses);
  const auto answers =
      CallWithClock(clock, "data/captureDataAndSaveToSpotStorage", R"({"serviceName": "gas", "actionName": "a"})");
  // Two progress answers and the final one are the least that shows the text changing.
  ASSERT_GE(answers.size(), 3U);
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    EXPECT_EQ(answers[i].Status, types::CallableStatusProgress);
    // The dots cycle through none to three: answers 0 to 4 end in "", ".", "..", "..." and ""
    // again. The three dots in the handler's text are therefore not sent as they stand.
    EXPECT_EQ(answers[i].Msg, "acquiring data" + std::string(i % 4, '.'));
  }
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
  // Success carries no data, matching the empty result that WithProgress reports.
  EXPECT_TRUE(answers.back().Payload.empty());
  EXPECT_TRUE(services_.closed);
  ASSERT_EQ(model_->Requests().size(), 1U);
  EXPECT_EQ(model_->Requests()[0].acquisition_requests().data_captures(0).name(), "gas");

  // A capture the robot fails answers with its cause.
  model_->ScriptStatuses({Status_::STATUS_DATA_ERROR});
  const auto failed = CallWithClock(clock, "data/captureImageAndSaveToSpotStorage",
                                    R"({"serviceName": "cams", "imageSourceName": "c1"})");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().Status, types::CallableStatusFailed);
  // The text is built from the outside in: first the failure text given to WithProgress, then the
  // client's account naming service and source, and last the status the robot gave.
  EXPECT_EQ(failed.back().Msg,
            "error acquiring image: error acquiring image from service: cams with image source: c1: not ok status "
            "for data acquisition: STATUS_DATA_ERROR");
}

TEST_F(DataServicesTest, ACallCancelledWhileTheCaptureIsAwaitedEndsCancelledWithoutFurtherStatusCalls) {
  ScopedManualClock clock;
  // The one scripted status has to be answered again and again, because the test waits for a
  // second status call before it cancels.
  model_->ScriptStatuses({Status_::STATUS_ACQUIRING});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the task, while the rest is held by reference until done is read
  // below.
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return services_.Call("data/captureDataAndSaveToSpotStorage", R"({"serviceName": "gas"})", c);
  });
  // Moves on one step at a time, giving the client up to 50 ms of real time to make the next
  // status call, so that the clock does not run far ahead of it.
  for (int i = 0; i < 100 && model_->StatusCalls() < 2; ++i) {
    clock.Advance(100ms);
    (void)Eventually([&] { return model_->StatusCalls() >= static_cast<std::size_t>(i + 1); }, 50ms);
  }
  // Two calls prove that the capture has been accepted and is being waited for, so the cancel does
  // not fall before the start.
  ASSERT_GE(model_->StatusCalls(), 2U);
  cancel();
  ASSERT_EQ(done.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
  // Taken after the call has returned. A wait still going on would ask again during the next
  // second of clock time and raise the count.
  const std::size_t calls = model_->StatusCalls();
  clock.Advance(1s);
  EXPECT_EQ(model_->StatusCalls(), calls);
  const auto answers = done.get();
  EXPECT_TRUE(services_.closed);
  ASSERT_FALSE(answers.empty());
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    EXPECT_EQ(answers[i].Status, types::CallableStatusProgress);
  }
  // A cancelled call ends with its own status and the bare text, without "error acquiring data" in
  // front as a failure would have.
  EXPECT_EQ(answers.back().Status, types::CallableStatusCancelled);
  EXPECT_EQ(answers.back().Msg, "context cancelled");
}

// Also covers the failing service info call. Both services must succeed on an empty body as well
// as on one that is not JSON, since their handlers do not read it.
TEST_F(DataServicesTest, ServiceInfoAndTargetDirectoryIgnoreThePayload) {
  api::GetServiceInfoResponse info;
  info.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
  info.mutable_capabilities()->add_data_sources()->set_name("Gas Reading");
  auto* image = info.mutable_capabilities()->add_image_sources();
  image->set_service_name("cams");
  image->add_image_sources()->set_name("c1");
  model_->SetServiceInfo(info);
  for (const std::string payload : {"", "not json"}) {
    const auto answers = services_.Call("data/getServiceInfo", payload);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
    const json got = json::parse(answers[0].Payload);
    // The Spot JSON form keeps the proto's snake_case names and leaves out empty fields, but shows
    // the unset camera model choice as "CameraModels": null.
    EXPECT_EQ(got["capabilities"],
              (json{{"image_sources", json::array({{{"service_name", "cams"},
                                                    {"image_sources", json::array({{{"name", "c1"},
                                                                                    {"CameraModels", nullptr}}})}}})},
                    {"data_sources", json::array({{{"name", "Gas Reading"}}})}}));
    // Enums appear as numbers in this form: CODE_OK is 1.
    EXPECT_EQ(got["header"]["error"]["code"], 1);

    const auto dir = services_.Call("data/getTargetDirectory", payload);
    ASSERT_EQ(dir.size(), 1U);
    EXPECT_EQ(dir[0].Status, types::CallableStatusSuccess);
    EXPECT_EQ(json::parse(dir[0].Payload), (json{{"targetDirectory", dir_.path()}}));
  }

  // The queued reply is used for the next call in place of the model's answer. Code 14 is
  // Unavailable in gRPC, which is how it shows in the text below.
  robot_->Enqueue("/bosdyn.api.DataAcquisitionService/GetServiceInfo",
                  tarvo::testing::RobotDouble::Reply::Error(14, "robot away"));
  const auto failed = services_.Call("data/getServiceInfo", "");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].Status, types::CallableStatusFailed);
  // Only the start is compared: the handler's own prefix and the first part of the RPC error.
  EXPECT_TRUE(failed[0].Msg.starts_with("error getting service info; err: rpc error: code = Unavailable"))
      << failed[0].Msg;
}

// An empty fileAttributes object passes the handler's checks, since it is an object with no entry
// to refuse, and the download goes ahead with an empty map.
TEST_F(DataServicesTest, ADownloadWithoutAttributesRuns) {
  ScopedManualClock clock;
  ASSERT_TRUE(client_->Initialize(Context::Background()));
  const auto answers = CallWithClock(clock, "data/downloadLatestFiles", R"({"fileAttributes": {}})");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
  // The download asked the store once, so success was not reported without doing anything.
  EXPECT_EQ(model_->StoreRequests().size(), 1U);
}

// --- live streams ---------------------------------------------------------

api::LiveDataResponse LiveData(double value) {
  // One capability named gas with a single signal ppm. The time of 12 s and 5 ns is there to show
  // that seconds and nanos are published as separate numbers.
  api::LiveDataResponse answer;
  answer.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
  auto* data = answer.add_live_data();
  data->set_name("gas");
  data->set_status(api::CapabilityLiveData::STATUS_OK);
  auto& signal = (*data->mutable_signals())["ppm"];
  signal.mutable_signal_data()->mutable_data()->set_double_(value);
  signal.mutable_signal_data()->mutable_timestamp()->set_seconds(12);
  signal.mutable_signal_data()->mutable_timestamp()->set_nanos(5);
  return answer;
}

// Runs streams in a task group, as they go on until their context ends, while the test moves the
// clock and watches what is polled and published.
class StreamsTest : public DataServicesTest {
 protected:
  void TearDown() override {
    // The tasks use client_ through this, so they must have ended before the base fixture is taken
    // down.
    tasks_.stop();
    DataServicesTest::TearDown();
  }
  void Data(std::vector<DataStream> streams) {
    // The list is copied into the task because the stream runs on after this method has returned.
    tasks_.spawn([this, streams](const Context& c) { client_->StreamData(c, streams); });
  }
  void Metadata(std::vector<DataStream> streams) {
    tasks_.spawn([this, streams](const Context& c) { client_->StreamMetadata(c, streams); });
  }
  // Moves the clock in steps until the condition holds (bounded).
  bool AdvanceUntil(ScopedManualClock& clock, const std::function<bool()>& condition, std::chrono::milliseconds step,
                    int steps = 200) {
    // The condition is looked at before the clock moves, so one that holds already costs no clock
    // time. With the default 200 steps of 100 ms the limit is 20 s of clock time.
    for (int i = 0; i < steps; ++i) {
      if (condition()) {
        return true;
      }
      clock.Advance(step);
      (void)Eventually(condition, 20ms);
    }
    // A last look, as the final step may have been the one that made the condition true.
    return condition();
  }
  // Counts requests that reached the robot, whether the answer was good or refused.
  std::size_t LivePolls() const { return model_->LiveDataRequests().size(); }

  TaskGroup tasks_;
};

TEST_F(StreamsTest, AStreamPollsOnlyWhileItsTopicHasASubscriber) {
  ScopedManualClock clock;
  model_->SetLiveData(LiveData(1.5));
  Data({{"gas", 100ms}});
  // Ticks come and are checked, but nothing reaches the robot.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->Checks() >= 5; }, 100ms));
  // Five checks without a request show that the subscription is asked for before the poll and not
  // just before publishing.
  EXPECT_EQ(LivePolls(), 0U);
  EXPECT_TRUE(sourcer_->On("data/streams/gas").empty());

  // Subscribing while the stream runs must be enough; the stream is not started again.
  sourcer_->Subscribe("data/streams/gas");
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On("data/streams/gas").empty(); }, 100ms));
  const auto request = model_->LiveDataRequests().at(0);
  ASSERT_EQ(request.data_captures_size(), 1);
  EXPECT_EQ(request.data_captures(0).name(), "gas");
  // A stream names its capability and sends no parameters with it.
  EXPECT_FALSE(request.data_captures(0).has_custom_params());
  // Only the list of live data is published, without the answer's header. The status is the number
  // 1, for STATUS_OK.
  EXPECT_EQ(sourcer_->On("data/streams/gas")[0],
            json::parse(R"([{"signals": {"ppm": {"signal_data": {"data": {"Value": {"Double": 1.5}},
                                                   "timestamp": {"seconds": 12, "nanos": 5}}}},
                             "name": "gas", "status": 1}])"));

  // An answer without live data publishes null.
  api::LiveDataResponse empty;
  empty.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
  model_->SetLiveData(empty);
  // back() is valid here because the stream has published at least once above.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On("data/streams/gas").back().is_null(); }, 100ms));
}

TEST_F(StreamsTest, FailedPollsAreLoggedNotPublishedAndBackOff) {
  ScopedManualClock clock;
  api::LiveDataResponse refused;
  // The RPC itself succeeds and the refusal sits in the answer's header, so the client has to look
  // there to notice the failure.
  refused.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_INTERNAL_SERVER_ERROR);
  refused.mutable_header()->mutable_error()->set_message("sensor cold");
  model_->SetLiveData(refused);
  sourcer_->Subscribe("data/streams/gas");
  Data({{"gas", 100ms}});
  // The first poll comes at the normal interval; the back-off starts with its failure.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return LivePolls() == 1; }, 100ms));
  // After each failure the next poll waits the back-off: 1 s, then at most
  // 2 s, then at most 4 s; never less than 1 s.
  for (const auto bound : {1s, 2s, 4s}) {
    const std::size_t polls = LivePolls();
    // One log entry for each poll so far means that the latest failure has been handled. Moving
    // the clock before that would make the wait count from a later time.
    ASSERT_TRUE(Eventually([&] { return Logged("error sending data telemetry") == polls; }));
    // 900 ms is just under the least back-off of 1 s, so no poll may come yet in any round.
    clock.Advance(900ms);
    EXPECT_FALSE(Eventually([&] { return LivePolls() > polls; }, 20ms));
    // Within the bound (and a step of slack) from the failure.
    const int steps = static_cast<int>((bound - 900ms + 200ms) / 100ms);
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return LivePolls() > polls; }, 100ms, steps)) << bound.count();
  }
  EXPECT_TRUE(sourcer_->On("data/streams/gas").empty());
  const auto entry = tarvo::testing::LogEntriesWith(*log_out_, "error sending data telemetry").at(0);
  EXPECT_EQ(entry["serviceName"], "gas");
  // The message from the answer's header follows the client's own text.
  EXPECT_EQ(entry["err"], "error code returned from get live data request: sensor cold");
}

TEST_F(StreamsTest, AZeroIntervalPollsEverySecondWithOneWarning) {
  ScopedManualClock clock;
  model_->SetLiveData(LiveData(2));
  sourcer_->Subscribe("data/streams/gas");
  Data({{"gas", 0s}});
  // The stream warns as it starts, right before it arms its ticker at the
  // time the clock stands at now: the ticks are due a second and two
  // seconds from here, however late the stream's thread sees them.
  const char* warning = "stream poll interval is not positive; polling every second";
  // Waiting for the warning keeps the clock still until the stream has started; moving it sooner
  // would shift the time its ticks are due.
  ASSERT_TRUE(Eventually([&] { return !tarvo::testing::LogEntriesWith(*log_out_, warning).empty(); }));
  for (std::size_t tick = 1; tick <= 2; ++tick) {
    // Checks the second from both sides: nothing after 999 ms, then exactly one more poll at 1000
    // ms. The second round repeats this for the tick at 2000 ms.
    clock.Advance(999ms);
    EXPECT_FALSE(Eventually([&] { return LivePolls() >= tick; }, 20ms)) << "tick " << tick;
    clock.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return LivePolls() == tick; })) << "tick " << tick;
  }
  const auto warnings = tarvo::testing::LogEntriesWith(*log_out_, warning);
  // Two ticks have passed, so the warning belongs to the start of the stream and not to its ticks.
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["serviceName"], "gas");
}

TEST_F(StreamsTest, EndedStreamsGiveBackTheirThreads) {
  ScopedManualClock clock;
  model_->SetLiveData(LiveData(1));
  // Only a has a subscriber, so the polls counted below are its own, while b and the metadata
  // stream run without asking the robot.
  sourcer_->Subscribe("data/streams/a");
  // Taken once the robot, client and login are up, so that their threads and handles belong to the
  // baseline.
  const auto baseline = tarvo::testing::ProcessResources::Now();
  // Three rounds make a thread left behind in each of them add up.
  for (int run = 0; run < 3; ++run) {
    TaskGroup streams;
    streams.spawn([this](const Context& c) { client_->StreamData(c, {{"a", 100ms}, {"b", 100ms}}); });
    streams.spawn([this](const Context& c) { client_->StreamMetadata(c, {{"m", 100ms}}); });
    const std::size_t polls = LivePolls();
    // Waits for a real poll, so that the streams are stopped at work and not before they began.
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return LivePolls() > polls; }, 100ms));
    // Ends the streams and waits for them before the next round is counted.
    streams.stop();
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

// Makes a stored result whose metadata is the given JSON object. Text that does not parse fails
// the test but still returns a result.
api::QueryStoredCaptureResult MetadataResult(const std::string& json_text) {
  api::QueryStoredCaptureResult r;
  r.mutable_data_id()->set_channel("metadata");
  EXPECT_TRUE(UnmarshalProtoJSON(json_text, *r.mutable_metadata()->mutable_metadata()->mutable_data()));
  return r;
}

TEST_F(StreamsTest, MetadataCapturesAreReadBackByTheirActionTheLaterKeyWinning) {
  ScopedManualClock clock;
  // Both results have ppm and only the first has site, so merging them in order must give ppm 4
  // with site kept as "a".
  model_->SetCaptureResults("gas", {MetadataResult(R"({"ppm": 3, "site": "a"})"), MetadataResult(R"({"ppm": 4})")});
  // Another capture's results in the store are not read.
  model_->Store(MetadataResult(R"({"other": true})"));
  sourcer_->Subscribe("data/metadataStreams/gas");
  Metadata({{"gas", 500ms}});
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On("data/metadataStreams/gas").empty(); }, 100ms));
  // The merged fields are published under data, as one object for the whole capture.
  EXPECT_EQ(sourcer_->On("data/metadataStreams/gas")[0], (json{{"data", {{"ppm", 4}, {"site", "a"}}}}));

  const auto sent = model_->Requests().at(0);
  // The fixed prefix is followed by a version 4 UUID, whose third group starts with 4 and whose
  // fourth starts with 8, 9, a or b.
  const std::regex named("bm-live-metadata[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(sent.action_id().action_name(), named));
  EXPECT_TRUE(std::regex_match(sent.action_id().group_name(), named));
  // Action and group get a UUID each, not a shared one.
  EXPECT_NE(sent.action_id().action_name(), sent.action_id().group_name());
  ASSERT_EQ(sent.acquisition_requests().data_captures_size(), 1);
  EXPECT_EQ(sent.acquisition_requests().data_captures(0).name(), "gas");
  EXPECT_TRUE(sent.metadata().data().fields().empty());
  // The store is asked for just the action and group sent with the capture. This is what keeps the
  // other result, stored above, out of the published object.
  const auto query = model_->StoreRequests().at(0).query();
  ASSERT_EQ(query.action_ids_size(), 1);
  EXPECT_EQ(query.action_ids(0).action_name(), sent.action_id().action_name());
  EXPECT_EQ(query.action_ids(0).group_name(), sent.action_id().group_name());
}

TEST_F(StreamsTest, MetadataPollsThatFindNothingPublishNothing) {
  struct Case {
    const char* name;
    std::vector<api::QueryStoredCaptureResult> results;
    const char* want;
  };
  api::QueryStoredCaptureResult data_only;
  // A result that holds data but no metadata, to tell this case from having no result at all.
  data_only.mutable_data()->set_data("x");
  const std::vector<Case> cases = {
      {"no results", {}, "no results received"},
      {"results without metadata", {data_only}, "no metadata found in results"},
  };
  ScopedManualClock clock;
  sourcer_->Subscribe("data/metadataStreams/gas");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->SetCaptureResults("gas", c.results);
    // The log grows over the cases, so a new entry is recognised by the count going up.
    const std::size_t before = Logged("error getting live metadata");
    // A group for each case, so that the first case's stream cannot log against the second case's
    // results.
    TaskGroup one;
    one.spawn([this](const Context& ctx) { client_->StreamMetadata(ctx, {{"gas", 100ms}}); });
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return Logged("error getting live metadata") > before; }, 100ms));
    // Stopped before the log is read, so the last entry belongs to this case and no other can
    // follow it.
    one.stop();
    const auto entry = tarvo::testing::LogEntriesWith(*log_out_, "error getting live metadata").back();
    EXPECT_EQ(entry["err"], c.want);
    EXPECT_EQ(entry["serviceName"], "gas");
  }
  EXPECT_EQ(Logged("no metadata found in results"), 1U);
  EXPECT_TRUE(sourcer_->On("data/metadataStreams/gas").empty());
}

// --- per-capability services ---------------------------------------------

class DynamicServicesTest : public DataServicesTest {
 protected:
  void TearDown() override {
    // The poll adds services to dynamic_ from its own thread, so it has to end before anything it
    // uses goes away.
    tasks_.stop();
    DataServicesTest::TearDown();
  }
  void Start() {
    tasks_.spawn([this](const Context& c) {
      client_->PollAndOfferDynamicServices(c, dynamic_face_);
    });
  }
  std::vector<std::string> Order() {
    // The poll may be adding a service at this moment, hence a copy made under the lock.
    core::MutexLock held(mu_);
    return dynamic_.order;
  }
  std::string Request(const std::string& name) {
    core::MutexLock held(mu_);
    // at() throws for a service not yet added, so tests wait for the service count first.
    return dynamic_.by_name.at(name).Definition->Schema.RequestSchema;
  }
  std::vector<types::CallableResponse> Call(ScopedManualClock& clock, const std::string& name, std::string payload) {
    // The service is copied out under the lock and called after it is released. Holding mu_ for
    // the whole call would stop the poll from adding services meanwhile.
    types::CallableImp imp;
    {
      core::MutexLock held(mu_);
      imp = dynamic_.by_name.at(name);
    }
    // A collection of its own, holding just this service, offers Call without touching the guarded
    // dynamic_.
    testing::AddedServices one;
    one.add()(name, imp);
    auto done = std::async(std::launch::async, [&] { return one.Call(name, payload); });
    // At most 100 steps of 100 ms, so 10 s of clock time for the call to end.
    for (int i = 0; i < 100 && done.wait_for(0ms) != std::future_status::ready; ++i) {
      clock.Advance(100ms);
      (void)done.wait_for(10ms);
    }
    EXPECT_EQ(done.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
    return done.get();
  }

  core::Mutex mu_;
  testing::AddedServices dynamic_ TARVO_GUARDED_BY(mu_);
  // Called on the poll's thread, so it takes mu_ itself. It is declared after the mutex and the
  // collection because it uses both.
  ServicesOnlyFace dynamic_face_{"spot", [this](const std::string& name, types::CallableImp imp) {
                                   core::MutexLock held(mu_);
                                   dynamic_.add()(name, std::move(imp));
                                 }};
  TaskGroup tasks_;
};

// Describes five services: one data source, two image sources of cams and two models of det. Names
// with spaces are included to show how paths are made from them.
api::GetServiceInfoResponse Capabilities() {
  api::GetServiceInfoResponse info;
  auto* caps = info.mutable_capabilities();
  auto* gas = caps->add_data_sources();
  gas->set_name("Gas Reading");
  // The specs are a map, and asking for the key creates the entry. Its default of 0.25 must turn
  // up in the request document.
  auto* threshold = (*gas->mutable_custom_params()->mutable_specs())["threshold"].mutable_spec();
  threshold->mutable_double_spec()->mutable_default_value()->set_value(0.25);
  auto* cams = caps->add_image_sources();
  cams->set_service_name("cams");
  cams->add_image_sources()->set_name("cam 1");
  cams->add_image_sources()->set_name("cam 2");
  auto* det = caps->add_network_compute_sources();
  det->mutable_server_config()->set_service_name("det");
  det->mutable_models()->add_data()->set_model_name("m1");
  det->mutable_models()->add_data()->set_model_name("m2");
  return info;
}

TEST_F(DynamicServicesTest, EveryCapabilityGetsItsServiceOnceAndLaterOnesAtTheNextPass) {
  ScopedManualClock clock;
  api::GetServiceInfoResponse info = Capabilities();
  model_->SetServiceInfo(info);
  Start();
  // Spaces are dropped from the path, so "Gas Reading" becomes GasReading and "cam 1" becomes
  // cam1. Data services come first, then image services, then network compute services.
  const std::vector<std::string> first = {"data/dataServices/GasReading", "data/imageServices/cams/cam1",
                                          "data/imageServices/cams/cam2", "data/networkComputeServices/det/m1",
                                          "data/networkComputeServices/det/m2"};
  ASSERT_TRUE(Eventually([&] { return Order().size() == first.size(); }));
  EXPECT_EQ(Order(), first);

  const json gas = json::parse(Request("data/dataServices/GasReading"));
  EXPECT_EQ(gas["$id"], "/spot/data/dataServices/GasReading");
  EXPECT_EQ(gas["hidden"], false);
  // The parameter is nested the way it is sent, threshold then doubleValue then value, with the
  // robot's default at the innermost level.
  EXPECT_EQ(gas["properties"]["customParams"],
            json::parse(R"({"type": "object", "properties": {"threshold": {"type": "object", "properties":
                            {"doubleValue": {"type": "object", "properties": {"value":
                            {"type": "number", "default": 0.25}}}}}}})"));
  EXPECT_EQ(json::parse(Request("data/imageServices/cams/cam1")),
            json::parse(R"({"$id": "/spot/data/imageServices/cams/cam1",
                            "$schema": "https://json-schema.org/draft-07/schema#", "hidden": false,
                            "properties": {"actionName": {"type": "string", "default": ""},
                              "attributes": {"type": "object"}, "customParams": {"type": "object"},
                              "groupName": {"type": "string", "default": ""}}, "type": "object"})"));
  // Network compute services also take a list of image sources, which is empty by default.
  EXPECT_EQ(json::parse(Request("data/networkComputeServices/det/m1"))["properties"]["imageSources"],
            (json{{"type", "array"}, {"default", json::array()}}));

  // A new source of a known image service waits for a restart; a new data
  // capability is added at the next pass, 60 s on.
  info.mutable_capabilities()->mutable_image_sources(0)->add_image_sources()->set_name("cam3");
  info.mutable_capabilities()->add_data_sources()->set_name("co2");
  model_->SetServiceInfo(info);
  // The poll arms its next pass once the first one has added its last
  // service.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 60s));
  // One second short of the next pass, so nothing may be added yet.
  clock.Advance(59s);
  EXPECT_FALSE(Eventually([&] { return Order().size() > first.size(); }, 50ms));
  clock.Advance(1s);
  // One more and not two: co2 is added, while cam3 belongs to the known service cams and is left
  // out.
  ASSERT_TRUE(Eventually([&] { return Order().size() == first.size() + 1; }));
  EXPECT_EQ(Order().back(), "data/dataServices/co2");
  // The next pass must be armed before the clock moves, or its 60 s would count from the later
  // time.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 60s));
  clock.Advance(60s);
  // A third pass finds the same capabilities and must not offer any of them again.
  EXPECT_FALSE(Eventually([&] { return Order().size() > first.size() + 1; }, 50ms));
}

TEST_F(DynamicServicesTest, ARobotThatDoesNotAnswerAtFirstGetsItsServicesAtTheNextPass) {
  ScopedManualClock clock;
  model_->SetServiceInfo(Capabilities());
  // Uses up the first answer only; the next pass gets the capabilities from the model.
  robot_->Enqueue("/bosdyn.api.DataAcquisitionService/GetServiceInfo",
                  tarvo::testing::RobotDouble::Reply::Error(14, "robot away"));
  Start();
  ASSERT_TRUE(Eventually([&] { return Logged("error getting service info to auto-add services") == 1; }));
  EXPECT_TRUE(Order().empty());
  clock.Advance(60s);
  // All five come at once on the second pass, so the failed one did not end the poll or mark
  // anything as offered.
  ASSERT_TRUE(Eventually([&] { return Order().size() == 5; }));
}

TEST_F(DynamicServicesTest, CustomParametersReachTheRobotInTheirOwnForm) {
  ScopedManualClock clock;
  model_->SetServiceInfo(Capabilities());
  Start();
  ASSERT_TRUE(Eventually([&] { return Order().size() == 5; }));

  struct Case {
    const char* name;
    std::string payload;
    std::string want_error_prefix;  // empty: success
  };
  // A parameter must have the nested form from the request document: a bare 0.5 is refused, and so
  // is an unknown member such as unit. An empty payload is an error, while an empty object is a
  // valid request.
  const std::vector<Case> cases = {
      {"double parameter", R"({"customParams": {"threshold": {"doubleValue": {"value": 0.5}}}})", ""},
      {"bare number", R"({"customParams": {"threshold": 0.5}})", "failed to unmarshal request; err: "},
      {"unknown member", R"({"customParams": {"threshold": {"doubleValue": {"value": 0.5, "unit": "x"}}}})",
       "failed to unmarshal request; err: "},
      {"empty payload", "", "invalid request"},
      {"empty object", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of earlier cases stay counted, so each case compares with the number before its own
    // call.
    const std::size_t before = model_->Requests().size();
    const auto answers = Call(clock, "data/dataServices/GasReading", c.payload);
    ASSERT_FALSE(answers.empty());
    if (!c.want_error_prefix.empty()) {
      ASSERT_EQ(answers.size(), 1U);
      EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
      EXPECT_TRUE(answers[0].Msg.starts_with(c.want_error_prefix)) << answers[0].Msg;
      if (c.want_error_prefix.ends_with("err: ")) {
        // The decoder's own reason follows.
        EXPECT_GT(answers[0].Msg.size(), c.want_error_prefix.size());
      }
      // A refused body must not have started a capture.
      EXPECT_EQ(model_->Requests().size(), before);
      continue;
    }
    EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
    ASSERT_EQ(model_->Requests().size(), before + 1);
    const auto sent = model_->Requests().back();
    const auto& captures = sent.acquisition_requests().data_captures();
    // The service's own capability comes first, and basic-position-data is added to it without
    // being asked for.
    ASSERT_EQ(captures.size(), 2);
    // The robot is sent the name with its space, although the service path was made without it.
    EXPECT_EQ(captures[0].name(), "Gas Reading");
    EXPECT_EQ(captures[1].name(), "basic-position-data");
    // The payloads name no action, so the client makes up a name of 32 characters.
    EXPECT_EQ(sent.action_id().action_name().size(), 32U);
    if (c.payload == "{}") {
      // The default of 0.25 is only shown in the request document; it is not filled in when the
      // caller leaves the parameter out.
      EXPECT_TRUE(captures[0].custom_params().values().empty());
    } else {
      ASSERT_TRUE(captures[0].custom_params().values().contains("threshold"));
      const auto& param = captures[0].custom_params().values().at("threshold");
      // The parameter must arrive as the double variant, as the robot tells parameters apart by
      // type.
      ASSERT_EQ(param.value_case(), api::CustomParam::kDoubleValue);
      EXPECT_EQ(param.double_value().value(), 0.5);
    }
  }
}

TEST_F(DynamicServicesTest, NetworkComputeAndImageServicesBuildTheirOwnCaptures) {
  ScopedManualClock clock;
  model_->SetServiceInfo(Capabilities());
  Start();
  ASSERT_TRUE(Eventually([&] { return Order().size() == 5; }));

  // One request with each optional part filled in, so that the checks below can follow every part
  // to its place in the capture.
  auto answers = Call(clock, "data/networkComputeServices/det/m2",
                      R"({"actionName": "look", "attributes": {"site": "a"},
                          "imageSources": [{"imageService": "cams", "imageSource": "cam 1"}],
                          "customParams": {"k": {"intValue": {"value": "7"}}}})");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    // Only the start is compared, since the dots after it change from one answer to the next.
    EXPECT_TRUE(answers[i].Msg.starts_with("calling network compute service")) << answers[i].Msg;
  }
  auto sent = model_->Requests().back();
  ASSERT_EQ(sent.acquisition_requests().network_compute_captures_size(), 1);
  // Refers into sent, so it must not be used after sent is assigned again further down.
  const auto& capture = sent.acquisition_requests().network_compute_captures(0);
  EXPECT_EQ(capture.server_config().service_name(), "det");
  EXPECT_EQ(capture.input_data_bridge().parameters().model_name(), "m2");
  // The payload gives the integer as the string "7", a form the protobuf JSON mapping allows, and
  // it arrives as the number 7.
  EXPECT_EQ(capture.input_data_bridge().parameters().custom_params().values().at("k").int_value().value(), 7);
  ASSERT_EQ(capture.input_data_bridge().image_sources_and_services_size(), 1);
  EXPECT_EQ(capture.input_data_bridge().image_sources_and_services(0).image_source(), "cam 1");
  // A name given by the caller is kept, unlike the made-up one for an empty object.
  EXPECT_EQ(sent.action_id().action_name(), "look");
  // Attributes travel in the metadata under a prefix: site is stored as __bm__site.
  EXPECT_EQ(sent.metadata().data().fields().at("__bm__site").string_value(), "a");
  // The position capture is the first data capture here, because the service's own capture is in
  // the network compute list.
  EXPECT_EQ(sent.acquisition_requests().data_captures(0).name(), "basic-position-data");
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "built request for network compute service").size(), 1U);

  // A capture the robot fails carries the service's own failure text.
  model_->ScriptStatuses({Status_::STATUS_DATA_ERROR});
  answers = Call(clock, "data/imageServices/cams/cam2", "{}");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
  // Image services put "unable to capture data" in front of the cause, where the fixed image
  // service says "error acquiring image".
  EXPECT_EQ(answers.back().Msg,
            "unable to capture data: error awaiting successful data acquisition: not ok status for data "
            "acquisition: STATUS_DATA_ERROR");
  sent = model_->Requests().back();
  ASSERT_EQ(sent.acquisition_requests().image_captures_size(), 1);
  EXPECT_EQ(sent.acquisition_requests().image_captures(0).image_service(), "cams");
  // The service path ends in cam2, but the robot is asked for the source by its full name with the
  // space.
  EXPECT_EQ(sent.acquisition_requests().image_captures(0).image_request().image_source_name(), "cam 2");
}

}  // namespace
}  // namespace tarvo::spot
