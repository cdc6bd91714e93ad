/*
 * Converts RTP packets between wire bytes and WirePacket values. ParseRTP checks length and
 * version, then reads a packet without the extension bit straight from its bytes and hands one
 * with the bit to GStreamer; both paths copy what they find, so the result does not depend on the
 * input bytes afterwards. MarshalRTP goes the other way through a GStreamer buffer, filling in the
 * fixed header, extensions and payload in that order before copying the bytes out. SetExtension
 * and WriteExtensions share the limits in CheckFits. The only state shared between calls is the
 * one-time GStreamer initialisation, which the GStreamer paths run first.
 */
#include "internal/shared/message-types/rtp/wire.h"

#include "internal/shared/message-types/rtp/wire_internal.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace tarvo::rtp {

namespace {

constexpr std::size_t kFixedHeaderSize = 12;
// The contributing source count is a 4-bit header field.
constexpr std::size_t kMaxCSRC = 15;
// The block's length field is 16 bits wide and counts 32-bit words, so the limit is 65535 * 4 =
// 262140 bytes.
constexpr std::size_t kMaxExtensionBlock = 0xFFFF * 4;

// The mask drops the four application bits: 0x1005 becomes 0x1000 and matches, while 0x1010 stays
// as it is and does not.
bool IsTwoByteProfile(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }
bool IsRFC8285Profile(std::uint16_t profile) {
  return profile == kOneByteExtensionProfile || IsTwoByteProfile(profile);
}

// GStreamer's buffers need its allocators, which gst_init sets up; once per
// process, on first use.
Status EnsureGStreamer() {
  static std::once_flag once;
  // Written only inside the call_once below, which makes concurrent first callers wait until it is
  // done, so the read at the end needs no lock. A failure is kept too: later calls return it again
  // without another attempt.
  static Status status = Ok();
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      // The message belongs to the error, so it has to be formatted before the error is freed.
      status = Fail("failed to initialise GStreamer: {}", error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
  });
  return status;
}

// A GstBuffer is reference counted, so the owning pointer gives back its reference instead of
// deleting the object.
struct BufferUnref {
  void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// A mapped RTP view of a buffer, unmapped when it goes.
class MappedRTP {
 public:
  // Mapping also validates the packet's declared lengths, so a malformed packet shows up as ok()
  // being false. The buffer must outlive this object; callers declare it after their BufferPtr, so
  // it is destroyed first.
  MappedRTP(GstBuffer* buffer, GstMapFlags flags) { mapped_ = gst_rtp_buffer_map(buffer, flags, &rtp_) != FALSE; }
  ~MappedRTP() {
    if (mapped_) {
      gst_rtp_buffer_unmap(&rtp_);
    }
  }
  // A copy would unmap the same view a second time.
  MappedRTP(const MappedRTP&) = delete;
  MappedRTP& operator=(const MappedRTP&) = delete;

  bool ok() const { return mapped_; }
  GstRTPBuffer* get() { return &rtp_; }

 private:
  // gst_rtp_buffer_map expects a struct that holds no buffer yet, hence the initialiser.
  GstRTPBuffer rtp_ = GST_RTP_BUFFER_INIT;
  bool mapped_ = false;
};

// Whether an extension of this id and size can be written under profile.
Status CheckFits(std::uint16_t profile, std::uint8_t id, std::size_t size) {
  if (profile == kOneByteExtensionProfile) {
    if (id < 1 || id > 14) {
      return Fail("header extension id {} is outside 1 to 14 of the one-byte profile", id);
    }
    // The one-byte form stores the size less one in four bits: 16 bytes are stored as 15, and an
    // empty payload cannot be expressed.
    if (size < 1 || size > 16) {
      return Fail("header extension of {} bytes is outside 1 to 16 of the one-byte profile", size);
    }
    return Ok();
  }
  if (IsTwoByteProfile(profile)) {
    if (id < 1) {
      return Fail("header extension id 0 is not allowed in the two-byte profile");
    }
    // The two-byte form has a full length byte, so 0 is a valid size here, unlike above.
    if (size > 255) {
      return Fail("header extension of {} bytes exceeds 255 of the two-byte profile", size);
    }
    return Ok();
  }
  if (id != 0) {
    return Fail("header extension id {} is not 0 under profile {:#06x}", id, profile);
  }
  // The block length is counted in words: 8 bytes pass as two words, 6 are refused, and 0 passes
  // as an empty block.
  if (size % 4 != 0 || size > kMaxExtensionBlock) {
    return Fail("header extension of {} bytes is not a whole number of 32-bit words", size);
  }
  return Ok();
}

// The extensions of a mapped packet: one per id, ordered by where the first
// element of each id lies in the block.
std::vector<WireExtension> ReadExtensions(GstRTPBuffer* rtp, std::uint16_t profile, const guint8* block,
                                          std::size_t block_size) {
  struct Found {
    // Position of the payload inside the mapped block, used only as the sort key.
    const guint8* at;
    WireExtension extension;
  };
  std::vector<Found> found;
  const bool one_byte = profile == kOneByteExtensionProfile;
  if (!IsRFC8285Profile(profile)) {
    return {WireExtension{0, std::string(reinterpret_cast<const char*>(block), block_size)}};
  }
  const int last_id = one_byte ? 14 : 255;
  // Asks for the first element of each possible id instead of walking the block, which is why
  // later duplicates are dropped. The counter is an int because an 8-bit one would wrap at 255 and
  // never end the loop.
  for (int id = 1; id <= last_id; ++id) {
    gpointer data = nullptr;
    guint size = 0;
    guint8 appbits = 0;
    const gboolean present =
        one_byte ? gst_rtp_buffer_get_extension_onebyte_header(rtp, static_cast<guint8>(id), 0, &data, &size)
                 : gst_rtp_buffer_get_extension_twobytes_header(rtp, &appbits, static_cast<guint8>(id), 0, &data,
                                                                &size);
    if (present) {
      const auto* at = static_cast<const guint8*>(data);
      found.push_back({at, {static_cast<std::uint8_t>(id), std::string(reinterpret_cast<const char*>(at), size)}});
    }
  }
  // The scan above yields id order, so wire order is restored by address. With id 5 first in the
  // block and id 3 after it, the scan finds 3, 5 and the sort gives 5, 3. No two addresses are
  // equal, since each element has its own header bytes.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
  std::vector<WireExtension> out;
  out.reserve(found.size());
  for (auto& f : found) {
    out.push_back(std::move(f.extension));
  }
  return out;
}

// Grows the extension block by a word of zeros when its elements fill it to
// the last byte (used bytes).
Status PadAfterEmptyElement(GstRTPBuffer* rtp, std::size_t used) {
  guint16 bits = 0;
  gpointer data = nullptr;
  guint words = 0;
  if (!gst_rtp_buffer_get_extension_data(rtp, &bits, &data, &words)) {
    return Fail("no extension block");
  }
  // Spare bytes at the end of the last word already serve as padding, so only an exactly full
  // block has to grow.
  if (std::size_t{words} * 4 != used) {
    return Ok();
  }
  // The limit is tested first, so words + 1 still fits in 16 bits. The data is fetched again
  // because growing can move the block, and this also updates words to the new count.
  if (used + 4 > kMaxExtensionBlock || !gst_rtp_buffer_set_extension_data(rtp, bits, static_cast<guint16>(words + 1)) ||
      !gst_rtp_buffer_get_extension_data(rtp, &bits, &data, &words)) {
    return Fail("the extension block cannot grow");
  }
  // words now includes the added word, so it starts at (words - 1) * 4: growing from 1 word to 2
  // clears bytes 4 to 7. Zero bytes read as padding; leftover values could be taken for another
  // element.
  std::memset(static_cast<guint8*>(data) + (std::size_t{words} - 1) * 4, 0, 4);
  return Ok();
}

// Writes the header's extensions into a mapped packet that has none yet.
Status WriteExtensions(GstRTPBuffer* rtp, const WireHeader& h) {
  const std::uint16_t profile = h.extension_profile;
  if (!IsRFC8285Profile(profile)) {
    if (h.extensions.size() > 1) {
      return Fail("profile {:#06x} holds one header extension, not {}", profile, h.extensions.size());
    }
    // With no extension listed the view is empty, and the packet still gets an extension header
    // with a length of zero words.
    const std::string_view block = h.extensions.empty() ? std::string_view() : h.extensions[0].payload;
    if (!h.extensions.empty()) {
      if (auto fits = CheckFits(profile, h.extensions[0].id, block.size()); !fits) {
        return fits;
      }
    }
    // CheckFits has ensured a multiple of 4 of at most 65535 words, so neither the division nor
    // the cast loses anything.
    if (!gst_rtp_buffer_set_extension_data(rtp, profile, static_cast<guint16>(block.size() / 4))) {
      return Fail("failed to write the RTP header extension");
    }
    if (!block.empty()) {
      guint16 bits = 0;
      gpointer data = nullptr;
      guint words = 0;
      // Reading the block back gives the address to copy to and confirms that it has exactly the
      // size of the payload.
      if (!gst_rtp_buffer_get_extension_data(rtp, &bits, &data, &words) || words * 4 != block.size()) {
        return Fail("failed to write the RTP header extension");
      }
      std::memcpy(data, block.data(), block.size());
    }
    return Ok();
  }

  // A first pass checks every element and the total before any is written. Each costs its payload
  // plus a header of one or two bytes: one-byte payloads of 3 and 2 bytes take 4 + 3 = 7.
  std::size_t block_size = 0;
  for (const auto& ext : h.extensions) {
    if (auto fits = CheckFits(profile, ext.id, ext.payload.size()); !fits) {
      return fits;
    }
    block_size += (profile == kOneByteExtensionProfile ? 1 : 2) + ext.payload.size();
  }
  // The limit is itself a multiple of 4, so a total within it still fits once rounded up to whole
  // words.
  if (block_size > kMaxExtensionBlock) {
    return Fail("header extensions of {} bytes exceed the largest extension block", block_size);
  }
  if (h.extensions.empty()) {
    // The extension header alone, with an empty block.
    if (!gst_rtp_buffer_set_extension_data(rtp, profile, 0)) {
      return Fail("failed to write the RTP header extension");
    }
    return Ok();
  }
  std::size_t used = 0;  // bytes of the block the elements fill so far
  // Elements go out in list order and a repeated id is written again, although ReadExtensions
  // would return only its first payload.
  for (const auto& ext : h.extensions) {
    const gboolean added =
        profile == kOneByteExtensionProfile
            ? gst_rtp_buffer_add_extension_onebyte_header(rtp, ext.id, ext.payload.data(),
                                                          static_cast<guint>(ext.payload.size()))
            : gst_rtp_buffer_add_extension_twobytes_header(rtp, static_cast<guint8>(profile & 0x0F), ext.id,
                                                           ext.payload.data(), static_cast<guint>(ext.payload.size()));
    if (!added) {
      return Fail("failed to write RTP header extension {}", ext.id);
    }
    used += (profile == kOneByteExtensionProfile ? 1 : 2) + ext.payload.size();
    // Only the two-byte form gets here, as CheckFits refuses empty one-byte payloads. Two empty
    // elements fill 2 and then 4 bytes: after the first the word has room left, after the second
    // it is full and the block grows to 8.
    if (ext.payload.empty()) {
      // GStreamer neither reads nor appends after a two-byte element of no
      // bytes whose header ends the block: a word of padding after it keeps
      // it in the block.
      if (auto padded = PadAfterEmptyElement(rtp, used); !padded) {
        return Fail(padded.error(), "failed to write RTP header extension {}", ext.id);
      }
    }
  }
  return Ok();
}

}  // namespace

std::vector<std::uint8_t> WireHeader::GetExtensionIDs() const {
  std::vector<std::uint8_t> ids;
  // The extension bit decides: entries still in the list while it is clear are ignored, as they
  // are by GetExtension and MarshalRTP.
  if (!extension) {
    return ids;
  }
  for (const auto& ext : extensions) {
    // The list is a public field and may hold an id twice, so repeats are filtered here; the
    // linear search keeps first-seen order.
    if (std::find(ids.begin(), ids.end(), ext.id) == ids.end()) {
      ids.push_back(ext.id);
    }
  }
  return ids;
}

std::optional<std::string_view> WireHeader::GetExtension(std::uint8_t id) const {
  if (!extension) {
    return std::nullopt;
  }
  for (const auto& ext : extensions) {
    if (ext.id == id) {
      // The view points into this header's own string, so it is valid only until that extension
      // changes or the header goes away.
      return std::string_view(ext.payload);
    }
  }
  return std::nullopt;
}

Status WireHeader::SetExtension(std::uint8_t id, std::string_view payload) {
  if (!extension) {
    std::uint16_t profile = 0;
    // The one-byte profile is tried first as the smaller form. Id 5 with 2 bytes takes it, id 5
    // with 20 bytes falls to the two-byte profile, and id 0 or a payload of 300 bytes fits
    // neither.
    if (CheckFits(kOneByteExtensionProfile, id, payload.size())) {
      profile = kOneByteExtensionProfile;
    } else if (CheckFits(kTwoByteExtensionProfile, id, payload.size())) {
      profile = kTwoByteExtensionProfile;
    } else {
      return Fail("header extension id {} of {} bytes fits neither extension profile", id, payload.size());
    }
    extension = true;
    extension_profile = profile;
    // Entries left from while the bit was clear would otherwise be written along with the new one.
    extensions.clear();
    extensions.push_back({id, std::string(payload)});
    return Ok();
  }
  // The profile in use is never switched: 20 bytes fail under 0xBEDE even though the two-byte
  // profile could hold them. The combined size of all extensions is not checked here but in
  // WriteExtensions.
  if (auto fits = CheckFits(extension_profile, id, payload.size()); !fits) {
    return fits;
  }
  // Other profiles hold a single block, so the new payload replaces whatever was there.
  if (!IsRFC8285Profile(extension_profile)) {
    extensions.clear();
    extensions.push_back({id, std::string(payload)});
    return Ok();
  }
  for (auto& ext : extensions) {
    if (ext.id == id) {
      ext.payload.assign(payload);
      return Ok();
    }
  }
  extensions.push_back({id, std::string(payload)});
  return Ok();
}

namespace {

std::uint32_t ReadBE32(const unsigned char* p) {
  // Each byte is widened before its shift, since a plain int would overflow for a first byte of
  // 0x80 or more. Bytes 12 34 56 78 (hex) give 0x12345678.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A packet without a header extension, read with GStreamer's checks: the
// second byte is not an RTCP packet type (200 to 204: the marker set and a
// payload type of 72 to 76), and the contributing sources and the padding
// count (the last byte, when the padding bit is set) fit in the bytes.
Result<WirePacket> ParsePlain(std::string_view bytes) {
  // The caller must have checked for at least 12 bytes, because the first two bytes and the last
  // one are read before the length test below. The unsigned view keeps bytes of 0x80 and above
  // from turning negative.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t csrc_count = data[0] & 0x0F;
  // A first byte of 0xA2 means version 2, padding set and two sources, so the header is 12 + 2 * 4
  // = 20 bytes.
  const std::size_t header_size = kFixedHeaderSize + csrc_count * 4;
  const bool padding = (data[0] & 0x20) != 0;
  const std::size_t padding_size = padding ? data[bytes.size() - 1] : 0;
  const bool rtcp = data[1] >= 200 && data[1] <= 204;
  // Comparing against the sum avoids an unsigned subtraction that could wrap. With a 20-byte
  // header and a last byte of 4, 24 bytes are the least accepted and leave an empty payload.
  if (rtcp || bytes.size() < header_size + padding_size) {
    return Fail("malformed RTP packet of {} bytes: its contributing sources, header extension or padding run past "
                "its end",
                bytes.size());
  }
  WirePacket p;
  WireHeader& h = p.header;
  h.version = static_cast<std::uint8_t>(data[0] >> 6);
  h.padding = padding;
  h.marker = (data[1] & 0x80) != 0;
  h.payload_type = static_cast<std::uint8_t>(data[1] & 0x7F);
  h.sequence_number = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
  h.timestamp = ReadBE32(data + 4);
  h.ssrc = ReadBE32(data + 8);
  h.csrc.reserve(csrc_count);
  for (std::size_t i = 0; i < csrc_count; ++i) {
    h.csrc.push_back(ReadBE32(data + kFixedHeaderSize + i * 4));
  }
  // The length test above keeps this subtraction from going below zero.
  p.payload.assign(bytes.substr(header_size, bytes.size() - header_size - padding_size));
  p.padding_size = static_cast<std::uint8_t>(padding_size);
  return p;
}

}  // namespace

Result<WirePacket> ParseRTP(std::string_view bytes) {
  // The two checks GStreamer does first, made here for a clearer message.
  if (bytes.size() < kFixedHeaderSize) {
    return Fail("RTP packet of {} bytes is shorter than the 12-byte header", bytes.size());
  }
  // The cast comes before the shift because char may be signed: 0x80 has to give 2, not a negative
  // number.
  if (const int version = static_cast<std::uint8_t>(bytes[0]) >> 6; version != 2) {
    return Fail("unsupported RTP version {}", version);
  }
  // Most packets carry no header extension: they need none of GStreamer's
  // buffers.
  if ((static_cast<std::uint8_t>(bytes[0]) & 0x10) == 0) {
    return ParsePlain(bytes);
  }
  return internal::ParseRTPWithGStreamer(bytes);
}

namespace internal {

Result<WirePacket> ParseRTPWithGStreamer(std::string_view bytes) {
  // This function is not local to the file and can be called without ParseRTP, so it makes the
  // same two checks itself.
  if (bytes.size() < kFixedHeaderSize) {
    return Fail("RTP packet of {} bytes is shorter than the 12-byte header", bytes.size());
  }
  if (const int version = static_cast<std::uint8_t>(bytes[0]) >> 6; version != 2) {
    return Fail("unsupported RTP version {}", version);
  }
  if (auto ready = EnsureGStreamer(); !ready) {
    return std::unexpected(ready.error());
  }
  // A read-only view of the caller's bytes, valid for this call only.
  BufferPtr buffer(gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<char*>(bytes.data()),
                                               bytes.size(), 0, bytes.size(), nullptr, nullptr));
  // Declared after the buffer, so it is unmapped before the buffer is released.
  MappedRTP rtp(buffer.get(), GST_MAP_READ);
  if (!rtp.ok()) {
    return Fail("malformed RTP packet of {} bytes: its contributing sources, header extension or padding run "
                "past its end",
                bytes.size());
  }
  GstRTPBuffer* r = rtp.get();
  WirePacket p;
  WireHeader& h = p.header;
  h.version = gst_rtp_buffer_get_version(r);
  h.padding = gst_rtp_buffer_get_padding(r) != FALSE;
  h.marker = gst_rtp_buffer_get_marker(r) != FALSE;
  h.payload_type = gst_rtp_buffer_get_payload_type(r);
  h.sequence_number = gst_rtp_buffer_get_seq(r);
  h.timestamp = gst_rtp_buffer_get_timestamp(r);
  h.ssrc = gst_rtp_buffer_get_ssrc(r);
  const guint8 csrc_count = gst_rtp_buffer_get_csrc_count(r);
  for (guint8 i = 0; i < csrc_count; ++i) {
    h.csrc.push_back(gst_rtp_buffer_get_csrc(r, i));
  }
  guint16 profile = 0;
  gpointer block = nullptr;
  guint words = 0;
  // Without an extension block this yields false and the header keeps its defaults: bit clear,
  // profile 0, no extensions.
  if (gst_rtp_buffer_get_extension_data(r, &profile, &block, &words)) {
    h.extension = true;
    h.extension_profile = profile;
    h.extensions = ReadExtensions(r, profile, static_cast<const guint8*>(block), std::size_t{words} * 4);
  }
  // This length leaves out the padding, whose count is taken separately from the last byte below.
  const guint payload_size = gst_rtp_buffer_get_payload_len(r);
  p.payload.assign(static_cast<const char*>(gst_rtp_buffer_get_payload(r)), payload_size);
  if (h.padding) {
    p.padding_size = static_cast<std::uint8_t>(bytes.back());
  }
  return p;
}

}  // namespace internal

Result<std::string> MarshalRTP(const WirePacket& packet) {
  const WireHeader& h = packet.header;
  // These fields are wider in the struct than on the wire, so values that are too large are
  // refused instead of being cut down.
  if (h.version > 3) {
    return Fail("RTP version {} does not fit in 2 bits", h.version);
  }
  if (h.payload_type > 127) {
    return Fail("RTP payload type {} does not fit in 7 bits", h.payload_type);
  }
  if (h.csrc.size() > kMaxCSRC) {
    return Fail("RTP packet holds at most 15 contributing sources, not {}", h.csrc.size());
  }
  if (auto ready = EnsureGStreamer(); !ready) {
    return std::unexpected(ready.error());
  }
  // The count byte is itself padding, so a set bit with a padding_size of 0 still writes one byte.
  // With the bit clear, padding_size is ignored.
  const guint8 padding = h.padding ? std::max<std::uint8_t>(packet.padding_size, 1) : 0;
  BufferPtr buffer(gst_rtp_buffer_new_allocate(static_cast<guint>(packet.payload.size()), padding,
                                               static_cast<guint8>(h.csrc.size())));
  {
    // The mapping is confined to this block so that it is undone before the finished buffer is
    // measured and copied out below.
    MappedRTP rtp(buffer.get(), GST_MAP_READWRITE);
    if (!rtp.ok()) {
      return Fail("failed to map a new RTP packet");
    }
    GstRTPBuffer* r = rtp.get();
    // A new buffer starts out as version 2, so the header's own value is set explicitly. ParseRTP
    // refuses the result if it is anything else.
    gst_rtp_buffer_set_version(r, h.version);
    gst_rtp_buffer_set_marker(r, h.marker);
    gst_rtp_buffer_set_payload_type(r, h.payload_type);
    gst_rtp_buffer_set_seq(r, h.sequence_number);
    gst_rtp_buffer_set_timestamp(r, h.timestamp);
    gst_rtp_buffer_set_ssrc(r, h.ssrc);
    for (std::size_t i = 0; i < h.csrc.size(); ++i) {
      gst_rtp_buffer_set_csrc(r, static_cast<guint8>(i), h.csrc[i]);
    }
    if (h.extension) {
      if (auto written = WriteExtensions(r, h); !written) {
        return std::unexpected(written.error());
      }
    }
    // The payload goes in last: adding extensions may move it.
    if (!packet.payload.empty()) {
      std::memcpy(gst_rtp_buffer_get_payload(r), packet.payload.data(), packet.payload.size());
    }
  }
  // Taken only now because the extensions enlarged the buffer after it was allocated.
  const gsize size = gst_buffer_get_size(buffer.get());
  // For 40 bytes with 4 of padding, this clears bytes 36 to 38 and leaves the count in byte 39. A
  // single padding byte is the count alone, so there is nothing to clear.
  if (padding > 1) {
    // GStreamer writes only the count; the other padding bytes are zeros.
    gst_buffer_memset(buffer.get(), size - padding, 0, padding - 1u);
  }
  std::string out(size, '\0');
  gst_buffer_extract(buffer.get(), 0, out.data(), size);
  return out;
}

}  // namespace tarvo::rtp
