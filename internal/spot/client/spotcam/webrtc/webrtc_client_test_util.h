// The camera's WebRTC stream against a werift camera (spotcam_camera.js)
// that serves the signalling endpoint on 127.0.0.1:31102 with a certificate
// of the robot double's root, inside a network namespace of the test's own:
// the fixture of the stream's test programs, the client's telemetry side and
// the camera's reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_https.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::testutil {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvo::testing::InPrivateNetwork;
using tarvo::testing::RobotDouble;
using webrtc::testpeers::PeerProcess;

// Bounds a single wait in the fixture. The polling helpers apply it to the whole loop and again to
// the wait inside it, so one that starts its last round just before the deadline can take nearly
// twice this long.
inline constexpr auto kWait = 30s;
// The camera lets a connection go this long after the agent's side stopped
// answering its consent checks (a real camera waits 30 s).
inline constexpr auto kCameraConsent = 5s;
// Goes to both ends: the HTTP client sends it and the camera process is started with it, so
// NextRequest can expect a request to be marked as authorized.
inline constexpr char kToken[] = "camera-token-5f1d0c";

// The Spot component's telemetry side: every message sent, by topic.
class TelemetrySink final : public SpotSourcer {
 public:
  // Answering false and dropping the plain and value messages leaves telemetry messages as the
  // sole thing a test can observe through this sink.
  bool IsSubscribed(std::initializer_list<std::string_view>) override { return false; }
  void SendValueMessage(std::string_view, std::shared_ptr<const google::protobuf::Message>,
                        const std::map<std::string, std::string>&) override {}
  void SendPlainValue(std::string_view, const json&) override {}
  // Wakes all waiters, because one condition variable serves every topic and a waiter on another
  // topic could otherwise take the notification.
  void SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) override {
    core::MutexLock lock(mu_);
    sent_[topic].push_back(message);
    changed_.notify_all();
  }

  // The first n messages on topic, once there are that many (fewer when the
  // time runs out).
  std::vector<types::TelemetryMessagePtr> Wait(const std::string& topic, std::size_t n) {
    // Nothing is consumed: n counts from the first message ever sent on the topic, so a later call
    // must ask for a larger n to see newer ones. With five messages stored, n = 3 returns the
    // first three at once, while n = 8 waits out the time and returns the five.
    core::UniqueLock lock(mu_);
    lock.WaitFor(changed_, kWait, [&]() TARVO_REQUIRES(mu_) { return sent_[topic].size() >= n; });
    auto& all = sent_[topic];
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size()))};
  }
  std::size_t Count(const std::string& topic) {
    core::MutexLock lock(mu_);
    return sent_[topic].size();
  }

 private:
  core::Mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<types::TelemetryMessagePtr>> sent_ TARVO_GUARDED_BY(mu_);
};

// Gives an empty list when the message has no value, when the value holds something other than an
// object, and when the object is not an rtp::Payload. A test that expects packets therefore has to
// check the size before it indexes.
inline std::vector<rtp::WirePacketPtr> PacketsOf(const types::TelemetryMessagePtr& message) {
  auto value = message->Payload()->Value();
  if (!value) {
    return {};
  }
  const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
  const auto* unit = object != nullptr ? dynamic_cast<const rtp::Payload*>(object->get()) : nullptr;
  return unit != nullptr ? unit->Packets() : std::vector<rtp::WirePacketPtr>{};
}

// SDP lines end in CR LF and getline removes just the LF, so the CR is cut here to let tests
// compare whole lines. For example, "a=mid:0\r\n" with the prefix "a=mid:" yields "a=mid:0".
inline std::vector<std::string> LinesStartingWith(const std::string& sdp, const std::string& prefix) {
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

// Fixture whose steps build on one another: SetUp makes the robot double, the log and the HTTP
// client, StartCamera needs the robot for its certificate, and MakeClient needs the HTTP client.
// The helpers after them read the camera's reports or the captured log.
class SpotcamWebrtc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the private namespace SetUp stops here without failing, and robot_, log_out_ and
    // http_ stay null. A test body has to look at outside_ before it calls a helper.
    if (!InPrivateNetwork()) {
      outside_ = true;
      return;
    }
    webrtc::UseLoopbackOnlyForTests(true);
    auto robot = RobotDouble::Start();
    // A fatal failure here ends SetUp before log_out_ exists. GoogleTest then skips the test body
    // but still runs TearDown, which is why TearDown checks log_out_ for null.
    ASSERT_TRUE(robot) << robot.error().what();
    robot_ = std::move(*robot);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    // The robot's root certificate is passed in because StartCamera has its certificate issued by
    // that same robot.
    http_ = NewHttpClient([] { return std::string(kToken); }, "https://127.0.0.1:443", log_, robot_->root_pem());
  }
  void TearDown() override {
    if (HasFailure() && log_out_ != nullptr) {
      for (const auto& line : log_out_->lines()) {
        std::cerr << line;
      }
    }
    // The client goes first, while the camera still runs and while http_, whose bare pointer it
    // was given, is alive. The loopback switch is set back once both sides are gone.
    client_.reset();
    camera_.reset();
    webrtc::UseLoopbackOnlyForTests(false);
  }

  // The camera on 127.0.0.1:31102, the GETs answered by `offers` in turn.
  void StartCamera(const json& offers = json::array(), const json& track_ids = json::object()) {
    // The certificate and key must be on disk before the process starts, since it is handed their
    // paths and not their contents.
    const auto certificate = robot_->IssueServerCertificate({});
    tarvo::testing::WriteFile(dir_.path() + "/cert.pem", certificate.cert_pem);
    tarvo::testing::WriteFile(dir_.path() + "/key.pem", certificate.key_pem);
    auto camera = PeerProcess::Start("spotcam_camera.js",
                                     {{"https",
                                       {{"port", 31102},
                                        {"cert", dir_.path() + "/cert.pem"},
                                        {"key", dir_.path() + "/key.pem"},
                                        {"token", kToken}}},
                                      {"offers", offers},
                                      {"trackIds", track_ids},
                                      {"consentTimeout", kCameraConsent.count()}},
                                     "werift");
    ASSERT_TRUE(camera) << camera.error().what();
    camera_ = std::move(*camera);
    // Returning before this report would let the client's first request arrive while the port is
    // still closed, and a test would then see a retry it did not ask for.
    ASSERT_TRUE(camera_->Next("listening", kWait)) << "the camera does not listen";
  }

  // The defaults are the client's own backoff limits; a test that provokes retries can pass
  // shorter ones. The client gets a bare pointer to http_ but shares sink_, so the test can go on
  // reading the telemetry.
  void MakeClient(std::function<void()> after_teardown = {},
                  std::chrono::steady_clock::duration min_backoff = kMinRetryStartStreamBackoff,
                  std::chrono::steady_clock::duration max_backoff = kMaxRetryStartStreamBackoff) {
    client_ = NewWebrtcClient({.httpClient = http_.get(),
                               .sourcer = sink_,
                               .log = log_,
                               .minRetryStartStreamBackoff = min_backoff,
                               .maxRetryStartStreamBackoff = max_backoff,
                               .afterRestartTeardown = std::move(after_teardown)});
  }

  // The next request the camera saw, checked for its token.
  json NextRequest() {
    auto request = camera_->Next("request", kWait);
    EXPECT_TRUE(request) << "no request reached the camera";
    // An empty object lets the test go on to report its failure instead of dereferencing a missing
    // request.
    if (!request) {
      return json::object();
    }
    EXPECT_TRUE((*request)["authorized"].get<bool>()) << request->dump();
    EXPECT_EQ((*request)["path"], "/h264.sdp");
    return *request;
  }

  // Waits until the camera holds `open` connections (not closed, failed or
  // disconnected).
  bool CameraPeersReach(int open) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      // One command is sent for one report read, so the answers stay paired with the questions.
      // The match is exact: with two connections open, waiting for one goes on until the other has
      // ended.
      camera_->Send({{"cmd", "count"}});
      auto count = camera_->Next("count", kWait);
      if (!count) {
        return false;
      }
      if ((*count)["open"].get<int>() == open) {
        return true;
      }
      std::this_thread::sleep_for(50ms);  // asks again for the camera's own report
    }
    return false;
  }

  // Waits for the camera's next connection to come up.
  bool CameraConnected() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      // Other states, such as those on the way to a connection, are passed over. A wait that
      // yields nothing falls through to the deadline check.
      auto state = camera_->Next("state", kWait);
      if (state && (*state)["state"] == "connected") {
        return true;
      }
    }
    return false;
  }

  // The log lines with the message, parsed.
  std::vector<json> Logged(std::string_view msg) const {
    std::vector<json> out;
    for (const auto& line : log_out_->lines()) {
      // Parsing without exceptions marks a line that is not JSON as discarded, so it is skipped
      // rather than ending the test.
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.value("msg", "") == msg) {
        out.push_back(parsed);
      }
    }
    return out;
  }
  bool WaitLogged(std::string_view msg, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Counts from the start of the test and not from this call: to wait for a second retry, pass n
    // = 2 even if the first one has already been seen.
    while (Logged(msg).size() < n) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(5ms);  // polls the log for the event itself
    }
    return true;
  }

  bool outside_ = false;
  // Declared before camera_, so the directory with the certificate files is destroyed after the
  // process that was given their paths.
  tarvo::testing::TempDir dir_;
  std::unique_ptr<RobotDouble> robot_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<TelemetrySink> sink_ = std::make_shared<TelemetrySink>();
  std::unique_ptr<PeerProcess> camera_;
  std::unique_ptr<WebrtcClient> client_;
};

// Logged compares whole messages, so this text has to equal the client's log message character for
// character.
inline constexpr char kRetryLine[] = "error starting spotcam webrtc stream; retrying after backing off...";

}  // namespace tarvo::spot::testutil
