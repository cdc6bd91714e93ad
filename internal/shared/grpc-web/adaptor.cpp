/*
 * Turns HTTP/1.1 requests on one connection into gRPC calls and streams the answers back in
 * gRPC-Web form. The serving loop reads a head and a body, checks them, and either answers at once
 * or passes a filled-in request on to the call. A reactor then runs that call on gRPC's threads,
 * while the connection's task takes one answer at a time through a queue guarded by a mutex and
 * writes it out. Each step returns a bool saying whether the connection can carry another request,
 * so a failed write or unread input ends the loop.
 */
#include "internal/shared/grpc-web/adaptor.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib/core/mutex.h"
#include "corelib/httpserver/request.h"
#include "internal/shared/grpc-web/framing.h"

namespace tarvo::grpcweb {

using httpserver::RealClock;
using Read = httpserver::Connection::Read;

namespace {

// Bounds for the lingering at the end of a connection: 200 ms and 65536 bytes.
constexpr std::chrono::milliseconds kLinger{200};
constexpr std::size_t kLingerBytes = 64 * 1024;

// Covers the statuses this adaptor writes itself; a number without a case still gets a non-empty
// reason.
std::string_view ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// A plain answer that ends the connection.
std::string PlainAnswer(int status, std::string_view text) {
  // The length counts the newline added after the text: "method not allowed" has 18 characters, so
  // Content-Length is 19.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}\n",
                     status, ReasonOf(status), text.size() + 1, text);
}

// The size is in hex, so 26 bytes start with "1a". Empty data would give "0\r\n\r\n", which ends a
// chunked body; callers pass whole frames, which hold at least their header.
std::string Chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string ByteBufferText(const grpc::ByteBuffer& buffer) {
  // A message may arrive split over several slices, so they are joined in order.
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) {
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return out;
}

// One call on the channel, driven by gRPC's callback threads: it writes the
// request's messages, half-closes, and hands each answer to the connection's
// task, reading the next only once that one is taken.
class WebCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit WebCall(std::vector<std::string> messages) : messages_(std::move(messages)) {}

  grpc::ClientContext& context() { return context_; }

  void Begin(grpc::GenericStub& stub, const std::string& method) {
    stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
    // The connection's task starts reads from outside the reactor's callbacks. Without the hold,
    // gRPC could finish the call and run OnDone between two such reads.
    AddHold();  // released once the answers are all taken (or given up)
    // The first read and write are queued before StartCall, which sets them going; from then on
    // callbacks may run on other threads.
    StartRead(&in_);
    WriteNext();
    StartCall();
  }

  // The next answer, or nothing once the answers have ended or ctx ended.
  std::optional<std::string> Next(const Context& ctx) {
    core::UniqueLock lock(mu_);
    // Wakes for an answer, for the end of the reads, or for a stop of the context, whichever comes
    // first.
    lock.Wait(changed_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return !answers_.empty() || reads_over_; });
    // The queue is checked before anything else, so an answer already received is handed out even
    // when the context has ended. An empty queue here means the reads are over or the context
    // stopped.
    if (answers_.empty()) {
      return std::nullopt;
    }
    std::string next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  // After an answer was taken: reads the next.
  void ReadNext() { StartRead(&in_); }
  // Ends the reading side (answers are no longer taken) and waits for the
  // call's end; its status.
  grpc::Status Finish(bool cancel) {
    // When the caller stops taking answers early, the server may still have many to send;
    // cancelling makes the call end without them.
    if (cancel) {
      context_.TryCancel();
    }
    // Must come before the wait: OnDone cannot run while the hold is in place, so waiting first
    // would block forever.
    RemoveHold();
    core::UniqueLock lock(mu_);
    // This wait takes no stop token, because gRPC goes on using the context and the buffers of
    // this object until OnDone.
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return done_; });
    return status_;
  }

  // A failed write means the call can take no more messages, so the sequence stops and the status
  // arrives through OnDone.
  void OnWriteDone(bool ok) override {
    if (ok) {
      WriteNext();
    }
  }
  // A false ok means that no further message will come, not that the call failed; the outcome is
  // known only from the status in OnDone.
  void OnReadDone(bool ok) override {
    {
      const core::MutexLock lock(mu_);
      if (ok) {
        answers_.push_back(ByteBufferText(in_));
      } else {
        reads_over_ = true;
      }
    }
    changed_.notify_all();
  }
  void OnDone(const grpc::Status& status) override {
    {
      const core::MutexLock lock(mu_);
      status_ = status;
      done_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Sends the message at next_, or half-closes after the last one. With no messages at all, the
  // first call half-closes at once.
  void WriteNext() {
    if (next_ == messages_.size()) {
      StartWritesDone();
      return;
    }
    grpc::Slice slice(messages_[next_]);
    // out_ is a member because the buffer must stay alive until OnWriteDone.
    out_ = grpc::ByteBuffer(&slice, 1);
    // Advanced before StartWrite, since OnWriteDone may run on another thread and call WriteNext
    // before StartWrite returns.
    ++next_;
    StartWrite(&out_);
  }

  grpc::ClientContext context_;
  const std::vector<std::string> messages_;
  std::size_t next_ = 0;  // written only on the write side's sequence
  // One buffer for each direction is enough, as at most one write and one read are under way at a
  // time.
  grpc::ByteBuffer out_;
  grpc::ByteBuffer in_;
  core::Mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::string> answers_ TARVO_GUARDED_BY(mu_);
  bool reads_over_ TARVO_GUARDED_BY(mu_) = false;
  bool done_ TARVO_GUARDED_BY(mu_) = false;
  grpc::Status status_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

// What ServeOne gathers from the head and body for Call. The text flag and origin also shape the
// answer, so they are set before the checks that can fill in the refusal.
struct Adaptor::Request {
  std::string method;  // "/package.Service/Method"
  bool text = false;
  std::string origin;
  std::vector<std::string> messages;
  std::vector<std::pair<std::string, std::string>> metadata;
  // Nothing means that the call gets no deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  // Set instead of a call: the status that answers the request at once.
  std::optional<grpc::Status> refusal;
};

Adaptor::Adaptor(std::shared_ptr<grpc::Channel> channel, Options options)
    : channel_(std::move(channel)), options_(std::move(options)) {}

void Adaptor::Serve(httpserver::Connection& connection) {
  // An answer goes out in a few writes (head, frames, trailer): without
  // this each would wait for the client's delayed acknowledgement.
  const int on = 1;
  (void)::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  while (ServeOne(connection)) {
  }
  // Several refusals leave the request's body unread. Closing a TCP socket with unread input can
  // reset it and lose the answer just written, so the lingering comes before the shutdown.
  connection.Linger(kLinger, kLingerBytes);
  ::shutdown(connection.fd(), SHUT_RDWR);
}

namespace {

// Whole header lines, each with its line end, to be spliced into a head. An echoed origin needs
// "Vary: Origin", or a cache could hand one origin's answer to another.
std::string CorsHeaders(std::string_view origin) {
  std::string out;
  if (!origin.empty()) {
    out += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", origin);
  } else {
    out += "Access-Control-Allow-Origin: *\r\n";
  }
  // Page scripts can read these two headers only when they are exposed; a trailers-only answer has
  // its status nowhere else.
  out += "Access-Control-Expose-Headers: grpc-status, grpc-message\r\n";
  return out;
}

std::string ContentTypeOf(bool text) { return text ? "application/grpc-web-text" : "application/grpc-web+proto"; }

// The answer to a request refused before any call: trailers-only.
std::string TrailersOnly(bool text, std::string_view origin, const grpc::Status& status, bool close) {
  // The HTTP status is 200 even for a failure, because gRPC clients take the outcome from
  // grpc-status.
  std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n{}grpc-status: {}\r\n", ContentTypeOf(text),
                                CorsHeaders(origin), static_cast<int>(status.error_code()));
  if (!status.error_message().empty()) {
    out += fmt::format("grpc-message: {}\r\n", PercentEncode(status.error_message()));
  }
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

// Compares without case and without parameters: "Application/grpc-web-text ; charset=utf-8"
// becomes "application/grpc-web-text". text is written even when the result is false.
bool IsGrpcWebType(std::string_view type, bool& text) {
  const auto semi = type.find(';');
  std::string base = httpserver::Lower(type.substr(0, semi));
  while (!base.empty() && base.back() == ' ') {
    base.pop_back();
  }
  text = base == "application/grpc-web-text" || base == "application/grpc-web-text+proto";
  return text || base == "application/grpc-web" || base == "application/grpc-web+proto";
}

// "/package.Service/Method": two non-empty names.
bool IsMethodPath(std::string_view path) {
  if (!path.starts_with('/')) {
    return false;
  }
  const auto slash = path.find('/', 1);
  // The conditions reject, in turn, a missing second slash, an empty service ("//M"), an empty
  // method ("/S/") and a third slash.
  return slash != std::string_view::npos && slash > 1 && slash + 1 < path.size() &&
         path.find('/', slash + 1) == std::string_view::npos;
}

}  // namespace

// Handles one request and returns true only if its answer was written and the client lets the
// connection live on. Refusals made before the body is read return false, as the unread bytes
// would otherwise be parsed as the next request's head.
bool Adaptor::ServeOne(httpserver::Connection& connection) {
  // One deadline for head and body together, so a slow head leaves less time for the body. Each
  // write gets a fresh timeout instead.
  const auto deadline = RealClock::now() + options_.request_timeout;
  const auto write = [&](std::string_view data) {
    return connection.Write(data, RealClock::now() + options_.write_timeout);
  };
  // The head ends at its first empty line; the limit leaves room for it.
  const httpserver::HeadRules rules{.max_head_bytes = options_.max_head_bytes + 4};
  httpserver::HeadParse parse;
  if (const Read r = connection.ReadHead(rules, deadline, parse); r != Read::kOk) {
    // A timeout with part of a head received gets a 408; an idle connection that sent nothing is
    // closed without an answer.
    if (r == Read::kTimedOut && !connection.input().empty()) {
      (void)write(PlainAnswer(408, "request timed out"));
    }
    return false;
  }
  if (parse.state == httpserver::HeadParse::State::kRefused) {
    (void)write(PlainAnswer(parse.status, parse.status == 431 ? "request header fields too large" : "malformed request"));
    return false;
  }
  const httpserver::Head& head = parse.head;
  // With the head removed, the input starts at the body, which the reads below rely on.
  connection.input().erase(0, head.size);
  const std::string origin(head.Header("origin"));
  // Tests for the header's presence, not its value, so an empty "Origin" is refused too.
  if (options_.refuse_origins && head.Has("origin")) {
    (void)write(PlainAnswer(403, "requests from web pages are refused: calls are not authenticated"));
    return false;
  }
  // Any version other than HTTP/1.1 closes after one answer, whatever its "Connection" header
  // says.
  const bool keep_alive =
      head.version == "HTTP/1.1" && httpserver::Lower(head.Header("connection")).find("close") == std::string::npos;
  const httpserver::BodyFrame frame = httpserver::FrameOf(head, false);
  // With these framings the end of the body cannot be determined, and so neither can the start of
  // a next request.
  if (frame.framing == httpserver::Framing::kMalformedLength ||
      frame.framing == httpserver::Framing::kLengthAndEncoding ||
      frame.framing == httpserver::Framing::kUnsupportedEncoding) {
    (void)write(PlainAnswer(400, "malformed request"));
    return false;
  }
  if (head.method == "OPTIONS") {
    // "Content-Length: 0" is accepted as no body.
    if (frame.framing != httpserver::Framing::kNone && !(frame.framing == httpserver::Framing::kLength && frame.length == 0)) {
      (void)write(PlainAnswer(400, "a preflight carries no body"));
      return false;
    }
    std::string allow(head.Header("access-control-request-headers"));
    std::string out = fmt::format(
        "HTTP/1.1 204 No Content\r\n{}Access-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Max-Age: 600\r\n",
        CorsHeaders(origin));
    // The value is echoed into the answer's head, where a line break would start another header,
    // so such a value is left out.
    if (!allow.empty() && allow.find_first_of("\r\n") == std::string::npos) {
      out += fmt::format("Access-Control-Allow-Headers: {}\r\n", allow);
    }
    out += keep_alive ? "Content-Length: 0\r\n\r\n" : "Connection: close\r\nContent-Length: 0\r\n\r\n";
    return write(out) && keep_alive;
  }
  if (head.method != "POST") {
    (void)write(PlainAnswer(405, "method not allowed"));
    return false;
  }
  Request request;
  if (!IsGrpcWebType(head.Header("content-type"), request.text)) {
    (void)write(PlainAnswer(415, "unsupported media type"));
    return false;
  }
  request.origin = origin;
  // The body holds one message and its frame header; in the text form,
  // their base64 text.
  const std::size_t max_frames = options_.max_message_bytes + kFrameHeaderBytes;
  // Base64 turns each started group of 3 bytes into 4 characters. With the default limit, 10000005
  // bytes of frame give 3333335 groups, so 13333340 characters.
  const std::size_t max_body = request.text ? (max_frames + 2) / 3 * 4 : max_frames;
  const grpc::Status too_large(grpc::StatusCode::RESOURCE_EXHAUSTED, "request body larger than the message limit");
  std::string body;
  if (frame.framing == httpserver::Framing::kLength) {
    // Checked on the declared length, before any body is waited for and before the value is
    // narrowed to size_t.
    if (frame.length > max_body) {
      (void)write(TrailersOnly(request.text, origin, too_large, true));
      return false;
    }
    const auto length = static_cast<std::size_t>(frame.length);
    if (const Read r = connection.ReadAtLeast(length, deadline); r != Read::kOk) {
      if (r == Read::kTimedOut) {
        (void)write(PlainAnswer(408, "request timed out"));
      }
      return false;
    }
    // Takes exactly the body; bytes after it stay in the input for the next request.
    body = connection.input().substr(0, length);
    connection.input().erase(0, length);
  } else if (frame.framing == httpserver::Framing::kChunked) {
    // Zero means the body is complete, 413 that it passed the limit; other positive values are
    // answered as 408 or 400, and negative ones close without an answer.
    const int st = connection.ReadChunked(max_body, deadline, body);
    if (st == 413) {
      (void)write(TrailersOnly(request.text, origin, too_large, true));
      return false;
    }
    if (st != 0) {
      if (st > 0) {
        (void)write(PlainAnswer(st == 408 ? 408 : 400, st == 408 ? "request timed out" : "malformed request"));
      }
      return false;
    }
  }
  // The query is dropped. From here on the body has been consumed, so a refusal can keep the
  // connection open.
  const std::string path(head.target.substr(0, head.target.find('?')));
  const auto invalid = [](std::string text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text); };
  if (!IsMethodPath(path)) {
    request.refusal = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path);
  } else if (request.text) {
    // Line breaks are removed first because the decoder looks for padding in groups of four
    // characters, which a break would shift.
    std::string compact;
    for (const char c : body) {
      if (c != '\r' && c != '\n') {
        compact.push_back(c);
      }
    }
    if (auto decoded = Base64Decode(compact)) {
      body = std::move(*decoded);
    } else {
      request.refusal = invalid("malformed base64 body");
    }
  }
  if (!request.refusal) {
    // An empty body is valid and gives no messages, so the call is half-closed without sending
    // one.
    if (auto messages = ReadMessages(body, options_.max_message_bytes)) {
      request.messages = std::move(*messages);
    } else {
      request.refusal = invalid("malformed gRPC-Web body: " + messages.error().what());
    }
  }
  // The first refusal stands: the loop stops as soon as one is set. Repeated headers each become
  // their own metadata entry.
  for (const auto& [name, value] : head.headers) {
    if (request.refusal) {
      break;
    }
    const std::string key = httpserver::Lower(name);
    // Must come before the transport check, which also lists "grpc-timeout" and would drop it
    // unread.
    if (key == "grpc-timeout") {
      request.timeout = ParseTimeout(value);
      if (!request.timeout) {
        request.refusal = invalid("malformed grpc-timeout");
      }
      continue;
    }
    if (IsTransportHeader(key) || key.starts_with("grpc-")) {
      continue;
    }
    if (!ctxmeta::IsValidKey(key) || !ctxmeta::IsValidValue(key, value)) {
      request.refusal = invalid("invalid metadata " + key);
      break;
    }
    request.metadata.emplace_back(key, value);
  }
  if (request.refusal) {
    return write(TrailersOnly(request.text, origin, *request.refusal, !keep_alive)) && keep_alive;
  }
  request.method = path;
  return Call(connection, request) && keep_alive;
}

// Runs the call and writes its whole answer. The result tells whether the last write succeeded,
// not whether the call did; a failed call is still a complete answer.
bool Adaptor::Call(httpserver::Connection& connection, const Request& request) {
  const auto write = [&](std::string_view data) {
    return connection.Write(data, RealClock::now() + options_.write_timeout);
  };
  const auto frame = [&](std::uint8_t flag, std::string_view payload) {
    std::string f = Frame(flag, payload);
    // Each frame is encoded alone, with its own padding, so that it can be sent at once. A 2-byte
    // message makes a 7-byte frame and 12 characters.
    return request.text ? Base64Encode(f) : f;
  };
  bool written = true;
  bool sent_head = false;
  grpc::Status status;
  (void)connection.WatchWhile(Context::Background(), [&](const Context& ctx) {
    auto call = std::make_unique<WebCall>(request.messages);
    for (const auto& [key, value] : request.metadata) {
      call->context().AddMetadata(key, value);
    }
    if (request.timeout) {
      // The timeout is relative and starts counting here, after the request has been received.
      call->context().set_deadline(std::chrono::system_clock::now() + *request.timeout);
    }
    grpc::GenericStub stub(channel_);
    call->Begin(stub, request.method);
    bool cancel = false;
    while (auto answer = call->Next(ctx)) {
      std::string out;
      // The head waits for the first answer, because a call that ends without one is answered
      // trailers-only, with a different head.
      if (!sent_head) {
        sent_head = true;
        out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                          ContentTypeOf(request.text), CorsHeaders(request.origin));
      }
      out += Chunk(frame(kDataFlag, *answer));
      written = write(out);
      if (!written) {
        cancel = true;
        break;
      }
      // Asked for only after the write has finished, so a slow client holds back the reading
      // instead of filling memory.
      call->ReadNext();
    }
    // Runs on every way out of the loop, since the reactor may be destroyed only after the call
    // has ended.
    status = call->Finish(cancel || ctx.done());
  });
  // The chunked stream broke partway, so no trailer can follow.
  if (!written) {
    return false;
  }
  if (!sent_head) {
    return write(TrailersOnly(request.text, request.origin, status, false));
  }
  // The head went out before the outcome was known, so the status travels in the body as a last
  // frame, followed by the zero-length chunk that ends it.
  return write(Chunk(frame(kTrailerFlag, StatusTrailer(static_cast<int>(status.error_code()), status.error_message()))) +
               "0\r\n\r\n");
}

}  // namespace tarvo::grpcweb
