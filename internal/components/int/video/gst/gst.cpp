/*
 * Runs an operator's GStreamer command as a child process and passes the RTP it sends over
 * loopback UDP to the given writers. Start spawns Housekeep and ReadStream, takes the bound port
 * from the reader, checks and launches the command, then spawns the tasks that drain its output
 * and await its exit. ReadStream admits datagrams from the child's own socket, counts them and
 * writes them on; Housekeep turns the counts into rates. run_mu_ guards the process state and
 * count_mu_ the counters. Setting stop_reader_ ends ReadStream, which then tells Housekeep to end.
 */
#include "internal/components/int/video/gst/gst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/components/int/video/gst/logging.h"
#include "internal/shared/gst-elements/elements.h"

namespace tarvo::kinds::video::gst {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAppsinkEnding = "! appsink name=appsink";
// Bounds both sides of the port hand-over: the reader's send and Start's receive.
constexpr auto kPortWait = 1s;
constexpr auto kReadDeadline = 100ms;

// The words of text, split at runs of white space.
std::vector<std::string> Fields(std::string_view text) {
  // Quotes have no meaning here: a quoted value with a blank in it becomes two words.
  std::vector<std::string> words;
  std::size_t at = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (at < text.size()) {
    while (at < text.size() && space(text[at])) {
      ++at;
    }
    const std::size_t begin = at;
    while (at < text.size() && !space(text[at])) {
      ++at;
    }
    // Trailing white space leaves begin at the end of the text; this test keeps an empty word out.
    if (at > begin) {
      words.emplace_back(text.substr(begin, at - begin));
    }
  }
  return words;
}

// A UDP socket bound to 127.0.0.1 on a port the system chose.
struct Socket {
  // -1 means there is nothing to close. Listen fills the struct by reference, because a copy would
  // close the same descriptor a second time.
  int fd = -1;
  int port = 0;
  ~Socket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Status Listen(Socket& socket) {
  socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket.fd < 0) {
    return Fail("socket: {}", std::strerror(errno));
  }
  // The zeroed sin_port asks the kernel for a free port; getsockname below reads back which one it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("bind: {}", std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("getsockname: {}", std::strerror(errno));
  }
  socket.port = ntohs(addr.sin_port);
  return Ok();
}

// The inodes of the UDP sockets bound to the local port, from the
// kernel's socket tables of this network namespace (IPv4 and IPv6).
std::vector<unsigned long> UDPSocketInodes(int port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // The inode is the tenth field; the queue pair and the timer pair each read as one word
      // because a colon joins their halves.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) {
        continue;
      }
      char* end = nullptr;
      // The port is the hexadecimal text after the last colon: 0100007F:1F90 gives 0x1F90, which
      // is 8080.
      const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
      if (end != nullptr && *end == '\0' && static_cast<int>(local_port) == port && inode != 0) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// Whether the process holds one of the sockets among its descriptors.
bool ProcessHoldsSocket(pid_t pid, const std::vector<unsigned long>& inodes) {
  if (pid <= 0 || inodes.empty()) {
    return false;
  }
  std::error_code ec;
  const std::filesystem::path dir = fmt::format("/proc/{}/fd", pid);
  // The error-code overloads turn a process that exits during the walk into an early end and the
  // answer false, not an exception.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    for (const unsigned long inode : inodes) {
      // The link of a socket's descriptor reads like socket:[12345], which ties the inode from the
      // kernel's table to the process.
      if (!link_ec && target == fmt::format("socket:[{}]", inode)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Starts with "!" so that it continues the command's last element. The sink sends to the port the
// reader is bound to; sync=false sends buffers without waiting for their clock time, and
// config-interval=-1 repeats the parameter sets with every key frame, so a viewer can start
// decoding at any of them.
std::string RTPEnding(int port) {
  return fmt::format(
      " ! queue silent=true ! rtph264pay mtu=1400 config-interval=-1 ! "
      "application/x-rtp,media=video,clock-rate=90000,encoding-name={} ! queue silent=true ! "
      "udpsink host=127.0.0.1 port={} sync=false async=true",
      "H264", port);
}

// Swaps the command's appsink for the RTP ending: "videotestsrc ! x264enc ! appsink name=appsink"
// loses everything from the last "!" and goes on with "! queue silent=true ! rtph264pay" and so
// on. A command without exactly that suffix just gets the ending appended.
std::vector<std::string> CommandLine(std::string_view command, int port, const std::set<std::string>& allowed) {
  if (command.ends_with(kAppsinkEnding)) {
    command.remove_suffix(kAppsinkEnding.size());
  }
  return gst_elements::ListenOnLoopback(Fields(std::string(kProgram) + " " + std::string(command) + RTPEnding(port)),
                                        allowed);
}

Status CheckCommandLine(const std::vector<std::string>& words) {
  // Begins at 1 because word 0 is the program.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with("--gst-plugin")) {
      return Fail("refused pipeline option {}: it loads plug-in files into the process", words[i]);
    }
  }
  return Ok();
}

// Strips the appsink as CommandLine does but leaves out the RTP ending, so the elements that
// CommandLine adds are not held against the allowed set.
Status CheckOperatorCommand(std::string_view command, const std::set<std::string>& allowed) {
  if (command.ends_with(kAppsinkEnding)) {
    command.remove_suffix(kAppsinkEnding.size());
  }
  return gst_elements::CheckPipelineElements(Fields(std::string(kProgram) + " " + std::string(command)), allowed);
}

// Checks the size before reading beyond the fixed 12 bytes, and returns just the two fields that
// the counters need.
Result<RTPHeader> ParseRTPHeader(std::string_view packet) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  if (packet.size() < 12) {
    return Fail("RTP header size insufficient: {} < 12", packet.size());
  }
  if ((byte(0) >> 6) != 2) {
    return Fail("RTP version {} is not 2", byte(0) >> 6);
  }
  // The low four bits count the 4-byte source entries that follow the fixed part.
  std::size_t end = 12 + 4 * static_cast<std::size_t>(byte(0) & 0x0f);
  if ((byte(0) & 0x10) != 0) {
    if (packet.size() < end + 4) {
      return Fail("RTP header size insufficient for extension");
    }
    // The extension has a 4-byte head whose last two bytes give its length in 32-bit words. With
    // one source entry end is 16, and a length of 2 makes it 16 + 4 + 8 = 28.
    end += 4 + 4 * ((static_cast<std::size_t>(byte(end + 2)) << 8) | byte(end + 3));
  }
  std::size_t padding = 0;
  // The padding bit says that the last byte holds the padding's length. If the header already
  // reaches the packet's end there is no such byte, and the size check below decides alone.
  if ((byte(0) & 0x20) != 0 && packet.size() > end) {
    padding = byte(packet.size() - 1);
  }
  if (packet.size() < end + padding) {
    return Fail("RTP packet size insufficient: {} < {}", packet.size(), end + padding);
  }
  return RTPHeader{.sequence = static_cast<std::uint16_t>((byte(2) << 8) | byte(3)),
                   .timestamp = (static_cast<std::uint32_t>(byte(4)) << 24) | (static_cast<std::uint32_t>(byte(5)) << 16) |
                                (static_cast<std::uint32_t>(byte(6)) << 8) | byte(7)};
}

// Packets of one frame share a timestamp, so a change starts a new access unit: 3000, 3000, 6000
// after a different value add two. A gap gives one miss however many packets it spans: 10 after 7
// reports expected 8, got 10.
std::optional<StreamCounter::Miss> StreamCounter::Count(std::uint16_t sequence, std::uint32_t timestamp) {
  if (timestamp != last_timestamp_) {
    ++access_units_;
  }
  last_timestamp_ = timestamp;
  std::optional<Miss> miss;
  if (expected_ != 0 && expected_ != sequence) {
    miss = Miss{.expected = expected_, .got = sequence};
  }
  // The cast wraps 65535 to 0, and an expected number of 0 is not compared, so the packet after
  // 65535 passes without a report.
  expected_ = static_cast<std::uint16_t>(sequence + 1);
  return miss;
}

// Leaves last_timestamp_ alone, so a frame split over two periods counts in the first one.
std::uint32_t StreamCounter::TakeAccessUnits() { return std::exchange(access_units_, 0); }

// 125000 bytes in two seconds give 500000 bits per second; an elapsed time of zero or less gives 0
// instead of a division.
std::uint64_t BitRate(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  if (seconds <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(static_cast<double>(bytes * 8) / seconds);
}

Pipeline::Pipeline(std::vector<std::shared_ptr<RTPWriter>> tracks, std::string pipeline, logging::Logger log,
                   StreamMessages messages, networker::Provider* stats, std::set<std::string> allowed_elements)
    : tracks_(std::move(tracks)),
      pipeline_str_(std::move(pipeline)),
      allowed_elements_(std::move(allowed_elements)),
      log_(std::move(log)),
      messages_(std::move(messages)),
      stats_(stats) {}

// Stop returns early when nothing is running, so the steps after it repeat its work for the other
// states. The process must be dead before the join, because WaitForExit sits in a Wait that takes
// no context.
Pipeline::~Pipeline() {
  Stop();
  {
    // A pipeline whose Start failed, or that was never stopped by its
    // user, still kills its process before the tasks are joined.
    core::MutexLock lock(run_mu_);
    stopped_ = true;
    KillLocked();
  }
  stop_reader_ = true;
  tasks_.stop();
}

// Gives 0 before the launch and after an exit or a stop; AcceptSender relies on this to admit
// nobody without a running process.
pid_t Pipeline::Pid() const {
  core::MutexLock lock(run_mu_);
  return running_ && process_ != nullptr ? process_->Pid() : 0;
}

Status Pipeline::Start() {
  {
    core::MutexLock lock(run_mu_);
    if (started_) {
      return Fail("pipeline already started");
    }
    // Stays set even when a later step fails, so an object serves for one run.
    started_ = true;
  }
  // The reader has to run before the process exists, since the command line needs the port its
  // socket was given.
  auto port_queue = std::make_shared<core::Channel<int>>(0);
  tasks_.spawn([this](const Context& ctx) { Housekeep(ctx); });
  tasks_.spawn([this, port_queue](const Context& ctx) { ReadStream(ctx, port_queue); });

  auto [wait, cancel] = WithTimeout(tasks_.context(), kPortWait);
  const auto port = port_queue->receive(wait);
  cancel();
  if (!port) {
    return Fail("failed to receive port number from worker");
  }
  auto words = CommandLine(pipeline_str_, *port, allowed_elements_);
  std::string cmd;
  for (const auto& w : words) {
    cmd += (cmd.empty() ? "" : " ") + w;
  }
  log_.debug("creating pipeline command", {{"cmd", cmd}});
  if (words.empty()) {
    // The reader is already running; here and on the failures below the flag ends it, and the
    // housekeeper with it.
    stop_reader_ = true;
    return Fail("couldn't start empty pipeline command");
  }
  if (auto checked = CheckCommandLine(words); !checked) {
    stop_reader_ = true;
    return checked;
  }
  if (auto checked = CheckOperatorCommand(pipeline_str_, allowed_elements_); !checked) {
    log_.error("refused the operator's video command", {{"error", checked.error()}});
    stop_reader_ = true;
    return checked;
  }
  // Worked out before words is moved into the launch; path is used in the log messages.
  const std::string path = process::LookPath(words.front()).value_or(words.front());
  // Both outputs are pipes, so the drain task below must keep reading them, or the child would
  // block once one is full.
  auto started = process::Process::Start({.Argv = std::move(words),
                                          .Dir = {},
                                          .Pty = std::nullopt,
                                          .Stdin = process::Stream::kNull,
                                          .Stdout = process::Stream::kPipe,
                                          .Stderr = process::Stream::kPipe,
                                          .NewProcessGroup = false,
                                          .ParentDeathSignal = SIGTERM});
  if (!started) {
    log_.error("error starting video sender", {{"cmd", path}, {"error", started.error()}});
    stop_reader_ = true;
    return Fail(started.error());
  }
  // The exit watcher may use this pointer because process_ takes ownership below and the
  // destructor stops the tasks before the members go.
  process::Process* proc = started->get();
  auto out = std::make_shared<process::Fd>(proc->TakeStdout());
  auto err = std::make_shared<process::Fd>(proc->TakeStderr());
  {
    core::MutexLock lock(run_mu_);
    process_ = std::move(*started);
    if (stopped_) {
      // Stop ran meanwhile and found nothing to kill.
      KillLocked();
      stop_reader_ = true;
    } else {
      running_ = true;
    }
  }
  log_.debug("started video sender", {{"cmd", path}});
  tasks_.spawn([this, out, err](const Context& ctx) {
    DrainOutput(ctx, CommonIOWriter(log_), {out->get(), err->get()});
  });
  // Spawned even when a stop came first, so the killed process is still waited for and its exit
  // message sent.
  tasks_.spawn([this, proc](const Context& ctx) { WaitForExit(ctx, proc); });
  return Ok();
}

// The caller holds run_mu_. killed_ is set before the signal, so Start, Stop and the destructor
// together send it once, and a failed signal is not repeated.
void Pipeline::KillLocked() {
  if (process_ == nullptr || killed_ || process_->Exited()) {
    return;
  }
  killed_ = true;
  if (auto killed = process_->Signal(SIGKILL); !killed && !killed.error().is(process::ErrProcessDone)) {
    log_.error("failed to kill video pipeline", {{"error", killed.error()}});
    return;
  }
  log_.debug("stopped video pipeline", {{"pid", process_->Pid()}});
}

void Pipeline::Stop() {
  {
    core::MutexLock lock(run_mu_);
    // Set before the test of running_: a Start that is still launching sees it in its last locked
    // section and kills the process itself.
    stopped_ = true;
    if (!running_) {
      return;
    }
    running_ = false;
    KillLocked();
  }
  stop_reader_ = true;
}

void Pipeline::WaitForExit(const Context& ctx, process::Process* proc) {
  const auto status = proc->Wait();
  if (const auto code = process::ToStatus(status); !code) {
    log_.debug("video pipeline exited", {{"error", code.error()}});
  } else {
    log_.debug("video pipeline exited", {{"code", status.ExitCode()}});
  }
  {
    core::MutexLock lock(run_mu_);
    // Cleared before the message goes out, so its receiver finds Pid at 0 and a Stop with nothing
    // to kill.
    running_ = false;
  }
  // Every non-zero exit status is a failure of the pipeline (gst-launch-1.0
  // exits 1 for bad pipeline text and 255 for a failure while it runs); an
  // end by a signal, a stop's kill included, is not.
  const StreamStatus message = status.Exited && status.Code != 0 ? StreamStatus::kFailed : StreamStatus::kEnded;
  messages_->send(ctx, message);
  stop_reader_ = true;
}

void Pipeline::Housekeep(const Context& ctx) {
  log_.debug("started pipeline housekeeping");
  // One inbox carries both signals: true from the ticker at the end of a period, false from
  // ReadStream to stop.
  auto inbox = stop_housekeeper_;
  Ticker ticker(period_, [inbox] { inbox->try_send(true); });
  auto period_start = SteadyClock::now();
  while (true) {
    const auto got = inbox->receive(ctx);
    if (!got || !*got) {
      break;
    }
    const auto now = SteadyClock::now();
    // The rate uses the measured time and not period_, so a late tick does not inflate it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - period_start);
    period_start = now;
    core::MutexLock lock(count_mu_);
    // Reports this period's bytes, so it has to run before bytes_ is set back to 0.
    if (stats_ != nullptr) {
      stats_->RegisterSent(time::Now(), bytes_);
    }
    bit_rate_ = BitRate(bytes_, elapsed);
    bytes_ = 0;
    frame_rate_ = counter_.TakeAccessUnits();
  }
  ticker.stop();
  log_.debug("stopped pipeline housekeeping");
}

// A failing track would log for every packet, so the flag lets the first error through and then
// stays quiet until a write succeeds. A failure does not keep the packet from the tracks after it.
void Pipeline::WritePacket(std::string_view packet) {
  for (const auto& track : tracks_) {
    if (auto written = track->WriteRTP(packet); !written) {
      if (!suppress_write_errors_) {
        log_.error("error writing sample", {{"error", written.error()}});
        suppress_write_errors_ = true;
      }
    } else if (suppress_write_errors_) {
      log_.info("wrote sample successfully");
      suppress_write_errors_ = false;
    }
  }
}

bool Pipeline::AcceptSender(int fd, const sockaddr_in& from, std::set<std::pair<std::uint32_t, std::uint16_t>>& rejected) {
  const auto source = std::make_pair(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
  const bool loopback = from.sin_family == AF_INET && (source.first >> 24) == 127;
  const pid_t pid = Pid();
  if (pid <= 0) {
    // Not started yet (or ended): nothing can be told, nothing is kept.
    return false;
  }
  // The tests run from cheap to costly: the tables under /proc are read just for a loopback sender
  // that is not in the refused set.
  if (!loopback || rejected.contains(source) ||
      !ProcessHoldsSocket(pid, UDPSocketInodes(static_cast<int>(source.second)))) {
    // Warns for the first refused sender alone: the clear below is followed at once by an insert,
    // so the set is not empty again.
    if (rejected.empty()) {
      log_.warn("dropped UDP datagrams from a sender other than the pipeline",
                {{"remote", fmt::format("{}.{}.{}.{}:{}", source.first >> 24, (source.first >> 16) & 0xff,
                                        (source.first >> 8) & 0xff, source.first & 0xff, source.second)}});
    }
    // A bounded memory of refused senders spares the look-ups for a flood.
    if (rejected.size() >= 256) {
      rejected.clear();
    }
    rejected.insert(source);
    return false;
  }
  // A failed connect does not put the sender among the refused, so its next datagram tries again.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    log_.warn("failed to connect the UDP socket to the pipeline", {{"error", std::strerror(errno)}});
    return false;
  }
  log_.debug("the pipeline's RTP sender is known", {{"port", source.second}});
  return true;
}

void Pipeline::ReadStream(const Context& ctx, const std::shared_ptr<core::Channel<int>>& port_queue) {
  log_.debug("started video stream reader");
  {
    Socket socket;
    if (auto listening = Listen(socket); !listening) {
      log_.error("failed to start UDP listener", {{"error", listening.error()}});
    } else {
      log_.debug("listening for UDP", {{"port", socket.port}});
      auto [wait, cancel] = WithTimeout(ctx, kPortWait);
      const bool handed = port_queue->send(wait, socket.port);
      cancel();
      if (!handed) {
        log_.error("failed to send UDP listening port to parent");
      } else {
        std::string buffer(kMaxDatagram, '\0');
        bool wait = false;  // the last read found the queue empty
        // Until the pipeline's own sender is known, every datagram is
        // checked; then the socket is connected to it and the kernel drops
        // everyone else's.
        bool sender_known = false;
        sockaddr_in sender{};
        std::set<std::pair<std::uint32_t, std::uint16_t>> rejected;
        while (!stop_reader_ && !ctx.done()) {
          // While datagrams are queued the loop reads without polling, which saves a system call
          // for each packet of a burst.
          if (wait) {
            // At most one read deadline between two looks at the stop flag.
            pollfd p{.fd = socket.fd, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&p, 1, static_cast<int>(kReadDeadline.count()));
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
              continue;  // the read deadline passed
            }
            if (ready < 0) {
              log_.error("failed to set UDP rx deadline", {{"error", std::strerror(errno)}});
              break;
            }
          }
          sockaddr_in from{};
          socklen_t from_len = sizeof from;
          // MSG_DONTWAIT keeps a wake-up without data from blocking the loop past the stop flag.
          const ssize_t n = ::recvfrom(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
          wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          if (n < 0) {
            if (errno == EINTR || wait) {
              continue;
            }
            log_.error("read from UDP failed with network error", {{"error", std::strerror(errno)}});
            break;
          }
          if (!sender_known) {
            if (!AcceptSender(socket.fd, from, rejected)) {
              continue;
            }
            sender_known = true;
            sender = from;
          } else if (from.sin_addr.s_addr != sender.sin_addr.s_addr || from.sin_port != sender.sin_port) {
            // Connecting filters what arrives later; datagrams queued before
            // it still come out of the socket and are dropped here.
            continue;
          }
          const auto size = static_cast<std::size_t>(n);
          // recvfrom cuts a longer datagram to the buffer's size, so a full buffer may hold a cut
          // packet; it is still processed.
          if (size == kMaxDatagram) {
            log_.warn("received max size UDP packet - possible data loss");
          }
          const std::string_view datagram(buffer.data(), size);
          auto header = ParseRTPHeader(datagram);
          if (!header) {
            log_.error("failed to unmarshal RTP packet", {{"error", header.error()}});
            continue;
          }
          std::optional<StreamCounter::Miss> miss;
          {
            // Held just for the counters, so a slow log or track write does not hold up Housekeep.
            core::MutexLock lock(count_mu_);
            bytes_ += size;
            miss = counter_.Count(header->sequence, header->timestamp);
          }
          if (miss) {
            log_.warn("RTP sequence miss", {{"expected", miss->expected}, {"got", miss->got}});
          }
          WritePacket(datagram);
        }
      }
    }
  }
  // Reached on each way out, a failed listener included; without it Housekeep would go on ticking
  // until its context ends.
  stop_housekeeper_->try_send(false);
  log_.debug("stopped video stream reader");
}

}  // namespace tarvo::kinds::video::gst
