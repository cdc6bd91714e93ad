/*
 * Reads a ROS bag in two stages, finding the messages first and fetching their bytes later. Open
 * checks the magic and the bag header, then ReadIndex collects the connections and chunk positions
 * from the end of the file. Messages walks the index records behind each chunk and builds one list
 * of entries sorted by time, without unpacking anything. BagIterator::Next then takes the entries
 * in turn and asks ChunkData for the chunk, which the reader keeps until a different one is
 * needed. Records pass through ReadRecordAt and Fields, and the iterator relies on the reader's
 * chunk list, connections and loaded chunk.
 */
#include "internal/recording/bag.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tarvo::recording {

// Lets a caller tell the normal end of the messages from a damaged bag.
const ErrorKind ErrEndOfBag("end of bag");

namespace {

// These 13 bytes open the file, and the bag header record starts right behind them.
constexpr std::string_view kBagMagic = "#ROSBAG V2.0\n";
// No header, and no connection header, of a sane bag comes near this.
constexpr std::uint64_t kMaxHeaderSize = std::uint64_t{64} << 20;

// Values of the one-byte "op" field, which tells what kind of record a header belongs to.
constexpr std::uint8_t kBagOpMessage = 0x02;
constexpr std::uint8_t kBagOpBagHeader = 0x03;
constexpr std::uint8_t kBagOpIndex = 0x04;
constexpr std::uint8_t kBagOpChunk = 0x05;
constexpr std::uint8_t kBagOpChunkInfo = 0x06;
constexpr std::uint8_t kBagOpConnection = 0x07;

// The "name=value" fields of a record header.
class Fields {
 public:
  // Splits the header into length-prefixed fields. The items are views into the given bytes, so
  // those must outlive the Fields. An empty header gives no fields and is no error here; the
  // missing names show up in Get or Number.
  static Result<Fields> Parse(std::string_view header) {
    Fields fields;
    Cursor c(header);
    while (c.Left() > 0) {
      Result<std::string_view> field = c.Prefixed32();
      if (!field) {
        return Fail(std::move(field.error()), "bad header field");
      }
      // Only the first '=' separates, as a value may hold more of them: "message_definition=uint8
      // A=1" gives the value "uint8 A=1".
      const std::size_t eq = field->find('=');
      if (eq == std::string_view::npos) {
        return Fail("header field without '='");
      }
      fields.items_.emplace_back(field->substr(0, eq), field->substr(eq + 1));
    }
    return fields;
  }

  // A linear search; if a name occurs twice, the first one wins.
  std::optional<std::string_view> Get(std::string_view name) const {
    for (const auto& [key, value] : items_) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  }

  // Reads a field as a little-endian unsigned integer that must be exactly as wide as T, so a
  // 4-byte value is refused where 8 bytes are expected.
  template <class T>
  Result<T> Number(std::string_view name) const {
    std::optional<std::string_view> value = Get(name);
    if (!value) {
      return Fail("header field {:?} missing", name);
    }
    if (value->size() != sizeof(T)) {
      return Fail("header field {:?} has {} bytes, not {}", name, value->size(), sizeof(T));
    }
    T n = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // The byte is widened to T before the shift, which reaches 56 bits for a 64-bit field. The
      // bytes 10 01 00 00 (hex) give 0x10 + 0x100 = 272.
      n |= static_cast<T>(static_cast<T>(static_cast<unsigned char>((*value)[i])) << (8 * i));
    }
    return n;
  }

  Result<std::uint8_t> Op() const { return Number<std::uint8_t>("op"); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> items_;
};

// A record read from the file: its header bytes and where its data lies.
struct FileRecord {
  std::string header;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
  std::uint64_t end = 0;
};

// A record is a 4-byte header length, the header, a 4-byte data length and the data. Only the
// header is loaded; the data is merely located, so stepping over a large chunk costs no memory.
// With pos 13, a header of 69 bytes and 100 bytes of data, the data length lies at 86, the data at
// 90 and the end at 190.
Result<FileRecord> ReadRecordAt(const FileBytes& file, std::uint64_t pos) {
  FileRecord record;
  std::string word;
  if (Status s = file.ReadAt(pos, 4, word); !s) {
    return Fail(std::move(s.error()));
  }
  const std::uint64_t header_len = static_cast<std::uint64_t>(*Cursor(word).U32());
  // Checked before the read, since the length word alone could ask for almost 4 GiB.
  if (header_len > kMaxHeaderSize) {
    return Fail("record header of {} bytes at offset {}", header_len, pos);
  }
  if (Status s = file.ReadAt(pos + 4, header_len, record.header); !s) {
    return Fail(std::move(s.error()));
  }
  if (Status s = file.ReadAt(pos + 4 + header_len, 4, word); !s) {
    return Fail(std::move(s.error()));
  }
  record.data_offset = pos + 8 + header_len;
  record.data_size = static_cast<std::uint64_t>(*Cursor(word).U32());
  // Compared by subtraction: the length word just read ends at data_offset, so that offset does
  // not exceed the file size.
  if (record.data_size > file.Size() - record.data_offset) {
    return Fail("record data of {} bytes at offset {} runs past the end of the file", record.data_size,
                record.data_offset);
  }
  record.end = record.data_offset + record.data_size;
  return record;
}

// A connection record has two headers: its own fields hold the id and topic, and its data is a
// second header in the same format with the type and the rest. Texts missing from the second
// become empty, and only an empty type is refused. The strings are copied, so the output does not
// depend on the buffers.
Status ParseConnection(const Fields& fields, std::string_view data, BagConnection& out) {
  Result<std::uint32_t> id = fields.Number<std::uint32_t>("conn");
  if (!id) {
    return Fail(std::move(id.error()));
  }
  std::optional<std::string_view> topic = fields.Get("topic");
  if (!topic) {
    return Fail("connection record without a topic");
  }
  Result<Fields> header = Fields::Parse(data);
  if (!header) {
    return Fail(std::move(header.error()), "connection {} header", *id);
  }
  const auto text = [&](std::string_view name) { return std::string(header->Get(name).value_or("")); };
  out.id = *id;
  out.topic = std::string(*topic);
  out.type = text("type");
  out.md5sum = text("md5sum");
  out.message_definition = text("message_definition");
  out.caller_id = text("callerid");
  out.latching = text("latching") == "1";
  if (out.type.empty()) {
    return Fail("connection {} has no type", *id);
  }
  return Ok();
}

}  // namespace

Result<BagReader> BagReader::Open(int fd, std::uint64_t chunk_limit) {
  Result<FileBytes> file = FileBytes::Open(fd);
  if (!file) {
    return Fail(std::move(file.error()));
  }
  std::string magic;
  // The size is tested first, so a file shorter than the magic is reported as no bag and not as a
  // failed read.
  if (file->Size() < kBagMagic.size() || !file->ReadAt(0, kBagMagic.size(), magic) || magic != kBagMagic) {
    return Fail("not a ROS bag of format 2.0");
  }
  Result<FileRecord> record = ReadRecordAt(*file, kBagMagic.size());
  if (!record) {
    return Fail(std::move(record.error()), "bag header");
  }
  Result<Fields> fields = Fields::Parse(record->header);
  if (!fields) {
    return Fail(std::move(fields.error()), "bag header");
  }
  if (Result<std::uint8_t> op = fields->Op(); !op || *op != kBagOpBagHeader) {
    return Fail("the first record is not a bag header");
  }
  Result<std::uint64_t> index_pos = fields->Number<std::uint64_t>("index_pos");
  Result<std::uint32_t> conn_count = fields->Number<std::uint32_t>("conn_count");
  Result<std::uint32_t> chunk_count = fields->Number<std::uint32_t>("chunk_count");
  if (!index_pos || !conn_count || !chunk_count) {
    return Fail("bag header lacks index_pos, conn_count or chunk_count");
  }
  // Tested ahead of the range check, which would refuse 0 too but with a less telling message.
  if (*index_pos == 0) {
    return Fail("bag has no index (it was not closed, or needs reindexing)");
  }
  // The index has to start behind the bag header. A position equal to the file size is let through
  // as an empty index, which then passes only if both counts are 0.
  if (*index_pos < record->end || *index_pos > file->Size()) {
    return Fail("bag index position {} lies outside the file", *index_pos);
  }
  BagReader reader(*file, chunk_limit);
  if (Status s = reader.ReadIndex(*index_pos, *conn_count, *chunk_count); !s) {
    return Fail(std::move(s.error()), "bag index");
  }
  return reader;
}

// Walks the records from index_pos to the end of the file, keeping connections and chunk infos and
// stepping over other kinds. Each record is at least 8 bytes long, so the position advances every
// time and the loop ends.
Status BagReader::ReadIndex(std::uint64_t index_pos, std::uint32_t conn_count, std::uint32_t chunk_count) {
  std::uint64_t pos = index_pos;
  std::string data;
  while (pos < file_.Size()) {
    Result<FileRecord> record = ReadRecordAt(file_, pos);
    if (!record) {
      return Fail(std::move(record.error()));
    }
    Result<Fields> fields = Fields::Parse(record->header);
    if (!fields) {
      return Fail(std::move(fields.error()), "record at offset {}", pos);
    }
    Result<std::uint8_t> op = fields->Op();
    if (!op) {
      return Fail(std::move(op.error()), "record at offset {}", pos);
    }
    if (*op == kBagOpConnection) {
      // The data is loaded whole, so its size is capped before the read.
      if (record->data_size > kMaxHeaderSize) {
        return Fail("connection header of {} bytes", record->data_size);
      }
      if (Status s = file_.ReadAt(record->data_offset, record->data_size, data); !s) {
        return s;
      }
      BagConnection connection;
      if (Status s = ParseConnection(*fields, data, connection); !s) {
        return Fail(std::move(s.error()), "record at offset {}", pos);
      }
      // A repeated id replaces the earlier connection and is counted once in the comparison below.
      connections_[connection.id] = std::move(connection);
    } else if (*op == kBagOpChunkInfo) {
      Result<std::uint64_t> chunk_pos = fields->Number<std::uint64_t>("chunk_pos");
      if (!chunk_pos) {
        return Fail(std::move(chunk_pos.error()), "chunk info at offset {}", pos);
      }
      // Chunks lie in front of the index, so a position at or behind index_pos cannot be one.
      if (*chunk_pos >= index_pos) {
        return Fail("chunk info at offset {} points at {}, past the chunks", pos, *chunk_pos);
      }
      chunk_infos_.push_back({*chunk_pos});
    }
    pos = record->end;
  }
  // A file cut off between two records still reads without error up to here; the counts of the bag
  // header reveal the loss.
  if (connections_.size() != conn_count || chunk_infos_.size() != chunk_count) {
    return Fail("bag header counts {} connections and {} chunks, the index holds {} and {}", conn_count,
                chunk_count, connections_.size(), chunk_infos_.size());
  }
  return Ok();
}

// Checks all that a chunk declares about itself before Messages lists it, so ChunkData can work
// from the stored sizes and compression name.
Result<BagReader::Chunk> BagReader::ReadChunkHeader(std::uint64_t position) {
  Result<FileRecord> record = ReadRecordAt(file_, position);
  if (!record) {
    return Fail(std::move(record.error()), "chunk at offset {}", position);
  }
  Result<Fields> fields = Fields::Parse(record->header);
  if (!fields) {
    return Fail(std::move(fields.error()), "chunk at offset {}", position);
  }
  if (Result<std::uint8_t> op = fields->Op(); !op || *op != kBagOpChunk) {
    return Fail("no chunk at offset {}", position);
  }
  Result<std::uint32_t> size = fields->Number<std::uint32_t>("size");
  std::optional<std::string_view> compression = fields->Get("compression");
  if (!size || !compression) {
    return Fail("chunk at offset {} lacks its size or compression", position);
  }
  Chunk chunk{record->data_offset, record->data_size, *size, std::string(*compression), record->end};
  if (chunk.compression != "none" && chunk.compression != "bz2" && chunk.compression != "lz4") {
    return Fail("chunk at offset {} has unsupported compression {:?}", position, chunk.compression);
  }
  // ChunkData copies an uncompressed chunk by data_size, while message offsets are checked against
  // unpacked_size; the two must agree for those checks to hold.
  if (chunk.compression == "none" && chunk.unpacked_size != chunk.data_size) {
    return Fail("uncompressed chunk at offset {} declares {} bytes and holds {}", position, chunk.unpacked_size,
                chunk.data_size);
  }
  if (chunk.unpacked_size > std::min(chunk_limit_, kMaxChunkSize)) {
    return Fail("chunk at offset {} declares {} unpacked bytes, more than a chunk may hold", position,
                chunk.unpacked_size);
  }
  if (chunk.data_size > MaxPackedSize(chunk.unpacked_size)) {
    return Fail("chunk at offset {} of {} packed bytes declares only {} unpacked", position, chunk.data_size,
                chunk.unpacked_size);
  }
  return chunk;
}

// Reads the headers and index records of all chunks up front, since messages of different chunks
// may interleave in time and the order is known only once every entry is in.
Result<BagIterator> BagReader::Messages() {
  // The iterator keeps this reader's address, so the reader must outlive it and must not be moved
  // meanwhile.
  BagIterator it(*this);
  // Entries refer to chunks by their place in this list, so rebuilding it makes an earlier
  // iterator useless. The loaded chunk is forgotten too, because its number belongs to the old
  // list.
  chunks_.clear();
  loaded_chunk_ = UINT32_MAX;
  std::string data;
  for (const ChunkInfo& info : chunk_infos_) {
    Result<Chunk> chunk = ReadChunkHeader(info.position);
    if (!chunk) {
      return Fail(std::move(chunk.error()));
    }
    // The place the chunk will take when it is appended after its index records have been read.
    const auto chunk_index = static_cast<std::uint32_t>(chunks_.size());
    // The index records of the chunk follow it, one per connection in it.
    std::uint64_t pos = chunk->end;
    while (pos < file_.Size()) {
      Result<FileRecord> record = ReadRecordAt(file_, pos);
      if (!record) {
        return Fail(std::move(record.error()), "index after chunk at offset {}", info.position);
      }
      Result<Fields> fields = Fields::Parse(record->header);
      if (!fields) {
        return Fail(std::move(fields.error()), "index record at offset {}", pos);
      }
      // The first record of another kind, such as the next chunk or the start of the bag's index,
      // ends this chunk's index records.
      if (Result<std::uint8_t> op = fields->Op(); !op || *op != kBagOpIndex) {
        break;
      }
      Result<std::uint32_t> ver = fields->Number<std::uint32_t>("ver");
      Result<std::uint32_t> conn = fields->Number<std::uint32_t>("conn");
      Result<std::uint32_t> count = fields->Number<std::uint32_t>("count");
      if (!ver || *ver != 1 || !conn || !count) {
        return Fail("index record at offset {} is not of version 1 with conn and count", pos);
      }
      // An entry is three 32-bit words, 12 bytes, so 3 entries need 36. The product is taken in 64
      // bits: a count of 357913942 would wrap to 8 in 32 bits. The match also lets the loop below
      // dereference its reads unchecked.
      if (record->data_size != std::uint64_t{*count} * 12) {
        return Fail("index record at offset {} counts {} entries in {} bytes", pos, *count, record->data_size);
      }
      if (!connections_.contains(*conn)) {
        return Fail("index record at offset {} names unknown connection {}", pos, *conn);
      }
      if (Status s = file_.ReadAt(record->data_offset, record->data_size, data); !s) {
        return Fail(std::move(s.error()));
      }
      Cursor c(data);
      for (std::uint32_t i = 0; i < *count; ++i) {
        // Seconds are widened to 64 bits before they are scaled to nanoseconds: 5 s and 250 ns
        // become 5000000250. Even the largest 32-bit seconds fit.
        const std::uint64_t sec = *c.U32();
        const std::uint64_t nsec = *c.U32();
        const std::uint32_t offset = *c.U32();
        if (offset >= chunk->unpacked_size) {
          return Fail("index record at offset {} points outside its chunk", pos);
        }
        it.entries_.push_back({sec * 1'000'000'000u + nsec, chunk_index, offset, *conn});
      }
      pos = record->end;
    }
    chunks_.push_back(std::move(*chunk));
  }
  // The stable sort keeps entries with equal times in the order they were collected, so repeated
  // runs give the same sequence.
  std::stable_sort(it.entries_.begin(), it.entries_.end(),
                   [](const BagIterator::Entry& a, const BagIterator::Entry& b) { return a.time < b.time; });
  return it;
}

// Keeps one unpacked chunk. Neighbouring messages of the same chunk cost no further read, while a
// change of chunk overwrites the buffer and ends the life of the views handed out before.
Result<std::string_view> BagReader::ChunkData(std::uint32_t i) {
  if (i == loaded_chunk_) {
    return chunk_bytes_.View();
  }
  // Cleared before the buffer is touched and set again only on success; otherwise a failed load
  // would leave the old number on overwritten bytes.
  loaded_chunk_ = UINT32_MAX;
  const Chunk& chunk = chunks_[i];
  if (chunk.compression == "none") {
    if (Status s = file_.ReadAt(chunk.data_offset, chunk.data_size, chunk_bytes_); !s) {
      return Fail(std::move(s.error()));
    }
  } else if (Status s = decompressors_->Unpack(chunk.compression, PackedBytes(file_, chunk.data_offset, chunk.data_size),
                                               chunk.unpacked_size, chunk_bytes_, chunk_limit_);
             !s) {
    return Fail(std::move(s.error()), "chunk at offset {}", chunk.data_offset);
  }
  loaded_chunk_ = i;
  return chunk_bytes_.View();
}

Result<BagMessage> BagIterator::Next() {
  if (!More()) {
    return Fail(Error(ErrEndOfBag));
  }
  // The position advances before anything can fail, so a call after an error goes on with the
  // following message and a loop on More() still ends.
  const Entry entry = entries_[next_++];
  Result<std::string_view> chunk = reader_->ChunkData(entry.chunk);
  if (!chunk) {
    return Fail(std::move(chunk.error()));
  }
  Cursor c(chunk->substr(entry.offset));
  Result<std::string_view> header = c.Prefixed32();
  Result<std::string_view> data = header ? c.Prefixed32() : Result<std::string_view>(std::string_view());
  if (!header || !data) {
    return Fail("message record at chunk offset {} runs past its chunk", entry.offset);
  }
  Result<Fields> fields = Fields::Parse(*header);
  if (!fields) {
    return Fail(std::move(fields.error()), "message record at chunk offset {}", entry.offset);
  }
  Result<std::uint8_t> op = fields->Op();
  Result<std::uint32_t> conn = fields->Number<std::uint32_t>("conn");
  if (!op || *op != kBagOpMessage || !conn) {
    return Fail("no message record at chunk offset {}", entry.offset);
  }
  // The connection is taken from the message record itself, not from the index entry, so it has to
  // be looked up again here.
  auto found = reader_->connections_.find(*conn);
  if (found == reader_->connections_.end()) {
    return Fail("message record at chunk offset {} names unknown connection {}", entry.offset, *conn);
  }
  // The log time is the index's, by which the messages are ordered.
  return BagMessage{&found->second, entry.time, *data};
}

}  // namespace tarvo::recording
