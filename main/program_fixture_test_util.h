// The fixture of the tests that run the tarvo-agent program as a child
// process (program_test.cpp, program_daemon_test.cpp): one run of the
// program with its output as it arrives, and a private static
// configuration directory with the platform's REST API on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/setup/robots/robots.h"
#include "main/program_test_util.h"
#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::entry::testutil {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using tarvo::testing::PlatformRestApi;
using tarvo::testing::ReadFile;
using tarvo::testing::RestDouble;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using Json = nlohmann::json;

// One run of the program: its output as it arrives, its end.
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& cwd) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    const program_test::ProgramCommand command(args, env);
    const int rc = ::posix_spawn(&pid_, command.argv()[0], &actions, nullptr, command.argv(), command.envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    readers_.emplace_back([this, fd = out[0]] { Read(fd, /*to_err=*/false); });
    readers_.emplace_back([this, fd = err[0]] { Read(fd, /*to_err=*/true); });
  }

  ~Agent() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(10s);
    }
    for (auto& r : readers_) {
      if (r.joinable()) {
        r.join();
      }
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the end; the exit status, or -signal when a signal ended it;
  // nothing when it is still running after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    for (auto& r : readers_) {
      if (r.joinable()) {
        r.join();
      }
    }
    return status_;
  }

  void Signal(int signal) { ::kill(pid_, signal); }

  // Whether the program has taken over SIGINT and SIGTERM: the daemon does so
  // before its first network call.
  bool CatchesStopSignals() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigCgt:")) {
        const auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask & (1ull << (SIGTERM - 1))) != 0 && (mask & (1ull << (SIGINT - 1))) != 0;
      }
    }
    return false;
  }

  std::string Out() const {
    core::MutexLock lock(mu_);
    return out_;
  }
  std::string Err() const {
    core::MutexLock lock(mu_);
    return err_;
  }
  // The log entries among the output lines. Tests poll these every few
  // milliseconds while the program writes its log, so each whole line is
  // parsed once, the first time it is asked for; a last line that has no
  // end yet is parsed again at each call.
  std::vector<Json> Entries() const {
    return Matching([](const Json&) { return true; });
  }
  std::vector<Json> With(const std::string& message) const {
    return Matching([&](const Json& entry) { return entry.value("msg", "") == message; });
  }
  std::string Describe() const { return "stdout:\n" + Out() + "\nstderr:\n" + Err(); }

 private:
  // Appends what fd gives to the output or the error text.
  void Read(int fd, bool to_err) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      core::MutexLock lock(mu_);
      (to_err ? err_ : out_).append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  // A log entry, when the line is one.
  static std::optional<Json> Entry(std::string_view line) {
    if (!line.starts_with("{")) {
      return std::nullopt;
    }
    auto entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) {
      return std::nullopt;
    }
    return entry;
  }

  // The entries for which keep holds, in the order of the output.
  template <typename Keep>
  std::vector<Json> Matching(const Keep& keep) const {
    core::MutexLock lock(mu_);
    std::size_t end;
    while ((end = out_.find('\n', parsed_)) != std::string::npos) {
      if (auto entry = Entry(std::string_view(out_).substr(parsed_, end - parsed_))) {
        entries_.push_back(std::move(*entry));
      }
      parsed_ = end + 1;
    }
    std::vector<Json> found;
    for (const auto& entry : entries_) {
      if (keep(entry)) {
        found.push_back(entry);
      }
    }
    if (auto last = Entry(std::string_view(out_).substr(parsed_)); last && keep(*last)) {
      found.push_back(std::move(*last));
    }
    return found;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  mutable core::Mutex mu_;
  std::string out_ TARVO_GUARDED_BY(mu_);
  std::string err_ TARVO_GUARDED_BY(mu_);
  // The entries of the output's whole lines up to parsed_.
  mutable std::vector<Json> entries_ TARVO_GUARDED_BY(mu_);
  mutable std::size_t parsed_ TARVO_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> readers_;
};

inline std::string Base64Url(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3f]);
    }
  }
  if (count > 0) {
    out.push_back(kAlphabet[(bits << (6 - count)) & 0x3f]);
  }
  return out;
}

// The text without its terminal control sequences (colours, cursor moves,
// erased lines).
inline std::string WithoutEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) {
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

// An unsigned RS256 token that expired a while ago.
inline std::string ExpiredToken() {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(2))
                       .count();
  return Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(Json{{"exp", exp}}.dump()) + "." +
         Base64Url("signature");
}

// A private static configuration directory (also the cwd and every "path-"
// directory of the run) and the platform's REST API on loopback.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RestDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    rest_ = std::move(*started);
    api_ = std::make_unique<PlatformRestApi>(*rest_);
    std::filesystem::create_directories(dir_.path() + "/tmp");
  }
  void TearDown() override { rest_->Stop(); }

  // The static configuration: addresses of the double, every directory in
  // the test's own, time sync off; extra replaces or adds keys.
  Json Static(const Json& extra = Json::object()) const {
    Json doc = program_test::StaticDocument(*api_, dir_.path());
    for (auto& [key, value] : extra.items()) {
      doc[key] = value;
    }
    return doc;
  }
  void WriteStatic(const Json& doc) const { WriteFile(AgentJson(), doc.dump(1, '\t')); }
  // A registered robot whose token the double issued.
  Json Registered() {
    auto [token, refresh] = api_->IssueRobotToken("spot-7", "p-alpha");
    return {{"robot",
             {{"callsign", "spot-7"}, {"projectId", "p-alpha"}, {"subsystem", "arm"}, {"token", token},
              {"refreshToken", refresh}}}};
  }
  std::string AgentJson() const { return dir_.path() + "/agent.json"; }

  std::unique_ptr<Agent> Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("TARVO_PATH_CONFIG_STATIC", dir_.path());
    env.emplace("TMPDIR", dir_.path() + "/tmp");
    return std::make_unique<Agent>(args, env, dir_.path());
  }

  // Runs the program to its end within the time.
  std::pair<int, std::unique_ptr<Agent>> RunToEnd(const std::vector<std::string>& args,
                                                  std::map<std::string, std::string> env = {},
                                                  std::chrono::seconds within = 60s) {
    auto agent = Run(args, std::move(env));
    auto status = agent->Wait(within);
    EXPECT_TRUE(status.has_value()) << agent->Describe();
    return {status.value_or(-1000), std::move(agent)};
  }

  // Waits until the daemon has started: it catches its stop signals (from
  // the start-up on) and its component manager has read the component
  // settings (the daemon's last start-up step; these runs have none).
  static void WaitUntilRunning(Agent& agent, std::chrono::seconds within = 60s) {
    ASSERT_TRUE(Eventually(
        [&] {
          return agent.CatchesStopSignals() && (!agent.With("could not create components from config").empty() ||
                                                !agent.With("added component").empty());
        },
        within))
        << agent.Describe();
  }

  TempDir dir_;
  std::unique_ptr<RestDouble> rest_;
  std::unique_ptr<PlatformRestApi> api_;
};

}  // namespace tarvo::entry::testutil
