/*
 * Walks an MCAP file through a file descriptor the caller owns and hands back its messages one at
 * a time in file order. Opening checks the magic and header, then reads schemas and channels from
 * the summary at the file's tail, which also fixes where the data section ends. Each further step
 * takes a record from the open chunk if there is one, otherwise from the file, and stores
 * definitions until a message turns up. Messages are resolved against definitions already stored,
 * so a channel and its schema must be known before the message that uses them. Lengths are
 * compared with the bytes remaining, so the position arithmetic cannot wrap.
 */
#include "internal/recording/mcap.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace tarvo::recording {

namespace {

constexpr std::string_view kMagic("\x89MCAP0\r\n", 8);
constexpr std::uint64_t kRecordHead = 9;           // opcode and length
constexpr std::uint64_t kFooterRecord = 9 + 20;    // the footer with its head

// The opcodes this reader acts on. Others are stepped over in the data section and the summary,
// but are an error inside a chunk.
constexpr std::uint8_t kOpHeader = 0x01;
constexpr std::uint8_t kOpFooter = 0x02;
constexpr std::uint8_t kOpSchema = 0x03;
constexpr std::uint8_t kOpChannel = 0x04;
constexpr std::uint8_t kOpMessage = 0x05;
constexpr std::uint8_t kOpChunk = 0x06;
constexpr std::uint8_t kOpDataEnd = 0x0f;

// Each field is read only if the one before it succeeded, and a failure travels down the chain, so
// testing the last result covers them all. The strings are copied because body views a buffer that
// the next record overwrites.
Result<McapSchema> ParseSchema(std::string_view body) {
  Cursor c(body);
  McapSchema schema;
  Result<std::uint16_t> id = c.U16();
  Result<std::string_view> name = id ? c.Prefixed32() : Fail("schema record too short");
  Result<std::string_view> encoding = name ? c.Prefixed32() : Fail("schema record too short");
  Result<std::string_view> data = encoding ? c.Prefixed32() : Fail("schema record too short");
  if (!data) {
    return Fail(std::move(data.error()), "schema record");
  }
  schema.id = *id;
  schema.name = std::string(*name);
  schema.encoding = std::string(*encoding);
  schema.data = std::string(*data);
  return schema;
}

Result<McapChannel> ParseChannel(std::string_view body) {
  Cursor c(body);
  McapChannel channel;
  Result<std::uint16_t> id = c.U16();
  Result<std::uint16_t> schema_id = id ? c.U16() : Fail("channel record too short");
  Result<std::string_view> topic = schema_id ? c.Prefixed32() : Fail("channel record too short");
  Result<std::string_view> encoding = topic ? c.Prefixed32() : Fail("channel record too short");
  Result<std::string_view> metadata = encoding ? c.Prefixed32() : Fail("channel record too short");
  if (!metadata) {
    return Fail(std::move(metadata.error()), "channel record");
  }
  // The metadata is one length-prefixed block of key and value strings, each with its own 4-byte
  // length: a single entry "a" to "b" takes 4 + 1 + 4 + 1 = 10 bytes. The loop must use up the
  // block exactly, so a stray byte at its end fails the record. A repeated key keeps its last
  // value.
  Cursor m(*metadata);
  while (m.Left() > 0) {
    Result<std::string_view> key = m.Prefixed32();
    Result<std::string_view> value = key ? m.Prefixed32() : Fail("metadata entry too short");
    if (!value) {
      return Fail(std::move(value.error()), "channel record metadata");
    }
    channel.metadata.insert_or_assign(std::string(*key), std::string(*value));
  }
  channel.id = *id;
  channel.schema_id = *schema_id;
  channel.topic = std::string(*topic);
  channel.message_encoding = std::string(*encoding);
  return channel;
}

// The opcode and length of the record at pos, whose body must end by end.
Result<std::pair<std::uint8_t, std::uint64_t>> ReadHead(const FileBytes& file, std::uint64_t pos,
                                                        std::uint64_t end, std::string& scratch) {
  // Testing pos > end first keeps end - pos from wrapping.
  if (pos > end || end - pos < kRecordHead) {
    return Fail("record at offset {} runs past the end of its section", pos);
  }
  if (Status s = file.ReadAt(pos, kRecordHead, scratch); !s) {
    return Fail(std::move(s.error()));
  }
  Cursor c(scratch);
  // Neither read can fail, as exactly nine bytes were just fetched: one of opcode, eight of
  // length.
  const std::uint8_t op = *c.U8();
  const std::uint64_t len = *c.U64();
  // Compared with what is left rather than by adding len to pos, which a huge len could overflow.
  // Callers rely on this to advance by kRecordHead + len without passing end.
  if (len > end - pos - kRecordHead) {
    return Fail("record at offset {} claims {} bytes, past the end of its section", pos, len);
  }
  return std::pair{op, len};
}

// The CRC-32 of the records, as zlib computes it, in steps zlib's length
// type takes.
uLong Crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), step);
    bytes.remove_prefix(step);
  }
  return crc;
}

}  // namespace

Result<McapReader> McapReader::Open(int fd, std::uint64_t chunk_limit) {
  Result<FileBytes> file = FileBytes::Open(fd);
  if (!file) {
    return Fail(std::move(file.error()));
  }
  std::string bytes;
  // The size test comes first, so a file under 17 bytes is turned away before any read.
  if (file->Size() < kMagic.size() + kRecordHead || !file->ReadAt(0, kMagic.size(), bytes) || bytes != kMagic) {
    return Fail("not an MCAP file");
  }
  McapReader reader(*file, chunk_limit);
  Result<std::pair<std::uint8_t, std::uint64_t>> head = ReadHead(*file, kMagic.size(), file->Size(), bytes);
  if (!head || head->first != kOpHeader) {
    return Fail("MCAP file without a header record");
  }
  if (Status s = file->ReadAt(kMagic.size() + kRecordHead, head->second, bytes); !s) {
    return Fail(std::move(s.error()), "MCAP header");
  }
  Cursor c(bytes);
  Result<std::string_view> profile = c.Prefixed32();
  // The header's second string is read only to prove that it is there; its value is dropped.
  if (!profile || !c.Prefixed32()) {
    return Fail("MCAP header record damaged");
  }
  reader.profile_ = std::string(*profile);
  // The data section starts right after the header record. With profile "ros1" and an empty second
  // string the body is 4 + 4 + 4 = 12 bytes, so pos_ becomes 8 + 9 + 12 = 29. ReadSummary needs
  // pos_ and end_ set before it runs.
  reader.pos_ = kMagic.size() + kRecordHead + head->second;
  reader.end_ = file->Size();
  if (Status s = reader.ReadSummary(); !s) {
    return Fail(std::move(s.error()), "MCAP summary");
  }
  return reader;
}

Status McapReader::ReadSummary() {
  // A file that was closed ends with the footer and the magic again; one cut
  // short has neither, and is read up to where it breaks off.
  const std::uint64_t size = file_.Size();
  if (size < pos_ + kFooterRecord + kMagic.size()) {
    return Ok();
  }
  std::string tail;
  if (Status s = file_.ReadAt(size - kFooterRecord - kMagic.size(), kFooterRecord + kMagic.size(), tail); !s) {
    return s;
  }
  // The tail is 37 bytes, the 29 of the footer record and then the 8 of the magic. Without the
  // closing magic the file counts as cut short, and end_ stays at the file's size.
  if (tail.substr(kFooterRecord) != kMagic) {
    return Ok();
  }
  Cursor c(tail);
  if (*c.U8() != kOpFooter || *c.U64() != 20) {
    return Fail("MCAP footer damaged");
  }
  const std::uint64_t footer = size - kFooterRecord - kMagic.size();
  const std::uint64_t summary_start = *c.U64();
  const std::uint64_t summary_offset_start = *c.U64();
  // Until a summary is found the data section runs up to the footer: in a file of 1000 bytes, 1000
  // - 29 - 8 = 963.
  end_ = footer;
  if (summary_start == 0) {
    return Ok();
  }
  if (summary_start < pos_ || summary_start > footer) {
    return Fail("summary start {} lies outside the file", summary_start);
  }
  // Records from summary_offset_start on are of no use here, so the walk stops there when that
  // offset is plausible. A zero or out-of-range value is not an error; the walk then goes on to
  // the footer and passes over records it does not know.
  const std::uint64_t summary_end =
      summary_offset_start != 0 && summary_offset_start >= summary_start && summary_offset_start <= footer
          ? summary_offset_start
          : footer;
  // Lowered so that Next stops before the summary instead of reading its records as data.
  end_ = summary_start;
  std::string body;
  for (std::uint64_t pos = summary_start; pos < summary_end;) {
    // body serves as scratch for the head and then holds the record itself, which works because op
    // and len are returned by value.
    Result<std::pair<std::uint8_t, std::uint64_t>> head = ReadHead(file_, pos, summary_end, body);
    if (!head) {
      return Fail(std::move(head.error()));
    }
    const auto [op, len] = *head;
    if (op == kOpSchema || op == kOpChannel) {
      if (Status s = file_.ReadAt(pos + kRecordHead, len, body); !s) {
        return s;
      }
      if (op == kOpSchema) {
        Result<McapSchema> schema = ParseSchema(body);
        if (!schema) {
          return Fail(std::move(schema.error()));
        }
        schemas_.insert_or_assign(schema->id, std::move(*schema));
      } else {
        Result<McapChannel> channel = ParseChannel(body);
        if (!channel) {
          return Fail(std::move(channel.error()));
        }
        channels_.insert_or_assign(channel->id, std::move(*channel));
      }
    }
    pos += kRecordHead + len;
  }
  return Ok();
}

Result<bool> McapReader::Next(McapMessage& out) {
  if (closed_) {
    return Fail("MCAP reader is closed");
  }
  while (!done_) {
    if (in_chunk_) {
      // Equality is enough, since chunk_pos_ only moves by lengths checked against the chunk. An
      // empty chunk closes here at once.
      if (chunk_pos_ == chunk_view_.size()) {
        in_chunk_ = false;
        continue;
      }
      Cursor c(chunk_view_.substr(chunk_pos_));
      Result<std::uint8_t> op = c.U8();
      Result<std::uint64_t> len = op ? c.U64() : Fail("short");
      if (!len || *len > c.Left()) {
        return Fail("record at chunk offset {} runs past its chunk", chunk_pos_);
      }
      const std::string_view body = chunk_view_.substr(chunk_pos_ + kRecordHead, *len);
      chunk_pos_ += kRecordHead + *len;
      Result<bool> got = Handle(*op, body, out, true);
      // An error or a message goes to the caller; false means a definition was stored and the
      // search goes on.
      if (!got || *got) {
        return got;
      }
      continue;
    }
    if (pos_ == end_) {
      done_ = true;
      break;
    }
    Result<std::pair<std::uint8_t, std::uint64_t>> head = ReadHead(file_, pos_, end_, record_);
    if (!head) {
      return Fail(std::move(head.error()));
    }
    const auto [op, len] = *head;
    const std::uint64_t at = pos_;
    // Moved on before the record is handled, so the position is already past it whether it is
    // skipped, opened as a chunk or fails.
    pos_ += kRecordHead + len;
    if (op == kOpDataEnd || op == kOpFooter) {
      done_ = true;
      break;
    }
    if (op != kOpSchema && op != kOpChannel && op != kOpMessage && op != kOpChunk) {
      continue;  // indexes, attachments, metadata and statistics are not needed
    }
    if (op == kOpChunk) {
      // A chunk's records are read a piece at a time; its sizes are checked
      // against its declaration there.
      if (Status s = OpenChunk(at + kRecordHead, len); !s) {
        return Fail(std::move(s.error()), "chunk at offset {}", at);
      }
      continue;
    }
    // Bounds the buffer for a record outside a chunk, whose length has so far been held only to
    // the file's size.
    if (len > kMaxChunkSize + 1024) {
      return Fail("record at offset {} of {} bytes is larger than any record read", at, len);
    }
    if (Status s = file_.ReadAt(at + kRecordHead, len, record_); !s) {
      return Fail(std::move(s.error()));
    }
    Result<bool> got = Handle(op, record_, out, false);
    if (!got) {
      return Fail(std::move(got.error()), "record at offset {}", at);
    }
    if (*got) {
      return true;
    }
  }
  return false;
}

Status McapReader::OpenChunk(std::uint64_t offset, std::uint64_t len) {
  // The chunk's fields come first, its records after them: only the fields
  // are read here, the records straight into the chunk's buffer (unpacked
  // on the way when they are packed).
  constexpr std::uint64_t kFixedFields = 8 + 8 + 8 + 4 + 4;  // start, end, size, CRC, compression's length
  constexpr std::uint64_t kMaxCompressionName = 64;
  if (Status s = file_.ReadAt(offset, std::min(len, kFixedFields + kMaxCompressionName + 8), record_); !s) {
    return Fail(std::move(s.error()));
  }
  Cursor c(record_);
  Result<std::uint64_t> start = c.U64();
  Result<std::uint64_t> end = start ? c.U64() : Fail("chunk record too short");
  Result<std::uint64_t> size = end ? c.U64() : Fail("chunk record too short");
  Result<std::uint32_t> crc = size ? c.U32() : Fail("chunk record too short");
  Result<std::uint32_t> compression_len = crc ? c.U32() : Fail("chunk record too short");
  // With the name held to 64 bytes, the fields fit in the 32 + 64 + 8 = 104 bytes read above, so
  // running short means the record itself is short.
  if (compression_len && *compression_len > kMaxCompressionName) {
    return Fail("chunk names a compression of {} bytes", *compression_len);
  }
  Result<std::string_view> compression = compression_len ? c.Take(*compression_len) : Fail("chunk record too short");
  Result<std::uint64_t> records_len = compression ? c.U64() : Fail("chunk record too short");
  if (!records_len) {
    return Fail(std::move(records_len.error()));
  }
  // For "zstd" this is 32 + 4 + 8 = 44. It cannot exceed len, because at most len bytes were read,
  // so the subtraction below does not wrap.
  const std::uint64_t records_at = c.Pos();
  if (*records_len > len - records_at) {
    return Fail("record too short: {} bytes wanted, {} left", *records_len, len - records_at);
  }
  if (*size > std::min(chunk_limit_, kMaxChunkSize)) {
    return Fail("chunk declares {} unpacked bytes, more than a chunk may hold", *size);
  }
  // compression views record_, which must stay untouched until the chunk is unpacked.
  if (compression->empty()) {
    if (*size != *records_len) {
      return Fail("uncompressed chunk declares {} bytes and holds {}", *size, *records_len);
    }
    if (Status s = file_.ReadAt(offset + records_at, *records_len, chunk_); !s) {
      return s;
    }
  } else if (Status s = decompressors_->Unpack(*compression, PackedBytes(file_, offset + records_at, *records_len),
                                               *size, chunk_, chunk_limit_);
             !s) {
    return s;
  }
  // Taken only after the buffer is filled, since sizing it may move the mapping. The CRC below
  // covers these unpacked bytes.
  chunk_view_ = chunk_.View();
  // A CRC of zero means none was written.
  if (*crc != 0) {
    const auto got = static_cast<std::uint32_t>(Crc32(chunk_view_));
    if (got != *crc) {
      chunk_view_ = {};
      return Fail("chunk records have CRC {:08x}, not the {:08x} the chunk declares", got, *crc);
    }
  }
  chunk_pos_ = 0;
  // Set last, so a chunk that failed any check is never read from.
  in_chunk_ = true;
  return Ok();
}

Result<bool> McapReader::Handle(std::uint8_t op, std::string_view body, McapMessage& out, bool in_chunk) {
  if (op == kOpSchema) {
    Result<McapSchema> schema = ParseSchema(body);
    if (!schema) {
      return Fail(std::move(schema.error()));
    }
    schemas_.insert_or_assign(schema->id, std::move(*schema));
    return false;
  }
  if (op == kOpChannel) {
    Result<McapChannel> channel = ParseChannel(body);
    if (!channel) {
      return Fail(std::move(channel.error()));
    }
    channels_.insert_or_assign(channel->id, std::move(*channel));
    return false;
  }
  if (op != kOpMessage) {
    if (in_chunk) {
      return Fail("record of opcode {} inside a chunk", op);
    }
    return false;
  }
  Cursor c(body);
  Result<std::uint16_t> channel_id = c.U16();
  Result<std::uint32_t> sequence = channel_id ? c.U32() : Fail("message record too short");
  Result<std::uint64_t> log_time = sequence ? c.U64() : Fail("message record too short");
  Result<std::uint64_t> publish_time = log_time ? c.U64() : Fail("message record too short");
  if (!publish_time) {
    return Fail(std::move(publish_time.error()));
  }
  auto channel = channels_.find(*channel_id);
  if (channel == channels_.end()) {
    return Fail("message on unknown channel {}", *channel_id);
  }
  const McapSchema* schema = nullptr;
  if (channel->second.schema_id != 0) {
    auto found = schemas_.find(channel->second.schema_id);
    if (found == schemas_.end()) {
      return Fail("channel {} names unknown schema {}", *channel_id, channel->second.schema_id);
    }
    schema = &found->second;
  }
  // out is written only after every check has passed. The pointers lead into the reader's maps,
  // whose entries stay put as others are added, but a later record with the same id overwrites the
  // entry in place.
  out.schema = schema;
  out.channel = &channel->second;
  out.sequence = *sequence;
  out.log_time = *log_time;
  out.publish_time = *publish_time;
  out.buffer.assign(*c.Take(c.Left()));
  // Set after the assign, which may move the buffer. A message with no payload gives an empty
  // view.
  out.data = out.buffer;
  return true;
}

void McapReader::Close() {
  closed_ = true;
  decompressors_->Release();
  // The view is dropped before the memory under it is unmapped. Schemas and channels are kept, so
  // pointers in the last message still hold.
  chunk_view_ = {};
  chunk_.Release();
  record_.clear();
  record_.shrink_to_fit();
}

}  // namespace tarvo::recording
