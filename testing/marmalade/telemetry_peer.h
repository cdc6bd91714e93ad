// A grpc-js peer of the telemetry gateway's tests (telemetry_peer.js), whose
// lines are gathered as they come.
#pragma once

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "testing/gateway/node_peer.h"
#include "testing/marmalade/loopback_gateway.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing::marmalade {

// A grpc-js peer whose lines are gathered as they come. Its end ends the
// gateway first, so that every call of the peer ends and it exits.
class Peer {
 public:
  Peer(LoopbackGateway& gw, const std::string& mode, const nlohmann::json& args)
      : gw_(gw),
        peer_(fmt::format("NODE_PATH='{}' node '{}' '{}' '{}' {} '{}'", gateway::NodeModules("grpc-peers"),
                          TARVO_TELEMETRY_PEER, TARVO_TELEMETRY_PROTO_DIR, gw.Address(), mode, args.dump())) {
    reader_ = std::jthread([this] {
      while (auto line = peer_.Next()) {
        const core::MutexLock lock(mu_);
        lines_.push_back(std::move(*line));
      }
    });
  }
  ~Peer() {
    gw_.Shutdown();
    reader_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The lines of the event (of receiver rx, when given), in order.
  std::vector<nlohmann::json> Events(const std::string& event, int rx = -1) {
    const core::MutexLock lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      if (line.is_object() && line.value("event", "") == event && (rx < 0 || line.value("rx", -1) == rx)) {
        out.push_back(line);
      }
    }
    return out;
  }
  bool WaitFor(const std::string& event, std::size_t count, int rx = -1) {
    return Eventually([&] { return Events(event, rx).size() >= count; }, kTestWait);
  }
  // The subscriber id of receiver rx.
  std::string ID(int rx = -1) {
    if (!WaitFor("subscribed", 1, rx)) {
      return "";
    }
    return Events("subscribed", rx).front().value("id", "");
  }
  std::string Output() { return peer_.output(); }

 private:
  LoopbackGateway& gw_;
  gateway::NodePeer peer_;
  core::Mutex mu_;
  std::vector<nlohmann::json> lines_ TARVO_GUARDED_BY(mu_);
  std::jthread reader_;
};

}  // namespace tarvo::testing::marmalade
