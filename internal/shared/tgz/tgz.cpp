/*
 * Writes tar archives, plain to a stream or gzip-compressed to a file, and unpacks both kinds
 * below a target directory. libarchive handles the tar format and the compression; on reading, a
 * Source feeds it either raw stream bytes or data inflated with zlib. A TarWriter takes entries
 * one by one and must then be closed, which writes the end of the archive. Extraction loops over
 * the entries, checks each name against the target and creates files relative to an open parent
 * directory. What was extracted before a failure stays on disk.
 */
#include "internal/shared/tgz/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"

namespace tarvo::tgz {

namespace {

// Used for stack buffers as well as for those inside the sources: a GzipSource holds two, 128 KiB
// in all, and its caller keeps it on the stack.
constexpr std::size_t kBufferSize = 64 * 1024;

// The text belongs to the archive, so call this before the archive is freed. libarchive may have
// no text for a failure, hence the fallback.
Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "tar archive error");
}

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so a descriptor is
// closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closes the descriptor and reports the result (a write may fail only here).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// A write may take fewer bytes than asked, so the loop advances by what was taken until nothing is
// left.
Status WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = files::RetryOnInterrupt([&] { return ::write(fd, data, size); });
    if (n < 0) {
      return Fail(files::PathError("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

// ---------------------------------------------------------------- paths

// The part of path below dir (both cleaned): empty for dir itself, none when
// path lies outside dir.
std::optional<std::string> Below(const std::string& dir, const std::string& path) {
  if (path == dir) {
    return std::string();
  }
  // A cleaned relative path carries no "./" in front, so there is no prefix to compare. What
  // leaves the current directory is "..", a path starting with "../" or an absolute one; a name
  // such as "..data" stays inside.
  if (dir == ".") {
    if (path == ".." || path.starts_with("../") || path.starts_with("/")) {
      return std::nullopt;
    }
    return path;
  }
  // The slash at the end keeps siblings out: with dir "/t", "/t/a/b" gives "a/b" while "/tmp/x"
  // does not match "/t/". The root already ends in a slash.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (!path.starts_with(prefix)) {
    return std::nullopt;
  }
  return path.substr(prefix.size());
}

// "a/b/c" gives three parts and an empty string none, which Extract takes to mean the target
// directory itself.
std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) {
      end = rel.size();
    }
    parts.emplace_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Makes the directory and its missing ancestors (0755). For the target
// directory and its ancestors only, which the caller chose.
Status MkdirAll(const std::string& path) { return files::MkdirAll(path, 0755); }

// Opens dir/parts... as a directory, making each missing part (0755) and
// following no symbolic link below dir.
Result<UniqueFd> OpenBelow(const std::string& dir, const std::vector<std::string>& parts, std::size_t count) {
  // Links in dir itself are followed, as the caller chose that path; the restriction starts with
  // the first part.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return Fail(files::PathError("open", dir, errno));
  }
  std::string shown = dir;
  for (std::size_t i = 0; i < count; ++i) {
    shown += "/" + parts[i];
    // An existing name is accepted here whatever it is; the open that follows decides whether it
    // is a real directory.
    if (::mkdirat(fd.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(files::PathError("mkdir", shown, errno));
    }
    UniqueFd next(::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A symbolic link can show up as ELOOP because of O_NOFOLLOW; it is reported as "not a
      // directory", like any other thing in the way.
      return Fail(files::PathError("mkdir", shown, errno == ELOOP ? ENOTDIR : errno));
    }
    // The assignment closes the parent's descriptor, so at most two are open at a time however
    // deep the path is.
    fd = std::move(next);
  }
  return fd;
}

// ---------------------------------------------------------------- writing

la_ssize_t WriteToStream(struct archive* a, void* client, const void* buffer, std::size_t size) {
  // The client pointer must have been passed as a std::ostream*, since a void* can only be cast
  // back to the type it came from.
  auto* out = static_cast<std::ostream*>(client);
  try {
    out->write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
  } catch (const std::exception&) {
    out->setstate(std::ios::badbit);
  }
  if (!*out) {
    // The text set here is what ArchiveError later returns for the failed archive call.
    archive_set_error(a, EIO, "failed to write to stream");
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

struct ArchiveEntry {
  ArchiveEntry() : entry(archive_entry_new()) {}
  ~ArchiveEntry() {
    if (entry != nullptr) {
      archive_entry_free(entry);
    }
  }
  ArchiveEntry(const ArchiveEntry&) = delete;
  ArchiveEntry& operator=(const ArchiveEntry&) = delete;
  struct archive_entry* entry;
};

}  // namespace

struct TarWriter::Impl {
  explicit Impl(struct archive* archive) : a(archive) {}
  ~Impl() {
    if (a != nullptr) {
      archive_write_free(a);
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  struct archive* a;
  // Set once closing was attempted, or when opening failed; TarWriter::Close then does nothing.
  bool closed = false;
};

TarWriter::TarWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The result is dropped here, so a caller that needs to know whether the archive is complete has
// to call Close itself.
TarWriter::~TarWriter() { (void)Close(); }

Status TarWriter::Close() {
  if (!impl_ || impl_->closed) {
    return Ok();
  }
  // Set before the attempt, so that a failed close is reported once and not tried again by the
  // destructor.
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) {
    return Fail(ArchiveError(impl_->a));
  }
  return Ok();
}

namespace {

Result<struct archive*> NewWriteArchive() {
  struct archive* a = archive_write_new();
  if (a == nullptr) {
    return Fail("failed to create tar writer");
  }
  // ustar, with pax extended headers only for what does not fit it.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) {
    // The error is built first because its text lives in the archive that the next line frees.
    Error e = ArchiveError(a);
    archive_write_free(a);
    return Fail(std::move(e));
  }
  return a;
}

Result<std::unique_ptr<TarWriter>> NewCompressedTarWriter(int fd) {
  auto a = NewWriteArchive();
  if (!a) {
    return std::unexpected(a.error());
  }
  // From here on the writer owns the archive, so the failure path below must not free it.
  auto writer = std::make_unique<TarWriter>(std::make_unique<TarWriter::Impl>(*a));
  if (archive_write_add_filter_gzip(*a) != ARCHIVE_OK || archive_write_open_fd(*a, fd) != ARCHIVE_OK) {
    Error e = ArchiveError(*a);
    writer->impl().closed = true;
    return Fail(std::move(e));
  }
  return writer;
}

}  // namespace

Result<std::unique_ptr<TarWriter>> NewTarWriter(std::ostream& out) {
  auto a = NewWriteArchive();
  if (!a) {
    return std::unexpected(a.error());
  }
  auto writer = std::make_unique<TarWriter>(std::make_unique<TarWriter::Impl>(*a));
  // Only a pointer to the stream is kept, so the stream must outlive the writer, whose destructor
  // may still write to it.
  if (archive_write_open(*a, &out, nullptr, WriteToStream, nullptr) != ARCHIVE_OK) {
    Error e = ArchiveError(*a);
    writer->impl().closed = true;
    return Fail(std::move(e));
  }
  return writer;
}

// Adds one entry: header first, then the data. The header fixes the size, so a regular file must
// still have that many bytes when it is copied; both growth and shrinkage end in an error.
Status CreateTarArchive(TarWriter& writer, const FileInfo& file) {
  struct archive* a = writer.impl().a;
  const std::string& path = file.FilePath;
  // Non-blocking, so that a FIFO without a writer does not hold the call up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    return Fail(files::PathError("open", path, errno), "failed to open file: {}", path);
  }
  struct stat st {};
  // Taken from the open descriptor, so the header describes the same file that is read below even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(files::PathError("stat", path, errno), "failed to get file info");
  }
  if (S_ISSOCK(st.st_mode)) {
    return Fail(Error("sockets not supported"), "failed to create tar file info header");
  }
  ArchiveEntry entry;
  if (entry.entry == nullptr) {
    return Fail(Error("out of memory"), "failed to create tar file info header");
  }
  archive_entry_copy_stat(entry.entry, &st);
  // The plain ustar header has a field for the modification time only, in whole seconds. Dropping
  // the other times and the fraction avoids extended headers for them.
  archive_entry_unset_atime(entry.entry);
  archive_entry_unset_ctime(entry.entry);
  archive_entry_unset_birthtime(entry.entry);
  archive_entry_set_mtime(entry.entry, st.st_mtim.tv_sec, 0);
  // Only for a regular file does st_size count data that follows the header; a directory may well
  // report 4096.
  if (!S_ISREG(st.st_mode)) {
    archive_entry_set_size(entry.entry, 0);
  }
  const std::string& name = file.FilePathInArchive;
  // c_str() would end at the NUL, so "a\0b" would be stored under the name "a".
  if (name.find('\0') != std::string::npos) {
    return Fail(Error("entry name holds a NUL byte"), "failed to write tar header");
  }
  archive_entry_copy_pathname(entry.entry, name.c_str());
  // ARCHIVE_WARN means the header was written with some reservation, so the entry goes on.
  if (const int r = archive_write_header(a, entry.entry); r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    return Fail(ArchiveError(a), "failed to write tar header");
  }

  std::array<char, kBufferSize> buffer{};
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = files::RetryOnInterrupt([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n < 0) {
      return Fail(files::PathError("read", path, errno), "failed to copy file to tar writer");
    }
    if (n == 0) {
      break;
    }
    const la_ssize_t w = archive_write_data(a, buffer.data(), static_cast<std::size_t>(n));
    if (w < 0) {
      return Fail(ArchiveError(a), "failed to copy file to tar writer");
    }
    // libarchive takes no more than the size in the header. If a file of 100 bytes has grown to
    // 150, a read of 150 is taken only as 100 and the call fails here.
    if (w != n) {
      return Fail(Error("write too long"), "failed to copy file to tar writer");
    }
    copied += n;
  }
  // A file that shrank after its header was written would be padded with
  // zeros in the archive; report it instead.
  if (S_ISREG(st.st_mode) && copied != st.st_size) {
    return Fail(Errorf("{} changed size while being archived", path), "failed to copy file to tar writer");
  }
  return Ok();
}

// Writes all files to archive_path, replacing what was there. The descriptor is declared before
// the writer and so destroyed after it, which lets the writer's destructor still write to it.
Status CreateCompressedArchive(const Context& ctx, std::span<FileInfo> files, const std::string& archive_path) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return Fail(files::PathError("open", archive_path, errno));
  }
  auto writer = NewCompressedTarWriter(fd.get());
  if (!writer) {
    ::unlink(archive_path.c_str());
    return std::unexpected(writer.error());
  }
  for (FileInfo& file : files) {
    if (ctx.done()) {
      (void)(*writer)->Close();
      return ctx.status();
    }
    // This fills in the caller's own FileInfo, so the name used is visible there after the call.
    if (file.FilePathInArchive.empty()) {
      file.FilePathInArchive = file.FilePath;
    }
    // On failure the writer is closed first, as closing still writes to the descriptor; then the
    // descriptor goes, and last the incomplete file.
    if (auto added = CreateTarArchive(**writer, file); !added) {
      (void)(*writer)->Close();
      fd.reset();
      ::unlink(archive_path.c_str());
      return added;
    }
  }
  // Closing the writer flushes the compressed data and the gzip trailer, so it has to come before
  // the descriptor is closed.
  if (auto closed = (*writer)->Close(); !closed) {
    return closed;
  }
  if (fd.close() != 0) {
    return Fail(files::PathError("close", archive_path, errno));
  }
  return Ok();
}

// ---------------------------------------------------------------- reading

namespace {

// Bytes for the tar reader.
class Source {
 public:
  virtual ~Source() = default;
  // Sets *out to the next bytes and gives their count; 0 at the end, -1 with
  // the error set on a.
  virtual la_ssize_t Read(struct archive* a, const void** out) = 0;
  // Called after the end of the archive has been read.
  virtual Status Drain() { return Ok(); }

  static la_ssize_t Callback(struct archive* a, void* client, const void** out) {
    // The pointer must have been handed over as Source*, not as a derived type, for this cast to
    // be valid.
    return static_cast<Source*>(client)->Read(a, out);
  }
};

class StreamSource final : public Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  la_ssize_t Read(struct archive* a, const void** out) override {
    try {
      in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    } catch (const std::exception&) {
      in_.setstate(std::ios::badbit);
    }
    // The last block is usually short: read() then sets the fail bit, yet gcount() still gives the
    // bytes received. The next call gets 0, which libarchive takes as the end.
    const auto n = static_cast<la_ssize_t>(in_.gcount());
    if (n == 0 && in_.bad()) {
      archive_set_error(a, EIO, "failed to read tar stream");
      return -1;
    }
    *out = buffer_.data();
    return n;
  }

 private:
  std::istream& in_;
  std::array<char, kBufferSize> buffer_{};
};

// The decompressed bytes of a gzip file (one member or several in a row).
class GzipSource final : public Source {
 public:
  GzipSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~GzipSource() override {
    if (initialised_) {
      inflateEnd(&zs_);
    }
  }
  // zlib's state points back to zs_, and zs_ points into the buffers of this object, so a copy
  // would refer to the wrong one.
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Reads and checks the fixed part of the gzip header.
  Status Open() {
    std::size_t have = 0;
    // A read may return less than asked, so it repeats until the 10 bytes of the fixed header are
    // there. No bytes at all give "EOF"; 7 bytes and then the end give "unexpected EOF".
    while (have < 10) {
      const ssize_t n = files::RetryOnInterrupt([&] { return ::read(fd_, in_.data() + have, in_.size() - have); });
      if (n < 0) {
        return Fail(files::PathError("read", path_, errno));
      }
      if (n == 0) {
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    if (have == 0) {
      in_eof_ = true;
      return Fail("EOF");
    }
    if (have < 10) {
      return Fail("unexpected EOF");
    }
    if (in_[0] != 0x1f || in_[1] != 0x8b || in_[2] != 8) {
      return Fail("invalid gzip header");
    }
    // The bytes read for the check are handed to zlib unconsumed, since it parses the header
    // itself.
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(have);
    // Adding 16 makes zlib expect a gzip wrapper and check its trailer; MAX_WBITS allows the
    // largest window.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
      return Fail("failed to start gzip decompression");
    }
    initialised_ = true;
    return Ok();
  }

  la_ssize_t Read(struct archive* a, const void** out) override {
    auto produced = Inflate();
    if (!produced) {
      // The message goes through "%s" so that a percent sign in it is not taken as a format.
      archive_set_error(a, EINVAL, "%s", produced.error().what().c_str());
      return -1;
    }
    *out = out_.data();
    return static_cast<la_ssize_t>(*produced);
  }

  // Reads the rest of the stream, so that the trailer of the last member
  // (its checksum and length) is checked too.
  Status Drain() override {
    for (;;) {
      auto produced = Inflate();
      if (!produced) {
        return std::unexpected(produced.error());
      }
      if (*produced == 0) {
        return Ok();
      }
    }
  }

 private:
  // Decompresses the next bytes into out_; 0 at the end of the last member.
  // Bytes after a member that do not begin another one are ignored, as
  // gzip(1) does with trailing garbage.
  Result<std::size_t> Inflate() {
    for (;;) {
      // Input is refilled only when used up, because Fill overwrites in_. This also happens after
      // a finished member, so that one starting exactly at a buffer boundary is found.
      if (zs_.avail_in == 0 && !in_eof_) {
        if (auto filled = Fill(); !filled) {
          return std::unexpected(filled.error());
        }
      }
      if (member_done_) {
        // Only the first byte decides whether another member follows; if it matches and the rest
        // is no gzip header, inflate reports an error. The state is left as it is, so further
        // calls return 0 again.
        if (zs_.avail_in == 0 || zs_.next_in[0] != 0x1f) {
          return 0;
        }
        // Resets the decoder but leaves next_in and avail_in alone, so decoding goes on right
        // after the finished member.
        inflateReset(&zs_);
        member_done_ = false;
      }
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int r = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - zs_.avail_out;
      if (r == Z_STREAM_END) {
        member_done_ = true;
      } else if (r == Z_BUF_ERROR) {
        // The file ended before the member did, so the data is cut short.
        if (zs_.avail_in == 0 && in_eof_) {
          return Fail("unexpected EOF");
        }
        if (zs_.avail_in > 0) {
          return Fail("gzip stream makes no progress");
        }
      } else if (r != Z_OK) {
        return Fail("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data");
      }
      // Zero would tell the caller that the data has ended, so a round that only consumed input,
      // such as a header, goes round again.
      if (produced > 0) {
        return produced;
      }
    }
  }

  Status Fill() {
    const ssize_t n = files::RetryOnInterrupt([&] { return ::read(fd_, in_.data(), in_.size()); });
    if (n < 0) {
      return Fail(files::PathError("read", path_, errno));
    }
    if (n == 0) {
      in_eof_ = true;
    }
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(n);
    return Ok();
  }

  int fd_;
  std::string path_;
  z_stream zs_{};
  bool initialised_ = false;
  bool in_eof_ = false;
  bool member_done_ = false;
  std::array<unsigned char, kBufferSize> in_{};
  std::array<unsigned char, kBufferSize> out_{};
};

struct ReadArchive {
  ReadArchive() : a(archive_read_new()) {}
  ~ReadArchive() {
    if (a != nullptr) {
      archive_read_free(a);
    }
  }
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;
  struct archive* a;
};

// Writes the data of the current entry to leaf below dir_fd, or to path when leaf is empty because
// the entry names the target itself. An existing file is truncated and keeps its mode, so of two
// entries with one name the later wins; a symbolic link at that place makes the open fail.
Status ExtractRegularFile(struct archive* a, int dir_fd, const std::string& leaf, const std::string& path,
                          mode_t mode) {
  UniqueFd fd(leaf.empty()
                  ? ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)
                  : ::openat(dir_fd, leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return Fail(files::PathError("open", path, errno));
  }
  std::array<char, kBufferSize> buffer{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      return Fail(ArchiveError(a));
    }
    if (n == 0) {
      break;
    }
    if (auto written = WriteAll(fd.get(), buffer.data(), static_cast<std::size_t>(n), path); !written) {
      return written;
    }
  }
  // Closed explicitly because the destructor would drop an error that shows up only here.
  if (fd.close() != 0) {
    return Fail(files::PathError("close", path, errno));
  }
  return Ok();
}

// Unpacks entry by entry and returns the paths in archive order. A name that occurs twice is
// listed twice. The context is checked between entries, so a file already begun is finished first.
Result<std::vector<std::string>> Extract(const Context& ctx, Source& source, const std::string& target_dir) {
  ReadArchive archive;
  struct archive* a = archive.a;
  if (a == nullptr) {
    return Fail("failed to create tar reader");
  }
  archive_read_support_format_tar(a);
  // Lets a stream without any bytes count as an archive with no entries, which gives an empty
  // list.
  archive_read_support_format_empty(a);
  if (archive_read_open(a, &source, nullptr, Source::Callback, nullptr) != ARCHIVE_OK) {
    return Fail(ArchiveError(a));
  }
  const std::string dir = files::CleanPath(target_dir);
  std::vector<std::string> paths;
  for (;;) {
    if (ctx.done()) {
      return std::unexpected(ctx.status().error());
    }
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      // The tar reader can stop at the end marker of the archive, before the gzip trailer has been
      // read; draining makes a bad checksum fail the call.
      if (auto drained = source.Drain(); !drained) {
        return std::unexpected(drained.error());
      }
      return paths;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(ArchiveError(a));
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) {
      raw_name = archive_entry_pathname_utf8(entry);
    }
    const std::string name = raw_name != nullptr ? raw_name : "";
    // An absolute name is joined like any other ("/etc/passwd" lands in
    // <target>/etc/passwd); only a name that climbs out with ".." is refused.
    const std::string path = files::JoinPath(target_dir, name);
    const auto below = Below(dir, path);
    if (!below) {
      return Fail("tar entry \"{}\" lies outside the target directory", name);
    }
    // Link entries are listed and create nothing, wherever they point.
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;

    // The parent directory, opened without following links below the target.
    const std::vector<std::string> parts = Split(*below);
    UniqueFd parent;
    // No parts means that the entry names the target itself. Then only the directories above it
    // are made, as the entry's type decides what the target becomes.
    if (parts.empty()) {
      const std::string up = files::DirName(dir);
      if (up != "." && up != "/") {
        if (auto made = MkdirAll(up); !made) {
          return Fail(made.error(), "failed to create directory");
        }
      }
    } else {
      if (dir != "." && dir != "/") {
        if (auto made = MkdirAll(dir); !made) {
          return Fail(made.error(), "failed to create directory");
        }
      }
      // The last part is left out: for "a/b/c.txt" this makes a and b, and c.txt is later created
      // relative to the descriptor of b.
      auto opened = OpenBelow(dir, parts, parts.size() - 1);
      if (!opened) {
        return Fail(opened.error(), "failed to create directory");
      }
      parent = std::move(*opened);
    }
    paths.push_back(path);

    const std::string leaf = parts.empty() ? std::string() : parts.back();
    if (hard_link) {
      // Data left unread is skipped by the next archive_read_next_header.
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        // Keeps the plain permission bits and drops set-user-ID, set-group-ID and sticky: 04755
        // becomes 0755.
        const mode_t mode = archive_entry_perm(entry) & 0777;
        if (auto written = ExtractRegularFile(a, parent.get(), leaf, path, mode); !written) {
          return std::unexpected(written.error());
        }
        break;
      }
      case AE_IFDIR: {
        if (leaf.empty()) {
          if (auto made = MkdirAll(dir); !made) {
            return std::unexpected(made.error());
          }
          break;
        }
        if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0) {
          // Saved because the fstatat below may overwrite errno.
          const int err = errno;
          struct stat st {};
          // An existing directory is fine, as archives may list one twice or after its files. The
          // check does not follow links, so a link to a directory is refused.
          if (err != EEXIST || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode)) {
            return Fail(files::PathError("mkdir", path, err == EEXIST ? ENOTDIR : err));
          }
        }
        break;
      }
      default:
        break;  // links, devices and FIFOs create nothing
    }
  }
}

}  // namespace

Result<std::vector<std::string>> ExtractFromTarArchive(const Context& ctx, std::istream& in,
                                                       const std::string& target_dir) {
  // Reads ahead in blocks of up to 65536 bytes, so the stream may end up past the end of the
  // archive.
  StreamSource source(in);
  return Extract(ctx, source, target_dir);
}

Result<std::vector<std::string>> ExtractFromCompressedArchive(const Context& ctx, const std::string& target_dir,
                                                              const std::string& archive_path) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Fail(files::PathError("open", archive_path, errno), "failed to open tgz file");
  }
  // The source borrows the descriptor and does not close it, so fd has to be declared first and
  // outlive it.
  GzipSource source(fd.get(), archive_path);
  // Checked before Extract, so a file that does not start like gzip fails before anything is
  // created in the target.
  if (auto opened = source.Open(); !opened) {
    return Fail(opened.error(), "failed to create gzip reader");
  }
  return Extract(ctx, source, target_dir);
}

}  // namespace tarvo::tgz
