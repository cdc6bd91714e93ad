// The ROS benchmarks' world: a Debian rosmaster on a free loopback port,
// the agent's node, the definitions of Debian's packages, and roscpp peer
// programs driven by lines on their standard input and output.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/process/process.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"
#include "roswire/ros/shared_context.h"

namespace tarvo::bench {

using namespace std::chrono_literals;

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// addr carries port 0, so bind lets the kernel choose an unused port and getsockname reads it
// back. The socket is closed before the return so that another process can bind the number.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child with its standard input and output as lines.
class Child {
 public:
  static std::unique_ptr<Child> Start(std::vector<std::string> argv, std::vector<std::string> env) {
    process::Options options;
    options.Argv = std::move(argv);
    options.Env = std::move(env);
    options.Stdin = process::Stream::kPipe;
    options.Stdout = process::Stream::kPipe;
    options.Stderr = process::Stream::kNull;
    options.NewProcessGroup = true;
    auto started = process::Process::Start(std::move(options));
    if (!started) {
      return nullptr;
    }
    auto child = std::make_unique<Child>();
    // Both pipe ends are taken before the process is moved out, since *started holds a null
    // pointer afterwards.
    child->in_ = (*started)->TakeStdin();
    child->out_ = (*started)->TakeStdout();
    child->process_ = std::move(*started);
    return child;
  }
  ~Child() {
    // Closing the input first ends the peers' reading loops; SIGTERM is for a program such as
    // rosmaster, which isn't driven through its input. Wait comes last, once the child has been
    // told to end.
    in_.reset();
    (void)process_->Signal(SIGTERM);
    process_->Wait();
  }
  void Say(const std::string& line) {
    // The newline also ends the number in a line such as "go 200", which a peer reads with >> and
    // would otherwise still wait on.
    const std::string text = line + "\n";
    (void)!::write(in_.get(), text.data(), text.size());
  }
  // The next line, waiting at most 60 s; empty at the end.
  std::string Line() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // One read may bring several lines, so the buffer is searched before the pipe is touched.
      // With a "count" line and "end" both in it, this call returns the first and leaves the
      // second for the next call.
      if (const std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return "";
      }
      pollfd p{out_.get(), POLLIN, 0};
      // The short poll gets the deadline checked about every 100 ms while the child is silent.
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      // At the end of the output or on a read error an unfinished line stays in buf_, and the
      // caller gets the same empty string as after a timeout.
      if (n <= 0) {
        return "";
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::unique_ptr<process::Process> process_;
  process::Fd in_;
  process::Fd out_;
  std::string buf_;
};

// The ROS world of one run: a master, the agent's node (its owner spins
// it in the background) and the run-time types of Debian's definitions.
class RosWorld {
 public:
  explicit RosWorld(const std::string& nodeName) {
    // The process id keeps benchmark processes that run at once apart. Two worlds in one process
    // would share this directory, so one must be gone before the next is made.
    dir_ = std::filesystem::temp_directory_path() / ("tarvo-ros-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* package : {"std_msgs", "sensor_msgs", "geometry_msgs", "std_srvs"}) {
      const std::string root = (dir_ / "share" / package).string();
      msgdefs::testutil::WritePackage(root, package, {});
      for (const char* kind : {"msg", "srv"}) {
        const std::filesystem::path from = std::filesystem::path("/usr/share") / package / kind;
        if (std::filesystem::is_directory(from)) {
          std::filesystem::copy(from, root + "/" + kind,
                                std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
        }
      }
    }
    ros::SetRosPkgPath((dir_ / "share").string());
    const int port = FreePort();
    uri_ = "http://127.0.0.1:" + std::to_string(port);
    env_ = {"ROS_MASTER_URI=" + uri_, "ROS_IP=127.0.0.1", "ROS_HOME=" + dir_.string(),
            "ROS_LOG_DIR=" + (dir_ / "log").string(), "PATH=/usr/bin:/bin"};
    master_ = Child::Start({"rosmaster", "--core", "-p", std::to_string(port)}, env_);
    // Up to 300 pings with 50 ms between them give the master about 15 s or more to come up.
    // Running out isn't reported here: ok() tells only whether the node was made.
    for (int i = 0; i < 300 && !ros::PingMasterURI(uri_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    auto node = ros::newDefaultNode(nodeName, {"__master:=" + uri_, "__ip:=127.0.0.1", "__si:=false"});
    if (node) {
      node_ = std::move(*node);
      node_->SpinInBackground();
    }
  }
  ~RosWorld() {
    if (node_) {
      node_->Shutdown();
    }
    // The master stops after the node's shutdown and before its home and log directories under
    // dir_ are deleted.
    master_.reset();
    ros::SetRosPkgPath("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return node_ != nullptr; }
  // Call only when ok() is true; the pointer is null otherwise.
  ros::Node& node() { return *node_; }
  // The master's URI.
  const std::string& uri() const { return uri_; }
  std::shared_ptr<const ros::DynamicMessageType> Type(std::string_view name) {
    auto type = ros::NewDynamicMessageTypeLiteral(name);
    return type ? std::make_shared<const ros::DynamicMessageType>(*type) : nullptr;
  }
  // A peer program started in the world's ROS environment, once it says
  // "ready".
  std::unique_ptr<Child> Peer(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    auto child = Child::Start(std::move(args), env_);
    // Another first line, such as the action peer's "no server", or 60 s of silence gives null,
    // and the child is ended as its pointer goes out of scope.
    return child != nullptr && child->Line() == "ready" ? std::move(child) : nullptr;
  }

 private:
  std::filesystem::path dir_;
  std::string uri_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> master_;
  std::unique_ptr<ros::Node> node_;
};

}  // namespace tarvo::bench
