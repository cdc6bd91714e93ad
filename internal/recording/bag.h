// Reader of ROS 1 bag files, format 2.0: the bag header, the connection and
// chunk-info records of the index at its end, and chunks (uncompressed, bz2
// or lz4) with the index records after each, read back as messages in
// log-time order.
//
//   BagReader reader = *BagReader::Open(fd);
//   BagIterator it = *reader.Messages();
//   while (it.More()) {
//     Result<BagMessage> m = it.Next();   // m->connection->topic, m->data
//   }
//
// Every length, count and offset comes from the file and is checked against
// the file's size and the record that holds it before it is used; a chunk
// unpacks to at most kMaxChunkSize bytes and never to more than it declares,
// from packed bytes no larger than that declaration can pack to, read a
// piece at a time: a chunk costs its unpacked size once.
// A file that is not a bag, or has no index, fails at Open; a damaged index
// or chunk fails at Messages or Next with the place it was found.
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

// What a connection record tells.
struct BagConnection {
  std::uint32_t id = 0;
  std::string topic;  // as the record names it
  // From the connection header:
  std::string type;  // "package/Name"
  std::string md5sum;
  std::string message_definition;
  std::string caller_id;
  bool latching = false;
};

// One message: its connection, log time in nanoseconds since the epoch and
// serialised bytes, which stay valid until the next step of the iterator.
struct BagMessage {
  const BagConnection* connection = nullptr;
  std::uint64_t log_time = 0;
  std::string_view data;
};

class BagReader;

// The messages of a bag in log-time order (equal times in file order).
class BagIterator {
 public:
  bool More() const { return next_ < entries_.size(); }
  // The next message; past the end, an error of kind ErrEndOfBag.
  Result<BagMessage> Next();

 private:
  friend class BagReader;
  struct Entry {
    std::uint64_t time;
    std::uint32_t chunk;   // index into the reader's chunk list
    std::uint32_t offset;  // of the message record in the unpacked chunk
    std::uint32_t connection;
  };
  explicit BagIterator(BagReader& reader) : reader_(&reader) {}
  BagReader* reader_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

extern const ErrorKind ErrEndOfBag;

class BagReader {
 public:
  // Reads the bag header and the index at its end from fd (the caller's,
  // kept open as long as the reader is used).
  static Result<BagReader> Open(int fd, std::uint64_t chunk_limit = kMaxChunkSize);

  BagReader(BagReader&&) = default;
  BagReader& operator=(BagReader&&) = default;

  // An iterator over every message of the bag, from the index records that
  // follow each chunk. At most one iterator at a time per reader.
  Result<BagIterator> Messages();

  const std::map<std::uint32_t, BagConnection>& Connections() const { return connections_; }

 private:
  friend class BagIterator;
  struct ChunkInfo {
    std::uint64_t position;
  };
  struct Chunk {
    std::uint64_t data_offset;  // of the compressed data in the file
    std::uint64_t data_size;
    std::uint64_t unpacked_size;
    std::string compression;
    std::uint64_t end;  // file offset just past the chunk record
  };

  BagReader(FileBytes file, std::uint64_t chunk_limit) : file_(file), chunk_limit_(chunk_limit) {}
  Status ReadIndex(std::uint64_t index_pos, std::uint32_t conn_count, std::uint32_t chunk_count);
  Result<Chunk> ReadChunkHeader(std::uint64_t position);
  // The unpacked bytes of chunk i, kept until another chunk is asked for.
  Result<std::string_view> ChunkData(std::uint32_t i);

  FileBytes file_;
  std::uint64_t chunk_limit_;
  std::map<std::uint32_t, BagConnection> connections_;
  std::vector<ChunkInfo> chunk_infos_;
  std::vector<Chunk> chunks_;
  std::uint32_t loaded_chunk_ = UINT32_MAX;
  ChunkBuffer chunk_bytes_;  // the loaded chunk, unpacked
  std::unique_ptr<Decompressors> decompressors_ = std::make_unique<Decompressors>();
};

}  // namespace tarvo::recording
