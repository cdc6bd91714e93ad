// Peer: a WebRTC peer connection for exchanges outside the signalling
// service, whose user carries the description and the candidates itself;
// and the adapters between a data channel and byte streams.
//
//   auto peer = NewPeer({.ICEServers = servers});
//   std::thread gather([&] { (*peer)->GatherCandidates(ctx); });
//   (*peer)->CreateAndRegisterOffer();
//   gather.join();
//   send((*peer)->Connection().LocalDescription(), (*peer)->Candidates());
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/logging/logging.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::webrtc {

// The end of a byte stream.
extern const ErrorKind ErrEndOfStream;
// A reader that kept returning no bytes and no failure.
extern const ErrorKind ErrNoProgress;

// A source of bytes: the number read (more than 0), the end of the stream
// (ErrEndOfStream) or another failure.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A sink of bytes: the number written, which may be fewer than given.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

class Peer {
 public:
  // The stack's connection; every operation of it is the peer's.
  PeerConnection& Connection() { return *pc_; }
  PeerConnection* operator->() { return pc_.get(); }

  // Creates an offer and sets it as the local description.
  Status CreateAndRegisterOffer();
  // Sets the remote offer, creates an answer and sets it as the local
  // description.
  Status CreateAndRegisterAnswer(const SessionDescription& offer);
  // Waits until candidate gathering has ended, then keeps every local
  // candidate the connection reported since it was made (so it may start
  // before or after the description is set). When ctx ends first, its
  // error, and the candidates kept before stay.
  Status GatherCandidates(const Context& ctx);
  // The candidates kept by the last successful GatherCandidates; waits while
  // one runs.
  std::vector<ICECandidate> Candidates() const;

  explicit Peer(std::shared_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}

 private:
  std::shared_ptr<PeerConnection> pc_;
  mutable core::SharedMutex candidates_lock_;
  std::vector<ICECandidate> candidates_ TARVO_GUARDED_BY(candidates_lock_);
};

Result<std::unique_ptr<Peer>> NewPeer(const Configuration& config, logging::Logger log = logging::Nop());

// Pours the reader into the channel in messages of at most 32 KiB, waiting
// while the channel holds more than 512 KiB until it holds at most 128 KiB.
// Ends with success when the channel is no longer open, with the end of the
// stream (ErrEndOfStream) or with the first other failure of a read or a
// send; ctx ends a wait (its error). A read that yields no bytes is tried
// again after a short pause; after many such reads in a row the copy ends
// with ErrNoProgress.
Status ReaderToDataChannel(const Context& ctx, Reader& reader, DataChannel& channel);

// Writes one message's bytes whole, going on after short writes; the first
// write failure is returned.
Status DataChannelToWriter(Writer& writer, const DataChannelMessage& message);

}  // namespace tarvo::webrtc
