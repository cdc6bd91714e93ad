// Helpers of the receiver's tests: a robot identity holder and the messages
// the gateway double pushes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientkit/telemetry/client.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_receiver::testutil {

// Supplies the two sides a receiver test has to play: the robot's identity and the gateway's
// messages. A test pushes a Subscribed message to give the client its id, then Relayed messages,
// and reads back from an Inbox what reached the subscriber. The number given to Relayed ties a
// pushed message to a delivered one.
inline constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterReceiver";
inline constexpr const char* kRequest = "/marmalade.v1.TelemetryGateway/RequestTelemetry";

// Holds one robot identity.
class FixedAuther final : public auth::Auther {
 public:
  FixedAuther(std::string callsign, std::string project, std::string token)
      : id_(auth::NewRobotIdentity(std::move(callsign), std::move(project), "", std::move(token), "")) {}
  // Does nothing, as does RefreshTokenCB: the identity stays as constructed, and a registered
  // refresher is not called.
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return std::shared_ptr<auth::RobotIdentity>(id_); }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::DefaultRobotIdentity> id_;
};

// The special source marks the message as carrying the subscriber id in its payload, as in
// {"subscriberId":"id-1"}.
inline ::marmalade::v1::TelemetryMessage Subscribed(const std::string& id) {
  ::marmalade::v1::TelemetryMessage m;
  m.set_source(clientkit::telemetry::kSubscribedSource);
  m.set_payload(nlohmann::json{{"subscriberId", id}}.dump());
  return m;
}

// The number n appears in payload, sequence and meta: 3 gives {"n":3}, 3 and "v3".
inline ::marmalade::v1::TelemetryMessage Relayed(const std::string& source, int n) {
  ::marmalade::v1::TelemetryMessage m;
  m.set_source(source);
  m.set_callsign("other");
  m.set_payload(nlohmann::json{{"n", n}}.dump());
  // A fixed remote time, so a test can tell it from the time of arrival.
  m.set_created(1'700'000'000'000'000'000);
  m.set_seq(static_cast<std::uint64_t>(n));
  m.set_uid("uid");
  (*m.mutable_meta())["k"] = "v" + std::to_string(n);
  return m;
}

// What a subscriber received; the record outlives the inbox, for deliveries
// that come after a test has returned.
class Inbox {
 public:
  types::TelemetryCallback Callback() {
    return [got = got_](types::TelemetryMessagePtr m) {
      const core::MutexLock lock(got->mu);
      got->messages.push_back(std::move(m));
    };
  }
  std::vector<types::TelemetryMessagePtr> Messages() {
    // Returns a copy made under the lock, so callers can walk it while deliveries go on.
    const core::MutexLock lock(got_->mu);
    return got_->messages;
  }
  // The "n" of every message received.
  std::vector<int> Numbers() {
    std::vector<int> out;
    for (const auto& m : Messages()) {
      out.push_back(std::get<nlohmann::json>(**m->Payload()->Value()).at("n").get<int>());
    }
    return out;
  }
  // True once at least n messages are there; more than n also passes, so exact contents need a
  // separate check.
  bool WaitFor(std::size_t n) {
    return tarvo::testing::Eventually([&] { return Messages().size() >= n; }, std::chrono::seconds(10));
  }

 private:
  struct Got {
    core::Mutex mu;
    std::vector<types::TelemetryMessagePtr> messages TARVO_GUARDED_BY(mu);
  };
  std::shared_ptr<Got> got_ = std::make_shared<Got>();
};

}  // namespace tarvo::kinds::telemetry_receiver::testutil
