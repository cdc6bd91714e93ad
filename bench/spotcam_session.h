// What the camera payload's benchmarks share: the robot double with its
// camera services, a login over TLS, and a camera client whose ten dialled
// connections are kept in dial order, so that a bare call can go over the
// connection the client's own service uses. A benchmark fills the camera and
// the settings it needs, then calls Connect and checks error().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_spotcam.h"

namespace tarvo::bench {

class SpotcamSession {
 public:
  // The connections the client dials, one per camera service.
  static constexpr std::size_t kChannels = 10;

  // Starts the double with its camera answering its defaults.
  SpotcamSession() {
    auto started = testing::RobotDouble::Start();
    if (!started) {
      error_ = started.error().what();
      return;
    }
    robot = std::move(*started);
    (void)robot->AnswerLogin();
    cam = std::make_unique<testing::RobotSpotCam>(*robot);
    cam->Defaults();
  }
  SpotcamSession(const SpotcamSession&) = delete;
  SpotcamSession& operator=(const SpotcamSession&) = delete;

  // Logs in and builds the client with the settings (its log and dial are
  // the session's), keeping every connection it dials.
  void Connect(spot::SpotcamClientSettings settings) {
    if (!error_.empty()) {
      return;
    }
    auto logged_in = spot::NewAuthClient(robot->address(), logging::Nop(), robot->root_pem());
    if (!logged_in || !(*logged_in)->Authenticate(Context::Background(), "user", "password")) {
      error_ = "login failed";
      return;
    }
    auth = std::move(*logged_in);
    settings.log = logging::Nop();
    settings.dial = [this](std::string_view authority) -> Result<spot::Channel> {
      auto channel = auth->Dial(authority);
      if (channel) {
        channels.push_back(*channel);
      }
      return channel;
    };
    auto made = spot::NewSpotcamClient(Context::Background(), settings);
    if (!made || channels.size() != kChannels) {
      error_ = "the client was not built";
      return;
    }
    client = std::move(*made);
    client->SetRedialClient(spot::NewRedialClient([] {}, logging::Nop()));
  }

  // Empty while everything above is up.
  const std::string& error() const { return error_; }

  std::unique_ptr<testing::RobotDouble> robot;
  std::unique_ptr<testing::RobotSpotCam> cam;
  std::unique_ptr<spot::AuthClient> auth;
  std::vector<spot::Channel> channels;  // in dial order
  std::unique_ptr<spot::SpotcamClient> client;

 private:
  std::string error_;
};

}  // namespace tarvo::bench
