// A vehicle of our own for the mission protocol's waits, where the vehicle
// of vehicle.js cannot be steered message by message: one UDP socket on
// 127.0.0.1 (the port read back), the agent's own frame parser over it, and
// a script that answers every message it receives. Its answers and Send go
// to the last peer that sent to it.
//
//   ScriptedVehicle vehicle([](const mavwire::DynamicMessage& m) -> ScriptedVehicle::Replies {
//     if (m.GetName() == "MISSION_COUNT") return {{"MISSION_REQUEST", R"({"seq":0})"}};
//     return {};
//   });
//   // the agent's link: {"type": "udpClient", "address": "127.0.0.1:<vehicle.port()>"}
//   vehicle.WaitFor("MISSION_ITEM", 1);
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavwire/parser.h"
#include "mavwire/test_util.h"
#include "testing/mavlink/udp_loopback.h"
#include "testing/support/scripted_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing {

class ScriptedVehicle {
 public:
  // Message names and their JSON forms, sent in order.
  using Replies = std::vector<std::pair<std::string, std::string>>;
  using Script = std::function<Replies(const mavwire::DynamicMessage&)>;
  // A received message: its name and fields.
  using Message = std::pair<std::string, nlohmann::json>;

  explicit ScriptedVehicle(Script script) : script_(std::move(script)) {
    fd_ = BoundLoopback(port_);
    mavwire::ParserConf pc;
    pc.Reader = &reader_;
    pc.Writer = &writer_;
    pc.D = mavwire::testutil::Common();
    pc.OutVersion = mavwire::Version::V2;
    pc.OutSystemId = 1;
    pc.OutComponentId = 1;
    parser_ = std::move(*mavwire::NewParser(std::move(pc)));
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedVehicle() {
    stop_.store(true);
    thread_.join();
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ScriptedVehicle(const ScriptedVehicle&) = delete;
  ScriptedVehicle& operator=(const ScriptedVehicle&) = delete;

  int port() const { return port_; }

  // Sends a message of the common set, from its JSON form.
  void Send(const std::string& name, const std::string& json) {
    auto m = mavwire::testutil::Common()->CreateMessageByName(name);
    if (!m || !(*m)->UnmarshalJSON(json)) {
      ADD_FAILURE() << "cannot make " << name << " " << json;
      return;
    }
    const std::lock_guard lock(write_mu_);
    (void)parser_->WriteMessage(std::shared_ptr<mavwire::Message>(std::move(*m)));
  }

  // Every message received so far, in order: its name and fields.
  std::vector<Message> Received() const { return received_.All(); }
  std::vector<nlohmann::json> Fields(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [n, f] : received_.Matching([&](const Message& m) { return m.first == name; })) {
      out.push_back(f);
    }
    return out;
  }
  // Waits (bounded, in real time) for at least n messages of the name.
  bool WaitFor(const std::string& name, std::size_t n) const {
    return received_.WaitFor(n, [&](const Message& m) { return m.first == name; }, kTestWait);
  }

 private:
  // Whole datagrams, handed out as the parser asks: a datagram read into a
  // smaller buffer would lose its tail.
  class SocketReader final : public mavwire::Reader {
   public:
    explicit SocketReader(ScriptedVehicle& v) : v_(v) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      while (at_ == pending_.size()) {
        if (v_.stop_.load()) {
          return Fail("stopped");
        }
        pollfd p{v_.fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) {
          continue;
        }
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        pending_.resize(65536);
        const ssize_t n =
            ::recvfrom(v_.fd_, pending_.data(), pending_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        pending_.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        at_ = 0;
        if (n > 0) {
          v_.peer_port_.store(ntohs(from.sin_port));
        }
      }
      const std::size_t k = std::min(buffer.size(), pending_.size() - at_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at_), k, buffer.begin());
      at_ += k;
      return k;
    }

   private:
    ScriptedVehicle& v_;
    std::vector<std::uint8_t> pending_;
    std::size_t at_ = 0;
  };
  class SocketWriter final : public mavwire::Writer {
   public:
    explicit SocketWriter(ScriptedVehicle& v) : v_(v) {}
    Status Write(std::span<const std::uint8_t> bytes) override {
      const int peer = v_.peer_port_.load();
      if (peer == 0) {
        return Fail("no peer yet");
      }
      return SendLoopback(v_.fd_, peer, bytes) ? Ok() : Fail("short write");
    }

   private:
    ScriptedVehicle& v_;
  };

  void run() {
    while (true) {
      auto frame = parser_->Read();
      if (!frame) {
        if (frame.error().is(mavwire::ParserError)) {
          continue;
        }
        return;
      }
      const auto* m = dynamic_cast<const mavwire::DynamicMessage*>((*frame)->GetMessage().get());
      if (m == nullptr) {
        continue;
      }
      received_.Record({m->GetName(), nlohmann::json::parse(m->MarshalJSON().value_or("null"))});
      for (const auto& [name, json] : script_(*m)) {
        Send(name, json);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> peer_port_{0};
  std::atomic<bool> stop_{false};
  SocketReader reader_{*this};
  SocketWriter writer_{*this};
  std::mutex write_mu_;
  std::unique_ptr<mavwire::Parser> parser_;
  RequestLog<Message> received_;
  std::thread thread_;
};

}  // namespace tarvo::testing
