// The client's tests' fixture: a client running PollData against the robot
// double on a thread of the test, with what it published and logged.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/mutex.h"
#include "internal/anybotics/client/client.h"
#include "testing/anybotics/robot_double.h"
#include "testing/anybotics/test_pki.h"

namespace tarvo::anybotics::testutil {

// What the client published, as JSON text per topic.
class Published {
 public:
  void Send(const std::string& topic, types::PayloadValue value) {
    auto payload = types::NewValuePayload(std::move(value));
    auto json = payload->Bytes(types::JSONPayloadCodec);
    const core::MutexLock lock(mu_);
    texts_[topic].push_back(json ? *json : "<" + std::string(json.error().what()) + ">");
  }
  std::vector<std::string> On(const std::string& topic) const {
    const core::MutexLock lock(mu_);
    auto it = texts_.find(topic);
    return it == texts_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::vector<std::string>> texts_ TARVO_GUARDED_BY(mu_);
};

// A client running PollData against the double on a thread of the test.
struct Running {
  // adjust changes the test's settings before the client is made.
  Running(const std::string& address, const testing::AnymalPki* pki,
          const std::function<void(ClientConfig&)>& adjust = {}) {
    ClientConfig config;
    config.address = address;
    config.robot_name = "dog";
    if (pki == nullptr) {
      config.is_simulation = true;
    } else {
      config.cert_path = pki->dir / "agent.crt";
      config.key_path = pki->dir / "agent.key";
      config.ca_cert_path = pki->dir / "robot-ca.pem";
    }
    config.thermal_image_types = {"tiff"};
    config.send_message = [this](const std::string& topic, types::PayloadValue value) {
      published.Send(topic, std::move(value));
    };
    config.log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    if (adjust) {
      adjust(config);
    }
    auto made = NewAnymalClient(Context::Background(), std::move(config));
    EXPECT_TRUE(made.has_value());
    client = std::move(*made);
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    thread = std::jthread([this] { client->PollData(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel();
    if (thread.joinable()) {
      thread.join();
    }
  }

  Published published;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<AnymalClient> client;
  Context ctx;
  CancelFunc cancel;
  std::jthread thread;
};

inline bool AllOpen(const testing::AnymalDouble& robot, std::size_t opens) {
  for (const testing::AnymalDouble::Stream s : testing::AnymalDouble::kStreams) {
    if (robot.Opens(s) != opens || robot.OpenStreams(s) != 1) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::anybotics::testutil
