// The byte-level machines that find the frames in a receiver's stream: SBF
// blocks (Septentrio) or UBX messages (u-blox), interleaved with NMEA 0183
// sentences, RTCM v3 correction frames and, on Septentrio receivers, text
// replies to commands. A machine takes the bytes of each read as they come,
// carrying its state across reads, checks each frame where its format has a
// check, decodes it and hands it to its consumer. After any garbage it finds
// the next frame; no frame grows without bound. It runs on its caller's
// read loop and needs no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/gnss/sbf.h"
#include "internal/gnss/ubx.h"

namespace tarvo::gnss {

// A complete frame's bytes, from its first byte. Each frame has buffers of
// its own that the machine never writes again, so a consumer may keep them.
using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The longest NMEA sentence gathered; a longer one is dropped.
inline constexpr std::size_t kMaxNmeaSentence = 4096;
// The most a command reply may hold over all its parts; more is dropped.
inline constexpr std::size_t kMaxCommandReply = std::size_t{1} << 20;

struct RtcmHeader {
  std::uint8_t preamble = 0;
  std::uint8_t reserved = 0;        // the top six bits of the second and third bytes
  std::uint16_t message_length = 0; // the low ten bits plus 6: the whole frame
};

struct NmeaFrame {
  // The name of its topics: the sentence's prefix once parsed, else the text
  // between "$" and the first ",", or "UNKNOWN".
  std::string name;
  // The NMEAMessage record, or the parser's error.
  Result<std::shared_ptr<const nlohmann::json>> record;
  FrameBytes bytes;
};

// Where each complete frame goes, in the order the stream held them.
class FrameConsumer {
 public:
  virtual ~FrameConsumer() = default;
  // A block with a good CRC; block.record is null when the block is too
  // short for its fields (it is then handed on for its raw topics only).
  virtual void OnSbf(const SbfBlock& block, const FrameBytes& bytes) = 0;
  // A message with a good checksum; message.record as for OnSbf.
  virtual void OnUbx(const UbxMessage& message, const FrameBytes& bytes) = 0;
  virtual void OnNmea(const NmeaFrame& sentence) = 0;
  // The RTCMv3Message record ({"header", "data"}) and the frame's bytes.
  virtual void OnRtcm(const RtcmHeader& header, const std::shared_ptr<const nlohmann::json>& record,
                      const FrameBytes& bytes) = 0;
  // A whole reply to "ldi" or "lstDiskInfo": every part's bytes, headers
  // and prompts included.
  virtual void OnCommandReply(const FrameBytes& reply) = 0;
};

// The RTCM v3 header of a frame's first three bytes.
RtcmHeader ReadRTCMv3Header(std::span<const std::uint8_t> frame);

// True when text ends with a receiver prompt: "\n" sixth from the end, then
// COM, USB, DSK, IP1, IPS, IPR or NTR, one digit and ">".
bool IsEndOfAsciiBlock(std::span<const std::uint8_t> text);
// True when text ends with "---->" (more parts of the reply follow).
bool IsEndOfIntermediateAsciiBlock(std::span<const std::uint8_t> text);

// What both machines share: the frame being gathered, its length once its
// header told it, and the NMEA and RTCM completions.
class Machine {
 public:
  Machine(logging::Logger log, FrameConsumer& consumer) : log_(std::move(log)), consumer_(consumer) {}
  virtual ~Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Takes the bytes of one read.
  void Process(std::span<const std::uint8_t> bytes) {
    for (const auto b : bytes) {
      Step(b);
    }
  }

 protected:
  virtual void Step(std::uint8_t b) = 0;

  void Start(std::uint8_t b, std::uint32_t state);
  void Append(std::uint8_t b) { frame_->push_back(b); }
  // Hands the gathered frame on and starts afresh.
  FrameBytes Take();
  void Reset() { state_ = 0; }
  std::size_t size() const { return frame_ ? frame_->size() : 0; }
  const std::vector<std::uint8_t>& frame() const { return *frame_; }

  // One NMEA byte (after the start): the sentence ends at "\n".
  void NmeaByte(std::uint8_t b);
  // One RTCM byte: the frame ends at the length its header gives.
  void RtcmByte(std::uint8_t b);

  logging::Logger log_;
  FrameConsumer& consumer_;
  std::uint32_t state_ = 0;
  std::optional<std::uint16_t> length_;

 private:
  std::shared_ptr<std::vector<std::uint8_t>> frame_;
};

// The Septentrio machine: SBF blocks, NMEA, RTCM v3 and command replies.
class SeptentrioMachine final : public Machine {
 public:
  SeptentrioMachine(logging::Logger log, FrameConsumer& consumer) : Machine(std::move(log), consumer) {}

 private:
  void Step(std::uint8_t b) override;
  void SbfByte(std::uint8_t b);
  void ReplyByte(std::uint8_t b);

  SbfCrc crc_;
  std::vector<std::uint8_t> reply_;
};

// The u-blox machine: UBX messages, NMEA and RTCM v3.
class UbloxMachine final : public Machine {
 public:
  UbloxMachine(logging::Logger log, FrameConsumer& consumer) : Machine(std::move(log), consumer) {}

 private:
  void Step(std::uint8_t b) override;
  void UbxByte(std::uint8_t b);
};

}  // namespace tarvo::gnss
