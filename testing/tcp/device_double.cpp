/*
 * Runs a Python helper process and talks to it in text lines over its stdin and stdout. Commands
 * are written straight to the pipe, while a reader thread splits the output into lines_ and
 * signals changed_. The wait and query methods work from that record under mu_. Payload bytes
 * travel as hex in both directions, so a newline inside the data cannot break the line framing.
 */
#include "testing/tcp/device_double.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "corelib/core/context.h"

namespace tarvo::testing {
namespace {

constexpr auto kConnectWait = std::chrono::seconds(30);

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes above 0x7f from turning negative: "\xFE\x05" becomes "fe05".
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "6869" gives "hi"; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<TcpDevice>> TcpDevice::Connect(const std::string& address, Options options) {
  std::vector<std::string> argv = {"/usr/bin/python3", TARVO_TCP_DEVICE_DOUBLE, address};
  if (options.svc) argv.emplace_back("--svc");
  auto proc = process::Process::Start(
      {.Argv = std::move(argv), .Stdin = process::Stream::kPipe, .Stdout = process::Stream::kPipe});
  if (!proc) return Fail(std::move(proc.error()));
  std::unique_ptr<TcpDevice> device(new TcpDevice());
  device->in_ = (*proc)->TakeStdin();
  device->out_ = (*proc)->TakeStdout();
  device->proc_ = std::move(*proc);
  // The reader has to run before the wait below, because nothing else fills lines_. The raw
  // pointer stays valid: the destructor joins this thread, also when Connect fails and drops the
  // device.
  device->reader_ = std::thread([d = device.get()] { d->ReadLines(); });
  std::string connected;
  if (!device->WaitForLine(
          [&](const std::string& line) {
            if (!line.starts_with("connected ")) return false;
            connected = line.substr(10);
            return true;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(kConnectWait))) {
    return Fail("the TCP device double did not connect to {}", address);
  }
  device->local_ = connected;
  return device;
}

TcpDevice::~TcpDevice() {
  in_.reset();  // the device ends when its input closes
  if (proc_ != nullptr) {
    auto [bound, release] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)proc_->Wait(bound);
    release();
    proc_.reset();  // kills one that is still there
  }
  // The reader leaves its loop once the pipe reports its end, so the join comes after the process
  // has been dealt with.
  if (reader_.joinable()) reader_.join();
}

void TcpDevice::ReadLines() {
  std::string pending;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(out_.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read may stop in the middle of a line. After "recv 61\nre" the first line is stored and
    // "re" waits here for the next chunk.
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl = 0;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const core::MutexLock lock(mu_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  const core::MutexLock lock(mu_);
  // Wakes waiters whose line can no longer come, so they need not sit out their full time.
  ended_ = true;
  changed_.notify_all();
}

Status TcpDevice::Command(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  // A pipe may take only part of a long command, so the rest is written from where the last write
  // stopped.
  while (done < text.size()) {
    const ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("the TCP device double took no command");
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Status TcpDevice::Send(std::string_view bytes) { return Command("send " + Hex(bytes)); }

Status TcpDevice::Close() { return Command("close"); }

std::vector<std::string> TcpDevice::Lines() const {
  const core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (!line.starts_with("connected ")) out.push_back(line);
  }
  return out;
}

// accept runs with mu_ held and may see the same line many times. The wait also ends when the
// output does, so the lines are searched once more to tell a match from an ended device.
bool TcpDevice::WaitForLine(const std::function<bool(const std::string&)>& accept,
                            std::chrono::milliseconds within) const {
  core::UniqueLock lock(mu_);
  return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) {
    for (const auto& line : lines_) {
      if (accept(line)) return true;
    }
    return ended_;
  }) && std::any_of(lines_.begin(), lines_.end(), accept);
}

bool TcpDevice::WaitForLine(const std::string& line, std::chrono::milliseconds within) const {
  return WaitForLine([&](const std::string& l) { return l == line; }, within);
}

std::string TcpDevice::Received() const {
  std::string out;
  for (const auto& line : Lines()) {
    if (line.starts_with("recv ")) out += Unhex(std::string_view(line).substr(5));
  }
  return out;
}

bool TcpDevice::WaitForReceived(std::string_view bytes, std::chrono::milliseconds within) const {
  // One fixed deadline for the whole wait: lines that arrive without completing the match do not
  // extend it.
  const auto end = std::chrono::steady_clock::now() + within;
  core::UniqueLock lock(mu_);
  while (true) {
    // Joins all the received lines before searching, since a match may span several: "recv 6865"
    // and "recv 6c6c6f" together hold "hello".
    std::string got;
    for (const auto& line : lines_) {
      if (line.starts_with("recv ")) got += Unhex(std::string_view(line).substr(5));
    }
    if (got.find(bytes) != std::string::npos) return true;
    if (ended_ || lock.WaitUntil(changed_, end) == std::cv_status::timeout) return false;
  }
}

}  // namespace tarvo::testing
