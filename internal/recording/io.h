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

// The decompressors of chunk data, made on first use and kept until Release
// (or destruction), so that a reader unpacks chunk after chunk without
// making a context each time.
class Decompressors {
 public:
  Decompressors() = default;
  Decompressors(const Decompressors&) = delete;
  Decompressors& operator=(const Decompressors&) = delete;
  ~Decompressors() { Release(); }

  // Unpacks in, compressed as named ("bz2", "lz4" or "zstd"), into out. The
  // result must be exactly declared bytes long; declared above limit (at
  // most kMaxChunkSize) fails at once, and an input that would unpack to
  // more than declared fails as soon as it does, so a small hostile chunk
  // never costs more than what it declared.
  Status Unpack(std::string_view compression, std::string_view in, std::uint64_t declared, std::string& out,
                std::uint64_t limit = kMaxChunkSize);
  void Release();

 private:
  Status UnpackBz2(std::string_view in, std::string& out, std::uint64_t declared);
  Status UnpackLz4(std::string_view in, std::string& out, std::uint64_t declared);
  Status UnpackZstd(std::string_view in, std::string& out, std::uint64_t declared);

  LZ4F_dctx_s* lz4_ = nullptr;
  ZSTD_DCtx_s* zstd_ = nullptr;
};

}  // namespace tarvo::recording
