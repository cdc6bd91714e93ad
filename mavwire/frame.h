// MAVLink 1 and MAVLink 2 frames, their checksum (CRC-16/MCRF4XX closed with
// the message's CRC_EXTRA byte) and the MAVLink 2 signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "corelib/core/error.h"
#include "mavwire/message.h"

namespace tarvo::mavwire {

// The 6 signature bytes of a signed MAVLink 2 frame.
using Signature = std::array<std::uint8_t, 6>;

// A 32-byte secret key of MAVLink 2 signing. Every copy clears its bytes
// when it goes; it has no text form.
class Key {
 public:
  Key() = default;
  explicit Key(std::span<const std::uint8_t, 32> bytes);
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  std::span<const std::uint8_t, 32> Bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Both frame records; GetVersion is 1 for MAVLink 1 and 2 for MAVLink 2.
class Frame {
 public:
  virtual ~Frame() = default;
  // A record of the same kind with the same values; the message (and the
  // signature) is shared with this frame, not copied.
  virtual std::unique_ptr<Frame> Clone() const = 0;
  virtual std::uint16_t GetChecksum() const = 0;
  virtual std::uint8_t GetComponentId() const = 0;
  virtual const std::shared_ptr<mavwire::Message>& GetMessage() const = 0;
  virtual std::uint8_t GetSequenceId() const = 0;
  virtual std::uint8_t GetSystemId() const = 0;
  virtual int GetVersion() const = 0;
};

struct FrameV1 final : Frame {
  std::uint8_t SequenceId = 0;
  std::uint8_t SystemId = 0;
  std::uint8_t ComponentId = 0;
  std::shared_ptr<mavwire::Message> Message;
  std::uint16_t Checksum = 0;

  std::unique_ptr<Frame> Clone() const override { return std::make_unique<FrameV1>(*this); }
  std::uint16_t GetChecksum() const override { return Checksum; }
  std::uint8_t GetComponentId() const override { return ComponentId; }
  const std::shared_ptr<mavwire::Message>& GetMessage() const override { return Message; }
  std::uint8_t GetSequenceId() const override { return SequenceId; }
  std::uint8_t GetSystemId() const override { return SystemId; }
  int GetVersion() const override { return 1; }
};

struct FrameV2 final : Frame {
  // Bit 0 (1) means signed; no other bit is known.
  std::uint8_t IncompatibilityFlag = 0;
  std::uint8_t CompatibilityFlag = 0;
  std::uint8_t SequenceId = 0;
  std::uint8_t SystemId = 0;
  std::uint8_t ComponentId = 0;
  std::shared_ptr<mavwire::Message> Message;
  std::uint16_t Checksum = 0;
  std::uint8_t SignatureLinkId = 0;
  // In units of 10 microseconds since 2015-01-01 00:00:00 UTC; only the low
  // 48 bits travel.
  std::uint64_t SignatureTimestamp = 0;
  std::shared_ptr<mavwire::Signature> Signature;

  bool IsSigned() const { return (IncompatibilityFlag & 1) != 0; }

  std::unique_ptr<Frame> Clone() const override { return std::make_unique<FrameV2>(*this); }
  std::uint16_t GetChecksum() const override { return Checksum; }
  std::uint8_t GetComponentId() const override { return ComponentId; }
  const std::shared_ptr<mavwire::Message>& GetMessage() const override { return Message; }
  std::uint8_t GetSequenceId() const override { return SequenceId; }
  std::uint8_t GetSystemId() const override { return SystemId; }
  int GetVersion() const override { return 2; }
};

// A node's connection to one link; the node defines it.
class Channel;

// The event of one received frame: the frame and the channel it came from.
// The accessors read through the frame.
struct EventFrame {
  std::shared_ptr<const mavwire::Frame> Frame;
  mavwire::Channel* Channel = nullptr;

  std::uint8_t GetSeq() const { return Frame->GetSequenceId(); }
  std::uint8_t SystemId() const { return Frame->GetSystemId(); }
  std::uint8_t ComponentId() const { return Frame->GetComponentId(); }
  const std::shared_ptr<mavwire::Message>& Message() const { return Frame->GetMessage(); }
};

// The checksum of a frame whose message is raw (an id and a payload), over
// the header as it stands, the payload and crc_extra.
Result<std::uint16_t> FrameChecksum(const Frame& frame, std::uint8_t crc_extra);

// The signature of a MAVLink 2 frame whose message is raw, under the key:
// the first 6 bytes of SHA-256 over the key, the header, the payload, the
// checksum, the link id and the timestamp's low 48 bits.
Result<mavwire::Signature> FrameSignature(const FrameV2& frame, const Key& key);

}  // namespace tarvo::mavwire
