// A gRPC call framed by hand on an HTTP/2 connection of its own, for the
// gateway tests that need a peer no library makes: one that stops reading
// what it is sent. The stream's window is the test's (0: not one byte of a
// message ever comes) and is never widened, while the connection still
// answers the server's settings and pings, as a live client's would.
//
//   H2Call stuck(port, "/tusker.v1.Command/CallCommand", {{"r-p", "p1"}, {"r-cs", "r1"}},
//                {request.SerializeAsString()}, /*window=*/0);
//   auto end = stuck.AwaitEnd(10s);   // how the server ended the stream, if it did
//   end->grpc_status; end->grpc_message; end->reset;
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::testing::gateway {

class H2Call {
 public:
  // How the server ended the stream: trailers (grpc-status and
  // grpc-message, when the server wrote them as plain literals, as gRPC
  // does when it cancels a stream; -1 otherwise), a reset (its error
  // code), or the connection's end.
  struct End {
    int grpc_status = -1;
    std::string grpc_message;
    bool reset = false;
    std::uint32_t reset_code = 0;
    bool connection_closed = false;
  };

  // Calls path on 127.0.0.1:port with the metadata and the request
  // messages (each framed as gRPC frames it; all of them well under 64 KiB),
  // closing its side after them when half_close.
  H2Call(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& metadata,
         const std::vector<std::string>& messages, std::uint32_t window, bool half_close = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return;
    }
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string settings;
    Setting(settings, 0x2, 0);       // no pushes
    Setting(settings, 0x4, window);  // every stream's window
    Frame(out, kSettings, 0, 0, settings);

    std::string block;
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":path", path},
                                                          {":authority", "127.0.0.1:" + std::to_string(port)},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}}) {
      Literal(block, name, value);
    }
    for (const auto& [name, value] : metadata) {
      Literal(block, name, value);
    }
    const bool bare = messages.empty() && half_close;
    Frame(out, kHeaders, kEndHeaders | (bare ? kEndStream : 0), kStream, block);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string framed(1, '\0');
      const auto size = static_cast<std::uint32_t>(messages[i].size());
      for (int shift = 24; shift >= 0; shift -= 8) {
        framed.push_back(static_cast<char>((size >> shift) & 0xff));
      }
      framed += messages[i];
      const bool last = i + 1 == messages.size();
      Frame(out, kData, last && half_close ? kEndStream : 0, kStream, framed);
    }
    if (!Send(out)) {
      return;
    }
    connected_ = true;
    reader_ = std::thread([this] { Read(); });
  }
  ~H2Call() {
    if (fd_ >= 0) {
      (void)::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  H2Call(const H2Call&) = delete;
  H2Call& operator=(const H2Call&) = delete;

  bool connected() const { return connected_; }

  // The stream's end, once it has come; none when it has not within.
  std::optional<End> AwaitEnd(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, within, [&] { return end_.has_value(); });
    return end_;
  }
  // Message bytes (gRPC framing included) the server sent on the stream.
  std::size_t received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kReset = 0x3, kSettings = 0x4, kPing = 0x6,
                                kContinuation = 0x9;
  static constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
  static constexpr std::uint32_t kStream = 1;

  static void Frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                    const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>((size >> 16) & 0xff));
    out.push_back(static_cast<char>((size >> 8) & 0xff));
    out.push_back(static_cast<char>(size & 0xff));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((stream >> shift) & 0xff));
    }
    out += payload;
  }
  static void Setting(std::string& out, std::uint16_t id, std::uint32_t value) {
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xff));
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  }
  // An HPACK integer of prefix bits, its first byte's other bits first_bits.
  static void Integer(std::string& out, std::uint8_t first_bits, int prefix, std::size_t value) {
    const std::size_t max = (std::size_t{1} << prefix) - 1;
    if (value < max) {
      out.push_back(static_cast<char>(first_bits | value));
      return;
    }
    out.push_back(static_cast<char>(first_bits | max));
    value -= max;
    while (value >= 0x80) {
      out.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  }
  // A literal field without indexing, its name new, neither string Huffman-coded.
  static void Literal(std::string& out, const std::string& name, const std::string& value) {
    out.push_back('\0');
    Integer(out, 0, 7, name.size());
    out += name;
    Integer(out, 0, 7, value.size());
    out += value;
  }

  bool Send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Receive(std::string& into, std::size_t n) {
    into.resize(n);
    std::size_t at = 0;
    while (at < n) {
      const ssize_t got = ::recv(fd_, into.data() + at, n - at, 0);
      if (got <= 0) {
        return false;
      }
      at += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Reads frames until the connection ends: settings and pings answered,
  // the stream's data counted (its window never widened), its end noted.
  void Read() {
    std::string head;
    std::string payload;
    std::string block;
    while (Receive(head, 9)) {
      const auto* h = reinterpret_cast<const unsigned char*>(head.data());
      const std::size_t size = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      const std::uint8_t type = h[3];
      const std::uint8_t flags = h[4];
      const std::uint32_t stream =
          ((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]) &
          0x7fffffff;
      if (!Receive(payload, size)) {
        break;
      }
      if (type == kSettings && (flags & kAck) == 0) {
        std::string ack;
        Frame(ack, kSettings, kAck, 0, "");
        (void)Send(ack);
      } else if (type == kPing && (flags & kAck) == 0) {
        std::string pong;
        Frame(pong, kPing, kAck, 0, payload);
        (void)Send(pong);
      } else if (stream == kStream && type == kData) {
        std::lock_guard lock(mu_);
        received_ += size - Padding(flags, payload);
      } else if (stream == kStream && (type == kHeaders || type == kContinuation)) {
        std::size_t skip = 0;
        std::size_t pad = 0;
        if (type == kHeaders) {
          pad = Padding(flags, payload);
          skip = ((flags & kPadded) != 0 ? 1 : 0) + ((flags & kPriority) != 0 ? 5 : 0);
        }
        if (type == kHeaders) {
          ended_by_headers_ = (flags & kEndStream) != 0;
          block.clear();
        }
        if (skip + pad <= payload.size()) {
          block += payload.substr(skip, payload.size() - skip - pad);
        }
        if ((flags & kEndHeaders) != 0 && ended_by_headers_) {
          End end;
          Trailers(block, end);
          Note(std::move(end));
        }
      } else if (stream == kStream && type == kReset && payload.size() == 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
        End end;
        end.reset = true;
        end.reset_code = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        Note(std::move(end));
      }
    }
    End closed;
    closed.connection_closed = true;
    Note(std::move(closed));
  }
  static std::size_t Padding(std::uint8_t flags, const std::string& payload) {
    if ((flags & kPadded) == 0 || payload.empty()) {
      return 0;
    }
    return static_cast<unsigned char>(payload[0]) + 1u;
  }
  // The first end counts.
  void Note(End end) {
    std::lock_guard lock(mu_);
    if (!end_) {
      end_ = std::move(end);
      changed_.notify_all();
    }
  }
  // grpc-status and grpc-message from the literal fields of a header block;
  // indexed fields and Huffman-coded strings are passed over.
  static void Trailers(const std::string& block, End& end) {
    std::size_t at = 0;
    const auto integer = [&](int prefix) -> std::optional<std::size_t> {
      if (at >= block.size()) {
        return std::nullopt;
      }
      const std::size_t max = (std::size_t{1} << prefix) - 1;
      std::size_t value = static_cast<unsigned char>(block[at++]) & max;
      if (value < max) {
        return value;
      }
      for (int shift = 0; at < block.size() && shift < 28; shift += 7) {
        const auto b = static_cast<unsigned char>(block[at++]);
        value += std::size_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) {
          return value;
        }
      }
      return std::nullopt;
    };
    // A string, or none when it is Huffman-coded or cut.
    const auto text = [&](bool& ok) -> std::string {
      if (at >= block.size()) {
        ok = false;
        return "";
      }
      const bool huffman = (static_cast<unsigned char>(block[at]) & 0x80) != 0;
      const auto size = integer(7);
      if (!size || at + *size > block.size()) {
        ok = false;
        return "";
      }
      std::string s = block.substr(at, *size);
      at += *size;
      if (huffman) {
        return "";
      }
      return s;
    };
    while (at < block.size()) {
      const auto first = static_cast<unsigned char>(block[at]);
      if ((first & 0x80) != 0) {
        if (!integer(7)) {
          return;
        }
        continue;
      }
      if ((first & 0xe0) == 0x20) {
        if (!integer(5)) {
          return;
        }
        continue;
      }
      const int prefix = (first & 0x40) != 0 ? 6 : 4;
      const auto index = integer(prefix);
      if (!index) {
        return;
      }
      bool ok = true;
      const std::string name = *index == 0 ? text(ok) : "";
      const std::string value = text(ok);
      if (!ok) {
        return;
      }
      if (name == "grpc-status") {
        end.grpc_status = std::atoi(value.c_str());
      } else if (name == "grpc-message") {
        end.grpc_message = value;
      }
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_by_headers_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<End> end_;
  std::size_t received_ = 0;
};

}  // namespace tarvo::testing::gateway
