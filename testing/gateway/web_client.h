// A plain gRPC-Web client for the gateway tests and benchmark: HTTP/1.1 on
// one keep-alive connection, requests and answers framed by hand, so a test
// can also send what no well-behaved client sends.
//
//   WebClient web(port);
//   auto answer = web.Call("/gatewaytest.v1.Counter/Unary", {ask.SerializeAsString()}, {{"authorization", t}});
//   answer->grpc_status;     // from the trailer frame, or the headers of a trailers-only answer
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/grpc-web/framing.h"

namespace tarvo::testing::gateway {

// grpc_status stays -1 and grpc_message empty until a header or a trailer frame supplies them, so
// -1 means the answer carried no gRPC status. The status in a trailer frame overwrites one from
// the headers.
struct WebAnswer {
  int http_status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> messages;
  int grpc_status = -1;
  std::string grpc_message;
  bool trailers_only = false;
  std::string body;  // of an answer that is not gRPC-Web
};

// Calls run strictly one after another: Call() frames the messages, CallRaw() adds the HTTP head,
// Send() writes and ReadAnswer() takes exactly one answer out of in_. Bytes past that answer stay
// there for the next read.
class WebClient {
 public:
  // Opens nothing yet: the first CallRaw() or Send() connects.
  explicit WebClient(int port, std::string host = "127.0.0.1") : port_(port), host_(std::move(host)) {}
  ~WebClient() { Close(); }
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // Starts from a closed socket and an empty buffer, so it also serves to reconnect. A colon in
  // the host selects IPv6; the host must be a numeric address, since no name is looked up.
  bool Connect() {
    Close();
    fd_ = ::socket(host_.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return false;
    }
    // With these limits a silent gateway makes recv or send fail after 20 seconds, and the call
    // returns no answer instead of hanging the test.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc = -1;
    if (host_.find(':') != std::string::npos) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET6, host_.c_str(), &addr.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return rc == 0;
  }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Bytes left from the old connection would otherwise be parsed as the start of the next one's
    // first answer.
    in_.clear();
  }

  // One call: the messages as data frames (base64 in the text form).
  std::optional<WebAnswer> Call(const std::string& path, const std::vector<std::string>& messages,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                bool text = false) {
    std::string body;
    for (const auto& m : messages) {
      // One frame per message: {""} still sends a frame, with an empty payload, while an empty
      // vector sends no body at all.
      body += grpcweb::Frame(grpcweb::kDataFlag, m);
    }
    return CallRaw(path, text ? grpcweb::Base64Encode(body) : body, headers, text);
  }

  // Sends the body exactly as given, so malformed frames can be tried; text only picks the content
  // type and how the answer is decoded. The caller must have done any base64 encoding already, and
  // Content-Length counts the encoded bytes.
  std::optional<WebAnswer> CallRaw(const std::string& path, const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers, bool text) {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: gateway\r\nContent-Type: " +
                       std::string(text ? "application/grpc-web-text" : "application/grpc-web+proto") +
                       "\r\nX-Grpc-Web: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) {
      head += k + ": " + v + "\r\n";
    }
    if ((fd_ < 0 && !Connect()) || !Send(head + "\r\n" + body)) {
      return std::nullopt;
    }
    return ReadAnswer(text);
  }

  // Writes raw bytes, connecting first if needed. Together with ReadAnswer() it lets a test send
  // something other than one whole request.
  bool Send(const std::string& data) {
    if (fd_ < 0 && !Connect()) {
      return false;
    }
    std::size_t at = 0;
    while (at < data.size()) {
      // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return, where SIGPIPE would end the test process.
      const auto n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next answer on the connection.
  std::optional<WebAnswer> ReadAnswer(bool text) {
    WebAnswer answer;
    std::size_t end = 0;
    // The head may already be in in_, received along with the previous answer, so the buffer is
    // searched before the socket is read.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) {
        return std::nullopt;
      }
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, with the code at offset 9; anything shorter has no status
    // to read.
    if (status_line.size() < 12) {
      return std::nullopt;
    }
    answer.http_status = std::atoi(status_line.substr(9, 3).c_str());
    // line_end stands on the CRLF before the line being read. The head was cut in front of its
    // blank line, so its last line has no CRLF after it and runs to the end.
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive in HTTP; the lookups below use lower case.
        for (auto& c : name) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
          value.erase(0, 1);
        }
        answer.headers[name] = value;
      }
      line_end = next;
    }
    std::string body;
    // Any Transfer-Encoding is read as chunked.
    if (answer.headers.count("transfer-encoding") != 0) {
      for (;;) {
        std::size_t eol;
        while ((eol = in_.find("\r\n")) == std::string::npos) {
          if (!More()) {
            return std::nullopt;
          }
        }
        // The size is hexadecimal, and strtoul stops at a chunk extension. For "1a" the size is 26
        // and eol is 2, so the loop below waits for 2 + 2 + 26 + 2 = 32 bytes: size line, data and
        // both CRLFs.
        const std::size_t size = std::strtoul(in_.substr(0, eol).c_str(), nullptr, 16);
        while (in_.size() < eol + 2 + size + 2) {
          if (!More()) {
            return std::nullopt;
          }
        }
        body += in_.substr(eol + 2, size);
        in_.erase(0, eol + 2 + size + 2);
        if (size == 0) {
          break;
        }
      }
    } else {
      // A missing Content-Length counts as 0 and gives an empty body. Indexing the map adds the
      // name with an empty value, which is why presence is tested with count().
      const std::size_t length = std::strtoul(answer.headers["content-length"].c_str(), nullptr, 10);
      while (in_.size() < length) {
        if (!More()) {
          return std::nullopt;
        }
      }
      body = in_.substr(0, length);
      in_.erase(0, length);
    }
    // A call that ends without messages may carry its status in the HTTP headers, with no trailer
    // frame.
    if (answer.headers.count("grpc-status") != 0) {
      answer.trailers_only = true;
      answer.grpc_status = std::atoi(answer.headers["grpc-status"].c_str());
      answer.grpc_message = answer.headers["grpc-message"];
    }
    // The prefix covers both the binary and the text content types.
    if (answer.headers["content-type"].rfind("application/grpc-web", 0) != 0) {
      answer.body = std::move(body);  // a plain HTTP answer
      return answer;
    }
    // Decoded after the chunks are joined, because a chunk may end inside a group of four base64
    // characters.
    if (text && !body.empty()) {
      auto decoded = grpcweb::Base64Decode(body);
      if (!decoded) {
        return std::nullopt;
      }
      body = std::move(*decoded);
    }
    std::string_view rest = body;
    while (rest.size() >= 5) {
      const auto flag = static_cast<unsigned char>(rest[0]);
      // The length is big-endian: bytes 00 00 01 02 give 258, so the frame takes 263 bytes with
      // its 5-byte prefix. A frame longer than what is left fails the whole answer.
      const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(rest[1])) << 24) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(rest[2])) << 16) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(rest[3])) << 8) |
                            static_cast<std::size_t>(static_cast<unsigned char>(rest[4]));
      if (rest.size() < 5 + n) {
        return std::nullopt;
      }
      const std::string payload(rest.substr(5, n));
      if (flag == grpcweb::kTrailerFlag) {
        // "grpc-status:" is 12 characters, and atoi skips a space after it.
        const auto at = payload.find("grpc-status:");
        if (at != std::string::npos) {
          answer.grpc_status = std::atoi(payload.c_str() + at + 12);
        }
        const auto msg = payload.find("grpc-message:");
        if (msg != std::string::npos) {
          // The text runs from behind the 13 characters of the name to the CRLF. Without a CRLF
          // the count becomes huge and substr takes the rest of the payload.
          answer.grpc_message = payload.substr(msg + 13, payload.find("\r\n", msg) - msg - 13);
        }
      } else {
        answer.messages.push_back(payload);
      }
      rest.remove_prefix(5 + n);
    }
    return answer;
  }

  // -1 while not connected. The client keeps ownership and closes it.
  int fd() const { return fd_; }

 private:
  // Appends what one recv returns, which may be part of an answer or more than one. False means
  // the peer closed, an error or the timeout, and ReadAnswer() then gives up.
  bool More() {
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  const int port_;
  const std::string host_;
  int fd_ = -1;
  // Received bytes that no answer has consumed yet.
  std::string in_;
};

}  // namespace tarvo::testing::gateway
