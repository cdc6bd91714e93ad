/*
 * Computes the checksum and the signature of a frame from its fields and its raw message, without
 * changing the frame. Both functions first go through RawOf, which rejects messages that are not
 * raw or are too long, and both take the MAVLink 2 header bytes from HeaderV2, so they cover the
 * same header. The signature also covers the stored Checksum field, so that field must be set
 * before FrameSignature is called.
 */
#include "mavwire/frame.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "mavwire/dialect.h"

namespace tarvo::mavwire {

Key::Key(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace {

// A frame without a message fails the cast too and gets the same error. The returned pointer is
// borrowed from the frame's message.
Result<const MessageRaw*> RawOf(const Frame& frame) {
  const auto* raw = dynamic_cast<const MessageRaw*>(frame.GetMessage().get());
  if (raw == nullptr) {
    return Fail("the frame's message is not raw");
  }
  // The length travels in one byte, so 256 would be sent as 0.
  if (raw->Content.size() > 255) {
    return Fail("payload is {} bytes; MAVLink allows 255", raw->Content.size());
  }
  return raw;
}

// The bytes after the magic byte up to the payload, as they travel.
std::array<std::uint8_t, 9> HeaderV2(const FrameV2& f, const MessageRaw& raw) {
  // The id goes low byte first, in 24 bits: 0x012345 becomes 45 23 01. Higher bits are dropped.
  return {static_cast<std::uint8_t>(raw.Content.size()),
          f.IncompatibilityFlag,
          f.CompatibilityFlag,
          f.SequenceId,
          f.SystemId,
          f.ComponentId,
          static_cast<std::uint8_t>(raw.Id),
          static_cast<std::uint8_t>(raw.Id >> 8),
          static_cast<std::uint8_t>(raw.Id >> 16)};
}

}  // namespace

Result<std::uint16_t> FrameChecksum(const Frame& frame, std::uint8_t crc_extra) {
  auto raw = RawOf(frame);
  if (!raw) {
    return std::unexpected(std::move(raw.error()));
  }
  Crc16 crc;
  // Any frame that is not a FrameV2 gets the 5-byte MAVLink 1 header, which carries only the low
  // byte of the id: 300 would be summed as 44.
  if (const auto* v2 = dynamic_cast<const FrameV2*>(&frame)) {
    crc.Accumulate(HeaderV2(*v2, **raw));
  } else {
    const std::array<std::uint8_t, 5> header{static_cast<std::uint8_t>((*raw)->Content.size()),
                                             frame.GetSequenceId(), frame.GetSystemId(), frame.GetComponentId(),
                                             static_cast<std::uint8_t>((*raw)->Id)};
    crc.Accumulate(header);
  }
  crc.Accumulate((*raw)->Content);
  // This byte is not part of the payload. Mixing it in last makes the checksum differ when two
  // sides hold different definitions of the message.
  crc.Accumulate(crc_extra);
  return crc.Value();
}

Result<mavwire::Signature> FrameSignature(const FrameV2& frame, const Key& key) {
  auto raw = RawOf(frame);
  if (!raw) {
    return std::unexpected(std::move(raw.error()));
  }
  // The start byte is signed, although the checksum leaves it out, so it is hashed apart from the
  // header.
  const std::uint8_t magic = 0xFD;
  const auto header = HeaderV2(frame, **raw);
  // Values go low byte first, as on the wire: a checksum of 0x6F91 gives 91 6F. The shifts stop at
  // 40, which gives the timestamp six bytes.
  const std::array<std::uint8_t, 9> tail{static_cast<std::uint8_t>(frame.Checksum),
                                         static_cast<std::uint8_t>(frame.Checksum >> 8),
                                         frame.SignatureLinkId,
                                         static_cast<std::uint8_t>(frame.SignatureTimestamp),
                                         static_cast<std::uint8_t>(frame.SignatureTimestamp >> 8),
                                         static_cast<std::uint8_t>(frame.SignatureTimestamp >> 16),
                                         static_cast<std::uint8_t>(frame.SignatureTimestamp >> 24),
                                         static_cast<std::uint8_t>(frame.SignatureTimestamp >> 32),
                                         static_cast<std::uint8_t>(frame.SignatureTimestamp >> 40)};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto& content = (*raw)->Content;
  // The chain stops at the first failing step. An empty payload is skipped because its data
  // pointer may be null, and the length test guards the 6-byte copy below.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), key.Bytes().data(), key.Bytes().size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &magic, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), header.data(), header.size()) != 1 ||
      (!content.empty() && EVP_DigestUpdate(ctx.get(), content.data(), content.size()) != 1) ||
      EVP_DigestUpdate(ctx.get(), tail.data(), tail.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length < 6) {
    OPENSSL_cleanse(digest, sizeof digest);
    return Fail("failed to compute the frame signature");
  }
  mavwire::Signature out;
  std::copy(digest, digest + out.size(), out.begin());
  // The full 32-byte digest is wiped on success as well as on failure; only its first 6 bytes
  // leave the function.
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

}  // namespace tarvo::mavwire
