// MCAP files laid out record by record, for the tests of the reader and of
// the "mcap" kind.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::recording::testutil {

// The same eight bytes open a file and, through FooterRecord, close it.
inline const std::string kMagic("\x89MCAP0\r\n", 8);

// Builds a record body by chained appends. Numbers are copied as they lie in memory, so the
// little-endian layout of MCAP needs a little-endian host.
struct Bytes {
  std::string b;
  Bytes& U8(std::uint8_t v) { return Raw(&v, 1); }
  Bytes& U16(std::uint16_t v) { return Raw(&v, 2); }
  Bytes& U32(std::uint32_t v) { return Raw(&v, 4); }
  Bytes& U64(std::uint64_t v) { return Raw(&v, 8); }
  // A 32-bit length and then the text, with no terminator: "ros1" takes 8 bytes.
  Bytes& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b += s;
    return *this;
  }
  Bytes& Raw(const void* p, std::size_t n) {
    b.append(static_cast<const char*>(p), n);
    return *this;
  }
};

// The length counts the body alone, not the 9 bytes of opcode and length before it.
inline std::string Record(std::uint8_t op, const std::string& body) {
  return Bytes{}.U8(op).U64(body.size()).b + body;
}
inline std::string HeaderRecord() { return Record(0x01, Bytes{}.Str("ros1").Str("test").b); }
inline std::string SchemaRecord(std::uint16_t id, std::string_view name, std::string_view encoding, std::string_view data) {
  return Record(0x03, Bytes{}.U16(id).Str(name).Str(encoding).Str(data).b);
}
inline std::string ChannelRecord(std::uint16_t id, std::uint16_t schema, std::string_view topic, std::string_view encoding) {
  // Str puts the map's size in bytes, here 10, before its entries.
  const std::string metadata = Bytes{}.Str("k").Str("v").b;
  return Record(0x04, Bytes{}.U16(id).U16(schema).Str(topic).Str(encoding).Str(metadata).b);
}
inline std::string MessageRecord(std::uint16_t channel, std::uint32_t seq, std::string_view data) {
  return Record(0x05, Bytes{}.U16(channel).U32(seq).U64(100 + seq).U64(200 + seq).b + std::string(data));
}
// crc: the CRC-32 of the records the chunk declares (0: none).
inline std::string ChunkRecord(const std::string& records, std::string_view compression, std::uint64_t declared,
                               std::uint32_t crc = 0) {
  std::string packed = records;
  if (compression == "zstd") {
    // The bound is the worst case for this input, so the packed data always has room; the second
    // resize cuts the string to what was written.
    packed.resize(ZSTD_compressBound(records.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), records.data(), records.size(), 3));
  }
  // The declared size and the CRC are written as given, even when they contradict the records.
  // Tests build lying chunks that way.
  return Record(0x06, Bytes{}.U64(0).U64(0).U64(declared).U32(crc).Str(compression).U64(packed.size()).b + packed);
}
inline std::string FooterRecord(std::uint64_t summary_start) {
  return Record(0x02, Bytes{}.U64(summary_start).U64(0).U32(0).b) + kMagic;
}

}  // namespace tarvo::recording::testutil
