// The vehicle of vehicle.js as a child process of a test: started over one
// link, read back through the frames it logged, ended with SIGTERM (and
// waited for) when the object goes.
//
//   testing::Vehicle vehicle(dir, {"udp-listen", "--heartbeat-ms", "200"});
//   auto port = vehicle.ListeningPort();              // its port, read back
//   ASSERT_TRUE(vehicle.WaitForFrames([](auto& frames) { ... }));
//
// TARVO_MAVLINK_VEHICLE names the program and TARVO_MAVLINK_MODULES the
// node_modules folder of node-mavlink (scripts/install-deps).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/peer_cache.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace tarvo::testing {

class Vehicle {
 public:
  // Runs vehicle.js with args, its frames logged to dir/vehicle-N.jsonl and
  // its output to dir/vehicle-N.out.
  Vehicle(const std::string& dir, std::vector<std::string> args) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    log_ = dir + "/vehicle-" + std::to_string(n) + ".jsonl";
    out_ = dir + "/vehicle-" + std::to_string(n) + ".out";
    std::vector<std::string> argv = {"node", std::string(TARVO_MAVLINK_VEHICLE)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--log");
    argv.push_back(log_);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("NODE_PATH=", 0) != 0) {
        vars.emplace_back(*e);
      }
    }
    vars.push_back("NODE_PATH=" + PeerCacheDir() + "/mavlink-peers/node_modules");
    std::vector<char*> a;
    std::vector<char*> v;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : vars) v.push_back(s.data());
    a.push_back(nullptr);
    v.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, a.data(), v.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Vehicle() { Stop(); }
  Vehicle(const Vehicle&) = delete;
  Vehicle& operator=(const Vehicle&) = delete;

  bool started() const { return pid_ > 0; }

  // Ends the program and waits for it.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // The JSON lines the program printed so far.
  std::vector<nlohmann::json> Printed() const { return Lines(out_); }
  // The port it listens on, once it says; nothing when it does not in time.
  std::optional<int> ListeningPort() const {
    std::optional<int> port;
    (void)Eventually(
        [&] {
          for (const auto& line : Printed()) {
            if (line.contains("listening")) {
              port = line["listening"].get<int>();
            }
          }
          return port.has_value();
        },
        kTestWait);
    return port;
  }
  // Every frame it received so far, in order.
  std::vector<nlohmann::json> Frames() const { return Lines(log_); }
  // Waits (bounded) until accept takes the frames received so far.
  bool WaitForFrames(const std::function<bool(const std::vector<nlohmann::json>&)>& accept,
                     std::chrono::milliseconds within = kTestWait) const {
    return Eventually([&] { return accept(Frames()); }, within);
  }
  // What it wrote besides its JSON lines (node's errors), for a failure's
  // message.
  std::string Output() const { return ReadFile(out_); }

 private:
  static std::vector<nlohmann::json> Lines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        out.push_back(std::move(j));
      }
    }
    return out;
  }

  std::string log_;
  std::string out_;
  pid_t pid_ = -1;
};

}  // namespace tarvo::testing
