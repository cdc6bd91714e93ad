// Reader of MCAP files: the magic, the header record, the schemas and
// channels of the summary, and the data section read record by record in
// file order, chunks (uncompressed, zstd or lz4) unpacked one at a time.
//
//   McapReader reader = *McapReader::Open(fd);
//   McapMessage m;                       // its buffer is reused step by step
//   while (*reader.Next(m)) { ... m.channel->topic, m.data ... }
//   reader.Close();
//
// Every length, count and offset comes from the file and is checked against
// the file's size and the record around it before it is read; a record in a
// chunk never reaches past the chunk; a chunk unpacks to at most
// kMaxChunkSize bytes and never to more than it declares, from packed bytes
// no larger than that declaration can pack to, read a piece at a time, into
// memory sized once and given back by Close (a chunk costs its unpacked size
// once); a chunk whose CRC is set must match it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "internal/recording/io.h"

namespace tarvo::recording {

struct McapSchema {
  std::uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::string data;
};

struct McapChannel {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  std::map<std::string, std::string> metadata;
};

// One message. schema is null for a channel without one (schema id 0).
// data views the caller's buffer, overwritten by the next step.
struct McapMessage {
  const McapSchema* schema = nullptr;
  const McapChannel* channel = nullptr;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::string buffer;
  std::string_view data;
};

class McapReader {
 public:
  // Reads the magic and the header from fd (the caller's, open as long as
  // the reader is used), and the schemas and channels of the summary when
  // the file has one.
  static Result<McapReader> Open(int fd, std::uint64_t chunk_limit = kMaxChunkSize);

  McapReader(McapReader&&) = default;
  McapReader& operator=(McapReader&&) = default;

  // The next message in file order into out: true, or false at the end of
  // the data section.
  Result<bool> Next(McapMessage& out);
  // Releases the decompressors; Next fails afterwards.
  void Close();

  const std::string& Profile() const { return profile_; }

 private:
  McapReader(FileBytes file, std::uint64_t chunk_limit) : file_(file), chunk_limit_(chunk_limit) {}
  Status ReadSummary();
  // One record of the file or the open chunk: a schema or channel is kept,
  // a message is given back, the rest is skipped.
  Result<bool> Handle(std::uint8_t op, std::string_view body, McapMessage& out, bool in_chunk);
  // The chunk record of len bytes at offset, its records read into chunk_.
  Status OpenChunk(std::uint64_t offset, std::uint64_t len);

  FileBytes file_;
  std::uint64_t chunk_limit_;
  std::string profile_;
  std::uint64_t pos_ = 0;    // the next record of the data section
  std::uint64_t end_ = 0;    // where the data section ends
  bool done_ = false;
  bool closed_ = false;
  std::map<std::uint16_t, McapSchema> schemas_;
  std::map<std::uint16_t, McapChannel> channels_;
  std::string record_;
  ChunkBuffer chunk_;            // the open chunk's records, unpacked
  std::string_view chunk_view_;  // chunk_'s bytes, empty once the chunk is closed
  std::size_t chunk_pos_ = 0;
  bool in_chunk_ = false;
  std::unique_ptr<Decompressors> decompressors_ = std::make_unique<Decompressors>();
};

}  // namespace tarvo::recording
