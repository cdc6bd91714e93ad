// Pipeline: the gst-launch-1.0 process of one WebRTC video session and the
// path of its video back into the agent.
//
// The operator's video command becomes a command line whose end payloads
// H.264 as RTP and sends it to a UDP port on 127.0.0.1 that the pipeline's
// reader has bound; the reader writes every RTP packet it receives to the
// session's tracks, and a housekeeper turns the bytes and access units of
// each second into a bit rate and a frame rate. When the process ends, one
// StreamStatus goes out on Messages.
//
//   auto p = std::make_shared<Pipeline>(tracks, "videotestsrc ! x264enc", log, messages, stats);
//   if (auto started = p->Start(); !started) { ... }
//   auto status = messages->receive(ctx);   // once the process has ended
//   p->Stop();                              // kills the process; safe to repeat
//
// The command line is split at runs of white space and run without a shell:
// its first word is always gst-launch-1.0, found on the search path, so the
// operator's text chooses the elements, never the program. Words that would
// make gst-launch-1.0 load plug-in files ("--gst-plugin...") are refused.
//
// Tasks: the housekeeper, the stream reader, the exit waiter and the reader
// of the process's output, all owned by the pipeline and joined when it is
// destroyed (which kills a process still running).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::video::gst {

// How the process of a pipeline ended.
enum class StreamStatus : int {
  kEnded = 0,   // by a signal (a stop included), or with status 0
  kFailed = 1,  // with a non-zero exit status
};
using StreamMessages = std::shared_ptr<core::Channel<StreamStatus>>;

// Where the RTP packets of a pipeline go (a session's WebRTC track).
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual Status WriteRTP(std::string_view packet) = 0;
};

// The size of one read: one datagram is one RTP packet.
inline constexpr std::size_t kMaxDatagram = 65000;

// The program every pipeline runs.
inline constexpr std::string_view kProgram = "gst-launch-1.0";

// The ending every video command is given: H.264 as RTP to 127.0.0.1:port.
std::string RTPEnding(int port);
// The words of the command line for the operator's command and the reader's
// port: "gst-launch-1.0 ", the command without a final
// "! appsink name=appsink", the RTP ending, split at runs of white space.
// The operator's sources that receive on a local port listen on this host
// only unless they name an address or `allowed` names them
// (gst_elements::ListenOnLoopback).
std::vector<std::string> CommandLine(std::string_view command, int port, const std::set<std::string>& allowed = {});
// Fails for a word that would load plug-in code into the process.
Status CheckCommandLine(const std::vector<std::string>& words);
// Refuses an operator's command that names elements that read or write
// files or send the stream elsewhere, unless `allowed` (element names, or
// URI schemes with "://") names them; the ending the pipeline adds itself
// is not the operator's and is not checked.
Status CheckOperatorCommand(std::string_view command, const std::set<std::string>& allowed);

// What the reader takes from an RTP packet (RFC 3550).
struct RTPHeader {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
};
// The header of a packet, after checking that the packet holds every part
// its header declares (version 2, contributing sources, extension, padding).
Result<RTPHeader> ParseRTPHeader(std::string_view packet);

// The reader's accounting of one RTP stream: the access units (a new
// timestamp starts one) and the sequence numbers it expects.
class StreamCounter {
 public:
  struct Miss {
    std::uint16_t expected;
    std::uint16_t got;
  };
  // Counts the packet; a sequence number other than the one expected
  // (after the first packet) is a miss.
  std::optional<Miss> Count(std::uint16_t sequence, std::uint32_t timestamp);
  // The access units counted since the last Take, and starts again from 0.
  std::uint32_t TakeAccessUnits();

 private:
  std::uint16_t expected_ = 0;
  std::uint32_t last_timestamp_ = 0;
  std::uint32_t access_units_ = 0;
};

// Bits per second of bytes received over elapsed, truncated.
std::uint64_t BitRate(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

class Pipeline {
 public:
  // stats (may be null) receives each second's byte count; it must outlive
  // the pipeline.
  // allowed_elements widens what the operator's command may name (see
  // CheckOperatorCommand).
  Pipeline(std::vector<std::shared_ptr<RTPWriter>> tracks, std::string pipeline, logging::Logger log,
           StreamMessages messages, networker::Provider* stats, std::set<std::string> allowed_elements = {});
  // Stops the pipeline and joins its tasks.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the tasks and the process; once per pipeline. Fails with
  // "failed to receive port number from worker", "couldn't start empty
  // pipeline command", a refused word or the process's start failure.
  Status Start();
  // Kills the process (SIGKILL) and ends the reader. Does nothing before
  // Start and after the first call; safe from several tasks at once. A
  // pipeline stopped while its Start runs kills the process Start made.
  void Stop();

  std::uint64_t GetBitrateLastPeriod() const { return bit_rate_.load(); }
  std::uint32_t GetFramerateLastPeriod() const { return frame_rate_.load(); }

  // The one message once the process has ended.
  const StreamMessages& Messages() const { return messages_; }

  // The process's pid while it runs; 0 otherwise (for tests).
  pid_t Pid() const;

  // The housekeeping period (1 s); tests shorten it.
  void SetPeriod(std::chrono::nanoseconds period) { period_ = period; }

 private:
  void ReadStream(const Context& ctx, const std::shared_ptr<core::Channel<int>>& port);
  // Whether a datagram from `from` came from the pipeline's own process (a
  // loopback socket among the process's descriptors); when it did, the
  // socket is connected to it, so that no other local process can inject
  // packets into the session. Refused senders are remembered in `rejected`.
  bool AcceptSender(int fd, const sockaddr_in& from, std::set<std::pair<std::uint32_t, std::uint16_t>>& rejected);
  void Housekeep(const Context& ctx);
  void WaitForExit(const Context& ctx, process::Process* process);
  void WritePacket(std::string_view packet);
  void KillLocked() TARVO_REQUIRES(run_mu_);

  const std::vector<std::shared_ptr<RTPWriter>> tracks_;
  const std::string pipeline_str_;
  const std::set<std::string> allowed_elements_;
  const logging::Logger log_;
  const StreamMessages messages_;
  networker::Provider* const stats_;
  std::chrono::nanoseconds period_ = std::chrono::seconds(1);

  mutable core::Mutex run_mu_;
  std::unique_ptr<process::Process> process_ TARVO_GUARDED_BY(run_mu_);
  // From a successful process start until it ended or Stop ran.
  bool running_ TARVO_GUARDED_BY(run_mu_) = false;
  bool stopped_ TARVO_GUARDED_BY(run_mu_) = false;  // Stop ran
  bool started_ TARVO_GUARDED_BY(run_mu_) = false;  // Start ran
  bool killed_ TARVO_GUARDED_BY(run_mu_) = false;  // the process has been sent SIGKILL

  std::atomic<bool> stop_reader_{false};
  std::shared_ptr<core::Channel<bool>> stop_housekeeper_ = std::make_shared<core::Channel<bool>>();

  core::Mutex count_mu_;
  std::uint64_t bytes_ TARVO_GUARDED_BY(count_mu_) = 0;
  StreamCounter counter_ TARVO_GUARDED_BY(count_mu_);
  std::atomic<std::uint64_t> bit_rate_{0};
  std::atomic<std::uint32_t> frame_rate_{0};
  bool suppress_write_errors_ = false;  // the reader's own

  core::TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace tarvo::kinds::video::gst
