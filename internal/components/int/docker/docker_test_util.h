// What the docker component's tests share: one real Engine for the whole
// test program, and a relay in front of it that records the requests it
// carries and can be cut.
//
// The Engine is Debian's dockerd, started in a network namespace of its own
// (`unshare -n`), so its bridge and firewall rules stay there; it listens on
// a Unix socket in a private directory, which the test process reaches from
// outside the namespace. Images are made offline: a busybox-static root
// imported as "tarvo-test/busybox:1". A registry (Debian's docker-registry)
// runs in the same namespace on 127.0.0.1, for the pulls. The daemon and
// the registry are stopped by their pids when the test program ends.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/http/client.h"
#include "internal/shared/process/process.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::docker::testutil {

// The image every test container runs: busybox's sleep for an hour.
inline constexpr const char* kImage = "tarvo-test/busybox:1";
// The registry's address inside the Engine's namespace. The namespace holds
// nothing but the Engine and the registry, so a fixed port cannot collide
// with anything.
inline constexpr const char* kRegistry = "127.0.0.1:5000";

// Runs a program to its end; its standard output, or the failure.
inline Result<std::string> RunProgram(std::vector<std::string> argv) {
  auto child = process::Process::Start({.Argv = std::move(argv), .Stdout = process::Stream::kPipe, .Stderr = process::Stream::kInherit});
  if (!child) {
    return Fail(std::move(child).error());
  }
  process::Fd out = (*child)->TakeStdout();
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto status = (*child)->Wait();
  if (!status.Success()) {
    return Fail("{} ({})", status.String(), text);
  }
  return text;
}

class EngineDaemon {
 public:
  // The one daemon of the test program, started at the first call.
  static EngineDaemon& Get() {
    auto& slot = Slot();
    if (slot == nullptr) {
      slot.reset(new EngineDaemon());
      slot->Boot();
    }
    return *slot;
  }
  // Stops the daemon if it was started (at the end of the program).
  static void StopIfStarted() {
    auto& slot = Slot();
    if (slot != nullptr) {
      slot->Shutdown();
      slot.reset();
    }
  }

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  std::string socket() const { return dir_ / "docker.sock"; }
  std::string host() const { return "unix://" + socket(); }
  const tarvo::testing::TempDir& dir() const { return dir_; }

  // The docker command-line client against this daemon.
  Result<std::string> Docker(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/docker", "-H", host()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(std::move(argv));
  }
  // Removes the containers whose names begin with the prefix.
  void RemoveContainers(const std::string& prefix) const {
    auto names = Docker({"ps", "-a", "--format", "{{.Names}}"});
    if (!names) {
      return;
    }
    std::size_t start = 0;
    while (start < names->size()) {
      auto end = names->find('\n', start);
      const std::string name = names->substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!name.empty() && name.starts_with(prefix)) {
        (void)Docker({"rm", "-f", name});
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  // Pushes the test image to the registry as repository:tag and removes it
  // from the Engine, so that using it needs a pull.
  Status PublishForPull(const std::string& reference) const {
    if (auto tagged = Docker({"tag", kImage, reference}); !tagged) {
      return Fail(std::move(tagged).error());
    }
    Status pushed = Fail("not pushed");
    for (int i = 0; i < 50 && !pushed; ++i) {  // the registry may still be starting
      auto out = Docker({"push", reference});
      pushed = out ? Ok() : Fail(std::move(out).error());
      if (!pushed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    if (!pushed) {
      return pushed;
    }
    if (auto removed = Docker({"rmi", reference}); !removed) {
      return Fail(std::move(removed).error());
    }
    return Ok();
  }

 private:
  EngineDaemon() = default;
  static std::unique_ptr<EngineDaemon>& Slot() {
    static std::unique_ptr<EngineDaemon> slot;
    return slot;
  }

  void Boot() {
    auto fail = [this](const std::string& what) {
      failure_ = what;
      ok_ = false;
    };
    std::filesystem::create_directories(dir_ / "data");
    // The daemon gets a network namespace of its own, whose loopback is
    // brought up inside it before the daemon starts: entering the namespace
    // from outside could run before unshare has made it, and would then
    // set up this process's loopback instead, leaving the daemon's down.
    auto dockerd = process::Process::Start(
        {.Argv = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh", "dockerd", "--host", host(),
                  "--data-root", dir_ / "data", "--exec-root", dir_ / "exec", "--pidfile", dir_ / "pid",
                  "--storage-driver=vfs"},
         .ParentDeathSignal = SIGTERM});
    if (!dockerd) {
      return fail("dockerd: " + dockerd.error().what());
    }
    dockerd_ = std::move(*dockerd);
    const std::string pid = std::to_string(dockerd_->Pid());
    http::ClientSettings settings;
    settings.UnixSocketPath = socket();
    http::Client client(settings);
    const bool answering = tarvo::testing::Eventually(
        [&] {
          auto request = http::NewRequest("GET", "http://localhost/_ping", nullptr);
          auto response = client.Do(Context::Background(), *request);
          return response && response->StatusCode == 200;
        },
        std::chrono::seconds(60));
    if (!answering) {
      return fail("dockerd did not answer");
    }
    // A busybox-static root: /bin/busybox and the applets the tests use.
    const std::string root = dir_ / "root";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const char* applet : {"sh", "sleep", "cat", "ls", "mkdir", "ln", "echo"}) {
      std::filesystem::create_symlink("busybox", root + "/bin/" + applet);
    }
    if (auto tar = RunProgram({"tar", "-C", root, "-cf", dir_ / "root.tar", "."}); !tar) {
      return fail("tar: " + tar.error().what());
    }
    if (auto imported = Docker({"import", "-c", R"(CMD ["/bin/sleep","3600"])", dir_ / "root.tar", kImage});
        !imported) {
      return fail("import: " + imported.error().what());
    }
    tarvo::testing::WriteFile(dir_ / "registry.yml", std::string("version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: ") +
                                                         (dir_ / "registry") + "\nhttp:\n  addr: " + kRegistry + "\n");
    auto registry = process::Process::Start(
        {.Argv = {"nsenter", "-t", pid, "-n", "docker-registry", "serve", dir_ / "registry.yml"},
         .ParentDeathSignal = SIGTERM});
    if (!registry) {
      return fail("registry: " + registry.error().what());
    }
    registry_ = std::move(*registry);
    ok_ = true;
  }

  void Shutdown() {
    if (ok_) {
      RemoveContainers("");
    }
    if (registry_ != nullptr) {
      (void)registry_->Signal(SIGTERM);
      registry_->Wait();
      registry_.reset();
    }
    if (dockerd_ != nullptr) {
      (void)dockerd_->Signal(SIGTERM);
      dockerd_->Wait();
      dockerd_.reset();
    }
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<process::Process> dockerd_;
  std::unique_ptr<process::Process> registry_;
  bool ok_ = false;
  std::string failure_;
};

// A Unix-socket relay in front of the Engine: every byte a client sends is
// recorded (the requests), and Cut makes the Engine vanish for its clients
// (the listener and every connection closed, the socket file removed).
class EngineRelay {
 public:
  EngineRelay(std::string target, std::string path) : target_(std::move(target)), path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~EngineRelay() {
    Cut();
    stop_ = true;
    thread_.join();
    const core::MutexLock lock(mu_);
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
  }
  EngineRelay(const EngineRelay&) = delete;
  EngineRelay& operator=(const EngineRelay&) = delete;

  std::string host() const { return "unix://" + path_; }
  // How often the text occurs in what clients sent.
  std::size_t Count(const std::string& text) const {
    const core::MutexLock lock(mu_);
    std::size_t n = 0;
    for (auto at = sent_.find(text); at != std::string::npos; at = sent_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  void Cut() {
    cut_ = true;
    ::unlink(path_.c_str());
  }
  // Stops carrying requests: they are still recorded, connections stay
  // open and nothing reaches the Engine, so every request waits for an
  // answer that never comes.
  void Stall() { stalled_ = true; }

 private:
  void Run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        const core::MutexLock lock(mu_);
        if (cut_ && listener_ >= 0) {
          ::close(listener_);
          listener_ = -1;
          for (auto& [a, b] : pairs_) {
            ::shutdown(a, SHUT_RDWR);
            ::shutdown(b, SHUT_RDWR);
          }
        }
        if (listener_ >= 0) {
          fds.push_back({listener_, POLLIN, 0});
        }
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) {
        continue;
      }
      const core::MutexLock lock(mu_);
      for (const auto& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        if (p.fd == listener_) {
          const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) {
            continue;
          }
          const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", target_.c_str());
          if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(upstream);
            ::close(client);
            continue;
          }
          pairs_.emplace_back(client, upstream);
          continue;
        }
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
          const bool fromClient = it->first == p.fd;
          if (!fromClient && it->second != p.fd) {
            continue;
          }
          const ssize_t n = ::read(p.fd, buf.data(), buf.size());
          if (n <= 0) {
            ::close(it->first);
            ::close(it->second);
            pairs_.erase(it);
            break;
          }
          if (fromClient) {
            sent_.append(buf.data(), static_cast<std::size_t>(n));
            if (stalled_) {
              break;
            }
          }
          const int to = fromClient ? it->second : it->first;
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) {
              break;
            }
            done += w;
          }
          break;
        }
      }
    }
  }

  std::string target_;
  std::string path_;
  mutable core::Mutex mu_;
  int listener_ = -1;
  std::vector<std::pair<int, int>> pairs_ TARVO_GUARDED_BY(mu_);
  std::string sent_ TARVO_GUARDED_BY(mu_);
  std::atomic<bool> cut_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvo::kinds::docker::testutil
