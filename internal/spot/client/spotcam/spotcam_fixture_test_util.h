// The fixture of the camera client's pan-tilt-zoom, audio and media-log
// tests: a client on a logged-in robot double whose camera answers with its
// defaults, its services bootstrapped, a sourcer that keeps what it is sent,
// and robot functions that record their calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <google/protobuf/message_lite.h>

#include "bosdyn/api/geometry.pb.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/test_robot.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/log_entries.h"

namespace tarvo::spot::testing {

// Keeps every plain value sent; subscribed to the pose topic on demand.
class PlainValueSourcer final : public SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view> topics) override {
    return subscribed && std::find(topics.begin(), topics.end(), kPtzPoseTopic) != topics.end();
  }
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> /*value*/,
                        const std::map<std::string, std::string>& /*metadata*/) override {
    core::MutexLock held(mu_);
    sent_.push_back({std::string(topic), nullptr});
  }
  void SendPlainValue(std::string_view topic, const nlohmann::json& value) override {
    core::MutexLock held(mu_);
    sent_.push_back({std::string(topic), value});
  }
  struct Sent {
    std::string topic;
    nlohmann::json value;
  };
  std::vector<Sent> sent() const {
    core::MutexLock held(mu_);
    return sent_;
  }

  std::atomic<bool> subscribed{false};

 private:
  mutable core::Mutex mu_;
  std::vector<Sent> sent_ TARVO_GUARDED_BY(mu_);
};

// One call of the body-turning function.
struct GoToCall {
  std::string frame;
  bosdyn::api::SE2Pose pose;
  std::chrono::nanoseconds timeout{0};
};

class SpotcamFixture : public LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    ASSERT_FALSE(HasFailure());
    cam_ = std::make_unique<tarvo::testing::RobotSpotCam>(*robot_);
    cam_->Defaults();
    sourcer_ = std::make_shared<PlainValueSourcer>();
    client_ = Build();
    ASSERT_NE(client_, nullptr);
    client_->OfferServices(services_.face());
  }

  // A client with the mount offsets 144 (pan) and 7 (tilt).
  std::unique_ptr<SpotcamClient> Build(SpotcamClientSettings settings = {}) {
    settings.dial = Dial();
    settings.sourcer = sourcer_;
    settings.log = log_;
    settings.panOffset = 144;
    settings.tiltOffset = 7;
    auto client = NewSpotcamClient(Context::Background(), std::move(settings));
    EXPECT_TRUE(client.has_value()) << client.error().what();
    if (!client) {
      return nullptr;
    }
    (*client)->SetRedialClient(NewRedialClient([this] { ++redials_; }, log_));
    (*client)->SetGoToFunc([this](const Context& ctx, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                                  std::chrono::nanoseconds timeout) -> Status {
      {
        core::MutexLock held(mu_);
        go_to_calls_.push_back({frame, pose, timeout});
      }
      return go_to_ ? go_to_(ctx) : Status(Ok());
    });
    (*client)->SetIsUndockedFunc([this](const Context&) -> Result<bool> {
      ++undocked_queries_;
      return undocked_;
    });
    return std::move(*client);
  }

  // The one answer of a service call.
  types::CallableResponse CallOnce(const std::string& name, const std::string& payload,
                                   const Context& ctx = Context::Background()) {
    auto answers = services_.Call(name, payload, ctx);
    EXPECT_TRUE(services_.closed) << name;
    EXPECT_EQ(answers.size(), 1U) << name;
    return answers.empty() ? types::CallableResponse{} : answers.front();
  }

  // Answers every later call of the method with reply, in place of the
  // camera's handler.
  void Override(const char* method, tarvo::testing::RobotDouble::Reply reply) {
    robot_->Handle(method, [reply = std::move(reply)](const tarvo::testing::RobotDouble::Call&) { return reply; });
  }
  void Override(const char* method, const google::protobuf::MessageLite& response) {
    Override(method, tarvo::testing::RobotDouble::Reply::Of(response));
  }

  template <typename Request>
  std::vector<Request> Sent(const char* method) const {
    return cam_->Sent<Request>(method);
  }

  std::vector<GoToCall> GoToCalls() const {
    core::MutexLock held(mu_);
    return go_to_calls_;
  }

  std::unique_ptr<tarvo::testing::RobotSpotCam> cam_;
  std::shared_ptr<PlainValueSourcer> sourcer_;
  std::unique_ptr<SpotcamClient> client_;
  AddedServices services_;
  std::atomic<int> redials_{0};
  // What the robot functions answer: undocked, and the turn's result (Ok()
  // when unset).
  Result<bool> undocked_ = true;
  std::function<Status(const Context&)> go_to_;
  std::atomic<int> undocked_queries_{0};
  mutable core::Mutex mu_;
  std::vector<GoToCall> go_to_calls_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::spot::testing
