// The ROS tools and peers of the end-to-end tests: Debian's master on a
// free port, peer programs that run until the test ends them, and tools run
// to their end, each with a clean ROS environment of its own.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "internal/shared/process/process.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"
#include "roswire/ros/shared_context.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros::peertest {

using namespace std::chrono_literals;
using xmlrpc::testing::FreePort;

constexpr const char* kPython = "/usr/bin/python3";

// Reads what the fd gives until its end or the deadline; with line, up to
// the first line end.
inline std::string ReadFd(int fd, std::chrono::steady_clock::time_point deadline, bool line = false) {
  std::string out;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
      continue;
    }
    const ssize_t n = ::read(fd, buf, line ? 1 : sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (line && out.back() == '\n') {
      break;
    }
  }
  return out;
}

// A peer program that runs until the test ends it (SIGTERM, by its pid;
// SIGKILL after 10 s).
struct Peer {
  std::unique_ptr<process::Process> child;
  process::Fd out;
  ~Peer() { Stop(); }
  void Stop() {
    if (child) {
      (void)child->Signal(SIGTERM);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      if (!child->Wait(ctx)) {
        ADD_FAILURE() << "a peer ignored SIGTERM for 10 s";
        (void)child->Signal(SIGKILL);
        child->Wait();
      }
      child.reset();
    }
  }
};

inline std::vector<std::string> RosEnv(const testing::TempDir& dir, int master_port) {
  return {"ROS_MASTER_URI=http://127.0.0.1:" + std::to_string(master_port), "ROS_IP=127.0.0.1",
          "ROS_HOME=" + dir.path(), "ROS_LOG_DIR=" + dir.path() + "/log", "PYTHONUNBUFFERED=1"};
}

inline std::unique_ptr<Peer> Start(std::vector<std::string> argv, std::vector<std::string> env) {
  process::Options options;
  options.Argv = std::move(argv);
  options.Env = std::move(env);
  options.Stdout = process::Stream::kPipe;
  options.Stderr = process::Stream::kInherit;
  options.NewProcessGroup = true;
  auto child = process::Process::Start(std::move(options));
  EXPECT_TRUE(child) << child.error().what();
  if (!child) {
    return nullptr;
  }
  auto peer = std::make_unique<Peer>();
  peer->out = (*child)->TakeStdout();
  peer->child = std::move(*child);
  return peer;
}

struct Ran {
  bool ok = false;
  std::string out;
};

// Runs a tool to its end (bounded) and gives its standard output.
inline Ran RunTool(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::seconds limit = 20s) {
  std::unique_ptr<Peer> peer = Start(std::move(argv), std::move(env));
  if (!peer) {
    return {};
  }
  Ran ran;
  ran.out = ReadFd(peer->out.get(), std::chrono::steady_clock::now() + limit);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  Result<process::ExitStatus> status = peer->child->Wait(ctx);
  ran.ok = status && status->Success();
  if (status) {
    peer->child.reset();
  }
  return ran;
}

// A ROS master on a free port for the whole suite.
class MasterSuite {
 public:
  void Begin(bool full_core) {
    dir = std::make_unique<testing::TempDir>();
    port = FreePort();
    uri = "http://127.0.0.1:" + std::to_string(port);
    env = RosEnv(*dir, port);
    std::vector<std::string> argv = full_core
                                        ? std::vector<std::string>{"roscore", "-p", std::to_string(port)}
                                        : std::vector<std::string>{"rosmaster", "--core", "-p", std::to_string(port)};
    master = Start(argv, env);
    ASSERT_TRUE(master);
    ASSERT_TRUE(testing::Eventually([&] { return PingMasterURI(uri); }, 30s)) << "no master at " << uri;
  }
  void End() {
    master.reset();
    dir.reset();
  }
  std::unique_ptr<Node> NewNode(const std::string& name, std::vector<std::string> args = {},
                                const std::shared_ptr<logging::MemoryOutput>& logs = nullptr) {
    args.push_back("__master:=" + uri);
    args.push_back("__ip:=127.0.0.1");
    args.push_back("__si:=false");
    Result<std::unique_ptr<Node>> node =
        logs == nullptr
            ? newDefaultNode(name, args)
            : newDefaultNodeWithLogs(name, logging::Nop().with_output(logs).with_level(logging::Severity::kInfo), args);
    EXPECT_TRUE(node) << node.error().what();
    return node ? std::move(*node) : nullptr;
  }

  std::unique_ptr<testing::TempDir> dir;
  int port = 0;
  std::string uri;
  std::vector<std::string> env;
  std::unique_ptr<Peer> master;
};

// Debian's definitions of the types the rospy peers speak, built at run
// time: Debian's packages carry no "package.xml", so they are copied with
// one each.
class DebianTypes {
 public:
  explicit DebianTypes(const testing::TempDir& dir,
                       std::initializer_list<const char*> packages = {"std_msgs", "geometry_msgs", "sensor_msgs"}) {
    for (const char* package : packages) {
      const std::string root = dir.path() + "/share/" + package;
      msgdefs::testutil::WritePackage(root, package, {});
      for (const char* kind : {"msg", "srv", "action"}) {
        const std::filesystem::path installed = std::filesystem::path("/usr/share") / package / kind;
        if (std::filesystem::is_directory(installed)) {
          std::filesystem::copy(installed, root + "/" + kind, std::filesystem::copy_options::recursive);
        }
      }
    }
    SetRosPkgPath(dir.path() + "/share");
  }
  ~DebianTypes() { SetRosPkgPath(""); }
  std::shared_ptr<const DynamicMessageType> Type(std::string_view name) {
    Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral(name);
    EXPECT_TRUE(type) << name << ": " << type.error().what();
    return type ? std::make_shared<const DynamicMessageType>(*type) : nullptr;
  }
};

}  // namespace tarvo::ros::peertest
