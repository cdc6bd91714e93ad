/*
 * Cuts a receiver's byte stream into frames, one byte at a time. Step looks at the state to choose
 * what a byte means: a start byte opens a new buffer through Start, later bytes are appended to
 * it, and Take moves the buffer out and returns the machine to state 0. Complete frames are taken
 * out before they are checked or decoded, so an early return on an error leaves the machine ready
 * for the next start byte. Command replies are the exception in one respect: their parts are
 * collected in reply_, which outlives the single frame.
 */
#include "internal/gnss/framing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/strings/strings.h"
#include "internal/gnss/nmea.h"

namespace tarvo::gnss {

namespace {

constexpr std::uint8_t kDollar = '$';
constexpr std::uint8_t kRtcmPreamble = 0xD3;
constexpr std::uint8_t kUbxSync1 = 0xB5;
constexpr std::uint8_t kUbxSync2 = 0x62;
constexpr std::size_t kSbfHeader = 8;
// Header and time stamp (14 bytes), rounded up to the multiple of 4 that
// every block length is.
constexpr std::uint16_t kSbfShortest = 16;

// Septentrio states.
enum : std::uint32_t { kBetween = 0, kAfterDollar = 1, kNmea = 2, kSbf = 3, kReply = 4, kRtcm = 6 };
// u-blox states.
enum : std::uint32_t { kUBetween = 0, kUAfterSync = 1, kUbx = 2, kURtcm = 3, kUNmea = 4 };

// A view, not a copy: it is valid only while the bytes it was made from are kept.
std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool EndsWith(std::span<const std::uint8_t> text, std::string_view tail) {
  return text.size() >= tail.size() && AsText(text).substr(text.size() - tail.size()) == tail;
}

// The command word of a reply: after the ";" that is its third byte, up to
// the first "," or the end, without surrounding blanks.
std::string CommandWord(std::string_view reply) {
  if (reply.size() < 3 || reply[2] != ';') {
    return {};
  }
  std::string_view word = reply.substr(3);
  // Without a comma find gives npos and substr keeps the whole rest. For "$R; ldi, DSK1" the word
  // is " ldi" here and "ldi" once trimmed.
  word = word.substr(0, word.find(','));
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!word.empty() && blank(word.front())) {
    word.remove_prefix(1);
  }
  while (!word.empty() && blank(word.back())) {
    word.remove_suffix(1);
  }
  return std::string(word);
}

}  // namespace

// Fewer than three bytes give a header of zeros, message_length included.
RtcmHeader ReadRTCMv3Header(std::span<const std::uint8_t> frame) {
  RtcmHeader h;
  if (frame.size() < 3) {
    return h;
  }
  // Big-endian, unlike the SBF and UBX lengths. D3 00 13 gives w = 19 and a message_length of 25:
  // three header bytes, 19 of payload and three of CRC. Ten bits cap the frame at 1029 bytes.
  const auto w = static_cast<std::uint16_t>((frame[1] << 8) | frame[2]);
  h.preamble = frame[0];
  h.reserved = static_cast<std::uint8_t>(w >> 10);
  h.message_length = static_cast<std::uint16_t>((w & 0x3ff) + 6);
  return h;
}

bool IsEndOfAsciiBlock(std::span<const std::uint8_t> text) {
  if (text.size() < 6 || text[text.size() - 6] != '\n' || text.back() != '>') {
    return false;
  }
  // In "\nCOM1>" the port is the three characters after the newline, followed by the digit and
  // ">". The size check above keeps these offsets inside the text.
  const std::string_view port = AsText(text).substr(text.size() - 5, 3);
  static constexpr std::array<std::string_view, 7> kPorts = {"COM", "USB", "DSK", "IP1", "IPS", "IPR", "NTR"};
  const char digit = static_cast<char>(text[text.size() - 2]);
  return std::find(kPorts.begin(), kPorts.end(), port) != kPorts.end() && digit >= '0' && digit <= '9';
}

bool IsEndOfIntermediateAsciiBlock(std::span<const std::uint8_t> text) { return EndsWith(text, "---->"); }

// A new buffer is made for each frame because a consumer may still hold the last one. Clearing
// length_ keeps the previous frame's length from ending this one.
void Machine::Start(std::uint8_t b, std::uint32_t state) {
  frame_ = std::make_shared<std::vector<std::uint8_t>>();
  frame_->push_back(b);
  length_.reset();
  state_ = state;
}

// Leaves frame_ null, so size() is 0 and Append must not be called again before Start.
FrameBytes Machine::Take() {
  state_ = 0;
  length_.reset();
  return std::exchange(frame_, nullptr);
}

void Machine::NmeaByte(std::uint8_t b) {
  // Tested before the byte is added, so a sentence of exactly 4096 bytes, newline included, still
  // passes. The byte that finds the buffer full is dropped with it.
  if (size() >= kMaxNmeaSentence) {
    log_.error("NMEA sentence longer than 4096 bytes; dropped");
    (void)Take();
    return;
  }
  Append(b);
  if (b != '\n') {
    return;
  }
  const FrameBytes bytes = Take();
  const std::string_view text = AsText(*bytes);
  // NmeaName supplies the topic name in case parsing fails; text points into bytes, which stays
  // held until the consumer has returned.
  NmeaFrame sentence{.name = NmeaName(text), .record = nullptr, .bytes = bytes};
  auto parsed = ParseNmea(text);
  if (parsed) {
    sentence.name = parsed->prefix;
    sentence.record = std::make_shared<const nlohmann::json>(NmeaRecord(*parsed));
  } else {
    // Logged first, because the next statement moves the error away. The consumer gets the
    // sentence in either case.
    log_.error("error occurred parsing NMEA sentence", {{logging::kErrorFieldName, parsed.error()}});
    sentence.record = Fail(std::move(parsed.error()));
  }
  consumer_.OnNmea(sentence);
}

void Machine::RtcmByte(std::uint8_t b) {
  Append(b);
  // The third byte completes the length. It is at least 6, so the frame can't end on this same
  // byte.
  if (size() == 3) {
    length_ = ReadRTCMv3Header(frame()).message_length;
  }
  if (!length_ || size() != *length_) {
    return;
  }
  const FrameBytes bytes = Take();
  const RtcmHeader header = ReadRTCMv3Header(*bytes);
  nlohmann::json record;
  record["header"] = {{"preamble", header.preamble},
                      {"reserved", header.reserved},
                      {"messagelength", header.message_length}};
  // Covers what follows the three-byte header, the trailing CRC bytes included: 22 bytes of a
  // 25-byte frame.
  record["data"] = strings::Base64Encode(AsText(*bytes).substr(3));
  consumer_.OnRtcm(header, std::make_shared<const nlohmann::json>(std::move(record)), bytes);
}

void SeptentrioMachine::Step(std::uint8_t b) {
  switch (state_) {
    case kBetween:
      if (b == kDollar) {
        Start(b, kAfterDollar);
      } else if (b == kRtcmPreamble) {
        Start(b, kRtcm);
      } else if (log_.enabled(logging::Severity::kDebug)) {
        log_.debug("", {{logging::kErrorFieldName, "unexpected byte delimiter"}, {"byte", b}});
      }
      return;
    case kAfterDollar:
      Append(b);
      // The second byte decides what a "$" began. "$&" and "$T" are given up at once, and their
      // remaining bytes are then treated as lying between frames.
      if (b == '&' || b == 'T') {
        (void)Take();
      } else if (b == '-' || b == 'R') {
        state_ = kReply;
      } else if (b == '@') {
        state_ = kSbf;
      } else {
        state_ = kNmea;
      }
      return;
    case kNmea:
      NmeaByte(b);
      return;
    case kSbf:
      SbfByte(b);
      return;
    case kReply:
      ReplyByte(b);
      return;
    case kRtcm:
      RtcmByte(b);
      return;
    default:
      Reset();
      return;
  }
}

void SeptentrioMachine::SbfByte(std::uint8_t b) {
  Append(b);
  if (size() == kSbfHeader) {
    // Little-endian, in the last two of the eight header bytes. A refused header is discarded
    // whole; its bytes are not searched again for a start.
    const auto length = static_cast<std::uint16_t>(frame()[6] | (frame()[7] << 8));
    if (length % 4 != 0) {
      log_.error("block length is not a multiple of 4", {{"block-length", length}});
      (void)Take();
      return;
    }
    // Shorter than its own header and time stamp: waiting for the count to
    // come round to it would swallow the next 65,536 bytes of the stream.
    if (length < kSbfShortest) {
      log_.error("block length is too short", {{"block-length", length}});
      (void)Take();
      return;
    }
    length_ = length;
  }
  if (!length_ || size() != *length_) {
    return;
  }
  const FrameBytes bytes = Take();
  const std::span<const std::uint8_t> block(*bytes);
  const auto received = static_cast<std::uint16_t>(block[2] | (block[3] << 8));
  // The CRC covers the block from byte 4 on, so it leaves out the sync bytes and the CRC field
  // itself.
  const std::uint16_t calculated = crc_(block.subspan(4));
  if (received != calculated) {
    log_.error("verification failed for SBF message", {{"crc", received}, {"crc-calculated", calculated}});
    return;
  }
  const SbfBlock decoded = DeserializeSBFData(block);
  if (!decoded.record) {
    log_.error("SBF block too short for its fields", {{"number", decoded.number},
                                                       {"revision", decoded.revision},
                                                       {"name", decoded.name},
                                                       {"block-length", block.size()}});
  } else if (log_.enabled(logging::Severity::kTrace)) {
    log_.trace("deserialized SBF message",
               {{"number", decoded.number}, {"revision", decoded.revision}, {"name", decoded.name}});
  }
  // Reached without a record too, so that the raw bytes still go out; only a failed CRC keeps a
  // block from the consumer.
  consumer_.OnSbf(decoded, bytes);
}

void SeptentrioMachine::ReplyByte(std::uint8_t b) {
  // The parts already collected and the current one count together, so a reply can't pass the cap
  // by being split.
  if (reply_.size() + size() >= kMaxCommandReply) {
    log_.error("command reply longer than 1048576 bytes; dropped");
    reply_.clear();
    reply_.shrink_to_fit();
    (void)Take();
    return;
  }
  Append(b);
  const std::span<const std::uint8_t> part(frame());
  // The part is saved and the machine goes back to state 0; the next part's "$-" brings it here
  // again, with reply_ still holding the earlier text.
  if (IsEndOfIntermediateAsciiBlock(part)) {
    reply_.insert(reply_.end(), part.begin(), part.end());
    (void)Take();
    return;
  }
  if (!IsEndOfAsciiBlock(part)) {
    return;
  }
  reply_.insert(reply_.end(), part.begin(), part.end());
  (void)Take();
  auto reply = std::make_shared<std::vector<std::uint8_t>>(std::move(reply_));
  // Makes the moved-from buffer surely empty, or the next reply could start with old text.
  reply_ = {};
  const std::string word = CommandWord(AsText(*reply));
  // Replies to other commands are gathered to their prompt as well, then dropped here.
  if (word == "ldi" || word == "lstDiskInfo") {
    consumer_.OnCommandReply(reply);
  }
}

void UbloxMachine::Step(std::uint8_t b) {
  switch (state_) {
    case kUBetween:
      if (b == kUbxSync1) {
        Start(b, kUAfterSync);
      } else if (b == kRtcmPreamble) {
        Start(b, kURtcm);
      } else if (b == kDollar) {
        Start(b, kUNmea);
      } else if (log_.enabled(logging::Severity::kTrace)) {
        log_.trace("", {{logging::kErrorFieldName, "unexpected byte delimiter"}, {"byte", b}});
      }
      return;
    case kUAfterSync:
      Append(b);
      if (b == kUbxSync2) {
        state_ = kUbx;
      } else {
        (void)Take();
      }
      return;
    case kUbx:
      UbxByte(b);
      return;
    case kURtcm:
      RtcmByte(b);
      return;
    case kUNmea:
      NmeaByte(b);
      return;
    default:
      Reset();
      return;
  }
}

void UbloxMachine::UbxByte(std::uint8_t b) {
  Append(b);
  // Bytes 4 and 5 hold the payload length; the 8 added below are the six header bytes and the two
  // of checksum. A length of 65,534 gives 65,542, which is 6 in 16 bits, so the message ends on
  // this very byte.
  if (size() == 6) {
    length_ = static_cast<std::uint16_t>(frame()[4] | (frame()[5] << 8));
  }
  // The count and the total are compared in 16 bits: a false length near
  // 65,535 then ends the message within its first bytes (where the checksum
  // fails) instead of gathering 64 KiB of the frames that follow it.
  if (!length_ || static_cast<std::uint16_t>(size()) != static_cast<std::uint16_t>(*length_ + 8)) {
    return;
  }
  const FrameBytes bytes = Take();
  const std::span<const std::uint8_t> message(*bytes);
  // The length as claimed, which after a wrap is far more than the message holds; IsValidChecksum
  // then has to answer false.
  const auto length = static_cast<std::uint16_t>(message[4] | (message[5] << 8));
  if (!IsValidChecksum(message, length)) {
    log_.error("verification failed for UBX message");
    return;
  }
  const UbxMessage decoded = DeserializeUBXData(message);
  if (!decoded.record) {
    log_.error("UBX message too short for its fields",
               {{"class", decoded.message_class}, {"id", decoded.id}, {"name", decoded.name}});
  } else if (log_.enabled(logging::Severity::kTrace)) {
    log_.trace("deserialized UBX message",
               {{"class", decoded.message_class}, {"id", decoded.id}, {"name", decoded.name}});
  }
  consumer_.OnUbx(decoded, bytes);
}

}  // namespace tarvo::gnss
