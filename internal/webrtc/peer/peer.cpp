#include "internal/webrtc/peer/peer.h"

#include <chrono>
#include <string>

namespace tarvo::webrtc {

const ErrorKind ErrEndOfStream("EOF");
const ErrorKind ErrNoProgress("multiple reads returned no data and no error");

namespace {

constexpr std::size_t kChunk = 32768;
constexpr std::uint64_t kMaxBuffered = 512 * 1024;
constexpr std::uint64_t kLowBuffered = 128 * 1024;
constexpr std::chrono::milliseconds kPoll{10};
// A reader owes bytes or a failure; one that yields neither this many times
// in a row (each a poll interval apart) is given up on.
constexpr int kMaxEmptyReads = 100;
// Gathering has a bound of its own in the stack; the caller's context is
// the one that matters here.
constexpr std::chrono::hours kNoBound{24 * 365};

}  // namespace

Result<std::unique_ptr<Peer>> NewPeer(const Configuration& config, logging::Logger log) {
  auto pc = PeerConnection::New(config, std::move(log));
  if (!pc) {
    return Fail(pc.error());
  }
  return std::make_unique<Peer>(std::move(*pc));
}

Status Peer::CreateAndRegisterOffer() {
  auto offer = pc_->CreateOffer();
  if (!offer) {
    return Fail(offer.error());
  }
  return pc_->SetLocalDescription(*offer);
}

Status Peer::CreateAndRegisterAnswer(const SessionDescription& offer) {
  if (auto status = pc_->SetRemoteDescription(offer); !status) {
    return status;
  }
  auto answer = pc_->CreateAnswer();
  if (!answer) {
    return Fail(answer.error());
  }
  return pc_->SetLocalDescription(*answer);
}

Status Peer::GatherCandidates(const Context& ctx) {
  core::WriterLock lock(candidates_lock_);
  auto status = pc_->WaitGatheringComplete(ctx, kNoBound);
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  if (!status) {
    return status;
  }
  candidates_ = pc_->LocalCandidates();
  return Ok();
}

std::vector<ICECandidate> Peer::Candidates() const {
  core::ReaderLock lock(candidates_lock_);
  return candidates_;
}

Status ReaderToDataChannel(const Context& ctx, Reader& reader, DataChannel& channel) {
  std::string buffer(kChunk, '\0');
  int empty_reads = 0;
  while (true) {
    auto n = reader.Read(buffer.data(), buffer.size());
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      // Reading again at once would spin on a reader that has nothing yet.
      if (++empty_reads >= kMaxEmptyReads) {
        return Fail(ErrNoProgress);
      }
      if (!ctx.wait_for(kPoll)) {
        return Fail(ctx.status().error());
      }
      continue;
    }
    empty_reads = 0;
    // The stack queues without limit: a fast reader would fill memory.
    if (channel.BufferedAmount() + *n > kMaxBuffered) {
      while (channel.BufferedAmount() > kLowBuffered && channel.ReadyState() == DataChannelState::kOpen) {
        if (!ctx.wait_for(kPoll)) {
          return Fail(ctx.status().error());
        }
      }
    }
    if (auto sent = channel.Send(std::string_view(buffer.data(), *n)); !sent) {
      if (sent.error().is(ErrClosedPipe)) {
        return Ok();
      }
      return sent;
    }
  }
}

Status DataChannelToWriter(Writer& writer, const DataChannelMessage& message) {
  std::string_view rest = message.Data;
  while (!rest.empty()) {
    auto n = writer.Write(rest);
    if (!n) {
      return Fail(n.error());
    }
    rest.remove_prefix(std::min(*n, rest.size()));
  }
  return Ok();
}

}  // namespace tarvo::webrtc
