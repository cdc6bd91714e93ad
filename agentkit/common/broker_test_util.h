#pragma once
// A connection broker for tests: each AcceptAndServe listens on a loopback
// port of the system's choosing and, on a thread of its own, serves the given
// server on every connection made there (a client that reconnects is served
// again), as the plug-in host's broker does on its brokered connections.
// Connect(id) dials that port.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/common/broker.h"

namespace tarvo::common::testing {

class LoopbackBroker final : public ConnectionBroker {
 public:
  LoopbackBroker() : stop_fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~LoopbackBroker() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
    for (auto& t : threads_) {
      t.join();
    }
    for (auto& [id, s] : served_) {
      s.server->Shutdown(std::chrono::system_clock::now());
      close(s.listen_fd);
    }
    close(stop_fd_);
  }

  std::uint32_t NextId() override { return next_id_++; }

  void AcceptAndServe(std::uint32_t id, std::shared_ptr<grpc::Server> server) override {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    {
      const std::lock_guard lock(mu_);
      served_[id] = {server, fd, ntohs(addr.sin_port)};
    }
    threads_.emplace_back([this, fd, server] {
      while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
          return;
        }
        // gRPC reads and writes the descriptor it is handed without waiting
        // to be told it is ready: a blocking one stalls its poller.
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) {
          grpc::AddInsecureChannelFromFd(server.get(), conn);
        }
      }
    });
  }

  // The loopback port of the connection with the id; 0 when none.
  int Port(std::uint32_t id) {
    const std::lock_guard lock(mu_);
    const auto it = served_.find(id);
    return it == served_.end() ? 0 : it->second.port;
  }

  std::shared_ptr<grpc::Channel> Connect(std::uint32_t id) {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(Port(id)), grpc::InsecureChannelCredentials());
  }

 private:
  struct Served {
    std::shared_ptr<grpc::Server> server;
    int listen_fd = -1;
    int port = 0;
  };
  std::atomic<std::uint32_t> next_id_{1};
  const int stop_fd_;
  std::mutex mu_;
  std::map<std::uint32_t, Served> served_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvo::common::testing
