// The frame parser and writer: reads MAVLink 1 and 2 frames from a byte
// source, checking signature, checksum and payload, and writes messages as
// frames of the configured version with running sequence numbers, the
// checksum and, with an outgoing key, the MAVLink 2 signature.
//
// No locks: Read uses only the read state and the write operations only the
// write state, so one task may read while another writes (as a channel does);
// two tasks must not read at once, nor write at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corelib/core/error.h"
#include "mavwire/dialect.h"
#include "mavwire/frame.h"
#include "mavwire/message.h"

namespace tarvo::mavwire {

// A protocol fault of Read: the frame (or byte) is skipped and the stream
// can be read on. Every other error of Read comes from the byte source.
extern const ErrorKind ParserError;
// A byte source that ended.
extern const ErrorKind ErrEndOfStream;

// Where frames are read from. Read returns at least one byte, or 0 when the
// source has ended.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// Where frames are written to: each call takes one whole frame.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::span<const std::uint8_t> bytes) = 0;
};

// The frame version a writer produces. V2 (1) is MAVLink 2 and V1 (2) is
// MAVLink 1, whereas a frame's GetVersion answers 1 for MAVLink 1.
enum class Version : std::uint8_t {
  kNotGiven = 0,
  V2 = 1,
  V1 = 2,
};

struct ParserConf {
  // Both must outlive the parser.
  mavwire::Reader* Reader = nullptr;
  mavwire::Writer* Writer = nullptr;
  // Without a dialect frames are read with raw messages and unchecked
  // checksums, and only raw messages can be written.
  std::shared_ptr<const Dialect> D;
  // When set, every incoming frame must be MAVLink 2 signed with this key.
  std::optional<Key> InKey;
  mavwire::Version OutVersion = mavwire::Version::kNotGiven;
  std::uint8_t OutSystemId = 0;
  std::uint8_t OutComponentId = 0;  // 0 becomes 1
  std::uint8_t OutSignatureLinkId = 0;
  // When set, outgoing frames are signed; only with OutVersion V2.
  std::optional<Key> OutKey;
};

class Parser {
  struct Token {};

 public:
  Parser(Token, ParserConf conf);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next frame: blocks until a whole frame has arrived or the source
  // fails. Protocol faults are ParserError errors, after which the next call
  // reads on behind the bytes consumed.
  Result<std::unique_ptr<Frame>> Read();
  // Wraps the message in a frame of OutVersion, fills in sequence, ids,
  // flags, checksum and signature, and writes it.
  Status WriteMessage(std::shared_ptr<Message> message);
  // Writes the frame with the header, checksum and signature it holds.
  Status WriteFrame(const Frame& frame);

 private:
  friend Result<std::unique_ptr<Parser>> NewParser(ParserConf conf);

  Status writeFrameAndFill(const Frame& frame);
  // Makes at least n bytes available in the read buffer.
  Status Fill(std::size_t n);
  Result<std::shared_ptr<MessageRaw>> EncodeRaw(const std::shared_ptr<Message>& message, bool is_v2) const;

  const ParserConf conf;
  std::array<std::uint8_t, 512> readBuffer{};
  std::size_t readStart = 0;
  std::size_t readEnd = 0;
  std::uint64_t curReadSignatureTime = 0;
  std::vector<std::uint8_t> writeBuffer;
  std::uint8_t curWriteSequenceId = 0;
};

// Checks the settings of outgoing frames, in this order: "OutVersion not
// provided", "SystemId must be >= 1", then a component id of 0 becomes 1,
// then "OutKey requires V2 frames". A parser and a node check theirs alike.
Status CheckOutgoingFrames(Version version, std::uint8_t system_id, std::uint8_t& component_id,
                           const std::optional<Key>& key);

// Whether bytes hold a whole frame that a parser with this dialect and
// incoming key takes, starting at any of their magic bytes.
bool HoldsFrame(std::span<const std::uint8_t> bytes, const std::shared_ptr<const Dialect>& d,
                const std::optional<Key>& in_key);

// Checks the configuration: "Reader not provided", "Writer not provided",
// "OutVersion not provided", "SystemId must be >= 1", then an OutComponentId
// of 0 becomes 1, then "OutKey requires V2 frames".
Result<std::unique_ptr<Parser>> NewParser(ParserConf conf);

}  // namespace tarvo::mavwire
