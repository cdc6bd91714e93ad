/*
 * Writes and reads a small ZIP archive around one wayline document. Packing runs from PackToKmz
 * through WriteArchive, which sends headers and compressed data into one FileSink whose running
 * offset supplies the positions recorded in the central directory. Reading goes the other way:
 * ExtractWpmlFromKmz wraps the caller's reader with a cached tail, ReadDirectory lists the
 * entries, OpenEntry finds where the chosen entry's data begins, and ReadEntry extracts and checks
 * it. Both sides share the signatures and the Deflate window setting, so these must change
 * together. ComputeFileHash stands apart and hashes a file from disk.
 */
#include "internal/dji/functions/wayline/kmz.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corelib/strings/strings.h"

namespace tarvo::dji::wayline {

const ErrorKind ErrInvalidKmz("invalid KMZ archive");
const ErrorKind ErrWpmlTooLarge("WPML file too large");

namespace {

// Signatures are kept as little-endian numbers: Put32 turns 0x04034b50 into the bytes 50 4b 03 04,
// and Get32 turns them back, whatever the byte order of the host.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// One fixed compressor setting: the bytes of an archive, and so its md5,
// depend on it.
constexpr int kDeflateLevel = 6;
constexpr int kDeflateWindowBits = -15;  // raw Deflate, as ZIP stores it
constexpr int kDeflateMemLevel = 8;
constexpr std::size_t kWriteBuffer = 4096;
// Each read of an entry's data is one ranged request on a stored object:
// few large ones rather than many small ones.
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kInflateChunk = 64 * 1024;
// The largest central directory read: far above what kMaxKmzEntries
// entries with sensible names need.
constexpr std::size_t kMaxCentralDirectory = 4 << 20;
// Offsets and sizes in these headers are 32-bit fields. The writer refuses larger values instead
// of truncating them, and the reader takes this value in the end record as a sign of ZIP64.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}
// Takes unsigned bytes on purpose: with a signed char, a byte of 0x80 or more would be
// sign-extended and spoil the higher bits.
std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads errno, so it must be called right after the failed system call, before anything else can
// overwrite the value.
Error Errno(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// A file written through a buffer of 4096 bytes, with the logical offset
// kept so that headers can be patched once an entry's sizes are known.
class FileSink {
 public:
  // Covers the paths where Close was not reached. Buffered bytes are not flushed here, so a
  // complete file needs an explicit Close.
  ~FileSink() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Status Open(const std::string& path) {
    // Opened for reading as well as writing because CopyFrom reads back earlier parts of the same
    // file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return Fail(Errno("failed to create file"));
    }
    return Ok();
  }
  // Counts the bytes accepted by Write, including those still in the buffer, so it is the position
  // the next byte will have in the file even before a flush.
  std::uint64_t Offset() const { return offset_; }
  Status Write(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const std::size_t take = std::min(n, buf_.size() - used_);
      std::memcpy(buf_.data() + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      offset_ += take;
      // Flushing as soon as the buffer is full leaves room for at least one byte on the next turn,
      // so take is never zero while n is positive.
      if (used_ == buf_.size()) {
        if (auto s = Flush(); !s) {
          return s;
        }
      }
    }
    return Ok();
  }
  Status Write(const std::string& s) { return Write(s.data(), s.size()); }
  Status Flush() {
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from done. The buffer is marked
    // empty only once all of it has gone out.
    while (done < used_) {
      const ssize_t w = ::write(fd_, buf_.data() + done, used_ - done);
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Fail(Errno("failed to write archive"));
      }
      done += static_cast<std::size_t>(w);
    }
    used_ = 0;
    return Ok();
  }
  // Overwrites bytes already written (flushes first).
  Status PatchAt(std::uint64_t at, const std::string& bytes) {
    // The bytes to patch may still be in the buffer. Without the flush, the later sequential write
    // would put the old bytes over the patched ones.
    if (auto s = Flush(); !s) {
      return s;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pwrite leaves the file position alone, so appending continues at the end afterwards, and
      // offset_ stays as it was because the file does not grow.
      const ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Fail(Errno("failed to write archive"));
      }
      done += static_cast<std::size_t>(w);
    }
    return Ok();
  }
  // Appends n bytes that were written at the offset.
  Status CopyFrom(std::uint64_t at, std::uint64_t n) {
    // pread sees only what has reached the file, so the source range must be flushed first. The
    // range must lie wholly before the current offset.
    if (auto s = Flush(); !s) {
      return s;
    }
    std::array<char, kWriteBuffer> chunk{};
    while (n > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
      const ssize_t r = ::pread(fd_, chunk.data(), want, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      // A result of zero means the file ended before n bytes were found; treating it as an error
      // also keeps the loop from running forever.
      if (r <= 0) {
        return Fail(r < 0 ? Errno("failed to read archive back") : Error("failed to read archive back: short file"));
      }
      if (auto s = Write(chunk.data(), static_cast<std::size_t>(r)); !s) {
        return s;
      }
      at += static_cast<std::uint64_t>(r);
      n -= static_cast<std::uint64_t>(r);
    }
    return Ok();
  }
  Status Close() {
    auto flushed = Flush();
    const int fd = fd_;
    // Cleared before closing so that the destructor does not close the same descriptor again,
    // which by then could belong to another open file.
    fd_ = -1;
    const bool closed = ::close(fd) == 0;
    // A flush error is reported ahead of a close error, but the descriptor is closed in either
    // case.
    if (!flushed) {
      return flushed;
    }
    if (!closed) {
      return Fail(Errno("failed to close archive"));
    }
    return Ok();
  }

 private:
  int fd_ = -1;
  std::array<char, kWriteBuffer> buf_{};
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;
};

// What the local and the central header both record about an entry. The crc and sizes stay zero
// until the data has been compressed; offset is where the local header starts.
struct WrittenEntry {
  std::string name;
  std::uint16_t method = kStored;
  std::uint32_t crc = 0;
  std::uint32_t csize = 0;
  std::uint32_t usize = 0;
  std::uint32_t offset = 0;
};

// The field order fixes the byte positions used elsewhere: the crc lands at 14, the two sizes at
// 18 and 22, and the name and extra lengths at 26 and 28, which is where WriteEntry patches and
// OpenEntry reads.
std::string LocalHeader(const WrittenEntry& e) {
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, kVersion);
  Put16(h, 0);  // flags
  Put16(h, e.method);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, e.crc);
  Put32(h, e.csize);
  Put32(h, e.usize);
  Put16(h, static_cast<std::uint16_t>(e.name.size()));
  Put16(h, 0);  // extra
  h += e.name;
  return h;
}

// Must be built after the entry's data is written, since the crc, sizes and offset are copied as
// they stand and are not patched later.
std::string CentralHeader(const WrittenEntry& e) {
  std::string h;
  Put32(h, kCentralSig);
  Put16(h, kVersion);  // made by
  Put16(h, kVersion);  // needed
  Put16(h, 0);         // flags
  Put16(h, e.method);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, e.crc);
  Put32(h, e.csize);
  Put32(h, e.usize);
  Put16(h, static_cast<std::uint16_t>(e.name.size()));
  Put16(h, 0);  // extra
  Put16(h, 0);  // comment
  Put16(h, 0);  // disk
  Put16(h, 0);  // internal attributes
  Put32(h, 0);  // external attributes
  Put32(h, e.offset);
  h += e.name;
  return h;
}

// Deflates the bytes into the sink; returns the compressed size.
Result<std::uint64_t> DeflateInto(FileSink& sink, std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, kDeflateWindowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("failed to start the compressor");
  }
  // Releases the compressor's state on each way out of the function, including a failed write to
  // the sink.
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};
  std::array<unsigned char, kWriteBuffer> out{};
  std::uint64_t written = 0;
  std::size_t pos = 0;
  for (;;) {
    // avail_in is a uInt, so input is fed in pieces of at most 1 MiB. A document of 2.5 MiB takes
    // three turns, with Z_FINISH on the third; an empty one gets Z_FINISH at once and still yields
    // a valid stream.
    const std::size_t take = std::min<std::size_t>(data.size() - pos, 1 << 20);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(take);
    pos += take;
    const int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        return Fail("failed to compress");
      }
      const std::size_t have = out.size() - zs.avail_out;
      if (auto s = sink.Write(out.data(), have); !s) {
        return Fail(std::move(s.error()));
      }
      // A completely filled output buffer may mean that more is pending, so deflate is called
      // again with the same input state until it leaves space over.
      written += have;
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) {
      if (rc != Z_STREAM_END) {
        return Fail("failed to compress");
      }
      return written;
    }
  }
}

// Writes the local header with zero crc and sizes, streams the data after it, then patches the
// real values in. This way the compressed document need not be held in memory. A stored entry gets
// its header only, so it must be passed no data.
Status WriteEntry(FileSink& sink, WrittenEntry& e, std::string_view data) {
  if (sink.Offset() > kMax32 || data.size() > kMax32) {
    return Fail("archive too large");
  }
  e.offset = static_cast<std::uint32_t>(sink.Offset());
  if (auto s = sink.Write(LocalHeader(e)); !s) {
    return s;
  }
  if (e.method == kStored) {
    return Ok();
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t take = std::min<std::size_t>(data.size() - pos, 1 << 20);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + pos), static_cast<uInt>(take));
    pos += take;
  }
  auto csize = DeflateInto(sink, data);
  if (!csize) {
    return Fail(std::move(csize.error()));
  }
  // Checked separately from the input size because Deflate can make incompressible data slightly
  // larger than it was.
  if (*csize > kMax32) {
    return Fail("archive too large");
  }
  e.crc = static_cast<std::uint32_t>(crc);
  e.csize = static_cast<std::uint32_t>(*csize);
  e.usize = static_cast<std::uint32_t>(data.size());
  std::string sizes;
  Put32(sizes, e.crc);
  Put32(sizes, e.csize);
  Put32(sizes, e.usize);
  // The three values are adjacent in the header and follow 14 bytes of signature, version, flags,
  // method, time and date, so one 12-byte patch covers them.
  return sink.PatchAt(std::uint64_t{e.offset} + 14, sizes);
}

Status WriteArchive(FileSink& sink, std::string_view wpml) {
  std::vector<WrittenEntry> entries = {{.name = kWpmlEntry, .method = kDeflated},
                                       {.name = kTemplateEntry, .method = kDeflated},
                                       {.name = kResourceEntry, .method = kStored}};
  // Both files hold the same document, and the compressor's output depends
  // on its input alone: the template's data is the WPML entry's bytes,
  // copied rather than compressed twice.
  if (auto s = WriteEntry(sink, entries[0], wpml); !s) {
    return s;
  }
  // Skips the fixed header and the name; there is no extra field to skip. The first entry starts
  // at 0 and its name has 18 characters, so its data begins at 0 + 30 + 18 = 48.
  const std::uint64_t data_at = std::uint64_t{entries[0].offset} + kLocalHeaderSize + entries[0].name.size();
  WrittenEntry& copy = entries[1];
  copy.crc = entries[0].crc;
  copy.csize = entries[0].csize;
  copy.usize = entries[0].usize;
  if (sink.Offset() > kMax32) {
    return Fail("archive too large");
  }
  copy.offset = static_cast<std::uint32_t>(sink.Offset());
  // The crc and sizes are known already, so this header is written complete and needs no patch.
  if (auto s = sink.Write(LocalHeader(copy)); !s) {
    return s;
  }
  if (auto s = sink.CopyFrom(data_at, entries[0].csize); !s) {
    return s;
  }
  if (auto s = WriteEntry(sink, entries[2], {}); !s) {
    return s;
  }
  // Taken after the last entry and before the first central header, as the end record needs both
  // the start and the length of the directory. With 1000 compressed bytes, the entries end at 48 +
  // 1000 + 47 + 1000 + 39 = 2134, and the directory takes 182 bytes.
  const std::uint64_t cd_start = sink.Offset();
  for (const auto& e : entries) {
    if (auto s = sink.Write(CentralHeader(e)); !s) {
      return s;
    }
  }
  const std::uint64_t cd_size = sink.Offset() - cd_start;
  if (cd_start > kMax32) {
    return Fail("archive too large");
  }
  std::string end;
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the directory
  Put16(end, static_cast<std::uint16_t>(entries.size()));
  Put16(end, static_cast<std::uint16_t>(entries.size()));
  Put32(end, static_cast<std::uint32_t>(cd_size));
  Put32(end, static_cast<std::uint32_t>(cd_start));
  Put16(end, 0);  // comment
  return sink.Write(end);
}

// Repeats the read until n bytes have arrived, so a reader may return less than asked. Zero bytes
// before that means the archive is shorter than its own records claim.
Status ReadFull(const ReadAtFunc& read_at, char* buf, std::size_t n, std::int64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    auto got = read_at(buf + done, n - done, offset + static_cast<std::int64_t>(done));
    if (!got) {
      return Fail(std::move(got.error()));
    }
    if (*got == 0) {
      return Fail(Error(ErrInvalidKmz, "invalid KMZ archive: unexpected end of archive"));
    }
    done += *got;
  }
  return Ok();
}

Error Invalid(const char* why) { return Error(ErrInvalidKmz, fmt::format("invalid KMZ archive: {}", why)); }

// An entry as the central directory describes it. The values come from the archive and are only
// checked later, by OpenEntry and ReadEntry.
struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t csize = 0;
  std::uint32_t usize = 0;
  std::uint32_t offset = 0;
};

// The central directory's entries, in archive order.
Result<std::vector<CentralEntry>> ReadDirectory(const ReadAtFunc& read_at, std::int64_t size) {
  if (size < static_cast<std::int64_t>(kEndSize)) {
    return Fail(Invalid("too short"));
  }
  // The end record is followed by a comment of at most 65535 bytes, so it must start within the
  // last 65557 bytes.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::int64_t>(size, kEndSize + 0xffff));
  std::string tail(tail_len, '\0');
  if (auto s = ReadFull(read_at, tail.data(), tail_len, size - static_cast<std::int64_t>(tail_len)); !s) {
    return Fail(std::move(s.error()));
  }
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t at = std::string::npos;
  // Searches backwards, so the last fitting record wins. The index is lowered before the body
  // runs: a tail of exactly 22 bytes starts at 1 and tests position 0. The comment length must
  // also fit in the tail, which rejects many chance matches of the signature.
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (Get32(t + i) == kEndSig && i + kEndSize + Get16(t + i + 20) <= tail_len) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) {
    return Fail(Invalid("no end of central directory"));
  }
  const std::uint16_t disk = Get16(t + at + 4);
  const std::uint16_t cd_disk = Get16(t + at + 6);
  const std::uint16_t count = Get16(t + at + 10);
  const std::uint32_t cd_size = Get32(t + at + 12);
  const std::uint32_t cd_offset = Get32(t + at + 16);
  // Turns the position within the tail into one within the archive, so that the directory can be
  // required to end no later than the end record begins.
  const std::int64_t end_offset = size - static_cast<std::int64_t>(tail_len) + static_cast<std::int64_t>(at);
  if (disk != 0 || cd_disk != 0 || count == 0xffff || cd_offset == kMax32 || cd_size == kMax32) {
    return Fail(Invalid("multi-part or ZIP64 archives are not supported"));
  }
  if (count > kMaxKmzEntries) {
    return Fail(Invalid("too many entries"));
  }
  // This limit and the entry limit come before the allocation below, whose size is taken from the
  // archive.
  if (cd_size > kMaxCentralDirectory) {
    return Fail(Invalid("central directory too large"));
  }
  // Added as 64-bit values, since two 32-bit fields could wrap around and pass the test.
  if (static_cast<std::int64_t>(cd_offset) + static_cast<std::int64_t>(cd_size) > end_offset) {
    return Fail(Invalid("central directory out of bounds"));
  }
  std::string cd(cd_size, '\0');
  if (auto s = ReadFull(read_at, cd.data(), cd.size(), cd_offset); !s) {
    return Fail(std::move(s.error()));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<CentralEntry> out;
  out.reserve(count);
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    // pos never passes cd.size(), because it advances only by a length already checked against
    // what remains, so the subtraction cannot wrap.
    if (cd.size() - pos < kCentralHeaderSize || Get32(p + pos) != kCentralSig) {
      return Fail(Invalid("bad central directory entry"));
    }
    const std::size_t name_len = Get16(p + pos + 28);
    const std::size_t extra_len = Get16(p + pos + 30);
    const std::size_t comment_len = Get16(p + pos + 32);
    const std::size_t whole = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (cd.size() - pos < whole) {
      return Fail(Invalid("bad central directory entry"));
    }
    CentralEntry e;
    e.flags = Get16(p + pos + 8);
    e.method = Get16(p + pos + 10);
    e.crc = Get32(p + pos + 16);
    e.csize = Get32(p + pos + 20);
    e.usize = Get32(p + pos + 24);
    e.offset = Get32(p + pos + 42);
    e.name.assign(cd.data() + pos + kCentralHeaderSize, name_len);
    out.push_back(std::move(e));
    pos += whole;
  }
  return out;
}

// The position of the entry's data, after its local header.
Result<std::int64_t> OpenEntry(const ReadAtFunc& read_at, std::int64_t size, const CentralEntry& e) {
  if ((e.flags & 0x1) != 0) {
    return Fail("encrypted entries are not supported");
  }
  if (e.method != kStored && e.method != kDeflated) {
    return Fail("unsupported compression method {}", e.method);
  }
  std::array<unsigned char, kLocalHeaderSize> h{};
  if (static_cast<std::int64_t>(e.offset) + static_cast<std::int64_t>(kLocalHeaderSize) > size) {
    return Fail(Invalid("entry out of bounds"));
  }
  if (auto s = ReadFull(read_at, reinterpret_cast<char*>(h.data()), h.size(), e.offset); !s) {
    return Fail(std::move(s.error()));
  }
  if (Get32(h.data()) != kLocalSig) {
    return Fail(Invalid("bad local header"));
  }
  // The name and extra lengths are read from the local header, because its extra field may differ
  // in length from the one in the central directory. The sizes come from the central directory
  // instead.
  const std::int64_t data = static_cast<std::int64_t>(e.offset) + static_cast<std::int64_t>(kLocalHeaderSize) +
                            Get16(h.data() + 26) + Get16(h.data() + 28);
  if (data + static_cast<std::int64_t>(e.csize) > size) {
    return Fail(Invalid("entry out of bounds"));
  }
  return data;
}

// The entry's bytes, never more than max of them.
Result<std::string> ReadEntry(const ReadAtFunc& read_at, const CentralEntry& e, std::int64_t data,
                              std::size_t max) {
  // Refuses by the declared size first, before reserving memory for it or reading any data.
  if (e.usize > max) {
    return Fail(Error(ErrWpmlTooLarge));
  }
  std::string out;
  out.reserve(e.usize);
  // Sized for the smaller of the entry and one read chunk, so a small entry does not cost a whole
  // chunk of memory.
  std::string in(std::min<std::size_t>(kReadChunk, std::max<std::size_t>(e.csize, 1)), '\0');
  std::uint64_t left = e.csize;
  std::int64_t at = data;
  if (e.method == kStored) {
    if (e.csize != e.usize) {
      return Fail(Invalid("stored entry sizes differ"));
    }
    while (left > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      if (auto s = ReadFull(read_at, in.data(), take, at); !s) {
        return Fail(std::move(s.error()));
      }
      out.append(in.data(), take);
      at += static_cast<std::int64_t>(take);
      left -= take;
    }
  } else {
    z_stream zs{};
    if (inflateInit2(&zs, kDeflateWindowBits) != Z_OK) {
      return Fail("failed to start the decompressor");
    }
    struct End {
      z_stream& zs;
      ~End() { inflateEnd(&zs); }
    } end{zs};
    std::array<unsigned char, kInflateChunk> buf{};
    bool finished = false;
    while (!finished) {
      if (zs.avail_in == 0) {
        if (left == 0) {
          return Fail(Invalid("truncated compressed data"));
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (auto s = ReadFull(read_at, in.data(), take, at); !s) {
          return Fail(std::move(s.error()));
        }
        at += static_cast<std::int64_t>(take);
        left -= take;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(take);
      }
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        return Fail(Invalid("corrupt compressed data"));
      }
      const std::size_t have = buf.size() - zs.avail_out;
      // An entry that inflates beyond what it declares is refused as soon
      // as it does, whatever the limit.
      if (out.size() + have > max) {
        return Fail(Error(ErrWpmlTooLarge));
      }
      if (out.size() + have > e.usize) {
        return Fail(Invalid("entry larger than its recorded size"));
      }
      out.append(reinterpret_cast<const char*>(buf.data()), have);
      finished = rc == Z_STREAM_END;
    }
  }
  // The loop above catches only too much output; this catches a stream that ends early, before the
  // checksum is computed.
  if (out.size() != e.usize) {
    return Fail(Invalid("entry size differs from its recorded size"));
  }
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                          static_cast<uInt>(out.size()));
  if (static_cast<std::uint32_t>(crc) != e.crc) {
    return Fail(Invalid("checksum mismatch"));
  }
  return out;
}

}  // namespace

Status PackToKmz(std::string_view wpml, const std::string& path) {
  FileSink sink;
  if (auto s = sink.Open(path); !s) {
    return s;
  }
  // Kept rather than returned at once, so the sink is closed on failure too. The write error then
  // takes precedence as the earlier cause.
  auto written = WriteArchive(sink, wpml);
  // Closing reports what the last writes could not: a failed close is a
  // failed archive as much as a failed write.
  auto closed = sink.Close();
  if (!written) {
    return written;
  }
  return closed;
}

Result<std::string> ComputeFileHash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Errno("open"), "failed to open a file");
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  strings::Md5 md5;
  std::array<char, 32 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Errno("failed to read file"), "failed to hash a file");
    }
    if (n == 0) {
      break;
    }
    md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // The digest is raw bytes, each written as two digits: 0x0a becomes 0a. The cast to unsigned
  // char keeps bytes from 0x80 up from being formatted as negative numbers.
  const std::string digest = md5.Sum();
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const char b : digest) {
    hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
  }
  return hex;
}

Result<std::string> ExtractWpmlFromKmz(const ReadAtFunc& object, std::int64_t size, std::size_t max_wpml) {
  // The archive's last bytes, read once: the end record and the directory
  // are there, and for a small archive the entry too, so most archives
  // take one ranged request.
  std::string tail;
  // Starting at size makes the cached range empty, so an archive of size zero reads nothing here
  // and is refused by ReadDirectory as too short.
  std::int64_t tail_at = size;
  if (size > 0) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(size, kReadChunk));
    tail.resize(len);
    tail_at = size - static_cast<std::int64_t>(len);
    if (auto s = ReadFull(object, tail.data(), len, tail_at); !s) {
      return Fail(std::move(s.error()), "failed to create zip reader");
    }
  }
  // Serves reads that start in the cached tail from memory and passes others on. For an archive of
  // 3 MiB the tail starts at 2 MiB. A read that starts earlier goes to the object whole, even if
  // it runs into the tail. A short result is fine because ReadFull asks again.
  const ReadAtFunc read_at = [&](char* buf, std::size_t n, std::int64_t offset) -> Result<std::size_t> {
    if (offset >= tail_at && offset < size) {
      const auto from = static_cast<std::size_t>(offset - tail_at);
      const std::size_t take = std::min(n, tail.size() - from);
      std::memcpy(buf, tail.data() + from, take);
      return take;
    }
    return object(buf, n, offset);
  };
  auto entries = ReadDirectory(read_at, size);
  if (!entries) {
    return Fail(std::move(entries.error()), "failed to create zip reader");
  }
  for (const auto& e : *entries) {
    // Names are compared exactly, including case and folder. The first match decides the result:
    // if it cannot be read, a later entry of the same name is not tried.
    if (e.name != kWpmlEntry) {
      continue;
    }
    auto data = OpenEntry(read_at, size, e);
    if (!data) {
      return Fail(std::move(data.error()), "failed to open WPML file");
    }
    auto bytes = ReadEntry(read_at, e, *data, max_wpml);
    if (!bytes) {
      return Fail(std::move(bytes.error()), "failed to read WPML file");
    }
    return bytes;
  }
  return Fail("failed to find WPML file in KMZ");
}

}  // namespace tarvo::dji::wayline
