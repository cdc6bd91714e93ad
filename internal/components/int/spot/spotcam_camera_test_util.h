// The Spot CAM of the Spot component's stream tests: the werift camera
// (spotcam_camera.js) serving the signalling endpoint on 127.0.0.1:31102
// with a certificate of the robot double's root and the robot's one login
// token, inside the test's own network namespace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bosdyn/api/auth.pb.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "testing/spot/robot_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::testutil {

inline constexpr std::chrono::seconds kCameraWait{30};
// The camera lets a connection go this long after the agent's side stopped
// answering its consent checks (a real camera waits 30 s).
inline constexpr std::chrono::seconds kCameraConsent{5};

// Answers every good login of the robot with one token from now on, and
// returns it: the camera takes only that one.
inline std::string OneLoginToken(::tarvo::testing::RobotDouble& robot) {
  using ::tarvo::testing::RobotDouble;
  const std::string token = robot.IssueToken(std::chrono::hours(24));
  robot.Handle(kGetAuthToken, [token](const RobotDouble::Call& call) {
    bosdyn::api::GetAuthTokenRequest request;
    bosdyn::api::GetAuthTokenResponse login;
    if (call.Request(request) && request.username() == kUser && request.password() == kPassword) {
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
      login.set_token(token);
    } else {
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_INVALID_LOGIN);
    }
    return RobotDouble::Reply::Of(login);
  });
  return token;
}

class Camera {
 public:
  // Starts the camera into out, answering the GETs by `offers` in turn (see
  // spotcam_camera.js), then with offers. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  static void Start(const ::tarvo::testing::RobotDouble& robot, const std::string& token,
                    const ::tarvo::testing::TempDir& dir, std::unique_ptr<Camera>& out,
                    const nlohmann::json& offers = nlohmann::json::array()) {
    const auto certificate = robot.IssueServerCertificate({});
    ::tarvo::testing::WriteFile(dir.path() + "/camera-cert.pem", certificate.cert_pem);
    ::tarvo::testing::WriteFile(dir.path() + "/camera-key.pem", certificate.key_pem);
    auto process = webrtc::testpeers::PeerProcess::Start(
        "spotcam_camera.js",
        {{"https",
          {{"port", 31102},
           {"cert", dir.path() + "/camera-cert.pem"},
           {"key", dir.path() + "/camera-key.pem"},
           {"token", token}}},
         {"offers", offers},
         {"consentTimeout", kCameraConsent.count()}},
        "werift");
    ASSERT_TRUE(process) << process.error().what();
    ASSERT_TRUE((*process)->Next("listening", kCameraWait)) << "the camera does not listen";
    out.reset(new Camera(std::move(*process)));
  }

  webrtc::testpeers::PeerProcess& process() { return *process_; }

  // The offers asked for so far (GETs), every request checked for the
  // login's token.
  std::size_t Gets() {
    while (auto request = process_->Next("request", std::chrono::milliseconds(0))) {
      EXPECT_TRUE((*request)["authorized"].get<bool>()) << request->dump();
      if ((*request)["method"] == "GET") {
        ++gets_;
      }
    }
    return gets_;
  }
  // Until at least n offers were asked for.
  bool WaitForGets(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kCameraWait;
    while (Gets() < n) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the camera's report of its requests
    }
    return true;
  }

  // Until the camera's next connection is up.
  bool Connected() {
    const auto until = std::chrono::steady_clock::now() + kCameraWait;
    while (std::chrono::steady_clock::now() < until) {
      auto state = process_->Next("state", kCameraWait);
      if (state && (*state)["state"] == "connected") {
        return true;
      }
    }
    return false;
  }

  // Until the camera holds `open` connections (not closed, failed or
  // disconnected), as it reports them when asked. The camera lets a
  // connection go kCameraConsent after the agent's side stopped answering
  // its consent checks.
  bool PeersReach(int open, std::chrono::milliseconds within = kCameraWait) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (Peers() == open) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asks again for the camera's own report
    }
    return false;
  }
  // The connections the camera holds now; -1 when it does not answer.
  int Peers() {
    process_->Send({{"cmd", "count"}});
    auto count = process_->Next("count", kCameraWait);
    return count ? (*count)["open"].get<int>() : -1;
  }

 private:
  explicit Camera(std::unique_ptr<webrtc::testpeers::PeerProcess> process) : process_(std::move(process)) {}

  std::unique_ptr<webrtc::testpeers::PeerProcess> process_;
  std::size_t gets_ = 0;
};

}  // namespace tarvo::kinds::spot::testutil
