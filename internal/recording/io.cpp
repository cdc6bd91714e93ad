#include "internal/recording/io.h"

#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <limits>

namespace tarvo::recording {

Result<FileBytes> FileBytes::Open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail("stat failed: {}", std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail("not a regular file");
  }
  return FileBytes(fd, static_cast<std::uint64_t>(st.st_size));
}

Status FileBytes::ReadAt(std::uint64_t offset, std::uint64_t n, std::string& out) const {
  if (offset > size_ || n > size_ - offset) {
    return Fail("unexpected end of file: {} bytes at offset {} of a {} byte file", n, offset, size_);
  }
  out.resize(n);
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("read failed: {}", std::strerror(errno));
    }
    if (got == 0) {
      return Fail("unexpected end of file at offset {}", offset + done);
    }
    done += static_cast<std::uint64_t>(got);
  }
  return Ok();
}

namespace {

template <class T>
Result<T> ReadLE(std::string_view bytes, std::size_t& pos) {
  if (bytes.size() - pos < sizeof(T)) {
    return Fail("record too short: {} bytes wanted, {} left", sizeof(T), bytes.size() - pos);
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i));
  }
  pos += sizeof(T);
  return value;
}

// The first output buffer of an unpack: enough for a typical ratio, never
// the whole declared size up front, so a hostile declaration costs nothing
// until the data really unpacks that far.
std::size_t FirstCapacity(std::size_t in_size, std::uint64_t declared) {
  const std::uint64_t guess = std::max<std::uint64_t>(std::uint64_t{64} << 10, std::uint64_t{in_size} * 4);
  return static_cast<std::size_t>(std::min(guess, declared));
}

Status TooBig(std::uint64_t declared) {
  return Fail("chunk unpacks to more than its declared {} bytes", declared);
}

// Makes room for more output once out is full: doubles the buffer up to
// declared, plus one spare byte past it, so that an input that unpacks beyond
// its declaration is noticed instead of stopping exactly at the end; fails
// once that spare byte is used too.
Status MakeRoom(std::string& out, std::size_t used, std::uint64_t declared) {
  if (used < out.size()) {
    return Ok();
  }
  if (used > declared) {
    return TooBig(declared);
  }
  const std::uint64_t cap = declared + 1;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(used * 2, used + 1))));
  return Ok();
}

// The end of an unpack that used `used` bytes of out.
Status Finish(std::string& out, std::size_t used, std::uint64_t declared) {
  if (used > declared) {
    return TooBig(declared);
  }
  if (used != declared) {
    return Fail("chunk unpacks to {} bytes, not its declared {}", used, declared);
  }
  out.resize(used);
  return Ok();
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

Result<std::string_view> Cursor::Prefixed32() {
  Result<std::uint32_t> n = U32();
  if (!n) {
    return Fail(std::move(n.error()));
  }
  return Take(*n);
}

Status Decompressors::Unpack(std::string_view compression, std::string_view in, std::uint64_t declared,
                             std::string& out, std::uint64_t limit) {
  limit = std::min(limit, kMaxChunkSize);
  if (declared > limit) {
    return Fail("chunk declares {} unpacked bytes, more than the {} a chunk may hold", declared, limit);
  }
  if (compression == "bz2") {
    return UnpackBz2(in, out, declared);
  }
  if (compression == "lz4") {
    return UnpackLz4(in, out, declared);
  }
  if (compression == "zstd") {
    return UnpackZstd(in, out, declared);
  }
  return Fail("unsupported compression {:?}", compression);
}

Status Decompressors::UnpackBz2(std::string_view in, std::string& out, std::uint64_t declared) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    return Fail("bz2: cannot start a decompressor");
  }
  out.resize(FirstCapacity(in.size(), declared) + 1);
  std::size_t used = 0;
  std::size_t in_pos = 0;
  Status status = Ok();
  for (;;) {
    if (status = MakeRoom(out, used, declared); !status) {
      break;
    }
    // bzip2 counts in unsigned int: feed and drain at most 1 GiB a step.
    const std::size_t in_step = std::min<std::size_t>(in.size() - in_pos, std::size_t{1} << 30);
    const std::size_t out_step = std::min<std::size_t>(out.size() - used, std::size_t{1} << 30);
    stream.next_in = const_cast<char*>(in.data() + in_pos);
    stream.avail_in = static_cast<unsigned>(in_step);
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<unsigned>(out_step);
    const int rc = BZ2_bzDecompress(&stream);
    in_pos += in_step - stream.avail_in;
    used += out_step - stream.avail_out;
    if (rc == BZ_STREAM_END) {
      break;
    }
    if (rc != BZ_OK) {
      status = Fail("bz2: damaged data (code {})", rc);
      break;
    }
    if (in_pos == in.size() && stream.avail_out != 0) {
      status = Fail("bz2: data ends before its stream does");
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  if (!status) {
    return status;
  }
  return Finish(out, used, declared);
}

Status Decompressors::UnpackLz4(std::string_view in, std::string& out, std::uint64_t declared) {
  if (lz4_ == nullptr) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&lz4_, LZ4F_VERSION))) {
      lz4_ = nullptr;
      return Fail("lz4: cannot start a decompressor");
    }
  }
  LZ4F_resetDecompressionContext(lz4_);
  out.resize(FirstCapacity(in.size(), declared) + 1);
  std::size_t used = 0;
  std::size_t in_pos = 0;
  for (;;) {
    if (Status room = MakeRoom(out, used, declared); !room) {
      return room;
    }
    std::size_t out_step = out.size() - used;
    std::size_t in_step = in.size() - in_pos;
    const std::size_t hint = LZ4F_decompress(lz4_, out.data() + used, &out_step, in.data() + in_pos, &in_step, nullptr);
    if (LZ4F_isError(hint)) {
      return Fail("lz4: {}", LZ4F_getErrorName(hint));
    }
    in_pos += in_step;
    used += out_step;
    if (hint == 0) {
      break;  // the frame is complete
    }
    if (in_pos == in.size() && out_step == 0) {
      return Fail("lz4: data ends before its frame does");
    }
  }
  return Finish(out, used, declared);
}

Status Decompressors::UnpackZstd(std::string_view in, std::string& out, std::uint64_t declared) {
  if (zstd_ == nullptr) {
    zstd_ = ZSTD_createDCtx();
    if (zstd_ == nullptr) {
      return Fail("zstd: cannot start a decompressor");
    }
  }
  ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
  out.resize(FirstCapacity(in.size(), declared) + 1);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t used = 0;
  for (;;) {
    if (Status room = MakeRoom(out, used, declared); !room) {
      return room;
    }
    ZSTD_outBuffer output{out.data(), out.size(), used};
    const std::size_t rc = ZSTD_decompressStream(zstd_, &output, &input);
    const bool progressed = output.pos != used;
    used = output.pos;
    if (ZSTD_isError(rc)) {
      return Fail("zstd: {}", ZSTD_getErrorName(rc));
    }
    if (rc == 0 && input.pos == input.size) {
      break;  // every frame complete and all input used
    }
    if (input.pos == input.size && !progressed && used < out.size()) {
      return Fail("zstd: data ends before its frame does");
    }
  }
  return Finish(out, used, declared);
}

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
