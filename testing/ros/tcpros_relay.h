// A TCPROS relay on 127.0.0.1 for tests whose link must pause inside a
// message: a subscriber dials the relay, each connection is forwarded to a
// publisher's TCPROS port, and the publisher's answer header and frames go
// through as they come until the test asks for a pause. Then the next
// frame's length and the first half of its body are forwarded and the rest
// is held (the connection stays open, nothing more arrives) until Release.
//
//   auto relay = TcprosRelay::Start(talker_port);
//   relay->HoldInNextFrame();
//   relay->WaitHolding(5s);   // the subscriber has half a frame
//   relay->Release();         // the rest follows
//
// One thread serves every connection; it ends with the relay. For tests
// only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

class TcprosRelay {
 public:
  static std::unique_ptr<TcprosRelay> Start(int target_port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
      return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener);
      return nullptr;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(listener);
      return nullptr;
    }
    return std::unique_ptr<TcprosRelay>(new TcprosRelay(listener, ntohs(addr.sin_port), target_port, wake));
  }

  ~TcprosRelay() {
    stop_.store(true);
    Wake();
    thread_.join();
    for (Pair& p : pairs_) {
      p.Close();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcprosRelay(const TcprosRelay&) = delete;
  TcprosRelay& operator=(const TcprosRelay&) = delete;

  int port() const { return port_; }

  // The next frame after a connection's answer header is cut in two: the
  // first half goes through, the rest waits for Release.
  void HoldInNextFrame() {
    {
      std::lock_guard lock(mu_);
      hold_ = Hold::kWanted;
    }
    Wake();
  }
  // Waits until a frame is held part-way.
  bool WaitHolding(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return hold_ == Hold::kHolding; });
  }
  // Forwards what is held and everything after it.
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = Hold::kNone;
    }
    Wake();
  }

  // Connections accepted so far, and relayed now.
  std::size_t Accepted() const { return accepted_.load(); }
  std::size_t Open() const { return open_.load(); }

 private:
  enum class Hold { kNone, kWanted, kHolding };

  // One relayed connection: the subscriber's side and the publisher's, the
  // bytes read from the publisher and not yet forwarded, and where the
  // forwarded ones stand in the frames.
  struct Pair {
    int client = -1;
    int upstream = -1;
    std::string pending;
    std::uint64_t frames = 0;     // whole frames forwarded, the header first
    std::string length;           // the current frame's length bytes seen
    std::uint64_t left = 0;       // body bytes of the current frame still to come
    bool holding = false;
    void Close() {
      if (client >= 0) {
        ::close(client);
      }
      if (upstream >= 0) {
        ::close(upstream);
      }
      client = upstream = -1;
    }
  };

  TcprosRelay(int listener, int port, int target, const int wake[2])
      : listener_(listener), port_(port), target_(target), wake_{wake[0], wake[1]} {
    thread_ = std::thread([this] { Run(); });
  }

  void Wake() const { (void)!::write(wake_[1], "x", 1); }

  // How many pending bytes of p may go to the subscriber now.
  std::size_t Allowed(Pair& p) {
    std::lock_guard lock(mu_);
    if (hold_ == Hold::kHolding) {
      return p.holding ? 0 : p.pending.size();
    }
    p.holding = false;
    if (hold_ == Hold::kNone || p.frames == 0) {
      return p.pending.size();
    }
    // Inside a frame: up to its end, so that the next one starts the bytes.
    if (!p.length.empty()) {
      return std::min<std::size_t>(p.pending.size(), 4 - p.length.size());
    }
    if (p.left != 0) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(p.pending.size(), p.left));
    }
    // At the start of a frame after the header: its length, then half its body.
    if (p.pending.size() < 4) {
      return 0;
    }
    std::uint32_t n = 0;
    std::memcpy(&n, p.pending.data(), 4);
    const std::size_t cut = 4 + n / 2;
    if (p.pending.size() < cut || n < 2) {
      return n < 2 ? p.pending.size() : 0;
    }
    hold_ = Hold::kHolding;
    p.holding = true;
    changed_.notify_all();
    return cut;
  }

  // Counts n forwarded bytes into the frames of p.
  static void Forwarded(Pair& p, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      if (p.left == 0 && p.length.size() < 4) {
        p.length += bytes[i++];
        if (p.length.size() == 4) {
          std::uint32_t n = 0;
          std::memcpy(&n, p.length.data(), 4);
          p.left = n;
          if (n == 0) {
            ++p.frames;
            p.length.clear();
          }
        }
        continue;
      }
      const std::size_t take = std::min<std::uint64_t>(p.left, bytes.size() - i);
      i += take;
      p.left -= take;
      if (p.left == 0) {
        ++p.frames;
        p.length.clear();
      }
    }
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Accept() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      return;
    }
    accepted_.fetch_add(1);
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      if (up >= 0) {
        ::close(up);
      }
      return;
    }
    Pair p;
    p.client = c;
    p.upstream = up;
    pairs_.push_back(std::move(p));
    open_.fetch_add(1);
  }

  void Run() {
    char buf[64 * 1024];
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) < 0) {
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if ((fds[0].revents & POLLIN) != 0) {
        Accept();
      }
      for (std::size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        Pair& p = pairs_[i];
        bool ended = false;
        if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          ended = n <= 0 || !WriteAll(p.upstream, std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (!ended && (fds[3 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(p.upstream, buf, sizeof buf, 0);
          if (n <= 0) {
            ended = true;
          } else {
            p.pending.append(buf, static_cast<std::size_t>(n));
          }
        }
        for (std::size_t n = ended ? 0 : Allowed(p); n > 0; n = ended ? 0 : Allowed(p)) {
          const std::string_view out(p.pending.data(), n);
          ended = !WriteAll(p.client, out);
          Forwarded(p, out);
          p.pending.erase(0, n);
        }
        if (ended) {
          p.Close();
          open_.fetch_sub(1);
        }
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
  }

  const int listener_;
  const int port_;
  const int target_;
  const int wake_[2];
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  Hold hold_ = Hold::kNone;
  std::vector<Pair> pairs_;  // the relay's thread alone
  std::thread thread_;
};

}  // namespace tarvo::testing
