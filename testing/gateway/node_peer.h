// Node programs as the gateways' independent peers: the directory their
// npm packages sit in and whether the grpc-js ones are there, a program
// whose JSON lines a test reads as they come (and answers, moving its
// manual clock, say), and a free port on 127.0.0.1 kept for a gateway the
// test configures through a group document.
//
//   NodePeer peer(fmt::format("NODE_PATH='{}' node '{}' ...", NodeModules("grpc-peers"), TARVO_...));
//   while (auto line = peer.Next()) { ... }
//   EXPECT_EQ(peer.Close(), 0);
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/peer_cache.h"

namespace tarvo::testing::gateway {

// Where scripts/install-deps put the npm packages of one peer set
// ("grpc-peers", "gateway-peers").
inline std::string NodeModules(const std::string& set) { return PeerCacheDir() + "/" + set + "/node_modules"; }

// Whether the grpc-js peers' packages are there.
inline bool GrpcPeersInstalled() {
  return std::filesystem::exists(NodeModules("grpc-peers") + "/@grpc/grpc-js") &&
         std::filesystem::exists(NodeModules("grpc-peers") + "/@grpc/proto-loader");
}

// One JSON object a line; a line that is not one is kept as a null.
inline std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto nl = out.find('\n', at);
    auto line =
        nlohmann::json::parse(out.substr(at, nl == std::string::npos ? std::string::npos : nl - at), nullptr, false);
    at = nl == std::string::npos ? out.size() : nl + 1;
    lines.push_back(line.is_object() ? std::move(line) : nlohmann::json());
  }
  return lines;
}

// A shell command whose standard output is read line by line.
class NodePeer {
 public:
  explicit NodePeer(const std::string& command) : peer_(::popen(command.c_str(), "r")) {}
  ~NodePeer() { (void)Close(); }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // The next line as JSON (null when it is not an object); none at the end
  // of the output.
  std::optional<nlohmann::json> Next() {
    if (peer_ == nullptr) {
      return std::nullopt;
    }
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, peer_) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        break;
      }
    }
    if (line.empty()) {
      return std::nullopt;
    }
    output_ += line;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json();
  }
  // Every line up to the end.
  std::vector<nlohmann::json> Rest() {
    std::vector<nlohmann::json> lines;
    while (auto line = Next()) {
      lines.push_back(std::move(*line));
    }
    return lines;
  }
  // Waits for the program to end: its exit status (-1 when it never ran).
  int Close() {
    if (peer_ == nullptr) {
      return status_;
    }
    status_ = ::pclose(peer_);
    peer_ = nullptr;
    return status_;
  }
  // What it wrote so far, for failure messages.
  const std::string& output() const { return output_; }

 private:
  FILE* peer_;
  int status_ = -1;
  std::string output_;
};

// The output of a command that must exit with 0 (a failure is the test's).
inline std::string RunNode(const std::string& command, int* status = nullptr) {
  NodePeer peer(command);
  (void)peer.Rest();
  const int code = peer.Close();
  if (status != nullptr) {
    *status = code;
  }
  return peer.output();
}

// Writes the descriptor set of a .proto file of proto_dir, its imports
// included, as protoc makes it for connect-node's clients; false when
// protoc fails.
inline bool WriteDescriptorSet(const std::string& out, const std::string& proto_dir, const std::string& file) {
  const std::string command = "protoc --include_imports --descriptor_set_out='" + out + "' -I '" + proto_dir + "' '" +
                              file + "'";
  return std::system(command.c_str()) == 0;
}

// A TCP port on 127.0.0.1 for a server whose address a test writes into
// settings before it starts. The port stays bound (not listening, with
// SO_REUSEADDR, so the server can still bind it) while the object lives,
// so that no other program that asks the kernel for a free port gets it
// meanwhile. port() is 0 when no port could be had.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) {
      return;
    }
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ReservedPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tarvo::testing::gateway
