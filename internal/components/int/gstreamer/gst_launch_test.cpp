#include "internal/components/int/gstreamer/gst_launch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/components/int/gstreamer/gstreamer_test_util.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/message-types/rtp/wire.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/temp_dir.h"
#include "testing/support/udp_socket.h"

namespace tarvo::kinds::gstreamer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::RecordingInstrumentation;
using testutil::TestLog;
using tarvo::testing::Eventually;

TEST(ChannelConfig, DefaultsTypesAndErrors) {
  auto parsed = ParseChannelConfig(json::parse(R"({
    "video": {},
    "mic": {"encoding": "OPUS", "payloadType": 111, "lang": "fi"},
    "cam": {"encoding": "H264", "ssrc": 1234.9, "width": 640, "height": 480, "bitrate": 2e6, "framerate": "30/1",
            "clockRate": 90000},
    "skipped": 5
  })"));
  ASSERT_TRUE(parsed) << parsed.error().what();
  ASSERT_EQ(parsed->size(), 3u);
  const auto& video = parsed->at("video")->Info;
  EXPECT_EQ(video.Encoding, "H264");
  EXPECT_EQ(video.ClockRate, 90000u);
  const auto& mic = parsed->at("mic")->Info;
  EXPECT_EQ(mic.Encoding, "OPUS");
  EXPECT_EQ(mic.ClockRate, 48000u);
  EXPECT_EQ(mic.PayloadType, 111);
  EXPECT_EQ(mic.Other.at("lang"), "fi");
  const auto& cam = parsed->at("cam")->Info;
  EXPECT_EQ(cam.SSRC, 1234u);
  EXPECT_EQ(cam.Width, 640u);
  EXPECT_EQ(cam.Height, 480u);
  EXPECT_EQ(cam.Bitrate, 2000000u);
  EXPECT_EQ(cam.Framerate, "30/1");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"x": {"encoding": "VP8"}})", "failed to get media type: encoding is not supported"},
      {R"({"x": {}})", "failed to get media type: encoding is not supported"},
      {R"({"video": {"encoding": 5}})", "invalid encoding value; must be a string"},
      {R"({"video": {"bitrate": "1"}})", "invalid bitrate value; must be a number"},
      {R"({"video": {"clockRate": "1"}})", "invalid clockRate value; must be a number"},
      {R"({"video": {"framerate": 30}})", "invalid framerate value; must be a string"},
      {R"({"video": {"payloadType": null}})", "invalid payloadType value; must be a number"},
      {R"({"video": {"ssrc": "1"}})", "invalid ssrc value; must be a number"},
      {R"({"video": {"height": []}})", "invalid height value; must be a number"},
      {R"({"video": {"width": {}}})", "invalid width value; must be a number"},
  };
  for (const auto& [text, message] : bad) {
    auto failed = ParseChannelConfig(json::parse(text));
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().what(), message) << text;
  }
}

TEST(Backoff, DoublesFromTheMinimumUpToTheMaximum) {
  const std::vector<std::tuple<std::uint32_t, std::chrono::nanoseconds, std::chrono::nanoseconds>> cases = {
      {0, 5s, 100ms}, {1, 5s, 200ms}, {4, 5s, 1600ms}, {5, 5s, 3200ms}, {6, 5s, 5s},    {40, 5s, 5s},
      {20, 0s, 10s},  {20, -1s, 10s}, {0, 50ms, 50ms}, {3, 50ms, 50ms}, {2, 10s, 400ms},
  };
  for (const auto& [k, max, delay] : cases) {
    EXPECT_EQ(BackoffDelay(k, max), delay) << k << " " << max.count();
  }
}

struct Runner {
  TestLog log;
  std::shared_ptr<RecordingInstrumentation> instr = std::make_shared<RecordingInstrumentation>();
  core::Mutex mu;
  std::vector<std::pair<std::string, types::TelemetryMessagePtr>> sent TARVO_GUARDED_BY(mu);

  std::shared_ptr<Pipeline> Make(const std::string& command, const std::string& executable, channel::Channels channels,
                                 std::int64_t max_retries) {
    std::map<std::uint32_t, channel::ChannelPtr> ssrcs;
    for (const auto& [name, ch] : channels) {
      ssrcs[ch->Info.SSRC] = ch;
    }
    return NewGstLaunchPipeline(
        {.pipelineName = "cam",
         .templater = std::make_shared<templater::PipelineTemplater>(command, executable, channels, nullptr,
                                                                     std::nullopt, log.log),
         .ssrcMap = ssrcs,
         .channels = channels,
         .log = log.log,
         .envVariables = {},
         .maxRetries = max_retries,
         .maxRetryBackoff = 5s,
         .instrumentation = [this] { return instr; },
         .kind = "gstreamer",
         .instance = "gst"});
  }
  SendFunc Send() {
    return [this](const std::string& topic, types::TelemetryMessagePtr message) {
      core::MutexLock lock(mu);
      sent.emplace_back(topic, std::move(message));
    };
  }
  std::size_t Sent() {
    core::MutexLock lock(mu);
    return sent.size();
  }
};

TEST(GstLaunchPipeline, RetriesWithBackoffUntilTheLimitThenEnds) {
  Runner r;
  auto pipe = r.Make("", "false", {}, 3);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pipe->Start(Context::Background(), r.Send()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r.log.Count("gstreamer pipeline failed"), 3u);
  auto retries = r.log.With("retrying to start the gstreamer pipeline");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["backoff"], "100ms");
  EXPECT_EQ(retries[0]["try"], 1);
  EXPECT_EQ(retries[1]["backoff"], "200ms");
  auto ended = r.log.With("error starting pipeline");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["error"], "not retrying gstreamer pipeline start: pipeline maximum retries exceeded");
  EXPECT_EQ(r.log.Count("stopped gstreamer pipeline runner"), 1u);

  // No start at all with a limit of 0.
  Runner none;
  ASSERT_TRUE(none.Make("", "false", {}, 0)->Start(Context::Background(), none.Send()));
  EXPECT_EQ(none.log.Count("gstreamer pipeline failed"), 0u);
  EXPECT_EQ(none.log.Count("error starting pipeline"), 1u);

  // A process that ends with status 0 is not started again.
  Runner once;
  ASSERT_TRUE(once.Make("", "true", {}, -1)->Start(Context::Background(), once.Send()));
  EXPECT_EQ(once.log.Count("started gstreamer pipeline"), 1u);
  EXPECT_EQ(once.log.Count("error starting pipeline"), 0u);
}

TEST(GstLaunchPipeline, ATemplateFailureEndsTheStart) {
  Runner r;
  auto failed = r.Make("${nope}", "gst-launch-1.0", {}, -1)->Start(Context::Background(), r.Send());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("failed to fill the template")) << failed.error().what();
  EXPECT_EQ(r.log.Count("failed to generate pipeline"), 1u);
}

TEST(GstLaunchPipeline, PublishesTheOnlyChannelUnderTheSSRCItLearnsAndMeasures) {
  channel::ChannelInfo info;
  info.Encoding = "H264";
  info.ClockRate = 90000;
  info.SSRC = 1;
  auto video = std::make_shared<channel::Channel>(info);
  video->SetTopic("cam/video");
  video->AddSubscriber();
  Runner r;
  auto pipe = r.Make(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! x264enc tune=zerolatency "
      "speed-preset=ultrafast key-int-max=15 ! rtph264pay ssrc=${$channels.video.SSRC + 1233} ! "
      "udpsink host=${$pipeline.address} port=${$pipeline.port}",
      "gst-launch-1.0", {{"video", video}}, -1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result = Ok();
  std::jthread run([&, ctx] { result = pipe->Start(ctx, r.Send()); });
  ASSERT_TRUE(Eventually([&] { return r.Sent() >= 10; }, 30s));
  {
    core::MutexLock lock(r.mu);
    for (const auto& [topic, message] : r.sent) {
      EXPECT_EQ(topic, "cam/video");
      EXPECT_EQ(message->Meta().at("mimetype"), "rtp.v0");
      EXPECT_EQ(message->Meta().at("codec"), "H264");
    }
  }
  auto learnt = r.log.With("updated unexpected SSRC");
  ASSERT_EQ(learnt.size(), 1u);
  EXPECT_EQ(learnt[0]["from"], 1);
  EXPECT_EQ(learnt[0]["to"], 1234);
  // A measurement publishes the channel's figures first and the pipeline's
  // after them: both are waited for.
  ASSERT_TRUE(Eventually(
      [&] {
        auto rates = r.instr->Values("gstreamer/gst/cam/video/bitrate");
        return !rates.empty() && rates.back().get<std::uint64_t>() > 0 &&
               !r.instr->Values("gstreamer/gst/cam/retries").empty();
      },
      30s));
  EXPECT_EQ(r.instr->Values("gstreamer/gst/cam/retries").back(), 1);
  cancel();
  run.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(video->Publisher(), nullptr);
  EXPECT_TRUE(Eventually([] { return process::testing::Children().empty(); }));
}

TEST(GstLaunchPipeline, WithTwoChannelsAnUnknownSSRCIsDroppedAndAnUnwatchedChannelMeasuresZero) {
  channel::ChannelInfo video_info;
  video_info.Encoding = "H264";
  video_info.SSRC = 1;
  channel::ChannelInfo audio_info;
  audio_info.Encoding = "OPUS";
  audio_info.SSRC = 2;
  auto video = std::make_shared<channel::Channel>(video_info);
  auto audio = std::make_shared<channel::Channel>(audio_info);
  video->SetTopic("cam/video");
  video->AddSubscriber();
  Runner r;
  auto pipe = r.Make("audiotestsrc is-live=true ! rtpL16pay ssrc=999 ! udpsink host=${$pipeline.address} "
                     "port=${$pipeline.port}",
                     "gst-launch-1.0", {{"video", video}, {"audio", audio}}, -1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx] { (void)pipe->Start(ctx, r.Send()); });
  ASSERT_TRUE(Eventually([&] { return r.log.Count("SSRC is not recognized") >= 3; }, 30s));
  EXPECT_EQ(r.log.With("SSRC is not recognized").front()["SSRC"], 999);
  EXPECT_EQ(r.log.Count("updated unexpected SSRC"), 0u);
  ASSERT_TRUE(Eventually([&] { return !r.instr->Values("gstreamer/gst/cam/audio/bitrate").empty(); }, 30s));
  for (const auto& value : r.instr->Values("gstreamer/gst/cam/audio/framerate")) {
    EXPECT_EQ(value, 0);
  }
  cancel();
  run.join();
  EXPECT_EQ(r.Sent(), 0u);
}

// A burst sent faster than the loop takes it is read several datagrams at a
// time and handed to the publisher in batches: every packet arrives, in
// order, with its bytes, and the socket asked for a larger receive buffer
// (reported when the kernel grants less).
// Sends `packets` RTP datagrams of the SSRC to 127.0.0.1:port, numbered from
// 1, three packets to an access unit (the marker on the third), packet i
// carrying payload(i).
void SendUnits(int port, int packets, std::uint32_t ssrc, const std::function<std::string(int)>& payload) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  for (int i = 1; i <= packets; ++i) {
    rtp::WirePacket p;
    p.header.version = 2;
    p.header.payload_type = 96;
    p.header.sequence_number = static_cast<std::uint16_t>(i);
    p.header.timestamp = static_cast<std::uint32_t>((i - 1) / 3);
    p.header.marker = i % 3 == 0;
    p.header.ssrc = ssrc;
    p.payload = payload(i);
    auto bytes = rtp::MarshalRTP(p);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(::sendto(sock, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes->size()));
  }
  ::close(sock);
}

TEST(GstLaunchPipeline, ABurstOfDatagramsArrivesWholeAndInOrder) {
  channel::ChannelInfo info;
  info.Encoding = "H264";
  info.SSRC = 7;
  auto video = std::make_shared<channel::Channel>(info);
  video->SetTopic("cam/video");
  video->AddSubscriber();
  Runner r;
  // A process that sends nothing itself and keeps running.
  auto pipe = r.Make(
      "-q videotestsrc is-live=true ! fakesink fakesrc num-buffers=0 ! udpsink host=${$pipeline.address} "
      "port=${$pipeline.port}",
      "gst-launch-1.0", {{"video", video}}, -1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx] { (void)pipe->Start(ctx, r.Send()); });
  ASSERT_TRUE(Eventually([&] { return r.log.Count("listening for UDP") == 1; }, 10s));
  const int port = r.log.With("listening for UDP")[0]["port"].get<int>();

  // Three packets per access unit, the marker on the third; the payload
  // names the packet.
  constexpr int kPackets = 900;
  ASSERT_NO_FATAL_FAILURE(SendUnits(port, kPackets, 7, [](int i) { return "packet " + std::to_string(i); }));
  ASSERT_TRUE(Eventually([&] { return r.Sent() == kPackets / 3; }, 30s)) << r.Sent();
  std::vector<std::string> payloads;
  std::vector<int> sizes;
  {
    core::MutexLock lock(r.mu);
    for (const auto& [topic, message] : r.sent) {
      auto value = message->Payload()->Value();
      ASSERT_TRUE(value);
      const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
      ASSERT_NE(object, nullptr);
      const auto* unit = dynamic_cast<const rtp::Payload*>(object->get());
      ASSERT_NE(unit, nullptr);
      sizes.push_back(static_cast<int>(unit->Packets().size()));
      for (const auto& packet : unit->Packets()) {
        EXPECT_EQ(packet->header.sequence_number, payloads.size() + 1);
        payloads.push_back(packet->payload);
      }
    }
  }
  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kPackets));
  for (int i = 1; i <= kPackets; ++i) {
    EXPECT_EQ(payloads[static_cast<std::size_t>(i - 1)], "packet " + std::to_string(i));
  }
  EXPECT_EQ(sizes, std::vector<int>(kPackets / 3, 3));
  EXPECT_EQ(r.log.Count("RTP sequence miss"), 0u);
  // The grant is reported only when it falls short of the request.
  for (const auto& line : r.log.With("UDP receive buffer is smaller than asked; a burst may be dropped")) {
    EXPECT_LT(line["granted"].get<int>(), line["asked"].get<int>());
  }
  cancel();
  run.join();
  EXPECT_TRUE(Eventually([] { return process::testing::Children().empty(); }));
}


// A runner whose publisher's send is held up from its first access unit
// until Release, recording the sequence numbers of the packets it sends.
struct HeldSend {
  Runner r;
  std::shared_ptr<channel::Channel> video;
  std::shared_ptr<Pipeline> pipe;
  core::Mutex mu;
  std::condition_variable cv;
  bool released TARVO_GUARDED_BY(mu) = false;
  std::vector<std::uint16_t> sequences TARVO_GUARDED_BY(mu);
  CancelFunc cancel;
  std::jthread run;
  int port = 0;

  HeldSend() {
    channel::ChannelInfo info;
    info.Encoding = "H264";
    info.SSRC = 9;
    video = std::make_shared<channel::Channel>(info);
    video->SetTopic("cam/video");
    video->AddSubscriber();
    pipe = r.Make(
        "-q videotestsrc is-live=true ! fakesink fakesrc num-buffers=0 ! udpsink host=${$pipeline.address} "
        "port=${$pipeline.port}",
        "gst-launch-1.0", {{"video", video}}, -1);
    auto [ctx, cancel_run] = WithCancel(Context::Background());
    cancel = cancel_run;
    run = std::jthread([this, ctx] { (void)pipe->Start(ctx, [this](const auto&, auto message) { Send(message); }); });
  }
  ~HeldSend() {
    Release();
    cancel();
  }

  void Send(const types::TelemetryMessagePtr& message) {
    core::UniqueLock lock(mu);
    auto value = message->Payload()->Value();
    ASSERT_TRUE(value);
    const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
    ASSERT_NE(object, nullptr);
    for (const auto& packet : dynamic_cast<const rtp::Payload*>(object->get())->Packets()) {
      sequences.push_back(packet->header.sequence_number);
    }
    cv.notify_all();
    lock.Wait(cv, [&]() TARVO_REQUIRES(mu) { return released; });
  }

  // Sends `packets` datagrams of SSRC 9 with `payload` bytes each, three
  // packets to an access unit, and waits for the first unit's send.
  void Burst(int packets, std::size_t payload) {
    ASSERT_TRUE(Eventually([&] { return r.log.Count("listening for UDP") == 1; }, 10s));
    port = r.log.With("listening for UDP")[0]["port"].get<int>();
    ASSERT_NO_FATAL_FAILURE(SendUnits(port, packets, 9, [payload](int) { return std::string(payload, 'v'); }));
    core::UniqueLock lock(mu);
    ASSERT_TRUE(lock.WaitFor(cv, 10s, [&]() TARVO_REQUIRES(mu) { return !sequences.empty(); }));
  }

  void Release() {
    core::MutexLock lock(mu);
    released = true;
    cv.notify_all();
  }

  // Every packet of the burst, sent in order once released.
  void ExpectEveryPacketInOrder(int packets) {
    Release();
    EXPECT_TRUE(Eventually(
        [&] {
          core::MutexLock lock(mu);
          return sequences.size() == static_cast<std::size_t>(packets);
        },
        30s));
    core::MutexLock lock(mu);
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      ASSERT_EQ(sequences[i], i + 1);
    }
    EXPECT_EQ(r.log.Count("RTP sequence miss"), 0u);
  }

  // Whether the kernel granted the receive buffer the runner asked for.
  bool GrantedWhatItAsked() { return r.log.Count("UDP receive buffer is smaller than asked; a burst may be dropped") == 0; }
};

// While the publisher's send is held up, the loop goes on reading: the
// socket's queue empties into the packets waiting for the publisher, and
// once the send returns every packet follows, in order.
TEST(GstLaunchPipeline, AHeldUpSendDoesNotStopTheReading) {
  HeldSend held;
  // Far more datagrams than one read takes, well inside what may wait for
  // the publisher.
  constexpr int kPackets = 600;
  held.Burst(kPackets, 100);
  // The first access unit is held in the send; the rest leaves the socket.
  EXPECT_TRUE(Eventually([&] { return tarvo::testing::UDPQueued(held.port) == std::uint64_t{0}; }, 10s))
      << tarvo::testing::UDPQueued(held.port).value_or(0);
  {
    core::MutexLock lock(held.mu);
    EXPECT_EQ(held.sequences, (std::vector<std::uint16_t>{1, 2, 3}));
  }
  held.ExpectEveryPacketInOrder(kPackets);
}

// What waits for a held-up publisher is bounded: past 1 MiB of datagrams the
// loop stops taking more, and the rest waits in the socket's queue until the
// publisher takes its packets.
TEST(GstLaunchPipeline, WhatWaitsForAHeldUpPublisherIsBounded) {
  HeldSend held;
  // 1.5 MiB of datagrams: half as much again as may wait for the publisher.
  constexpr int kPackets = 1536;
  held.Burst(kPackets, 1024 - 12);
  if (!held.GrantedWhatItAsked()) {
    GTEST_SKIP() << "the kernel granted less receive buffer than the burst needs to wait in";
  }
  // The loop reads up to its bound and stops there: what is left stays in
  // the socket's queue (without the bound the loop would empty it, as it
  // does a smaller burst).
  std::uint64_t queued = 0;
  EXPECT_TRUE(Eventually([&] {
    const auto before = tarvo::testing::UDPQueued(held.port).value_or(0);
    std::this_thread::sleep_for(50ms);
    queued = tarvo::testing::UDPQueued(held.port).value_or(0);
    return queued == before;
  }, 10s));
  EXPECT_GT(queued, 0u);
  held.ExpectEveryPacketInOrder(kPackets);
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer
