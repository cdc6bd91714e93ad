// The object-store client: S3 REST requests over the agent's HTTP client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/object-storage/sigv4.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/http/client.h"

namespace tarvo::dji::objectstorage {

// AnswerError gives this both for a HEAD's 404 and for the body code NoSuchKey, so a caller can
// test for one kind whichever way the store reported the missing key.
const ErrorKind ErrObjectNotFound("The specified key does not exist.");
const ErrorKind ErrInvalidObjectKey("invalid object key");
const ErrorKind ErrNoEndpoint("no object storage endpoint configured");

namespace {

// Counted in bytes of UTF-8, not in characters: a key of 600 two-byte letters is 1200 bytes and is
// refused.
constexpr std::size_t kMaxKeyBytes = 1024;
// Seven days, the longest lifetime that Signature Version 4 allows for a presigned URL.
constexpr std::chrono::seconds kMaxPresign{604800};
// The chunk in which FileMd5 reads, so the memory used for an upload's digest does not grow with
// the file.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// An error answer's body is read up to this many bytes.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// How long the creation of a bucket and its expiry rule may go on after the
// opener's context has ended (see OpenBucket): half of the 10 s a component
// is given to stop, so that a store that stops answering then does not make
// its component overrun that limit.
constexpr std::chrono::seconds kBucketSetupGrace{5};

// Decodes each sequence to its code point, because the bit patterns of the bytes alone would let
// overlong forms through. For example C0 AF has a proper lead and continuation byte but decodes to
// 0x2F, which is below the two-byte minimum of 0x80, so it is refused.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the view is refused here, before the loop below would index
    // past that end.
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds its low six bits. E2 82 AC starts with 0x02, becomes 0x82 and
      // then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the sequence length, so its entry 0 is a filler and never looked up.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// host, or host:port with a port of 1 to 65535; a bracketed IPv6 address for
// the host.
bool ValidEndpoint(std::string_view ep) {
  if (ep.empty()) {
    return false;
  }
  std::string_view host = ep;
  std::string_view port;
  if (ep.front() == '[') {
    const auto close = ep.find(']');
    // A close position of 1 means "[]", a pair of brackets with no address in it.
    if (close == std::string_view::npos || close == 1) {
      return false;
    }
    for (char c : ep.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return false;
      }
    }
    const std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
      if (port.empty()) {
        return false;
      }
    }
    // The bracketed address has been checked above, and the plain host check below is skipped for
    // it by the same test of the first character.
    host = {};
  } else if (const auto colon = ep.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an IPv6 address without brackets does not pass: "::1"
    // leaves an empty host, and "fe80::1" leaves the port ":1", which is not all digits.
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
    if (port.empty()) {
      return false;
    }
  }
  if (ep.front() != '[') {
    if (host.empty()) {
      return false;
    }
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
        return false;
      }
    }
  }
  // The port is empty here only when no colon was given, since the branches above refuse a colon
  // with nothing after it.
  if (!port.empty()) {
    // The limit of five digits comes before std::stoi, so the value is at most 99999 and the
    // conversion cannot throw. The range test then refuses 0 and 65536.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) {
      return false;
    }
  }
  return true;
}

// Path puts the bucket name into the URL without escaping it. This character set is what allows
// that, so widening it would mean escaping there too.
Status ValidateBucket(std::string_view bucket) {
  // Bucket names are lower-case letters, digits, "." and "-".
  if (bucket.size() < 3 || bucket.size() > 63 ||
      !std::all_of(bucket.begin(), bucket.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      })) {
    return Fail("invalid bucket name");
  }
  return Ok();
}

std::chrono::system_clock::time_point FromUtc(std::tm tm) {
  // timegm reads the fields as UTC whatever the process's time zone is, where mktime would shift
  // them by the local offset. It may also normalise its argument, hence the parameter taken by
  // value.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// "2024-01-02T03:04:05.000Z".
std::chrono::system_clock::time_point ParseIso(const std::string& s) {
  std::tm tm{};
  // Parsing stops after the seconds, so a fraction and the "Z" are dropped: 03:04:05.999Z becomes
  // 03:04:05. Text that does not match gives the epoch, not an error.
  if (strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
    return {};
  }
  return FromUtc(tm);
}

// "Tue, 02 Jan 2024 03:04:05 GMT".
std::chrono::system_clock::time_point ParseHttpDate(const std::string& s) {
  std::tm tm{};
  // The zone name is left unread, as HTTP dates are in GMT. An absent header arrives here as an
  // empty string and gives the epoch.
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) {
    return {};
  }
  return FromUtc(tm);
}

// ETags arrive in double quotes, and callers get them bare. A weak tag such as W/"abc" does not
// begin with a quote and stays as it is.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

std::optional<std::int64_t> ParseLength(const std::optional<std::string>& v) {
  // Only plain digits count, so a sign or a blank means no length. Eighteen digits are at most
  // 999999999999999999, which fits in 64 signed bits, so std::stoll cannot throw.
  if (!v || v->empty() || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      v->size() > 18) {
    return std::nullopt;
  }
  return std::stoll(*v);
}

// Both ends are inclusive, as in HTTP: 0 and 99 ask for 100 bytes. Without an end the range runs
// to the end of the object.
std::string RangeHeader(std::int64_t start, std::optional<std::int64_t> end) {
  return end ? fmt::format("bytes={}-{}", start, *end) : fmt::format("bytes={}-", start);
}

// A file as a request body, read from its start at every rewind.
class FileBody final : public http::RequestBody {
 public:
  // Takes ownership of the descriptor and closes it when destroyed, so the caller must not close
  // it once this object exists.
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pread with a position of its own leaves the descriptor's offset alone, which is why Rewind
    // only has to reset pos_. A result of 0 is the end of the file.
    const ssize_t got = files::RetryOnInterrupt([&] { return ::pread(fd_, buf, n, static_cast<off_t>(pos_)); });
    if (got < 0) {
      return Fail("failed to read the upload file: {}", files::SystemErrorText(errno));
    }
    pos_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  // The size measured when the file was opened, not one taken again at the time of sending.
  std::optional<std::uint64_t> Length() const override { return size_; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

class ClientImp;

// An open object holds no connection: every read that has bytes to fetch is a ranged GET of its
// own. It shares ownership of the client, so it stays usable after the caller drops its client
// pointer, and it keeps the context given to GetObject, whose end therefore affects later reads
// too. Its position has no lock, so one object serves one thread at a time.
class ObjectImp final : public MinioObject {
 public:
  ObjectImp(std::shared_ptr<ClientImp> client, Context ctx, std::string bucket, std::string key, ObjectInfo info)
      : client_(std::move(client)), ctx_(std::move(ctx)), bucket_(std::move(bucket)), key_(std::move(key)),
        info_(std::move(info)) {}

  Status Close() override {
    // There is nothing to release between reads, so closing only sets the flag that ReadAt and
    // Stat test.
    closed_ = true;
    return Ok();
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = ReadAt(buf, n, pos_);
    // The position moves only after a successful read, so a failed Read can be repeated from the
    // same place.
    if (got) {
      pos_ += static_cast<std::int64_t>(*got);
    }
    return got;
  }
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) override;
  // The end is the size found when the object was opened: with 100 bytes, an offset of -10 from
  // SEEK_END gives 90. A position past the end is accepted, and a Read from there returns 0.
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = pos_;
    } else if (whence == SEEK_END) {
      base = info_.Size;
    } else if (whence != SEEK_SET) {
      return Fail("invalid whence");
    }
    if (base + offset < 0) {
      return Fail("negative position");
    }
    pos_ = base + offset;
    return pos_;
  }
  Result<ObjectInfo> Stat() override {
    if (closed_) {
      return Fail("object is closed");
    }
    return info_;
  }

 private:
  std::shared_ptr<ClientImp> client_;
  Context ctx_;
  std::string bucket_;
  std::string key_;
  ObjectInfo info_;
  std::int64_t pos_ = 0;
  bool closed_ = false;
};

// One request to the store, signed.
struct Call {
  std::string Method = "GET";
  std::string Bucket{};
  std::string Key{};  // empty: the bucket itself
  // Held unencoded. Send encodes the list for the URL and passes the same list to the signer, so
  // the two agree.
  std::vector<std::pair<std::string, std::string>> Query{};
  std::vector<std::pair<std::string, std::string>> Headers{};  // signed
  std::shared_ptr<http::RequestBody> Body{};
  // This default fits requests without a body. Whoever sets Body must replace it too, with the
  // body's SHA-256 or the marker for an unsigned payload, or the store will refuse the mismatch.
  std::string PayloadHash = std::string(sigv4::kEmptyPayloadHash);
};

// Must be owned by a std::shared_ptr, as New arranges, because GetObject calls shared_from_this,
// which throws otherwise.
class ClientImp final : public Client, public std::enable_shared_from_this<ClientImp> {
 public:
  ClientImp(logging::Logger log, std::shared_ptr<const Config> cfg)
      : log_(std::move(log)), cfg_(std::move(cfg)), http_([&] {
          http::ClientSettings s = http::DefaultClientSettings();
          // Requests go straight to the configured endpoint even when the environment names a
          // proxy.
          s.ProxyFromEnvironment = false;
          s.AttemptHTTP2 = false;
          // A signed request goes to the store alone, never where an answer
          // points it.
          s.FollowRedirects = false;
          s.TLS.RootCAsPEM = cfg_->RootCAsPEM;
          return s;
        }()) {}

  std::string Endpoint() const override {
    return cfg_->Endpoint.empty() ? std::string() : (cfg_->Secure ? "https://" : "http://") + cfg_->Endpoint;
  }
  std::string Provider() const override { return cfg_->Provider; }
  std::string Region() const override { return cfg_->Region; }
  // These are the credentials handed out to callers; the client signs its own requests with
  // PrivateCredentials (see Signer).
  Credentials SharedCredentials() const override { return *cfg_->SharedCredentials; }

  // The expiry applies only to a bucket made by this call. For a bucket that is already there,
  // expiry_days has no effect.
  Status OpenBucket(const Context& ctx, const std::string& bucket, int expiry_days) override {
    auto exists = BucketExists(ctx, bucket);
    if (!exists) {
      return Fail(std::move(exists.error()), "failed to check if bucket exists");
    }
    if (*exists) {
      log_.debug("bucket already exists", {{"bucket", bucket}});
      return Ok();
    }
    // The last point at which the caller's context can stop the work: what follows runs on a
    // context detached from it, so an ended run must not begin the create.
    if (auto live = ctx.status(); !live) {
      return Fail(std::move(live.error()), "failed to create bucket");
    }
    // The create and the rule are one step that the end of the opener's run
    // does not cut in two: a bucket made without its rule keeps none, as a
    // later opening finds it and leaves it as it is. A store that stops
    // answering still ends the step after the grace.
    auto [setup, end_setup] = WithTimeout(Context::Background(), kBucketSetupGrace);
    if (auto made = MakeBucket(setup, bucket); !made) {
      // Two managers of one component may open the same bucket at once: the
      // one whose create came second finds it made by the other.
      if (auto now = BucketExists(setup, bucket); now && *now) {
        log_.debug("bucket already exists", {{"bucket", bucket}});
        // The expiry rule is left to the opener whose create succeeded, even if expiry_days
        // differs between the two.
        return Ok();
      }
      // The error of the create is reported, not that of the second check, as it tells why there
      // is no bucket.
      return Fail(std::move(made.error()), "failed to create bucket");
    }
    if (auto set = SetObjectsExpiryDays(setup, bucket, expiry_days); !set) {
      return Fail(std::move(set.error()), "failed to set object expiration days");
    }
    return Ok();
  }

  Result<ObjectInfo> StatObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                const GetOptions&) override {
    if (auto s = Check(bucket, key); !s) {
      return Fail(std::move(s.error()));
    }
    auto resp = Send(ctx, Call{.Method = "HEAD", .Bucket = bucket, .Key = key});
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    if (resp->StatusCode != 200) {
      // The flag makes a 404 alone mean a missing key, since the answer to a HEAD has no body with
      // a code to look at.
      return Fail(AnswerError(*resp, true));
    }
    return InfoFromHeaders(key, resp->Headers);
  }

  Result<std::unique_ptr<MinioObject>> GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                                 const GetOptions& opts) override {
    // The HEAD makes a missing key fail here and not at the first read. It also supplies the size
    // against which the object later bounds its reads and seeks.
    auto info = StatObject(ctx, bucket, key, opts);
    if (!info) {
      return Fail(std::move(info.error()));
    }
    return std::unique_ptr<MinioObject>(std::make_unique<ObjectImp>(shared_from_this(), ctx, bucket, key, *info));
  }

  // Bytes of the object from offset, up to n; fewer only at its end.
  Result<std::size_t> ReadRange(const Context& ctx, const std::string& bucket, const std::string& key, char* buf,
                                std::size_t n, std::int64_t offset) {
    // Zero bytes cannot be written as an inclusive range: at offset 0 the header would read
    // "bytes=0--1".
    if (n == 0) {
      return 0;
    }
    Call call{.Method = "GET", .Bucket = bucket, .Key = key};
    // The last byte is offset + n - 1: 50 bytes from offset 100 are "bytes=100-149".
    call.Headers.emplace_back("Range", RangeHeader(offset, offset + static_cast<std::int64_t>(n) - 1));
    auto resp = Send(ctx, std::move(call));
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    // The range starts past the end, which can happen when the object was replaced by a shorter
    // one after its size was read. It counts as the end of the object.
    if (resp->StatusCode == 416) {
      return 0;
    }
    if (resp->StatusCode != 206 && resp->StatusCode != 200) {
      return Fail(AnswerError(*resp, false));
    }
    // A 200 carries the whole object from byte 0. That serves a read at offset 0, where the loop
    // below takes just the first n bytes, but at another offset it would hand back the wrong
    // bytes.
    if (resp->StatusCode == 200 && offset != 0) {
      return Fail("the store ignored the range of a read");
    }
    std::size_t done = 0;
    // One read of the body may give less than was asked for, so the loop goes on until the buffer
    // is full or the body ends.
    while (done < n) {
      auto got = resp->Body->Read(buf + done, n - done);
      if (!got) {
        return Fail(std::move(got.error()));
      }
      if (*got == 0) {
        break;
      }
      done += *got;
    }
    return done;
  }

  Status FGetObject(const Context& ctx, const std::string& bucket, const std::string& key, const std::string& path,
                    const GetOptions& opts) override {
    if (auto s = Check(bucket, key); !s) {
      return Fail(std::move(s.error()));
    }
    Call call{.Method = "GET", .Bucket = bucket, .Key = key};
    // An end without a start counts from the first byte: a RangeEnd of 99 alone asks for
    // "bytes=0-99".
    if (opts.RangeStart || opts.RangeEnd) {
      call.Headers.emplace_back("Range", RangeHeader(opts.RangeStart.value_or(0), opts.RangeEnd));
    }
    auto resp = Send(ctx, std::move(call));
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    if (resp->StatusCode != 200 && resp->StatusCode != 206) {
      return Fail(AnswerError(*resp, false));
    }
    // The length of this answer, which for a 206 is that of the part and not of the whole object.
    // Without it a connection that ends early could not be told from a complete download, so the
    // call fails before any file is written.
    const auto expected = ParseLength(resp->Headers.Get("Content-Length"));
    if (!expected) {
      return Fail("the store's answer has no length");
    }
    // The object arrives in a hidden file of its own beside the target and
    // takes the target's name only once all of it is there.
    const std::filesystem::path target(path);
    // A suffix per download keeps two downloads to the same target from writing into one temporary
    // file. The process id stands in only if no UUID can be made.
    const std::string suffix = randomid::NewUUID().value_or(std::to_string(::getpid()));
    // For "/data/a.zip" and the suffix "77" this gives "/data/.a.zip.77.part". Being in the
    // target's directory keeps the final rename within one file system.
    const std::string temp =
        (target.parent_path() / ("." + target.filename().string() + "." + suffix + ".part")).string();
    std::uint64_t received = 0;
    auto body = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      auto got = resp->Body->Read(buf, n);
      // The writer takes a read of 0 as the end of the data. Turning an early end into an error
      // keeps a partial file from being moved to the target's name.
      if (got && *got == 0 && received != static_cast<std::uint64_t>(*expected)) {
        return Fail("download cut short: {} of {} bytes", received, *expected);
      }
      if (got) {
        received += *got;
      }
      return got;
    };
    // Written, flushed and moved (its directory flushed too) by the one
    // atomic writer; a download that fails leaves no part behind.
    return filehelpers::WriteFileAtomically(path, filehelpers::ReadFunction(body),
                                            {.mode = 0644, .temporary = temp, .remove_temporary_on_failure = true});
  }

  Result<UploadInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                               const std::string& data, const PutOptions& opts) override {
    if (auto s = Check(bucket, key); !s) {
      return Fail(std::move(s.error()));
    }
    return Put(ctx, bucket, key, std::make_shared<http::StringReader>(data), data.size(), sigv4::Md5Base64(data),
               opts);
  }

  Result<UploadInfo> FPutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& path, const PutOptions& opts) override {
    if (auto s = Check(bucket, key); !s) {
      return Fail(std::move(s.error()));
    }
    const int fd = files::RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
      return Fail(files::PathError("open", path, errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      // errno is saved first, because close may overwrite it before the error text is made.
      const int err = errno;
      ::close(fd);
      return Fail(files::PathError("stat", path, err));
    }
    // From here on the body owns the descriptor, so the returns below need no close.
    auto body = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
    // The digest lets the store refuse bytes that changed on the way.
    auto md5 = FileMd5(*body);
    if (!md5) {
      return Fail(std::move(md5.error()));
    }
    // FileMd5 has left the body at its end. Without the rewind the request would announce the full
    // length and send no bytes.
    body->Rewind();
    return Put(ctx, bucket, key, body, static_cast<std::uint64_t>(st.st_size), *md5, opts);
  }

  Status RemoveObject(const Context& ctx, const std::string& bucket, const std::string& key,
                      const RemoveOptions&) override {
    if (auto s = Check(bucket, key); !s) {
      return Fail(std::move(s.error()));
    }
    auto resp = Send(ctx, Call{.Method = "DELETE", .Bucket = bucket, .Key = key});
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    // S3 answers 204 for a key that does not exist as well, so success does not prove that there
    // was an object to remove.
    if (resp->StatusCode != 204 && resp->StatusCode != 200) {
      return Fail(AnswerError(*resp, false));
    }
    return Ok();
  }

  // Fetches page after page and passes each entry to visit as soon as its page is parsed. A
  // visitor that returns false ends the listing with success. If a later page fails, the entries
  // of the earlier pages have already been visited.
  Status ListObjects(const Context& ctx, const std::string& bucket, const ListOptions& opts,
                     const ObjectVisitor& visit) override {
    if (auto s = ValidateBucket(bucket); !s) {
      return s;
    }
    std::string token;
    for (;;) {
      Call call{.Method = "GET", .Bucket = bucket};
      call.Query.emplace_back("list-type", "2");
      if (!opts.Prefix.empty()) {
        call.Query.emplace_back("prefix", opts.Prefix);
      }
      if (!opts.StartAfter.empty()) {
        call.Query.emplace_back("start-after", opts.StartAfter);
      }
      // This limits one page, not the listing: with 10 and 25 matching keys, visit still sees all
      // 25, over pages of 10, 10 and 5. A caller that wants fewer stops through visit.
      if (opts.MaxKeys > 0) {
        call.Query.emplace_back("max-keys", std::to_string(opts.MaxKeys));
      }
      // The other parameters are repeated unchanged for every page; only the token moves the
      // listing forward.
      if (!token.empty()) {
        call.Query.emplace_back("continuation-token", token);
      }
      auto resp = Send(ctx, std::move(call));
      if (!resp) {
        return Fail(std::move(resp.error()));
      }
      if (resp->StatusCode != 200) {
        return Fail(AnswerError(*resp, false));
      }
      auto body = http::ReadAll(*resp->Body);
      if (!body) {
        return Fail(std::move(body.error()));
      }
      pugi::xml_document doc;
      if (!doc.load_buffer(body->data(), body->size())) {
        return Fail("failed to parse the store's listing");
      }
      const pugi::xml_node result = doc.child("ListBucketResult");
      for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
        ObjectInfo info;
        info.Key = c.child_value("Key");
        // A child element that is absent reads as empty text in pugixml, so the size becomes 0 and
        // the time the epoch without an error.
        info.Size = c.child("Size").text().as_llong();
        info.ETag = Unquote(c.child_value("ETag"));
        info.LastModified = ParseIso(c.child_value("LastModified"));
        if (!visit(info)) {
          return Ok();
        }
      }
      const bool truncated = std::string_view(result.child_value("IsTruncated")) == "true";
      std::string next = result.child_value("NextContinuationToken");
      if (!truncated) {
        return Ok();
      }
      // Without a new token the next request would fetch the same page again and the loop would
      // not end.
      if (next.empty() || next == token) {
        return Fail("the store's listing is truncated without a new continuation token");
      }
      token = std::move(next);
    }
  }

  // The URL is computed locally and nothing is sent, so a missing object shows only when the URL
  // is used. The lifetime runs from this call, and the extra params are covered by the signature.
  Result<std::string> PresignedGetObject(const Context&, const std::string& bucket, const std::string& key,
                                         std::chrono::seconds expires,
                                         const std::map<std::string, std::string>& params) override {
    if (cfg_->Endpoint.empty()) {
      return Fail(ErrNoEndpoint);
    }
    if (expires < std::chrono::seconds(1) || expires > kMaxPresign) {
      return Fail("invalid presign lifetime");
    }
    if (auto s = Check(bucket, key); !s) {
      return Fail(std::move(s.error()));
    }
    // The same escaped path goes into the signature and the URL; if the two differed, the store
    // would reject the link.
    const std::string path = Path(bucket, key);
    return Endpoint() + path + "?" +
           sigv4::PresignQuery(Signer(), cfg_->Endpoint, path, expires, params, time::Now());
  }

 private:
  sigv4::Signer Signer() const {
    const Credentials& c = *cfg_->PrivateCredentials;
    return {.KeyID = c.KeyID, .Secret = c.KeySecret, .SessionToken = c.SessionToken, .Region = cfg_->Region};
  }

  // Methods that name an object must pass here before Send. Path takes an empty key to mean the
  // bucket, so a RemoveObject with an empty key would otherwise become a DELETE of the bucket
  // itself.
  static Status Check(const std::string& bucket, const std::string& key) {
    if (auto s = ValidateBucket(bucket); !s) {
      return s;
    }
    return ValidateObjectKey(key);
  }

  // The bucket goes into the path and not into the host name, so the endpoint can also be an IP
  // address. An empty key gives just "/bucket".
  static std::string Path(const std::string& bucket, const std::string& key) {
    return "/" + bucket + (key.empty() ? std::string() : "/" + sigv4::UriEncode(key, true));
  }

  // Takes the call by value because it adds headers to it. The order matters: every header to be
  // signed must be in the list before the signature is computed, and Authorization, which holds
  // the signature, comes last. The status is not judged here; each caller decides which ones are
  // successes.
  Result<http::Response> Send(const Context& ctx, Call call) {
    if (cfg_->Endpoint.empty()) {
      return Fail(ErrNoEndpoint);
    }
    const std::string path = Path(call.Bucket, call.Key);
    std::string url = Endpoint() + path;
    if (!call.Query.empty()) {
      url += "?" + sigv4::CanonicalQuery(call.Query);
    }
    // One reading of the clock serves both the date header and the signature. Two readings could
    // fall in different seconds, and the signature would then not match.
    const auto now = time::Now();
    const sigv4::Signer signer = Signer();
    // Host is part of what is signed, so it is set explicitly, with the port just as it stands in
    // the endpoint.
    call.Headers.emplace_back("Host", cfg_->Endpoint);
    call.Headers.emplace_back("x-amz-date", sigv4::AmzDate(now));
    call.Headers.emplace_back("x-amz-content-sha256", call.PayloadHash);
    // Only temporary credentials carry a session token. It has to be added before signing, like
    // the other headers.
    if (!signer.SessionToken.empty()) {
      call.Headers.emplace_back("x-amz-security-token", signer.SessionToken);
    }
    const sigv4::SignInput in{.Method = call.Method, .Path = path, .Query = call.Query, .Headers = call.Headers,
                              .PayloadHash = call.PayloadHash, .Time = now};
    auto req = http::NewRequest(call.Method, url, call.Body);
    if (!req) {
      return Fail(std::move(req.error()));
    }
    for (auto& [k, v] : call.Headers) {
      req->Headers.Set(k, v);
    }
    req->Headers.Set("Authorization", sigv4::Authorization(signer, in));
    return http_.Do(ctx, *req);
  }

  Result<bool> BucketExists(const Context& ctx, const std::string& bucket) {
    if (auto s = ValidateBucket(bucket); !s) {
      return Fail(std::move(s.error()));
    }
    auto resp = Send(ctx, Call{.Method = "HEAD", .Bucket = bucket});
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    if (resp->StatusCode == 200) {
      return true;
    }
    // Only a 404 means that the bucket is absent. Other answers, such as a 403, are errors, so
    // OpenBucket does not try to create a bucket it merely may not see.
    if (resp->StatusCode == 404) {
      return false;
    }
    return Fail(AnswerError(*resp, false));
  }

  Status MakeBucket(const Context& ctx, const std::string& bucket) {
    Call call{.Method = "PUT", .Bucket = bucket};
    // Outside the first region the store needs the location in the body.
    if (cfg_->Region != "us-east-1") {
      const std::string body = fmt::format(
          "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
          XmlEscape(cfg_->Region));
      // The hash and the body are made from the same string, since the store recomputes the hash
      // over what it receives.
      call.PayloadHash = sigv4::Sha256Hex(body);
      call.Body = std::make_shared<http::StringReader>(body);
    }
    auto resp = Send(ctx, std::move(call));
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    if (resp->StatusCode != 200) {
      return Fail(AnswerError(*resp, false));
    }
    return Ok();
  }

  // S3 replaces the whole lifecycle configuration of a bucket on this request, so calling it on a
  // bucket with rules of its own would drop them. OpenBucket calls it only for a bucket it has
  // just made.
  Status SetObjectsExpiryDays(const Context& ctx, const std::string& bucket, int days) {
    if (days < 0) {
      return Fail("invalid object expiry days");
    }
    // Zero days means that objects do not expire, and no request is sent.
    if (days == 0) {
      return Ok();
    }
    const std::string body = fmt::format(
        "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule><ID>expire-objects</ID>"
        "<Status>Enabled</Status><Filter></Filter><Expiration><Days>{}</Days></Expiration></Rule>"
        "</LifecycleConfiguration>",
        days);
    // The "lifecycle" parameter has no value; its presence alone directs the PUT at the bucket's
    // rules instead of at creating the bucket.
    Call call{.Method = "PUT", .Bucket = bucket, .Query = {{"lifecycle", ""}}};
    call.Headers.emplace_back("Content-MD5", sigv4::Md5Base64(body));
    call.PayloadHash = sigv4::Sha256Hex(body);
    call.Body = std::make_shared<http::StringReader>(body);
    auto resp = Send(ctx, std::move(call));
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    if (resp->StatusCode != 200 && resp->StatusCode != 204) {
      return Fail(AnswerError(*resp, false));
    }
    return Ok();
  }

  // The common end of PutObject and FPutObject, which have checked the bucket and key. The size is
  // only passed through to the result and does not come from the store's answer.
  Result<UploadInfo> Put(const Context& ctx, const std::string& bucket, const std::string& key,
                         std::shared_ptr<http::RequestBody> body, std::uint64_t size, const std::string& md5,
                         const PutOptions& opts) {
    Call call{.Method = "PUT", .Bucket = bucket, .Key = key};
    call.Headers.emplace_back("Content-MD5", md5);
    call.Headers.emplace_back("Content-Type", opts.ContentType.empty() ? "application/octet-stream" : opts.ContentType);
    // The signature does not cover the body's bytes directly, so they need not be hashed with
    // SHA-256 beforehand. The Content-MD5 above is a signed header and ties the body to the
    // request.
    call.PayloadHash = std::string(sigv4::kUnsignedPayload);
    call.Body = std::move(body);
    auto resp = Send(ctx, std::move(call));
    if (!resp) {
      return Fail(std::move(resp.error()));
    }
    if (resp->StatusCode != 200) {
      return Fail(AnswerError(*resp, false));
    }
    return UploadInfo{.Bucket = bucket, .Key = key, .ETag = Unquote(resp->Headers.Get("ETag").value_or("")),
                      .Size = static_cast<std::int64_t>(size)};
  }

  // Reads the body to its end and leaves it there; the caller has to rewind it before sending. The
  // result is in Base64, the form that Content-MD5 takes.
  static Result<std::string> FileMd5(http::RequestBody& body) {
    strings::Md5 md5;
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      auto got = body.Read(buf.data(), buf.size());
      if (!got) {
        return Fail(std::move(got.error()));
      }
      if (*got == 0) {
        break;
      }
      md5.Update(std::string_view(buf.data(), *got));
    }
    return strings::Base64Encode(md5.Sum());
  }

  // Works byte by byte, which leaves UTF-8 intact because the bytes of its longer sequences are
  // all 0x80 or above. The result is meant for element text, where an apostrophe needs no escape.
  static std::string XmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
      }
    }
    return out;
  }

  // Headers that are missing do not fail the call: the size becomes 0, the time the epoch and the
  // strings empty. The key comes from the caller, as the answer does not repeat it.
  static ObjectInfo InfoFromHeaders(const std::string& key, const http::Header& h) {
    ObjectInfo info;
    info.Key = key;
    info.Size = ParseLength(h.Get("Content-Length")).value_or(0);
    info.ETag = Unquote(h.Get("ETag").value_or(""));
    info.LastModified = ParseHttpDate(h.Get("Last-Modified").value_or(""));
    info.ContentType = h.Get("Content-Type").value_or("");
    return info;
  }

  // The error of an answer that is not a success: the missing key for the
  // code NoSuchKey or a HEAD's 404 (which has no body to say so), else
  // "<Code>: <Message>" of the body, else the status.
  static Error AnswerError(http::Response& resp, bool head) {
    if (head && resp.StatusCode == 404) {
      return Error(ErrObjectNotFound);
    }
    std::string body;
    if (resp.Body) {
      std::vector<char> buf(4096);
      // The limit is tested before each read, so the last chunk may take the text past it by less
      // than 4096 bytes.
      while (body.size() < kMaxErrorBody) {
        auto got = resp.Body->Read(buf.data(), buf.size());
        // A failed read ends the collecting without an error of its own, and whatever arrived
        // until then is still tried as XML.
        if (!got || *got == 0) {
          break;
        }
        body.append(buf.data(), *got);
      }
      resp.Body->Close();
    }
    pugi::xml_document doc;
    if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
      const pugi::xml_node err = doc.child("Error");
      const std::string code = err.child_value("Code");
      if (code == "NoSuchKey") {
        return Error(ErrObjectNotFound);
      }
      if (!code.empty()) {
        return Error(fmt::format("{}: {}", code, err.child_value("Message")));
      }
    }
    return Error(fmt::format("the store answered with status {}", resp.StatusCode));
  }

  const logging::Logger log_;
  const std::shared_ptr<const Config> cfg_;
  // Declared after cfg_ because its initialiser reads the root certificates from there. Members
  // are built in the order of declaration, so moving it up would use a pointer that is not yet
  // set.
  http::Client http_;

};

// Defined down here because it calls into ClientImp, which is only declared by name where
// ObjectImp stands.
Result<std::size_t> ObjectImp::ReadAt(char* buf, std::size_t n, std::int64_t offset) {
  if (closed_) {
    return Fail("object is closed");
  }
  if (offset < 0) {
    return Fail("negative offset");
  }
  // A read at or past the end returns 0 without asking the store.
  if (offset >= info_.Size) {
    return 0;
  }
  // Cuts the request to what is left: for 64 bytes at offset 90 of a 100-byte object, n becomes 10
  // and the range is 90-99.
  n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), info_.Size - offset));
  return client_->ReadRange(ctx_, bucket_, key_, buf, n, offset);
}

}  // namespace

Status ValidateObjectKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || !ValidUtf8(key)) {
    return Fail(Error(ErrInvalidObjectKey));
  }
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters and DEL are refused. Bytes from 0x80 up pass, since they belong to
    // sequences that ValidUtf8 has accepted.
    if (u < 0x20 || u == 0x7F) {
      return Fail(Error(ErrInvalidObjectKey));
    }
  }
  std::size_t start = 0;
  // The bound is inclusive so that the piece after a final "/" is looked at too, even when it is
  // empty. Empty segments are allowed: "a//b" and "a/" pass.
  while (start <= key.size()) {
    // For the last segment find returns npos, which min turns into the key's length. In "a/b" the
    // segments end at 1 and 3, and start then becomes 4, which ends the loop.
    const auto end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    // Dot segments are removed when a URL is normalised, so "a/../b" could reach the store as "b",
    // another key than the one that was signed. Names such as "..." or "a..b" are not affected.
    if (segment == "." || segment == "..") {
      return Fail(Error(ErrInvalidObjectKey));
    }
    start = end + 1;
  }
  return Ok();
}

Result<std::shared_ptr<Client>> New(shared::Component& component, std::shared_ptr<const Config> cfg) {
  // An empty endpoint is accepted: the client is still made, and its requests and presigning then
  // fail with ErrNoEndpoint. The configuration pointer must not be null, and the store is not
  // contacted here.
  if (!cfg->Endpoint.empty() && !ValidEndpoint(cfg->Endpoint)) {
    return Fail(Error(fmt::format("invalid endpoint '{}'", cfg->Endpoint)).wrap("failed to create MinIO client"));
  }
  return std::shared_ptr<Client>(std::make_shared<ClientImp>(component.GetLogger("object-storage"), std::move(cfg)));
}

}  // namespace tarvo::dji::objectstorage
