/*
 * Reads byte ranges of a regular file, decodes little-endian fields out of them, and unpacks
 * compressed chunks into page-mapped buffers. Packed bytes reach a decompressor in pieces through
 * PackedBytes, so a chunk read from the file is never held whole in packed form beside its
 * unpacked bytes. Sizes are checked against the file, the remaining bytes or the chunk limit
 * before anything is read or mapped for them. Failures come back as a Status or Result, and an
 * output buffer's contents count only after success.
 */
#include "internal/recording/io.h"

#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <lz4frame.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace tarvo::recording {

Result<FileBytes> FileBytes::Open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail("stat failed: {}", std::strerror(errno));
  }
  // Only a regular file has an st_size that bounds its contents; the ReadAt checks rest on the
  // size taken here.
  if (!S_ISREG(st.st_mode)) {
    return Fail("not a regular file");
  }
  return FileBytes(fd, static_cast<std::uint64_t>(st.st_size));
}

namespace {

// Exactly n bytes at offset into out.
Status PreadAll(int fd, std::uint64_t offset, std::uint64_t n, char* out) {
  // pread may return fewer bytes than asked, so the loop goes on from offset + done. It leaves the
  // descriptor's own file position alone.
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("read failed: {}", std::strerror(errno));
    }
    // The range was checked against the size taken at Open, so this is reached when the file has
    // since become shorter.
    if (got == 0) {
      return Fail("unexpected end of file at offset {}", offset + done);
    }
    done += static_cast<std::uint64_t>(got);
  }
  return Ok();
}

}  // namespace

Status FileBytes::ReadAt(std::uint64_t offset, std::uint64_t n, std::string& out) const {
  // Written as a subtraction because offset + n could wrap. With a size of 100, offset 90 and n
  // 20, 20 > 10 fails; the first test keeps size_ - offset from going below zero.
  if (offset > size_ || n > size_ - offset) {
    return Fail("unexpected end of file: {} bytes at offset {} of a {} byte file", n, offset, size_);
  }
  out.resize(n);
  return PreadAll(fd_, offset, n, out.data());
}

Status FileBytes::ReadAt(std::uint64_t offset, std::uint64_t n, ChunkBuffer& out) const {
  if (offset > size_ || n > size_ - offset) {
    return Fail("unexpected end of file: {} bytes at offset {} of a {} byte file", n, offset, size_);
  }
  // Sized only after the range check, so a length reaching past the file's end maps no memory.
  if (Status s = out.Resize(n); !s) {
    return s;
  }
  return PreadAll(fd_, offset, n, out.Data());
}

// The source is left empty, so one object at a time holds the mapping and it is unmapped once.
ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
  // Without this test a self-move would unmap the very buffer it is meant to keep.
  if (this != &other) {
    Release();
    map_ = std::exchange(other.map_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Sets the size to n without preserving contents: a kept mapping still shows old bytes, a new one
// reads as zeros. The caller must write all n bytes before using them.
Status ChunkBuffer::Resize(std::uint64_t n) {
  // A mapping kept for a much smaller chunk would hold the pages the larger
  // one wrote.
  constexpr std::uint64_t kKeepSlack = std::uint64_t{4} << 20;
  // The unused tail may be as large as n or 4 MiB, whichever is more. A 16 MiB mapping is kept for
  // 8 MiB (8 spare, 8 allowed) but dropped for 5 MiB (11 spare, 5 allowed).
  if (map_ != nullptr && n <= capacity_ && capacity_ - n <= std::max<std::uint64_t>(n, kKeepSlack)) {
    size_ = static_cast<std::size_t>(n);
    return Ok();
  }
  // The old mapping goes first, so the two never take up memory together; if mmap then fails, the
  // buffer is empty.
  Release();
  if (n == 0) {
    return Ok();
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 5000 bytes take 8192.
  const std::uint64_t capacity = (n + page - 1) / page * page;
  // Anonymous pages take memory when first touched, so a large declared size costs little until
  // data is really unpacked into it.
  void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    return Fail("no memory for a chunk of {} bytes: {}", n, std::strerror(errno));
  }
  map_ = static_cast<char*>(map);
  capacity_ = static_cast<std::size_t>(capacity);
  size_ = static_cast<std::size_t>(n);
  return Ok();
}

// Can only shrink. capacity_ stays as it was, since Release must unmap the full length.
void ChunkBuffer::Truncate(std::uint64_t n) { size_ = std::min<std::size_t>(size_, static_cast<std::size_t>(n)); }

void ChunkBuffer::Release() {
  if (map_ != nullptr) {
    ::munmap(map_, capacity_);
  }
  map_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

namespace {

// Reads a little-endian integer and moves pos past it; on failure pos stays put. The bytes e8 03
// 00 00 give 0xe8 + (0x03 << 8) = 1000. pos must not exceed the size, or the subtraction would
// wrap.
template <class T>
Result<T> ReadLE(std::string_view bytes, std::size_t& pos) {
  if (bytes.size() - pos < sizeof(T)) {
    return Fail("record too short: {} bytes wanted, {} left", sizeof(T), bytes.size() - pos);
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i));
  }
  pos += sizeof(T);
  return value;
}

}  // namespace

Result<std::uint8_t> Cursor::U8() { return ReadLE<std::uint8_t>(bytes_, pos_); }
Result<std::uint16_t> Cursor::U16() { return ReadLE<std::uint16_t>(bytes_, pos_); }
Result<std::uint32_t> Cursor::U32() { return ReadLE<std::uint32_t>(bytes_, pos_); }
Result<std::uint64_t> Cursor::U64() { return ReadLE<std::uint64_t>(bytes_, pos_); }

Result<std::string_view> Cursor::Take(std::uint64_t n) {
  if (n > Left()) {
    return Fail("record too short: {} bytes wanted, {} left", n, Left());
  }
  const std::string_view part = bytes_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return part;
}

// Reads a 32-bit length and then that many bytes. If the length is too large, the cursor has
// already moved past the four length bytes when the call fails.
Result<std::string_view> Cursor::Prefixed32() {
  Result<std::uint32_t> n = U32();
  if (!n) {
    return Fail(std::move(n.error()));
  }
  return Take(*n);
}

// Returns the next run of packed bytes, or an empty view at the end. Bytes already in memory come
// as one piece. File bytes come in runs of at most kPiece through the reused piece_, so each view
// lasts only until the next call.
Result<std::string_view> PackedBytes::Next() {
  if (left_ == 0) {
    return std::string_view();
  }
  if (file_ == nullptr) {
    left_ = 0;
    return view_;
  }
  const std::uint64_t n = std::min(left_, kPiece);
  if (Status s = file_->ReadAt(offset_, n, piece_); !s) {
    return Fail(std::move(s.error()));
  }
  offset_ += n;
  left_ -= n;
  return std::string_view(piece_);
}

// Succeeds only if the data unpacks to exactly the declared size. The cheap checks on limit,
// packed size and compression name come before out is resized. With 1000 declared the room is
// 1001: a result of 1001 means too much data, 999 too little.
Status Decompressors::Unpack(std::string_view compression, PackedBytes in, std::uint64_t declared, ChunkBuffer& out,
                             std::uint64_t limit) {
  limit = std::min(limit, kMaxChunkSize);
  if (declared > limit) {
    return Fail("chunk declares {} unpacked bytes, more than the {} a chunk may hold", declared, limit);
  }
  if (in.Size() > MaxPackedSize(declared)) {
    return Fail("chunk of {} packed bytes declares only {} unpacked", in.Size(), declared);
  }
  if (compression != "bz2" && compression != "lz4" && compression != "zstd") {
    return Fail("unsupported compression {:?}", compression);
  }
  // One spare byte past the declaration: data that runs past it is noticed
  // instead of stopping exactly at its end.
  if (Status s = out.Resize(declared + 1); !s) {
    return s;
  }
  const std::size_t room = static_cast<std::size_t>(declared + 1);
  // The last branch can assume zstd because other names were refused above.
  Result<std::size_t> used = compression == "bz2"   ? UnpackBz2(in, out.Data(), room)
                             : compression == "lz4" ? UnpackLz4(in, out.Data(), room)
                                                    : UnpackZstd(in, out.Data(), room);
  if (!used) {
    return Fail(std::move(used.error()));
  }
  if (*used > declared) {
    return Fail("chunk unpacks to more than its declared {} bytes", declared);
  }
  if (*used != declared) {
    return Fail("chunk unpacks to {} bytes, not its declared {}", *used, declared);
  }
  out.Truncate(declared);
  return Ok();
}

namespace {

// The input a decompressor reads from: the current piece of the packed
// bytes, taken on as each is used up.
struct Feed {
  PackedBytes& bytes;
  std::string_view piece;
  std::size_t pos = 0;

  // Moves to the next piece once this one is used up; false at the end of
  // the bytes.
  Result<bool> More() {
    // A loop rather than a single test, so an empty piece is skipped. The old piece must be used
    // up first, since Next may overwrite the bytes it points to.
    while (pos == piece.size()) {
      if (bytes.AtEnd()) {
        return false;
      }
      Result<std::string_view> next = bytes.Next();
      if (!next) {
        return Fail(std::move(next.error()));
      }
      piece = *next;
      pos = 0;
    }
    return true;
  }
  // Every byte has been read.
  bool Done() const { return pos == piece.size() && bytes.AtEnd(); }
  const char* Data() const { return piece.data() + pos; }
  std::size_t Left() const { return piece.size() - pos; }
};

}  // namespace

Result<std::size_t> Decompressors::UnpackBz2(PackedBytes& in, char* out, std::size_t room) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    return Fail("bz2: cannot start a decompressor");
  }
  Feed feed{in, {}};
  std::size_t used = 0;
  // From here on, errors leave the loop by break instead of return, so that BZ2_bzDecompressEnd
  // frees the stream's state.
  Result<std::size_t> result = Fail("bz2: no data");
  for (;;) {
    if (used == room) {
      result = used;  // past the declaration
      break;
    }
    // Only an error stops here. At the end of the input the loop still calls the decompressor,
    // which may hold output it had no room to hand over.
    if (Result<bool> more = feed.More(); !more) {
      result = Fail(std::move(more.error()));
      break;
    }
    // bzip2 counts in unsigned int: feed and drain at most 1 GiB a step.
    const std::size_t in_step = std::min<std::size_t>(feed.Left(), std::size_t{1} << 30);
    const std::size_t out_step = std::min<std::size_t>(room - used, std::size_t{1} << 30);
    stream.next_in = const_cast<char*>(feed.Data());
    stream.avail_in = static_cast<unsigned>(in_step);
    stream.next_out = out + used;
    stream.avail_out = static_cast<unsigned>(out_step);
    const int rc = BZ2_bzDecompress(&stream);
    feed.pos += in_step - stream.avail_in;
    used += out_step - stream.avail_out;
    if (rc == BZ_STREAM_END) {
      result = used;
      break;
    }
    if (rc != BZ_OK) {
      result = Fail("bz2: damaged data (code {})", rc);
      break;
    }
    // With no input left, spare output room means the decompressor has nothing more to give, yet
    // it has not reported the stream's end.
    if (feed.Done() && stream.avail_out != 0) {
      result = Fail("bz2: data ends before its stream does");
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  return result;
}

Result<std::size_t> Decompressors::UnpackLz4(PackedBytes& in, char* out, std::size_t room) {
  if (lz4_ == nullptr) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&lz4_, LZ4F_VERSION))) {
      lz4_ = nullptr;
      return Fail("lz4: cannot start a decompressor");
    }
  }
  // The context is kept between chunks; the reset drops whatever a chunk that failed partway left
  // in it.
  LZ4F_resetDecompressionContext(lz4_);
  Feed feed{in, {}};
  std::size_t used = 0;
  for (;;) {
    if (used == room) {
      return used;  // past the declaration
    }
    if (Result<bool> more = feed.More(); !more) {
      return Fail(std::move(more.error()));
    }
    std::size_t out_step = room - used;
    std::size_t in_step = feed.Left();
    // Both steps go in as the space offered and come back as the bytes consumed and produced,
    // which may be fewer.
    const std::size_t hint = LZ4F_decompress(lz4_, out + used, &out_step, feed.Data(), &in_step, nullptr);
    if (LZ4F_isError(hint)) {
      return Fail("lz4: {}", LZ4F_getErrorName(hint));
    }
    feed.pos += in_step;
    used += out_step;
    if (hint == 0) {
      return used;  // the frame is complete
    }
    if (feed.Done() && out_step == 0) {
      return Fail("lz4: data ends before its frame does");
    }
  }
}

Result<std::size_t> Decompressors::UnpackZstd(PackedBytes& in, char* out, std::size_t room) {
  if (zstd_ == nullptr) {
    zstd_ = ZSTD_createDCtx();
    if (zstd_ == nullptr) {
      return Fail("zstd: cannot start a decompressor");
    }
  }
  ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
  Feed feed{in, {}};
  std::size_t used = 0;
  for (;;) {
    if (used == room) {
      return used;  // past the declaration
    }
    if (Result<bool> more = feed.More(); !more) {
      return Fail(std::move(more.error()));
    }
    ZSTD_inBuffer input{feed.Data(), feed.Left(), 0};
    // The output buffer spans the whole room and starts at used, so output.pos is a total, not the
    // size of this step.
    ZSTD_outBuffer output{out, room, used};
    const std::size_t rc = ZSTD_decompressStream(zstd_, &output, &input);
    feed.pos += input.pos;
    const bool progressed = output.pos != used;
    used = output.pos;
    if (ZSTD_isError(rc)) {
      return Fail("zstd: {}", ZSTD_getErrorName(rc));
    }
    // A zero rc ends one frame only; if input remains, the loop goes on and decodes the next frame
    // after it.
    if (rc == 0 && feed.Done()) {
      return used;  // every frame complete and all input used
    }
    if (feed.Done() && !progressed && used < room) {
      return Fail("zstd: data ends before its frame does");
    }
  }
}

// Nulling the pointers makes a second call harmless and lets a later Unpack create new contexts.
void Decompressors::Release() {
  if (lz4_ != nullptr) {
    LZ4F_freeDecompressionContext(lz4_);
    lz4_ = nullptr;
  }
  if (zstd_ != nullptr) {
    ZSTD_freeDCtx(zstd_);
    zstd_ = nullptr;
  }
}

}  // namespace tarvo::recording
