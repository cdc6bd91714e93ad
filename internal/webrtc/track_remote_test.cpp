// The receive path of PeerConnection: a werift camera offers an H.264 video
// and an Opus audio track; the connection answers receive-only with the
// receive codecs alone and hands out each track with its ids, codec and RTP.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"

namespace tarvo::webrtc {
namespace {

using namespace std::chrono_literals;
using testpeers::PeerProcess;

constexpr auto kWait = 20s;

std::vector<RTPCodecParameters> CameraCodecs() {
  return {
      {.MimeType = "audio/opus", .ClockRate = 48000, .Channels = 2, .SDPFmtpLine = "minptime=10;useinbandfec=1",
       .PayloadType = 111},
      {.MimeType = "video/H264",
       .ClockRate = 90000,
       .SDPFmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       .Feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}},
       .PayloadType = 0},
  };
}

std::vector<std::string> LinesStartingWith(const std::string& sdp, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

// The tracks a connection reports, by id.
struct TrackInbox {
  core::Mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<TrackRemote>> tracks TARVO_GUARDED_BY(mu);

  void Take(std::shared_ptr<TrackRemote> track) {
    core::MutexLock lock(mu);
    tracks[track->ID()] = std::move(track);
    changed.notify_all();
  }
  std::shared_ptr<TrackRemote> Wait(const std::string& id) {
    core::UniqueLock lock(mu);
    lock.WaitFor(changed, kWait, [&]() TARVO_REQUIRES(mu) { return tracks.contains(id); });
    return tracks.contains(id) ? tracks[id] : nullptr;
  }
};

class RemoteTracks : public ::testing::Test {
 protected:
  void SetUp() override { UseLoopbackOnlyForTests(true); }
  void TearDown() override { UseLoopbackOnlyForTests(false); }

  // Answers the camera's offer; the answer's SDP.
  std::string Answer(PeerConnection& pc, PeerProcess& camera) {
    camera.Send({{"cmd", "offer"}});
    auto offer = camera.Next("offer", kWait);
    if (!offer) {
      ADD_FAILURE() << "the camera made no offer";
      return "";
    }
    EXPECT_TRUE(pc.SetRemoteDescription({SDPType::kOffer, (*offer)["sdp"].get<std::string>()}));
    auto answer = pc.CreateAnswer();
    EXPECT_TRUE(answer) << answer.error().what();
    if (!answer) {
      return "";
    }
    EXPECT_TRUE(pc.SetLocalDescription(*answer));
    EXPECT_TRUE(pc.WaitGatheringComplete(Context::Background(), kWait));
    auto complete = pc.LocalDescription();
    EXPECT_TRUE(complete);
    camera.Send({{"cmd", "answer"}, {"sdp", complete->SDP}});
    return complete->SDP;
  }
};

TEST_F(RemoteTracks, TheAnswerReceivesTheTwoCodecsAndTheTracksCarryTheirIdsCodecsAndRTP) {
  auto camera = PeerProcess::Start("spotcam_camera.js", {{"streamId", "cam-stream"}}, "werift");
  ASSERT_TRUE(camera) << camera.error().what();
  auto pc = PeerConnection::New({.ReceiveCodecs = CameraCodecs()}, logging::Logger());
  ASSERT_TRUE(pc) << pc.error().what();
  TrackInbox inbox;
  (*pc)->OnTrack([&](std::shared_ptr<TrackRemote> track) { inbox.Take(std::move(track)); });

  const std::string answer = Answer(**pc, **camera);
  // Receive-only, the offer's payload numbers, nothing but the two codecs.
  EXPECT_EQ(LinesStartingWith(answer, "a=rtpmap:"),
            (std::vector<std::string>{"a=rtpmap:96 H264/90000", "a=rtpmap:111 OPUS/48000/2"}))
      << answer;
  EXPECT_EQ(LinesStartingWith(answer, "a=recvonly").size(), 2u) << answer;
  EXPECT_TRUE(LinesStartingWith(answer, "a=sendrecv").empty() && LinesStartingWith(answer, "a=sendonly").empty());
  EXPECT_FALSE(LinesStartingWith(answer, "a=candidate:").empty()) << answer;
  const auto fmtp = LinesStartingWith(answer, "a=fmtp:96 ");
  ASSERT_EQ(fmtp.size(), 1u) << answer;
  for (const char* parameter : {"level-asymmetry-allowed=1", "packetization-mode=1", "profile-level-id=42e01f"}) {
    EXPECT_NE(fmtp[0].find(parameter), std::string::npos) << fmtp[0];
  }
  const auto feedback = LinesStartingWith(answer, "a=rtcp-fb:96 ");
  for (const char* fb : {"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 ccm fir", "a=rtcp-fb:96 goog-remb"}) {
    EXPECT_NE(std::find(feedback.begin(), feedback.end(), fb), feedback.end()) << fb << "\n" << answer;
  }

  struct Expected {
    const char* id;
    const char* mime;
    int payload;
  };
  for (const Expected& e : {Expected{"video", "video/H264", 96}, Expected{"audio", "audio/opus", 111}}) {
    SCOPED_TRACE(e.id);
    auto track = inbox.Wait(e.id);
    ASSERT_NE(track, nullptr) << "no track " << e.id;
    EXPECT_EQ(track->StreamID(), "cam-stream");
    EXPECT_EQ(track->Codec().MimeType, e.mime);
    EXPECT_EQ(track->Codec().PayloadType, e.payload);
    char buffer[1500];
    for (int i = 0; i < 5; ++i) {
      auto read = track->ReadRTP(buffer);
      ASSERT_TRUE(read) << read.error().what();
      ASSERT_GE(*read, 12u);
      EXPECT_EQ(static_cast<unsigned char>(buffer[0]) >> 6, 2) << "RTP version";
      EXPECT_EQ(buffer[1] & 0x7f, e.payload);
    }
  }

  // A read under way ends when the connection closes.
  auto video = inbox.Wait("video");
  ASSERT_NE(video, nullptr);
  (*pc)->Close();
  char buffer[1500];
  Result<std::size_t> read = std::size_t{0};
  for (int i = 0; i < 2000 && read; ++i) {
    read = video->ReadRTP(buffer);  // what was queued before the close, then the end
  }
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrTrackEnded)) << read.error().what();
}

TEST_F(RemoteTracks, OfferedCodecsBeyondTheReceiveCodecsAreLeftOutAndATrackCanBeClosedByItsReader) {
  // VP8 offered first: the answer takes H.264 alone.
  auto camera = PeerProcess::Start("spotcam_camera.js", {{"vp8", true}}, "werift");
  ASSERT_TRUE(camera) << camera.error().what();
  auto pc = PeerConnection::New({.ReceiveCodecs = CameraCodecs()}, logging::Logger());
  ASSERT_TRUE(pc) << pc.error().what();
  TrackInbox inbox;
  (*pc)->OnTrack([&](std::shared_ptr<TrackRemote> track) { inbox.Take(std::move(track)); });
  const std::string answer = Answer(**pc, **camera);
  EXPECT_EQ(LinesStartingWith(answer, "a=rtpmap:"),
            (std::vector<std::string>{"a=rtpmap:96 H264/90000", "a=rtpmap:111 OPUS/48000/2"}))
      << answer;
  EXPECT_EQ(LinesStartingWith(answer, "m=video "), std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 96"}) << answer;

  auto video = inbox.Wait("video");
  ASSERT_NE(video, nullptr);
  video->Close();
  char buffer[1500];
  auto read = video->ReadRTP(buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrTrackEnded));
  (*pc)->Close();
}

}  // namespace
}  // namespace tarvo::webrtc
