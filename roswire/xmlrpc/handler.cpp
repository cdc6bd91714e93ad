#include "roswire/xmlrpc/handler.h"

#include <fmt/core.h>
#include <sys/socket.h>

#include "roswire/xmlrpc/codec.h"

namespace tarvo::xmlrpc {
namespace {

std::string Fault(std::string_view text) {
  std::string out;
  (void)emitFault(out, 1, text);  // a code and a text always write
  return out;
}

using RealClock = httpserver::RealClock;
constexpr auto kWriteLimit = std::chrono::seconds(10);

std::string Plain(int status, std::string_view reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
}

// Answers a request that cannot be served and ends the connection.
void Refuse(httpserver::Connection& connection, int status, std::string_view reason) {
  if (connection.Write(Plain(status, reason), RealClock::now() + kWriteLimit)) {
    connection.Linger(std::chrono::milliseconds(200), 64 * 1024);
  }
}

}  // namespace

std::string Handler::Serve(std::string_view body) {
  {
    core::MutexLock lock(mu_);
    ++in_flight_;
  }
  std::string answer = Answer(body);
  {
    core::MutexLock lock(mu_);
    if (--in_flight_ == 0) {
      idle_.notify_all();
    }
  }
  return answer;
}

void Handler::WaitForShutdown() {
  core::UniqueLock lock(mu_);
  lock.Wait(idle_, [&]() TARVO_REQUIRES(mu_) { return in_flight_ == 0; });
}

std::string Handler::Answer(std::string_view body) {
  Result<ParsedRequest> request = parseRequest(body);
  if (!request) {
    return Fault("Invalid request.");
  }
  const auto it = mapping_.find(request->method);
  if (it == mapping_.end()) {
    return Fault(fmt::format("No method named '{}'.", request->method));
  }
  const Method& method = it->second;
  if (!method.accepts || !method.call || !method.accepts(request->args)) {
    return Fault(fmt::format("Method '{}' called with invalid arguments.", request->method));
  }
  Result<Value> result = method.call(request->args);
  if (!result) {
    return Fault(fmt::format("Method '{}' call failed.", request->method));
  }
  std::string out;
  if (Status s = emitResponse(out, *result); !s) {
    return Fault(fmt::format("Method '{}' return an invalid result type.", request->method));
  }
  return out;
}

Server::Server(logging::Logger log, std::shared_ptr<Handler> handler, ServerLimits limits)
    : log_(std::move(log)),
      handler_(std::move(handler)),
      limits_(limits),
      server_(log_,
              httpserver::Limits{.max_connections = limits_.max_connections,
                                 .max_connections_per_client = limits_.max_connections_per_client},
              Plain(503, "Service Unavailable"), "failed to accept XML-RPC connections",
              [this](httpserver::Connection& connection) {
                for (bool first = true; One(connection, first); first = false) {
                }
              }) {}

Server::~Server() { Stop(); }

Result<int> Server::Listen(const std::string& host) { return server_.Listen(host, 0, SOMAXCONN); }

void Server::Start() { server_.Start(); }

void Server::Stop() {
  {
    core::UniqueLock lock(mu_);
    closing_ = true;
    lock.WaitFor(drained_, limits_.drain_limit, [&]() TARVO_REQUIRES(mu_) { return serving_ == 0; });
  }
  server_.Stop();
}

bool Server::One(httpserver::Connection& connection, bool first) {
  using Read = httpserver::Connection::Read;
  // Wait for the request's first byte; then the whole request has its
  // deadline.
  const auto wait_until = RealClock::now() + (first ? limits_.request_deadline : limits_.idle_limit);
  while (connection.input().empty()) {
    const Read r = connection.More(wait_until);
    if (r == Read::kTimedOut && first) {
      Refuse(connection, 408, "Request Timeout");
    }
    if (r != Read::kOk) {
      return false;
    }
  }
  const auto deadline = RealClock::now() + limits_.request_deadline;
  httpserver::HeadRules rules;
  rules.max_head_bytes = limits_.max_head_bytes;
  httpserver::HeadParse parse;
  if (const Read r = connection.ReadHead(rules, deadline, parse); r != Read::kOk) {
    if (r == Read::kTimedOut) {
      Refuse(connection, 408, "Request Timeout");
    }
    return false;
  }
  if (parse.state == httpserver::HeadParse::State::kRefused) {
    Refuse(connection, parse.status, parse.status == 431 ? "Request Header Fields Too Large" : "Bad Request");
    return false;
  }
  const httpserver::Head& head = parse.head;
  connection.input().erase(0, head.size);
  bool close = head.version == "HTTP/1.0";
  const std::string connection_header = httpserver::Lower(head.Header("Connection"));
  if (connection_header.find("close") != std::string::npos) {
    close = true;
  } else if (connection_header.find("keep-alive") != std::string::npos) {
    close = false;
  }

  const httpserver::BodyFrame frame = httpserver::FrameOf(head, rules.allow_equal_lengths);
  switch (frame.framing) {
    case httpserver::Framing::kMalformedLength:
    case httpserver::Framing::kLengthAndEncoding:
      Refuse(connection, 400, "Bad Request");
      return false;
    case httpserver::Framing::kUnsupportedEncoding:
      Refuse(connection, 501, "Not Implemented");
      return false;
    default:
      break;
  }
  if (frame.length > limits_.max_body_bytes) {
    Refuse(connection, 413, "Request Entity Too Large");
    return false;
  }
  const bool chunked = frame.framing == httpserver::Framing::kChunked;
  if ((frame.length > 0 || chunked) && httpserver::Lower(head.Header("Expect")) == "100-continue" &&
      !connection.Write("HTTP/1.1 100 Continue\r\n\r\n", RealClock::now() + kWriteLimit)) {
    return false;
  }
  std::string body;
  if (chunked) {
    if (const int refused = connection.ReadChunked(limits_.max_body_bytes, deadline, body); refused != 0) {
      if (refused > 0) {
        Refuse(connection, refused, refused == 413 ? "Request Entity Too Large" : "Bad Request");
      }
      return false;
    }
  } else if (frame.length > 0) {
    if (const Read r = connection.ReadAtLeast(frame.length, deadline); r != Read::kOk) {
      if (r == Read::kTimedOut) {
        Refuse(connection, 408, "Request Timeout");
      }
      return false;
    }
    body = connection.input().substr(0, frame.length);
    connection.input().erase(0, frame.length);
  }

  {
    core::MutexLock lock(mu_);
    if (closing_) {
      Refuse(connection, 503, "Service Unavailable");
      return false;
    }
    ++serving_;
  }
  const std::string answer = handler_->Serve(body);
  bool closing = false;
  {
    core::MutexLock lock(mu_);
    closing = closing_;
  }
  close = close || closing;
  std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n", answer.size(),
                                close ? "Connection: close\r\n" : "");
  out += answer;
  const bool written = connection.Write(out, RealClock::now() + kWriteLimit);
  {
    core::MutexLock lock(mu_);
    if (--serving_ == 0) {
      drained_.notify_all();
    }
  }
  return written && !close;
}

}  // namespace tarvo::xmlrpc
