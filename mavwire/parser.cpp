/*
 * Turns buffered bytes into frames and messages into bytes. On the way in, Read pulls each part of
 * a frame through Fill, then applies the key check, the checksum and the decoding in that order.
 * On the way out, WriteMessage picks the frame type, writeFrameAndFill completes a copy of it, and
 * WriteFrame serializes that copy; both of the latter turn messages into payload bytes through
 * EncodeRaw. Parsers are built by NewParser, which validates the configuration first, and
 * HoldsFrame reuses the same reading path to test a block of bytes.
 */
#include "mavwire/parser.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

#include <openssl/crypto.h>

#include "corelib/core/clock.h"

namespace tarvo::mavwire {

const ErrorKind ParserError("MAVLink protocol fault");
const ErrorKind ErrEndOfStream("EOF");

namespace {

constexpr std::uint8_t kMagicV1 = 0xFE;
constexpr std::uint8_t kMagicV2 = 0xFD;
constexpr std::uint8_t kSigned = 0x01;
// One link id byte, six timestamp bytes and six signature bytes: 1 + 6 + 6 = 13.
constexpr std::size_t kSignatureBlock = 13;
constexpr std::uint64_t kTimestampWindow = 1000000;  // 10 s in 10 µs units
constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 48) - 1;
// 2015-01-01 00:00:00 UTC, the reference instant of signature timestamps.
constexpr std::chrono::seconds kSignatureEpoch{1420070400};

std::unexpected<Error> Fault(std::string text) { return Fail(Error(ParserError, std::move(text))); }

// Time since the signature epoch in 10 µs units, so one second after it gives 1000000000 / 10000 =
// 100000. A clock set before the epoch yields 0, since a negative count would become a huge
// unsigned value.
std::uint64_t SignatureNow() {
  const auto since = WallClock::now().time_since_epoch() - kSignatureEpoch;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 10000;
}

}  // namespace

// The constructor is public because make_unique has to reach it, while Token is a private type.
// The longest frame is 10 header, 255 payload, 2 checksum and 13 signature bytes, 280 in all, so
// the reserved 512 bytes spare writeBuffer any regrowth.
Parser::Parser(Token, ParserConf c) : conf(std::move(c)) { writeBuffer.reserve(512); }

// component_id is changed in place, and a default of 1 stays set even when the key check after it
// fails.
Status CheckOutgoingFrames(Version version, std::uint8_t system_id, std::uint8_t& component_id,
                           const std::optional<Key>& key) {
  if (version == Version::kNotGiven) {
    return Fail("OutVersion not provided");
  }
  if (system_id == 0) {
    return Fail("SystemId must be >= 1");
  }
  if (component_id == 0) {
    component_id = 1;
  }
  if (key && version != Version::V2) {
    return Fail("OutKey requires V2 frames");
  }
  return Ok();
}

Result<std::unique_ptr<Parser>> NewParser(ParserConf conf) {
  if (conf.Reader == nullptr) {
    return Fail("Reader not provided");
  }
  if (conf.Writer == nullptr) {
    return Fail("Writer not provided");
  }
  // The component id default has to be applied here, on the local copy, because the parser keeps
  // its configuration const.
  if (auto checked = CheckOutgoingFrames(conf.OutVersion, conf.OutSystemId, conf.OutComponentId, conf.OutKey);
      !checked) {
    return Fail(std::move(checked.error()));
  }
  return std::make_unique<Parser>(Parser::Token{}, std::move(conf));
}

namespace {

// The bytes of a span, then their end.
class SpanReader final : public Reader {
 public:
  // Holds only a view, so the bytes must outlive the reader. Once they are used up Read returns 0,
  // which Fill reports as the end of the stream.
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class NoWriter final : public Writer {
 public:
  Status Write(std::span<const std::uint8_t> /*bytes*/) override { return Fail("not written"); }
};

}  // namespace

// Each attempt starts with a fresh parser whose newest signature time is 0, so the timestamp age
// check cannot reject a frame here. Without a dialect and key, a magic byte followed by enough
// bytes counts: FE with length 0 needs 8 bytes in total.
bool HoldsFrame(std::span<const std::uint8_t> bytes, const std::shared_ptr<const Dialect>& d,
                const std::optional<Key>& in_key) {
  NoWriter writer;
  const auto is_magic = [](std::uint8_t b) { return b == kMagicV1 || b == kMagicV2; };
  // A frame read from each magic byte by a parser of its own, so that a
  // fault costs no more than its frame and bytes between frames nothing.
  for (auto at = std::ranges::find_if(bytes, is_magic); at != bytes.end();
       at = std::ranges::find_if(std::next(at), bytes.end(), is_magic)) {
    SpanReader reader(std::span(at, bytes.end()));
    ParserConf pc;
    pc.Reader = &reader;
    pc.Writer = &writer;
    pc.D = d;
    pc.InKey = in_key;
    // The version and system id are set only to satisfy NewParser; nothing is written through this
    // parser.
    pc.OutVersion = Version::V2;
    pc.OutSystemId = 1;
    auto parser = NewParser(std::move(pc));
    if (parser && (*parser)->Read()) {
      return true;
    }
  }
  return false;
}

// Keeps readStart <= readEnd <= 512. Callers ask for at most 255 bytes, the largest payload, so a
// request always fits after compaction. Consuming is left to the caller, who advances readStart.
Status Parser::Fill(std::size_t n) {
  if (readEnd - readStart >= n) {
    return Ok();
  }
  // Moves the unread bytes to the front when the request would run past the end. With readStart
  // 400 and n 200, 600 exceeds 512, so the rest shifts to 0. The ranges may overlap, hence
  // memmove.
  if (readStart + n > readBuffer.size()) {
    std::memmove(readBuffer.data(), readBuffer.data() + readStart, readEnd - readStart);
    readEnd -= readStart;
    readStart = 0;
  }
  while (readEnd - readStart < n) {
    // Offers all the free space, so one call may bring in several frames; the surplus waits for
    // later reads. The space is never empty here, which lets a count of 0 mean only the end of the
    // source.
    auto got = conf.Reader->Read(std::span(readBuffer).subspan(readEnd));
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) {
      return Fail(ErrEndOfStream);
    }
    // The clamp keeps readEnd inside the buffer even if a reader reports more bytes than it was
    // offered.
    readEnd += std::min(*got, readBuffer.size() - readEnd);
  }
  return Ok();
}

Result<std::unique_ptr<Frame>> Parser::Read() {
  if (auto s = Fill(1); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The byte is consumed before it is checked, so a stray one costs a single fault: for 00 FE the
  // first call fails and the next starts at FE.
  const std::uint8_t magic = readBuffer[readStart++];
  if (magic != kMagicV1 && magic != kMagicV2) {
    return Fault(fmt::format("unrecognized magic byte: {:x}", magic));
  }
  const bool v2 = magic == kMagicV2;
  // Sizes without the magic byte: length, two flags, sequence, system, component and three id
  // bytes make 9; V1 has no flags and one id byte, making 5.
  const std::size_t header_size = v2 ? 9 : 5;
  if (auto s = Fill(header_size); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Points into readBuffer, so it must not be used after the next Fill, which may move the bytes.
  const std::uint8_t* h = readBuffer.data() + readStart;
  readStart += header_size;
  std::unique_ptr<FrameV1> f1;
  std::unique_ptr<FrameV2> f2;
  const std::size_t length = h[0];
  std::uint32_t id = 0;
  if (v2) {
    f2 = std::make_unique<FrameV2>();
    f2->IncompatibilityFlag = h[1];
    f2->CompatibilityFlag = h[2];
    f2->SequenceId = h[3];
    f2->SystemId = h[4];
    f2->ComponentId = h[5];
    // The id is 24 bits, low byte first: 2C 01 00 gives 0x2C + 0x100 = 300.
    id = static_cast<std::uint32_t>(h[6]) | static_cast<std::uint32_t>(h[7]) << 8 |
         static_cast<std::uint32_t>(h[8]) << 16;
    // This fault leaves before the payload is consumed, so the next call looks for a magic byte
    // right behind the header.
    if (f2->IncompatibilityFlag != 0 && f2->IncompatibilityFlag != kSigned) {
      return Fault(fmt::format("unknown incompatibility flag ({})", f2->IncompatibilityFlag));
    }
  } else {
    f1 = std::make_unique<FrameV1>();
    f1->SequenceId = h[1];
    f1->SystemId = h[2];
    f1->ComponentId = h[3];
    id = h[4];
  }
  if (auto s = Fill(length); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The payload is copied out because a later Fill may move or overwrite these buffer bytes.
  auto raw = std::make_shared<MessageRaw>(
      id, std::vector<std::uint8_t>(readBuffer.begin() + static_cast<std::ptrdiff_t>(readStart),
                                    readBuffer.begin() + static_cast<std::ptrdiff_t>(readStart + length)));
  readStart += length;
  if (auto s = Fill(2); !s) {
    return std::unexpected(std::move(s.error()));
  }
  const auto checksum =
      static_cast<std::uint16_t>(readBuffer[readStart] | static_cast<std::uint16_t>(readBuffer[readStart + 1]) << 8);
  readStart += 2;
  Frame* frame = nullptr;
  if (v2) {
    f2->Message = raw;
    f2->Checksum = checksum;
    if (f2->IsSigned()) {
      if (auto s = Fill(kSignatureBlock); !s) {
        return std::unexpected(std::move(s.error()));
      }
      const std::uint8_t* b = readBuffer.data() + readStart;
      readStart += kSignatureBlock;
      f2->SignatureLinkId = b[0];
      for (int i = 0; i < 6; ++i) {
        f2->SignatureTimestamp |= static_cast<std::uint64_t>(b[1 + i]) << (8 * i);
      }
      f2->Signature = std::make_shared<mavwire::Signature>();
      std::memcpy(f2->Signature->data(), b + 7, 6);
    }
    frame = f2.get();
  } else {
    f1->Message = raw;
    f1->Checksum = checksum;
    frame = f1.get();
  }

  // By now the whole frame is consumed, so a fault from here on leaves the next call at the byte
  // behind it.
  if (conf.InKey) {
    if (!v2) {
      return Fault("signature required but packet is not v2");
    }
    if (!f2->IsSigned()) {
      return Fault("signature required but packet is not signed");
    }
    auto expected = FrameSignature(*f2, *conf.InKey);
    if (!expected) {
      return std::unexpected(std::move(expected.error()));
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a signature matched.
    const bool same = CRYPTO_memcmp(expected->data(), f2->Signature->data(), expected->size()) == 0;
    OPENSSL_cleanse(expected->data(), expected->size());
    if (!same) {
      return Fault("wrong signature");
    }
    const std::uint64_t ts = f2->SignatureTimestamp;
    // With a newest time of 5000000, a timestamp of 4000000 still passes and 3999999 is too old.
    // Adding to ts instead of subtracting from the newest time avoids unsigned underflow.
    if (curReadSignatureTime >= kTimestampWindow && ts + kTimestampWindow < curReadSignatureTime) {
      return Fault("signature timestamp is too old");
    }
    // Moves forward only, and only after the signature matched, so a wrongly signed frame cannot
    // shift the window for later ones.
    if (ts > curReadSignatureTime) {
      curReadSignatureTime = ts;
    }
  }

  if (conf.D) {
    // A message id that the dialect lacks is no fault: the frame is returned with its raw message
    // and its checksum unchecked.
    if (const dialectMessage* def = conf.D->getMsgById(id)) {
      // Computed while the frame still holds the raw message, that is the payload bytes as
      // received; decoding replaces it below.
      auto computed = FrameChecksum(*frame, def->getCRCExtra());
      if (!computed) {
        return std::unexpected(std::move(computed.error()));
      }
      if (*computed != checksum) {
        return Fault(fmt::format("wrong checksum (expected {:04x}, got {:04x}, id={})", *computed, checksum, id));
      }
      auto decoded = def->decode(raw->Content, v2);
      if (!decoded) {
        // Rewrapped as a ParserError so that the caller treats a bad payload like other protocol
        // faults and reads on.
        return Fail(Error(ParserError, decoded.error().what()));
      }
      std::shared_ptr<Message> message(std::move(*decoded));
      if (v2) {
        f2->Message = std::move(message);
      } else {
        f1->Message = std::move(message);
      }
    }
  }
  if (v2) {
    return std::unique_ptr<Frame>(std::move(f2));
  }
  return std::unique_ptr<Frame>(std::move(f1));
}

// A raw message is returned as the same shared object, with no dialect needed. Others are encoded
// by their dialect definition for the given frame version.
Result<std::shared_ptr<MessageRaw>> Parser::EncodeRaw(const std::shared_ptr<Message>& message, bool is_v2) const {
  if (auto raw = std::dynamic_pointer_cast<MessageRaw>(message)) {
    return raw;
  }
  if (!conf.D) {
    return Fail("message cannot be encoded since dialect is nil");
  }
  const dialectMessage* def = conf.D->getMsgById(message->GetId());
  if (def == nullptr) {
    return Fail("message cannot be encoded since it is not in the dialect");
  }
  auto payload = def->encode(*message, is_v2);
  if (!payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return std::make_shared<MessageRaw>(message->GetId(), std::move(*payload));
}

Status Parser::WriteMessage(std::shared_ptr<Message> message) {
  if (conf.OutVersion == Version::V1) {
    FrameV1 frame;
    frame.Message = std::move(message);
    return writeFrameAndFill(frame);
  }
  // OutVersion can only be V2 here, as NewParser rejects kNotGiven.
  FrameV2 frame;
  frame.Message = std::move(message);
  return writeFrameAndFill(frame);
}

Status Parser::writeFrameAndFill(const Frame& source) {
  if (!source.GetMessage()) {
    return Fail("message is nil");
  }
  // Works on a clone, so the caller's frame keeps its own header fields.
  std::unique_ptr<Frame> copy = source.Clone();
  // The number is used up even if a later step fails, leaving a gap in the sequence. It wraps from
  // 255 to 0.
  const std::uint8_t sequence = curWriteSequenceId++;
  auto* v2 = dynamic_cast<FrameV2*>(copy.get());
  auto* v1 = dynamic_cast<FrameV1*>(copy.get());
  std::shared_ptr<Message> message = copy->GetMessage();
  if (v2 != nullptr) {
    v2->SequenceId = sequence;
    v2->SystemId = conf.OutSystemId;
    v2->ComponentId = conf.OutComponentId;
    v2->CompatibilityFlag = 0;
    v2->IncompatibilityFlag = conf.OutKey ? kSigned : 0;
  } else {
    v1->SequenceId = sequence;
    v1->SystemId = conf.OutSystemId;
    v1->ComponentId = conf.OutComponentId;
  }
  auto raw = EncodeRaw(message, v2 != nullptr);
  if (!raw) {
    return std::unexpected(std::move(raw.error()));
  }
  // A raw message has to be known too: its checksum needs the CRC_EXTRA.
  if (!conf.D) {
    return Fail("message cannot be encoded since dialect is nil");
  }
  const dialectMessage* def = conf.D->getMsgById((*raw)->Id);
  if (def == nullptr) {
    return Fail("message cannot be encoded since it is not in the dialect");
  }
  if (v2 != nullptr) {
    v2->Message = *raw;
  } else {
    v1->Message = *raw;
  }
  // The order matters: the checksum covers the header and payload set above, and the signature
  // below covers the checksum as well.
  auto checksum = FrameChecksum(*copy, def->getCRCExtra());
  if (!checksum) {
    return std::unexpected(std::move(checksum.error()));
  }
  if (v2 != nullptr) {
    v2->Checksum = *checksum;
    if (conf.OutKey) {
      v2->SignatureLinkId = conf.OutSignatureLinkId;
      v2->SignatureTimestamp = SignatureNow();
      auto signature = FrameSignature(*v2, *conf.OutKey);
      if (!signature) {
        return std::unexpected(std::move(signature.error()));
      }
      v2->Signature = std::make_shared<mavwire::Signature>(*signature);
    }
  } else {
    v1->Checksum = *checksum;
  }
  return WriteFrame(*copy);
}

// Nothing is recomputed, so a caller who changes a frame's header or payload must refresh its
// checksum and signature first.
Status Parser::WriteFrame(const Frame& frame) {
  if (!frame.GetMessage()) {
    return Fail("message is nil");
  }
  const auto* v2 = dynamic_cast<const FrameV2*>(&frame);
  auto raw = EncodeRaw(frame.GetMessage(), v2 != nullptr);
  if (!raw) {
    return std::unexpected(std::move(raw.error()));
  }
  const std::vector<std::uint8_t>& payload = (*raw)->Content;
  const std::uint32_t id = (*raw)->Id;
  // The length field is one byte; a larger payload would be cut to a wrong length by the cast
  // below.
  if (payload.size() > 255) {
    return Fail("payload is {} bytes; MAVLink allows 255", payload.size());
  }
  writeBuffer.clear();
  const auto length = static_cast<std::uint8_t>(payload.size());
  if (v2 == nullptr) {
    if (id > 0xFF) {
      return Fail("cannot send a message with an id > 0xFF and a V1 frame");
    }
    writeBuffer.insert(writeBuffer.end(), {kMagicV1, length, frame.GetSequenceId(), frame.GetSystemId(),
                                           frame.GetComponentId(), static_cast<std::uint8_t>(id)});
  } else {
    // Checked before anything is appended, because the signature pointer is dereferenced at the
    // end.
    if (v2->IsSigned() && !v2->Signature) {
      return Fail("signed frame without signature");
    }
    writeBuffer.insert(writeBuffer.end(),
                       {kMagicV2, length, v2->IncompatibilityFlag, v2->CompatibilityFlag, v2->SequenceId,
                        v2->SystemId, v2->ComponentId, static_cast<std::uint8_t>(id),
                        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16)});
  }
  writeBuffer.insert(writeBuffer.end(), payload.begin(), payload.end());
  const std::uint16_t checksum = frame.GetChecksum();
  // Low byte first, as Read expects: 0x1234 goes out as 34 12.
  writeBuffer.push_back(static_cast<std::uint8_t>(checksum));
  writeBuffer.push_back(static_cast<std::uint8_t>(checksum >> 8));
  if (v2 != nullptr && v2->IsSigned()) {
    writeBuffer.push_back(v2->SignatureLinkId);
    const std::uint64_t ts = v2->SignatureTimestamp & kTimestampMask;
    for (int i = 0; i < 6; ++i) {
      writeBuffer.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
    }
    writeBuffer.insert(writeBuffer.end(), v2->Signature->begin(), v2->Signature->end());
  }
  return conf.Writer->Write(writeBuffer);
}

}  // namespace tarvo::mavwire
