// The link to one GNSS receiver while a component runs: one task that opens
// the link (a serial line, a USB serial adaptor, TCP or connected UDP),
// reads it into the receiver protocol's framing machine and opens it again
// when it fails, under an exponential back-off from 100 ms to 10 s; and the
// writes to the receiver (corrections, raw bytes) that other tasks make
// while it reads.
//
//   ReceiverSession session(settings, id, log, [&] { return std::make_unique<Publisher>(...); });
//   session.Start(ctx);
//   session.Write(bytes);   // "no open connection to the GNSS device" while the link is down
//   session.Stop();         // returns at once, whatever the receiver does
//
// A new framing machine and a new consumer are made for each connection, so
// what is gathered of a frame (or of a message assembled over several
// frames) never spans two connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/devio/stream.h"
#include "internal/gnss/framing.h"
#include "internal/gnss/settings.h"

namespace tarvo::integration {
class Request;
}

namespace tarvo::gnss {

// The waits between failed opens.
inline constexpr std::chrono::milliseconds kMinReopenWait{100};
inline constexpr std::chrono::milliseconds kMaxReopenWait{10000};
// One read's buffer, for the life of a connection; a longer datagram is cut.
inline constexpr std::size_t kReadBufferSize = 4096;
// The longest a write to the receiver may take: a receiver that stops
// reading must not hold the writer's task (the control stream's, for one).
inline constexpr std::chrono::seconds kWriteTimeout{5};

// Opens the link under ctx, whose end closes it: a serial line with its
// settings, a USB adaptor at 9600 baud 8N1, TCP dialled with no time-out of
// its own, UDP as a connected socket (one datagram per read). An unknown
// type fails with "unable to open connection for unknown connection type".
Result<std::unique_ptr<devio::Stream>> OpenLink(const Context& ctx, const LinkSettings& link);

// The declaration of a write payload (one JSON value), which reads it,
// refuses it and gives the document it is published with: a base64 text
// (standard alphabet, padded), any other value carrying nothing. With
// objects_carry_message (the raw-bytes service's), an object may carry a
// "message": a base64 text, or an array of byte values 0 to 255 (anything
// else there is refused); it is published as that object.
const integration::Request& WriteRequest(bool objects_carry_message);

// What a write payload asks to write, read with WriteRequest: the bytes, or
// nothing. Fails with the JSON reader's, the declaration's or the base64
// decoder's text.
Result<std::optional<std::string>> PayloadBytes(std::string_view payload, bool objects_carry_message);

class ReceiverSession {
 public:
  using ConsumerFactory = std::function<std::unique_ptr<FrameConsumer>()>;

  struct Options {
    std::chrono::milliseconds write_timeout = kWriteTimeout;
  };

  // id names the link in logs only.
  ReceiverSession(ReceiverSettings settings, std::string id, logging::Logger log, ConsumerFactory make_consumer,
                  Options options);
  ReceiverSession(ReceiverSettings settings, std::string id, logging::Logger log, ConsumerFactory make_consumer)
      : ReceiverSession(std::move(settings), std::move(id), std::move(log), std::move(make_consumer), Options{}) {}
  ~ReceiverSession();
  ReceiverSession(const ReceiverSession&) = delete;
  ReceiverSession& operator=(const ReceiverSession&) = delete;

  // Starts the run task under a child of ctx; fails when the system refuses
  // the thread.
  Status Start(const Context& ctx);
  // Ends the run task and waits for it; the link is closed and a read in
  // progress ends at once.
  void Stop();

  // Writes the bytes to the receiver in one write, bounded by the write
  // time-out; fails with "no open connection to the GNSS device" while the
  // link is down. Writes are made one at a time.
  Status Write(std::span<const std::uint8_t> bytes);
  // Writes what the payload asks (PayloadBytes); a failure reads "failed to
  // write data to port: <cause>".
  Status WritePayload(std::string_view payload, bool objects_carry_message);

  // Whether a link is open (for tests).
  bool Connected();

 private:
  void run(const Context& ctx);
  // Reads the stream until it fails or ctx ends.
  void readLoop(const Context& ctx, devio::Stream& stream);
  void closeLink(const std::shared_ptr<devio::Stream>& stream);

  const ReceiverSettings settings_;
  const std::string id_;
  const logging::Logger log_;
  const ConsumerFactory make_consumer_;
  const Options options_;
  // Causes of failed opens, each logged once until the link opens.
  const std::shared_ptr<types::Suppression> failures_ = types::NewSuppression();

  core::Mutex port_mu_;  // held only to take or replace the reference
  std::shared_ptr<devio::Stream> port_ TARVO_GUARDED_BY(port_mu_);
  core::Mutex write_mu_;  // one write at a time, so that two never interleave

  std::unique_ptr<TaskGroup> task_;
};

}  // namespace tarvo::gnss
