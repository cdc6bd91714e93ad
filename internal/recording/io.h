// The two pieces both recording readers stand on: positioned reads of an
// open file whose every length and offset is checked against the file's
// size first, and the chunk decompressors with their bound on what a chunk
// may unpack to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

struct LZ4F_dctx_s;
struct ZSTD_DCtx_s;

namespace tarvo::recording {

// The most a chunk may unpack to, whatever it declares.
inline constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 30;

// Memory for one chunk's bytes, mapped from the system apart from the
// allocator: a page costs memory only once it is written, so a buffer sized
// once to a chunk's declared size costs what the chunk really holds, and
// Release hands every page back to the system at once (an allocator keeps
// freed pages for later use, so a replay that ended would still hold them).
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&& other) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { Release(); }

  // Room for exactly n bytes, whose contents are undefined. The mapping is
  // kept for a size it holds, unless it is far larger than n.
  Status Resize(std::uint64_t n);
  // Keeps the first n bytes (n at most Size()).
  void Truncate(std::uint64_t n);
  char* Data() { return map_; }
  std::uint64_t Size() const { return size_; }
  std::string_view View() const { return {map_, size_}; }
  // Gives the mapping back to the system.
  void Release();

 private:
  char* map_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Positioned reads of a file the caller keeps open. The size is taken once,
// at construction; a read past it fails before anything is allocated.
class FileBytes {
 public:
  // fd stays the caller's: it is neither duplicated nor closed here.
  static Result<FileBytes> Open(int fd);

  std::uint64_t Size() const { return size_; }
  // Exactly n bytes at offset into out (replacing its contents), or an error
  // naming what was wanted.
  Status ReadAt(std::uint64_t offset, std::uint64_t n, std::string& out) const;
  Status ReadAt(std::uint64_t offset, std::uint64_t n, ChunkBuffer& out) const;

 private:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Little-endian reads from a view that refuse to run past its end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t Left() const { return bytes_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  Result<std::uint8_t> U8();
  Result<std::uint16_t> U16();
  Result<std::uint32_t> U32();
  Result<std::uint64_t> U64();
  // The next n bytes, viewed in place.
  Result<std::string_view> Take(std::uint64_t n);
  // A text or byte string with a 4-byte length first.
  Result<std::string_view> Prefixed32();

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The most packed bytes that declared unpacked bytes may come as: what the
// three compressors make of data that does not compress (bzip2, the worst of
// them, adds about 1% and some hundred bytes), with room to spare. A chunk
// whose packed size is larger is damaged or made to be.
constexpr std::uint64_t MaxPackedSize(std::uint64_t declared) { return declared + declared / 64 + 4096; }

// The packed bytes of a chunk as the decompressors read them: a view held in
// memory, or a part of a file read a piece at a time into one reused buffer
// (so that unpacking a chunk holds its unpacked bytes and one piece, never
// its packed bytes as well).
class PackedBytes {
 public:
  static constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;

  explicit PackedBytes(std::string_view bytes) : view_(bytes), size_(bytes.size()), left_(bytes.size()) {}
  PackedBytes(const FileBytes& file, std::uint64_t offset, std::uint64_t size)
      : file_(&file), offset_(offset), size_(size), left_(size) {}

  std::uint64_t Size() const { return size_; }
  // True once every byte has been given out.
  bool AtEnd() const { return left_ == 0; }
  // The next piece (empty at the end), valid until the next call.
  Result<std::string_view> Next();

 private:
  std::string_view view_;
  const FileBytes* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t size_;
  std::uint64_t left_;
  std::string piece_;
};

// The decompressors of chunk data, made on first use and kept until Release
// (or destruction), so that a reader unpacks chunk after chunk without
// making a context each time.
class Decompressors {
 public:
  Decompressors() = default;
  Decompressors(const Decompressors&) = delete;
  Decompressors& operator=(const Decompressors&) = delete;
  ~Decompressors() { Release(); }

  // Unpacks in, compressed as named ("bz2", "lz4" or "zstd"), into out,
  // which is sized once to declared (and one spare byte). The result must be
  // exactly declared bytes long; declared above limit (at most
  // kMaxChunkSize) fails at once, as does more input than MaxPackedSize of
  // declared, and an input that unpacks past declared fails as soon as it
  // does, so a chunk never costs more than its declaration, and only as much
  // of it as the data really unpacks to.
  Status Unpack(std::string_view compression, PackedBytes in, std::uint64_t declared, ChunkBuffer& out,
                std::uint64_t limit = kMaxChunkSize);
  Status Unpack(std::string_view compression, std::string_view in, std::uint64_t declared, ChunkBuffer& out,
                std::uint64_t limit = kMaxChunkSize) {
    return Unpack(compression, PackedBytes(in), declared, out, limit);
  }
  void Release();

 private:
  // Each unpacks into out[0, room) and gives how many bytes it wrote; more
  // than declared means the data runs past its declaration.
  Result<std::size_t> UnpackBz2(PackedBytes& in, char* out, std::size_t room);
  Result<std::size_t> UnpackLz4(PackedBytes& in, char* out, std::size_t room);
  Result<std::size_t> UnpackZstd(PackedBytes& in, char* out, std::size_t room);

  LZ4F_dctx_s* lz4_ = nullptr;
  ZSTD_DCtx_s* zstd_ = nullptr;
};

}  // namespace tarvo::recording
