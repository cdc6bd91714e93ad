#include "internal/components/int/tunnel/common.h"

#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "corelib/devio/devio.h"
#include "internal/webrtc/server_def.h"
#include "internal/webrtc/webrtc-helpers/deployment.h"

namespace tarvo::kinds::tunnel {

Status VerifyAddress(std::string_view address) {
  static const re2::RE2 kDotted(R"(^(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5})$)");
  static const re2::RE2 kName(R"(^([a-z](?:[-a-z0-9\+\.])*):(\d{1,5})$)");
  static const re2::RE2 kAny(R"(^\[::\]:(\d{1,5})$)");
  const re2::StringPiece text(address.data(), address.size());
  if (re2::RE2::FullMatch(text, kDotted) || re2::RE2::FullMatch(text, kName) || re2::RE2::FullMatch(text, kAny)) {
    return Ok();
  }
  return Fail("invalid address {}, expected <address>:<port>", address);
}

webrtc::Configuration PeerConfiguration(const Context& ctx) {
  return {.ICEServers = webrtc::ToICEServers(webrtchelpers::DeploymentServers(ctx))};
}

Result<std::size_t> StreamReader::Read(char* buf, std::size_t n) {
  auto read = stream_.Read(std::span<char>(buf, n));
  if (!read) {
    if (read.error().is(devio::ErrEndOfStream)) {
      return Fail(webrtc::ErrEndOfStream);
    }
    return Fail(read.error());
  }
  return *read;
}

Result<std::size_t> StreamWriter::Write(std::string_view bytes) { return stream_.Write(bytes); }

namespace {

// A read of the wake-up reported ready waits no longer than this.
constexpr std::chrono::milliseconds kWakeRead{5};

}  // namespace

ConnectionWriter::ConnectionWriter(logging::Logger log, SpawnFunc spawn, std::size_t limit)
    : log_(std::move(log)), spawn_(std::move(spawn)), limit_(limit) {}

ConnectionWriter::~ConnectionWriter() {
  const core::MutexLock lock(mu_);
  if (wakeWrite_ >= 0) {
    ::close(wakeWrite_);
  }
}

std::shared_ptr<ConnectionWriter::Outbox> ConnectionWriter::Open(std::shared_ptr<devio::Stream> stream,
                                                                 FailedFunc failed) {
  auto outbox = std::make_shared<Outbox>();
  outbox->stream = std::move(stream);
  outbox->failed = std::move(failed);
  return outbox;
}

void ConnectionWriter::forget(const std::shared_ptr<Outbox>& outbox) {
  outbox->chunks.clear();
  outbox->offset = 0;
  outbox->bytes = 0;
  std::erase(waiting_, outbox);
}

tarvo::Status ConnectionWriter::Queue(const std::shared_ptr<Outbox>& outbox, std::string_view bytes) {
  if (bytes.empty()) {
    return Ok();
  }
  int wakeRead = -1;
  {
    const core::MutexLock lock(mu_);
    if (outbox->broken) {
      return Fail("the connection failed before");
    }
    if (outbox->bytes + bytes.size() > limit_) {
      outbox->broken = true;
      forget(outbox);
      return Fail("the connection takes too little: more than {} bytes wait for it", limit_);
    }
    if (!running_) {
      int fds[2] = {-1, -1};
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return Fail(devio::detail::SystemError("failed to make the writer's wake-up", errno));
      }
      if (wakeWrite_ >= 0) {
        ::close(wakeWrite_);
      }
      wakeWrite_ = fds[1];
      wakeRead = fds[0];
      running_ = true;
    }
    if (outbox->chunks.empty()) {
      waiting_.push_back(outbox);
    }
    outbox->chunks.emplace_back(bytes);
    outbox->bytes += bytes.size();
    const char byte = 1;
    (void)::send(wakeWrite_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);  // a full buffer wakes it already
  }
  if (wakeRead >= 0 && !spawn_([this, wakeRead](const Context& ctx) { run(ctx, wakeRead); })) {
    ::close(wakeRead);
    const core::MutexLock lock(mu_);
    running_ = false;
    outbox->broken = true;
    forget(outbox);
    return Fail("the connection's writer cannot start");
  }
  return Ok();
}

void ConnectionWriter::run(const Context& ctx, int wakeRead) {
  // Bound to the task's context: its end closes the wake-up and ends the
  // task.
  devio::Stream wake(wakeRead, devio::StreamKind::kStream, ctx);
  std::string drained(256, '\0');
  std::vector<std::shared_ptr<Outbox>> outboxes;
  std::vector<devio::Awaited> awaited;
  while (!ctx.done()) {
    {
      const core::MutexLock lock(mu_);
      outboxes = waiting_;
    }
    awaited.assign(1, {&wake, POLLIN});
    for (const auto& outbox : outboxes) {
      awaited.push_back({outbox->stream.get(), POLLOUT});
    }
    auto ready = devio::WaitReady(awaited, devio::kNoDeadline);
    if (!ready) {
      log_.error("write to connections failed", {{"error", ready.error()}});
      break;
    }
    bool closed = false;
    for (const std::size_t i : *ready) {
      if (i > 0) {
        flush(outboxes[i - 1]);
        continue;
      }
      wake.SetReadDeadline(std::chrono::steady_clock::now() + kWakeRead);
      if (auto read = wake.Read(std::span<char>(drained.data(), drained.size()));
          !read && !read.error().is(devio::ErrTimeout)) {
        closed = true;  // the tasks end
      }
    }
    if (closed) {
      break;
    }
  }
  const core::MutexLock lock(mu_);
  running_ = false;
}

void ConnectionWriter::flush(const std::shared_ptr<Outbox>& outbox) {
  Error failure("");
  FailedFunc failed;
  {
    const core::MutexLock lock(mu_);
    while (!outbox->chunks.empty()) {
      const std::string_view rest = std::string_view(outbox->chunks.front()).substr(outbox->offset);
      auto n = outbox->stream->TryWrite(rest);
      if (!n) {
        outbox->broken = true;
        forget(outbox);
        failure = n.error();
        failed = outbox->failed;
        break;
      }
      outbox->bytes -= *n;
      if (*n < rest.size()) {
        outbox->offset += *n;
        break;
      }
      outbox->chunks.pop_front();
      outbox->offset = 0;
    }
    if (outbox->chunks.empty()) {
      std::erase(waiting_, outbox);
    }
  }
  if (failed) {
    failed(failure);
  }
}

std::string FormatCreated(time::TimePoint t) { return time::FormatRFC3339(t, 0); }

}  // namespace tarvo::kinds::tunnel
