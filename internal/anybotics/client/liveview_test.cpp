// The live view against the robot double's LiveView stream and the room
// double: the sources answered, the signalling options and room joins, the
// subscribed tracks as RTP telemetry, a stream that breaks while a room is
// joined, the back-off, and everything ended by the stop.
#include "internal/anybotics/client/liveview.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/liveview.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "testing/anybotics/robot_double.h"
#include "testing/livekit/room_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using testing::AnymalDouble;
using testing::Eventually;
using testing::RoomDouble;

// A distinctive text, so that searching the whole log output for it shows whether the token
// leaked.
constexpr char kToken[] = "secret-room-token-7f3a";
constexpr char kUrl[] = "wss://rooms.robot.test:7880";

// What the live view sent and defined.
class Sink {
 public:
  // Called on the track tasks while the test's thread reads, hence the lock in each method.
  void Send(const std::string& topic, types::TelemetryMessagePtr message) {
    const core::MutexLock lock(mu_);
    sent_[topic].push_back(std::move(message));
  }
  void Define(const std::string& topic, const std::string& schema) {
    const core::MutexLock lock(mu_);
    schemas_[topic] = schema;
  }
  // Returns a copy, so a test can walk the messages while more arrive. An unknown topic gives an
  // empty list, which lets tests poll before the first message.
  std::vector<types::TelemetryMessagePtr> On(const std::string& topic) const {
    const core::MutexLock lock(mu_);
    auto it = sent_.find(topic);
    return it == sent_.end() ? std::vector<types::TelemetryMessagePtr>{} : it->second;
  }
  std::map<std::string, std::string> Schemas() const {
    const core::MutexLock lock(mu_);
    return schemas_;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::vector<types::TelemetryMessagePtr>> sent_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::string> schemas_ TARVO_GUARDED_BY(mu_);
};

// Audio sources are marked unavailable and the others available, so a client that filtered by type
// or state would be noticed. The status keeps its default, which Handle accepts as OK.
ap::LiveViewServerMsg Sources(const std::vector<std::pair<std::string, ap::LiveViewSourceType>>& sources) {
  ap::LiveViewServerMsg message;
  for (const auto& [frame, type] : sources) {
    auto* source = message.mutable_available_sources()->add_source();
    source->set_frame_id(frame);
    source->set_type(type);
    source->set_state(type == ap::LVST_AUDIO ? ap::LVSS_UNAVAILABLE : ap::LVSS_AVAILABLE);
  }
  return message;
}

// The token is there by default: {ap::SB_LIVEKIT} can be joined, {ap::SB_LIVEKIT, false} has no
// token message at all.
struct Option {
  ap::SignalingBand band;
  bool token = true;
};

ap::LiveViewServerMsg Signaling(const std::vector<Option>& options) {
  ap::LiveViewServerMsg message;
  // Selects the member even for an empty list; without it the "no option" case would reach the
  // client as a message of unknown type.
  message.mutable_signaling_options();
  for (const Option& o : options) {
    auto* option = message.mutable_signaling_options()->add_option();
    option->set_band(o.band);
    if (o.token) {
      option->mutable_token()->set_url(kUrl);
      option->mutable_token()->set_token(kToken);
    }
  }
  return message;
}

// A live view running against the double on a task of the test.
class LiveViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto robot = AnymalDouble::Start({});
    ASSERT_TRUE(robot) << robot.error().what();
    robot_ = std::move(*robot);
  }
  // The task uses the robot, the sink and the live view, so it is stopped before the fixture's
  // members go.
  void TearDown() override { Stop(); }

  // The robot's LiveView stream; a handler answers each client message.
  void Start(testing::GrpcDouble::Handler handler = nullptr) {
    // The method is set up before the live view exists, so the first call already finds its
    // handler.
    robot_->server().Live(kLiveViewMethod, std::move(handler));
    LiveViewConfig config;
    config.robot_name = "dog";
    config.send_telemetry = [this](const std::string& topic, types::TelemetryMessagePtr message) {
      sink_.Send(topic, std::move(message));
    };
    config.advertise_topic = [this](const std::string& topic, const std::string& schema) {
      sink_.Define(topic, schema);
    };
    config.address_prefix = [] { return std::string("/anymal"); };
    config.room_client = rooms_;
    // Trace level lets the debug entry about the back-off through, which the retry test reads its
    // waits from.
    config.log = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
    // Replaces the previous live view, so a test that starts again must have called Stop first.
    live_ = std::make_unique<LiveView>(grpc::CreateChannel(robot_->address(), grpc::InsecureChannelCredentials()),
                                       std::move(config));
    // StartLiveStream blocks until its context ends, so it needs a task beside the test's thread.
    // Its result is expected to be Ok however the connections fared.
    task_.emplace(Context::Background(), "live-test", [this](const Context& ctx) {
      EXPECT_TRUE(live_->StartLiveStream(ctx));
    });
  }
  // Can be called twice: a test may stop early to check what is left, and TearDown then finds no
  // task.
  void Stop() {
    if (task_) {
      task_->stop();
      task_.reset();
    }
  }

  // Counts the calls received, ended ones included, so a reopened stream shows as a higher number.
  std::size_t Opens() const { return robot_->server().Calls(kLiveViewMethod).size(); }
  // The client messages of the i-th LiveView call.
  std::vector<ap::LiveViewClientMsg> Sent(std::size_t i = 0) const {
    std::vector<ap::LiveViewClientMsg> out;
    const auto calls = robot_->server().Calls(kLiveViewMethod);
    // A call that has not been made yet gives an empty list, so Sent(1) can be polled while the
    // client is still backing off.
    if (i < calls.size()) {
      for (std::size_t k = 0; k < calls[i].requests.size(); ++k) {
        calls[i].Request(out.emplace_back(), k);
      }
    }
    return out;
  }
  // True when exactly one stream took the message, which fails both with no connection and with
  // two overlapping ones.
  bool Push(const ap::LiveViewServerMsg& message) { return robot_->server().Push(kLiveViewMethod, message) == 1; }
  std::size_t Logged(std::string_view msg) const { return testing::LogEntriesWith(*out_, msg).size(); }
  // An ASSERT in here returns from this helper alone; the calling test carries on after a failure.
  void OpenAndAsked() {
    ASSERT_TRUE(Eventually([&] { return robot_->server().OpenStreams(kLiveViewMethod) == 1 && Sent().size() == 1; }));
    const auto sent = Sent();
    ASSERT_TRUE(sent[0].has_request());
    EXPECT_EQ(sent[0].request().anymal_name(), "dog");
  }

  std::unique_ptr<AnymalDouble> robot_;
  std::shared_ptr<RoomDouble> rooms_ = std::make_shared<RoomDouble>();
  Sink sink_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<LiveView> live_;
  // Declared last and so destroyed first, before the objects the task works with.
  std::optional<core::Task> task_;
};

TEST_F(LiveViewTest, AnswersTheSourcesAndKeepsTheStreamThroughStatusesAndStrangeMessages) {
  Start();
  OpenAndAsked();
  // Every frame id in the order received, whatever its type and state.
  ASSERT_TRUE(Push(Sources({{"a", ap::LVST_VIDEO}, {"b", ap::LVST_AUDIO}})));
  // The first message is the opening request, so the answer to the sources is the second.
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 2; }));
  const auto answer = Sent()[1];
  ASSERT_TRUE(answer.has_consumed_tracks());
  ASSERT_EQ(answer.consumed_tracks().track_size(), 2);
  EXPECT_EQ(answer.consumed_tracks().track(0).frame_id(), "a");
  EXPECT_EQ(answer.consumed_tracks().track(1).frame_id(), "b");
  // The client logs after its Write returns, which can be later than the robot's receipt of the
  // message; hence the polling.
  EXPECT_TRUE(Eventually([&] { return Logged("successfully sent live stream tracks request") == 1; }));

  // A refusing status is logged with its name for each message; a message
  // without a known member and the tracks' acknowledgement only logged.
  ap::LiveViewServerMsg unknown;
  // This message has no member set either, but the status is checked first, so it does not count
  // as an unknown type. That leaves the default message below as the single one logged that way.
  unknown.set_status(ap::LVS_ERROR_UNKNOWN_ANYMAL);
  ASSERT_TRUE(Push(unknown));
  ASSERT_TRUE(Push(unknown));
  ASSERT_TRUE(Push(ap::LiveViewServerMsg()));
  ap::LiveViewServerMsg consumed;
  consumed.mutable_consumed_tracks();
  ASSERT_TRUE(Push(consumed));
  // One task handles the messages in order, so once the last one pushed is logged the earlier ones
  // are too, and the counts below need no polling.
  ASSERT_TRUE(Eventually([&] { return Logged("received live stream tracks consumed msg") == 1; }));
  const auto statuses = testing::LogEntriesWith(*out_, "live stream msg response status not OK");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].value("status", ""), "LVS_ERROR_UNKNOWN_ANYMAL");
  EXPECT_EQ(Logged("unknown live stream msg response type"), 1u);
  EXPECT_EQ(Opens(), 1u);
  EXPECT_EQ(robot_->server().OpenStreams(kLiveViewMethod), 1u);
  EXPECT_EQ(Logged("error starting live stream"), 0u);
}

TEST_F(LiveViewTest, OnlyTheFirstOptionCountsAndOnlyALiveKitOneWithATokenJoins) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    bool refuse;
    const char* logged;
    std::size_t joins;  // asked of the room client
  };
  // The cases share one connection, so each also shows that the one before it left the stream
  // usable. The last one leaves its room open for the checks after the loop.
  const Case cases[] = {
      {"no option", {}, false, "no live stream signaling options received", 0},
      {"in-band first", {{ap::SB_INBAND}, {ap::SB_LIVEKIT}}, false, "live stream signaling option band not supported", 0},
      {"no token", {{ap::SB_LIVEKIT, false}}, false, "error joining livekit room", 0},
      {"a refused join", {{ap::SB_LIVEKIT}}, true, "error joining livekit room", 1},
      {"joined", {{ap::SB_LIVEKIT}, {ap::SB_INBAND}}, false, "successfully joined livekit room", 1},
  };
  Start();
  OpenAndAsked();
  std::size_t joins = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal carries the token in its text, so the token would reach the log if the client
    // passed the error on unchanged.
    rooms_->RefuseJoins(c.refuse ? std::string("room full; token ") + kToken : "");
    // Two cases expect "error joining livekit room", so the test waits for one more entry than
    // before: 0 to 1 for the missing token, 1 to 2 for the refused join.
    const std::size_t before = Logged(c.logged);
    ASSERT_TRUE(Push(Signaling(c.options)));
    ASSERT_TRUE(Eventually([&] { return Logged(c.logged) == before + 1; }));
    // The double's list of joins keeps growing, so the expected number is a running total: 0, 0,
    // 0, 1, 2.
    joins += c.joins;
    EXPECT_EQ(rooms_->Joins().size(), joins);
  }
  const auto band = testing::LogEntriesWith(*out_, "live stream signaling option band not supported");
  EXPECT_EQ(band.at(0).value("band", ""), "SB_INBAND");
  const auto refused = testing::LogEntriesWith(*out_, "error joining livekit room");
  // The missing token comes first and the refused join second, in the order of the table.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].value("err", ""), "error joining livekit room with token: the signaling option has no token");
  EXPECT_TRUE(refused[1].value("err", "").starts_with("error joining livekit room with token: room full")) << refused[1];
  // The room client got the URL and the token; the log has the URL only.
  ASSERT_EQ(rooms_->Joins().size(), 2u);
  EXPECT_EQ(rooms_->Joins()[1].url, kUrl);
  EXPECT_EQ(rooms_->Joins()[1].token, kToken);
  EXPECT_EQ(rooms_->ActiveRooms(), 1u);
  EXPECT_EQ(testing::LogEntriesWith(*out_, "live stream token received").at(0).value("url", ""), kUrl);
  // The URL is logged once a token is found: for the refused join and for the successful one. The
  // other three cases return before that.
  EXPECT_EQ(out_->count(kUrl), 2u);
  EXPECT_EQ(out_->count(kToken), 0u) << "the access token was logged";
  // Nothing of it ended the connection.
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(LiveViewTest, ASubscribedTrackIsPublishedAsVp8AccessUnitsOnItsTopic) {
  Start();
  OpenAndAsked();
  ASSERT_TRUE(Push(Signaling({{ap::SB_LIVEKIT}})));
  // Events and tracks go to joined rooms, so the room has to be active before the test emits or
  // publishes.
  ASSERT_TRUE(Eventually([&] { return rooms_->ActiveRooms() == 1; }));
  ASSERT_EQ(rooms_->Emit(livekit::RoomEvent::kParticipantConnected, "robot"), 1u);
  auto published = rooms_->PublishTrack("front", 20);
  ASSERT_TRUE(published) << published.error().what();
  ASSERT_EQ(*published, 1u);
  ASSERT_TRUE(Eventually([&] { return sink_.On("livestream/front").size() >= 10; }, testing::kTestWait));

  const auto schemas = sink_.Schemas();
  ASSERT_TRUE(schemas.contains("livestream/front"));
  // Both sides are parsed, so this compares the content and leaves line breaks and indentation
  // out.
  const auto schema = nlohmann::json::parse(schemas.at("livestream/front"));
  EXPECT_EQ(schema, nlohmann::json::parse(R"({"$id":"/anymal/livestream/front",
      "$schema":"http://json-schema.org/draft-04/schema#","type":"object"})"));
  // On hands back a snapshot, so messages still arriving do not disturb the loop.
  for (const auto& message : sink_.On("livestream/front")) {
    const auto meta = message->Meta();
    EXPECT_EQ(meta.at("mimetype"), "rtp.v0");
    EXPECT_EQ(meta.at("codec"), "VP8");
    auto value = message->Payload()->Value();
    ASSERT_TRUE(value);
    const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
    ASSERT_NE(object, nullptr);
    // The payload is still the packet object itself, not serialised bytes, so the cast gives
    // access to the single RTP packets.
    const auto* unit = dynamic_cast<const rtp::Payload*>(object->get());
    ASSERT_NE(unit, nullptr);
    ASSERT_FALSE(unit->Packets().empty());
    // In RTP video the marker bit is set on a frame's last packet, so a message cut off inside a
    // frame would fail here.
    EXPECT_TRUE(unit->Packets().back()->header.marker) << "an access unit that does not end at a marker";
    EXPECT_EQ(unit->Packets().front()->header.version, 2);
  }
  const auto tracks = testing::LogEntriesWith(*out_, "on track called");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].value("track_id", ""), "TR_front");
  EXPECT_TRUE(tracks[0].value("subscribed", false));
  EXPECT_EQ(Logged("participant connected to livekit room"), 1u);
  EXPECT_EQ(Logged("advertised livestream topic"), 1u);
  // One thread delivers the track (and the publisher's reader); the room
  // itself waits on no thread.
  EXPECT_TRUE(Eventually([] { return testing::ThreadsNamed([](std::string_view name) { return name == "anymal-room"; }) == 0; }));
  // Checked while the track is still delivering; after the stop its task is gone.
  EXPECT_EQ(testing::ThreadsNamed([](std::string_view name) { return name == "anymal-track"; }), 1u);

  // The stop ends the room and its track.
  Stop();
  // Checked without polling, because StartLiveStream returns after its rooms and tracks have ended
  // and Stop waits for it.
  EXPECT_EQ(rooms_->ActiveRooms(), 0u);
  EXPECT_EQ(rooms_->OpenTracks(), 0u);
  EXPECT_EQ(Logged("exited on track callback"), 1u);
  EXPECT_EQ(Logged("disconnected from livekit room"), 1u);
  EXPECT_EQ(out_->count(kToken), 0u);
}

TEST_F(LiveViewTest, AStreamThatBreaksWhileARoomIsJoinedEndsOnceTheRoomHasDisconnected) {
  Start();
  OpenAndAsked();
  ASSERT_TRUE(Push(Signaling({{ap::SB_LIVEKIT}})));
  ASSERT_TRUE(Eventually([&] { return rooms_->ActiveRooms() == 1; }));
  // With a track as well as a room, the connection has two things to wait for after its stream
  // breaks.
  ASSERT_TRUE(rooms_->PublishTrack("front", 5));
  // Status 14 is gRPC's Unavailable, which the error text below shows by name.
  ASSERT_EQ(robot_->server().End(kLiveViewMethod, 14, "robot gone"), 1u);
  // The connection waits for its room: no error yet, no new stream.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Logged("error starting live stream"), 0u);
  EXPECT_EQ(Opens(), 1u);

  ASSERT_EQ(rooms_->DisconnectAll(), 1u);
  ASSERT_TRUE(Eventually([&] { return Logged("error starting live stream") == 1; }));
  // Run adds the two outer layers and GrpcError turns the final status into the "rpc error" part.
  EXPECT_EQ(testing::LogEntriesWith(*out_, "error starting live stream")[0].value("err", ""),
            "error handling live view server msg: error receiving live stream msg: "
            "rpc error: code = Unavailable desc = robot gone");
  // No polling needed: Settle waits for the track's task, which writes this entry, before Run
  // returns the error awaited above.
  EXPECT_EQ(Logged("exited on track callback"), 1u);
  // Reopened after the back-off's first wait.
  ASSERT_TRUE(Eventually([&] { return Opens() == 2 && Sent(1).size() == 1; }));
}

TEST_F(LiveViewTest, AFailingLiveViewRetriesOnItsBackOff) {
  // Installed before Start, so the back-off already takes its time from this clock.
  core::ScopedManualClock clock;
  // A robot that ends each stream at the request.
  Start([](const testing::GrpcDouble::Call&) { return testing::GrpcDouble::Reply::Error(14, "robot busy"); });
  // Each wait lies between 100 ms and 100 ms x 2^n, at most 5 s; the stream
  // is not reopened a moment before it ends, and is reopened when it does.
  std::size_t opens = 1;
  // The upper bound doubles up to 3200 ms; 6400 ms would be next, but the cap makes it 5000 ms,
  // and the repeated entry shows that it stays there.
  for (const auto longest : {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}) {
    SCOPED_TRACE(longest.count());
    // Each failed connection writes one such entry, so their number matches the streams opened so
    // far.
    ASSERT_TRUE(Eventually([&] { return Logged("live stream reopens after its back-off") == opens; }));
    EXPECT_EQ(Opens(), opens);
    // Jitter makes the wait differ from run to run, so the test takes the chosen value from the
    // log and checks its range.
    const auto wait = std::chrono::nanoseconds(
        testing::LogEntriesWith(*out_, "live stream reopens after its back-off").back().value("wait_ns", std::int64_t{0}));
    EXPECT_GE(wait, 100ms);
    EXPECT_LE(wait, longest);
    // The clock may move once the client is waiting for exactly this moment; advancing earlier
    // would shift the deadline and the steps below would miss it.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + wait)) << "the wait is not armed";
    clock.Advance(wait - 1ms);
    // Real time, not the manual clock's: it gives a client that reopens too early the chance to be
    // seen.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Opens(), opens) << "reopened before its wait";
    clock.Advance(1ms);
    ++opens;
    ASSERT_TRUE(Eventually([&] { return Opens() == opens; })) << "not reopened after " << wait.count() << " ns";
  }
  // Eight rounds leave opens at 9, and the ninth stream fails like the others, so nine errors are
  // expected.
  EXPECT_TRUE(Eventually([&] { return Logged("error starting live stream") == opens; }));
  EXPECT_TRUE(testing::LogEntriesWith(*out_, "error starting live stream")[0].value("err", "").starts_with(
      "error handling live view server msg: error receiving live stream msg: rpc error: code = Unavailable desc = "
      "robot busy")) << testing::LogEntriesWith(*out_, "error starting live stream")[0];
  // Called here and not left to TearDown, because the clock is a local of this test and would be
  // gone while the client still waits on it.
  Stop();
}

TEST_F(LiveViewTest, StoppedSessionsGiveBackTheirThreadsAndDescriptors) {
  // One session first: lazily made globals (gRPC's, GLib's) stay.
  const auto session = [&] {
    Start();
    OpenAndAsked();
    ASSERT_TRUE(Push(Signaling({{ap::SB_LIVEKIT}})));
    ASSERT_TRUE(Eventually([&] { return rooms_->ActiveRooms() == 1; }));
    // The sink keeps the messages of earlier sessions, so a repeated name would satisfy the wait
    // below at once. The call count makes the name new: the first session uses cam1.
    const std::string track = "cam" + std::to_string(Opens());
    ASSERT_TRUE(rooms_->PublishTrack(track, 5));
    ASSERT_TRUE(Eventually([&] { return !sink_.On("livestream/" + track).empty(); }, testing::kTestWait));
    Stop();
    EXPECT_EQ(rooms_->ActiveRooms(), 0u);
    EXPECT_EQ(rooms_->OpenTracks(), 0u);
    // The robot can notice the end of the stream after Stop has returned. Waiting for it keeps
    // OpenAndAsked in the next session from counting the old stream.
    EXPECT_TRUE(Eventually([&] { return robot_->server().OpenStreams(kLiveViewMethod) == 0; }));
  };
  session();
  // Taken after one complete session, so what the libraries set up once belongs to the baseline.
  // gRPC's pool threads are left out here and in the comparison at the end, since their number is
  // not the live view's doing.
  const auto baseline = testing::ProcessResources::Now(
      [](std::string_view name) { return !testing::IsGrpcPoolThread(name); });
  // Several sessions add up a thread or descriptor left behind by each, so a small leak stands out
  // from the baseline.
  for (int i = 0; i < 3; ++i) {
    session();
  }
  EXPECT_EQ(rooms_->RunningPipelines(), 0u);
  EXPECT_TRUE(testing::BackToBaseline(baseline, 20s, {},
                                      [](std::string_view name) { return !testing::IsGrpcPoolThread(name); }));
}

}  // namespace
}  // namespace tarvo::anybotics
