// A WebRTC peer of another stack, run as a child process from one of the
// scripts beside this file: one JSON object per line on its standard input
// and output. The npm packages come from the install cache that
// scripts/install-deps fills; a missing package fails the test that needs it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "testing/support/peer_cache.h"

extern char** environ;

namespace tarvo::webrtc::testpeers {

// Where scripts/install-deps puts the npm peers.
inline std::string NodeModulesDir() {
  return ::tarvo::testing::PeerCacheDir() + "/webrtc-peers/node_modules";
}

inline std::string ScriptPath(const std::string& name) { return std::string(TARVO_WEBRTC_PEERS_DIR) + "/" + name; }

class PeerProcess {
 public:
  // Starts `node script argument` (or `prefix... node script argument`)
  // with the peers' packages on its module path. Fails clearly when node or
  // the package is missing.
  static Result<std::unique_ptr<PeerProcess>> Start(const std::string& script, const nlohmann::json& argument,
                                                    const std::string& package,
                                                    const std::vector<std::string>& prefix = {}) {
    const std::string modules = NodeModulesDir();
    if (!std::filesystem::exists(modules + "/" + package)) {
      return Fail("the npm package {} is not installed in {}: run scripts/install-deps", package, modules);
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return Fail("failed to make pipes for {}", script);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = prefix;
    argv_text.insert(argv_text.end(), {"node", ScriptPath(script), argument.dump()});
    std::vector<char*> argv;
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NODE_PATH=")) {
        env_text.emplace_back(*e);
      }
    }
    env_text.push_back("NODE_PATH=" + modules);
    std::vector<char*> envp;
    for (auto& e : env_text) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return Fail("failed to start {} for {}: {}", argv_text[0], script, std::strerror(rc));
    }
    return std::unique_ptr<PeerProcess>(new PeerProcess(pid, in[1], out[0]));
  }

  ~PeerProcess() {
    Kill();
    reader_.join();
    close(out_);
  }

  pid_t pid() const {
    core::MutexLock lock(write_mu_);
    return pid_;
  }

  void Send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    core::MutexLock lock(write_mu_);
    if (in_ >= 0) {
      [[maybe_unused]] auto n = write(in_, line.data(), line.size());
    }
  }

  // The next line whose "event" is event (earlier lines of other events are
  // kept for later calls), or nothing when the time runs out or the process
  // ended.
  std::optional<nlohmann::json> Next(const std::string& event, std::chrono::milliseconds timeout) {
    core::UniqueLock lock(mu_);
    std::optional<nlohmann::json> found;
    lock.WaitFor(changed_, timeout, [&]() TARVO_REQUIRES(mu_) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->value("event", "") == event) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // Whether a line whose "event" is event has come, waiting at most timeout;
  // the line stays for Next.
  bool Has(const std::string& event, std::chrono::milliseconds timeout) {
    core::UniqueLock lock(mu_);
    bool found = false;
    lock.WaitFor(changed_, timeout, [&]() TARVO_REQUIRES(mu_) {
      found = std::any_of(lines_.begin(), lines_.end(),
                          [&](const nlohmann::json& line) { return line.value("event", "") == event; });
      return found || ended_;
    });
    return found;
  }

  // Ends the process at once (SIGKILL) and reaps it.
  void Kill() {
    core::MutexLock lock(write_mu_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
  }

 private:
  PeerProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {
    reader_ = std::thread([this] { ReadLines(); });
  }

  void ReadLines() {
    std::string buffer;
    char chunk[4096];
    while (true) {
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        auto parsed = nlohmann::json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (!parsed.is_discarded()) {
          core::MutexLock lock(mu_);
          lines_.push_back(std::move(parsed));
          changed_.notify_all();
        }
      }
    }
    core::MutexLock lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  mutable core::Mutex write_mu_;
  pid_t pid_ TARVO_GUARDED_BY(write_mu_);
  int in_ TARVO_GUARDED_BY(write_mu_);
  int out_;  // read by the reader thread alone until the destructor joins it
  core::Mutex mu_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> lines_ TARVO_GUARDED_BY(mu_);
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  std::thread reader_;
};

// A STUN/TURN server (coturn) on 127.0.0.1, stopped with SIGTERM.
class TurnServer {
 public:
  static Result<std::unique_ptr<TurnServer>> Start(int port, int min_port, int max_port, const std::string& user,
                                                   const std::string& password) {
    if (access("/usr/bin/turnserver", X_OK) != 0) {
      return Fail("coturn is not installed (/usr/bin/turnserver): run scripts/install-deps");
    }
    std::vector<std::string> argv_text = {"/usr/bin/turnserver",
                                          "-n",
                                          "--listening-ip=127.0.0.1",
                                          "--relay-ip=127.0.0.1",
                                          "--listening-port=" + std::to_string(port),
                                          "--min-port=" + std::to_string(min_port),
                                          "--max-port=" + std::to_string(max_port),
                                          "--lt-cred-mech",
                                          "--user=" + user + ":" + password,
                                          "--realm=tarvo.test",
                                          "--no-tls",
                                          "--no-dtls",
                                          "--no-cli",
                                          "--allow-loopback-peers",
                                          "--log-file=stdout",
                                          "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      return Fail("failed to start turnserver: {}", std::strerror(rc));
    }
    return std::unique_ptr<TurnServer>(new TurnServer(pid));
  }
  ~TurnServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  explicit TurnServer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int FreeUDPPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tarvo::webrtc::testpeers
