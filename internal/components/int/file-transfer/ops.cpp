#include "internal/components/int/file-transfer/ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/context.h"
#include "corelib/strings/strings.h"
#include "internal/shared/filehelpers/regular_file.h"
#include "internal/shared/filehelpers/watcher.h"

namespace tarvo::kinds::file_transfer {

using namespace std::chrono_literals;

namespace {

namespace sysfiles = ::tarvo::files;

constexpr auto kWatchPolling = 100ms;
constexpr auto kWatchMissingPolling = 5s;

v1::OpResults StartResult(const v1::OpRequest& request) {
  v1::OpResults results;
  auto* r = results.add_results();
  *r->mutable_request() = request;
  r->set_err(v1::OK);
  r->mutable_result()->set_type(v1::ResourceData::NONE);
  return results;
}

v1::OpResult& Of(v1::OpResults& results) { return *results.mutable_results(0); }

void SetListing(v1::OpResults& results, const std::string& path, std::string data, v1::ResourceData::ResourceType t) {
  auto* data_out = Of(results).mutable_result();
  data_out->set_path(path);
  data_out->set_data(std::move(data));
  data_out->set_type(t);
}

nlohmann::ordered_json Entry(const std::string& name, const struct stat& st) {
  const auto mod = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  nlohmann::ordered_json e;
  e["Name"] = name;
  e["Size"] = static_cast<std::int64_t>(st.st_size);
  e["Mode"] = ModeWord(st.st_mode);
  e["ModTime"] = time::FormatRFC3339Nano(mod);
  e["IsDir"] = S_ISDIR(st.st_mode);
  return e;
}

std::string Dump(const nlohmann::ordered_json& doc) { return canonical_json::LenientDump(doc); }

// Sends results with the listing as the request path's directory
// information, or refused with ERR_DENIED where the listing was not read.
void SendListing(C& c, const v1::OpRequest& request, v1::OpResults& results, Result<std::string> listing) {
  if (!listing) {
    Of(results).set_err(v1::ERR_DENIED);
    (void)c.sendInfo(request, results);
    return;
  }
  SetListing(results, request.path(), std::move(*listing), v1::ResourceData::DIRINFO);
  if (c.sendInfo(request, results)) {
    c.Log.debug("operation complete", {{"op", static_cast<int>(request.opcode())}, {"path", request.path()}});
  }
}

// INFO's steps, shared with WAITFOR.
void Info(C& c, const v1::OpRequest& request) {
  auto results = StartResult(request);
  struct stat st {};
  if (::stat(request.path().c_str(), &st) != 0) {
    Of(results).set_err(v1::ERR_DENIED);
    (void)c.sendInfo(request, results);
    return;
  }
  SendListing(c, request, results,
              S_ISDIR(st.st_mode) ? ListDirectory(request.path(), "null") : DescribeFile(request.path()));
}

// Reports the parent's listing of the request path, keeping err.
void ReportParent(C& c, const v1::OpRequest& request, v1::OpResults& results) {
  SendListing(c, request, results, ListDirectory(sysfiles::DirName(request.path()), "[]"));
}

const std::string* Arg(const v1::OpRequest& request, const std::string& key) {
  auto it = request.args().find(key);
  return it == request.args().end() ? nullptr : &it->second;
}

// The client streams of UPLOAD and DOWNLOAD in the transfers' stream roles.
template <class W, class R, class Role>
class ClientStream final : public Role {
 public:
  explicit ClientStream(grpc::ClientReaderWriterInterface<W, R>& stream) : stream_(stream) {}
  Result<R> Recv() override {
    R in;
    if (!stream_.Read(&in)) {
      return Fail(lacework::ErrEndOfStream);
    }
    return in;
  }
  Status Send(const W& out) override {
    if (!stream_.Write(out)) {
      return Fail("failed to send on the transfer stream");
    }
    return Ok();
  }

 private:
  grpc::ClientReaderWriterInterface<W, R>& stream_;
};

// Half-closes a transfer stream and takes what is left of it: the outcome
// has already been decided.
template <class W, class R>
void FinishStream(grpc::ClientReaderWriterInterface<W, R>& stream) {
  stream.WritesDone();
  R rest;
  while (stream.Read(&rest)) {
  }
  (void)stream.Finish();
}

void LogPair(C& c, const v1::OpRequest& request, const lacework::PairResult& result) {
  const int op = static_cast<int>(request.opcode());
  if (!result.upstream) {
    c.Log.error("upstream thread error", {{"op", op}, {"err", result.upstream.error()}});
  }
  if (!result.downstream) {
    c.Log.error("downstream thread error", {{"op", op}, {"err", result.downstream.error()}});
  }
  c.Log.debug("operation complete", {{"op", op}});
}

// One whole-file transfer on a stream of its own: `open` starts the stream on
// the stub, `run` moves the file through the stream's roles. The call is
// cancelled when the run context ends or the transfer gives up; a stream
// that cannot be opened is logged as `failed` under `op`.
template <class W, class R, class Role, class Open, class Run>
void TransferOnStream(C& c, const Context& ctx, const v1::OpRequest& request, const char* op, const char* failed,
                      Open open, Run run) {
  auto stub = c.client();
  auto call = c.getContext();
  auto hook = ctx.on_cancel([&] { call->TryCancel(); });
  auto stream = stub == nullptr ? nullptr : open(*stub, call.get());
  if (stream == nullptr) {
    c.Log.error(failed, {{"op", op}, {"err", Error("no stream")}});
    return;
  }
  ClientStream<W, R, Role> roles(*stream);
  auto result = run(ctx, roles, request.path(), c.fs(), [&] { call->TryCancel(); });
  LogPair(c, request, result);
  FinishStream(*stream);
}

}  // namespace

std::uint32_t ModeWord(unsigned mode) {
  std::uint32_t word = mode & 0777;
  switch (mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      word |= 1U << 31;
      break;
    case S_IFLNK:
      word |= 1U << 27;
      break;
    case S_IFBLK:
      word |= 1U << 26;
      break;
    case S_IFCHR:
      word |= (1U << 26) | (1U << 21);
      break;
    case S_IFIFO:
      word |= 1U << 25;
      break;
    case S_IFSOCK:
      word |= 1U << 24;
      break;
    default:
      word |= 1U << 19;
      break;
  }
  if ((mode & S_ISUID) != 0) word |= 1U << 23;
  if ((mode & S_ISGID) != 0) word |= 1U << 22;
  if ((mode & S_ISVTX) != 0) word |= 1U << 20;
  return word;
}

Result<std::string> ListDirectory(const std::string& dir, const std::string& empty_text) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Fail(sysfiles::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    return Fail(sysfiles::PathError("readdirent", dir, err));
  }
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& name : names) {
    struct stat st {};
    if (::lstat(sysfiles::JoinPath(dir, name).c_str(), &st) != 0) {
      continue;  // vanished meanwhile
    }
    list.push_back(Entry(name, st));
  }
  return list.empty() ? empty_text : Dump(list);
}

Result<std::string> DescribeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(sysfiles::PathError("stat", path, errno));
  }
  return Dump(nlohmann::ordered_json::array({Entry(sysfiles::BaseName(path), st)}));
}

std::string Base64Encode(std::string_view bytes) { return strings::Base64Encode(bytes); }

std::optional<std::string> Base64Decode(std::string_view text) {
  auto bytes = strings::Base64Decode(text);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::size_t ReadFileLimit(const v1::OpRequest& request) {
  auto results = StartResult(request);
  SetListing(results, request.path(), FileContent(""), v1::ResourceData::FILE);
  // The content adds its base64 form (4 bytes for every 3) and lengthens the
  // length prefixes of the three nested messages that hold it, by at most 4
  // bytes each below 256 MiB.
  constexpr std::size_t kPrefixGrowth = 3 * 4;
  const std::size_t fixed = results.ByteSizeLong() + kPrefixGrowth;
  if (fixed >= kMaxAnswerBytes) {
    return 0;
  }
  return (kMaxAnswerBytes - fixed) / 4 * 3;
}

std::string FileContent(std::string_view bytes) {
  return Dump(nlohmann::ordered_json{{"Data", Base64Encode(bytes)}});
}

std::optional<unsigned> ParseMode(std::string_view text) {
  if (text.empty() || text.size() > 11) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '7') {
      return std::nullopt;
    }
    v = v * 8 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > 0xffffffffULL) {
    return std::nullopt;
  }
  unsigned mode = static_cast<unsigned>(v & 0777);
  if ((v & (1U << 23)) != 0) mode |= S_ISUID;
  if ((v & (1U << 22)) != 0) mode |= S_ISGID;
  if ((v & (1U << 20)) != 0) mode |= S_ISVTX;
  return mode;
}

void OpHandlers::opINFO(C& c, const Context&, const v1::OpRequest& request) { Info(c, request); }

void OpHandlers::opWAITFOR(C& c, const Context& ctx, const v1::OpRequest& request) {
  // The first event or error ends the wait; so does the end of the run. An
  // error ends it from the watcher's own thread, through the wait's context.
  auto [waiting, stop_waiting] = WithCancel(ctx);
  auto watcher = filehelpers::FileWatcher::NewFileWatcher(ctx, c.Log, kWatchPolling, kWatchMissingPolling,
                                                          [stop = stop_waiting](const core::Error&) { stop(); });
  if (auto added = watcher->Add(request.path(), true); !added) {
    c.Log.error("failed to add path to watcher", {{"op", "WAITFOR"}, {"err", added.error()}, {"path", request.path()}});
    return;
  }
  (void)watcher->Event().receive(waiting);
  watcher->Close();
  stop_waiting();
  if (ctx.done()) {
    return;
  }
  Info(c, request);
}

void OpHandlers::opDOWNLOAD(C& c, const Context& ctx, const v1::OpRequest& request) {
  TransferOnStream<v1::RxStatus, v1::ChunkData, lacework::RxChunkTxStatusStreamer>(
      c, ctx, request, "DOWNLOAD", "grpc call Download failed",
      [](v1::Lacework::StubInterface& stub, grpc::ClientContext* call) { return stub.AgentDownload(call); },
      [](auto&&... args) { return lacework::RunReceiver(std::forward<decltype(args)>(args)...); });
}

void OpHandlers::opUPLOAD(C& c, const Context& ctx, const v1::OpRequest& request) {
  TransferOnStream<v1::ChunkData, v1::RxStatus, lacework::RxStatusTxChunkStreamer>(
      c, ctx, request, "UPLOAD", "grpc call Upload failed",
      [](v1::Lacework::StubInterface& stub, grpc::ClientContext* call) { return stub.AgentUpload(call); },
      [](auto&&... args) { return lacework::RunSender(std::forward<decltype(args)>(args)...); });
}

void OpHandlers::opDELETE(C& c, const Context&, const v1::OpRequest& request) {
  auto results = StartResult(request);
  std::error_code ec;
  std::filesystem::remove_all(request.path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Of(results).set_err(v1::ERR_DENIED);
  }
  ReportParent(c, request, results);
}

void OpHandlers::opMKDIR(C& c, const Context&, const v1::OpRequest& request) {
  auto results = StartResult(request);
  if (!sysfiles::MkdirAll(request.path(), 0777)) {
    Of(results).set_err(v1::ERR_DENIED);
  }
  ReportParent(c, request, results);
}

void OpHandlers::opMV(C& c, const Context&, const v1::OpRequest& request) {
  auto results = StartResult(request);
  const std::string* dest = Arg(request, "dest");
  if (dest == nullptr) {
    Of(results).set_err(v1::ERR_OTHER);
    Of(results).set_msg("missing argument 'dest'");
    (void)c.sendInfo(request, results);
    return;
  }
  if (!sysfiles::Rename(request.path(), *dest, true)) {
    Of(results).set_err(v1::ERR_DENIED);
  }
  ReportParent(c, request, results);
}

void OpHandlers::opREADFILE(C& c, const Context& ctx, const v1::OpRequest& request) {
  auto results = StartResult(request);
  // Only a regular file is read (links followed): a FIFO without a writer, a
  // device or a socket is refused at once instead of holding the task. The
  // whole file goes into one answer, so a file larger than one answer can
  // hold is refused before it is read, or as soon as it grows past that.
  const std::size_t limit = ReadFileLimit(request);
  auto content = filehelpers::ReadRegularFileUpTo(request.path(), limit, ctx);
  if (!content && content.error().is(sysfiles::ErrFileTooLarge)) {
    const std::string reason = fmt::format("file too large to read in one message: over {} bytes", limit);
    c.Log.warn("could not marshal file content",
               {{"op", static_cast<int>(request.opcode())}, {"path", request.path()}, {"err", reason}});
    Of(results).set_err(v1::ERR_OTHER);
    Of(results).set_msg(reason);
    (void)c.sendInfo(request, results);
    return;
  }
  if (!content) {
    c.Log.warn("could not read file", {{"op", static_cast<int>(request.opcode())}, {"path", request.path()},
                                       {"err", content.error()}});
    Of(results).set_err(v1::ERR_DENIED);
    (void)c.sendInfo(request, results);
    return;
  }
  SetListing(results, request.path(), FileContent(*content), v1::ResourceData::FILE);
  if (c.sendInfo(request, results)) {
    c.Log.debug("operation complete", {{"op", static_cast<int>(request.opcode())}, {"path", request.path()}});
  }
}

void OpHandlers::opWRITEFILE(C& c, const Context& ctx, const v1::OpRequest& request) {
  auto results = StartResult(request);
  auto fail = [&](v1::Errno err, const std::string& msg) {
    Of(results).set_err(err);
    Of(results).set_msg(msg);
    (void)c.sendInfo(request, results);
  };
  const std::string* content = Arg(request, "content");
  if (content == nullptr) {
    return fail(v1::ERR_OTHER, "missing argument 'content'");
  }
  auto bytes = Base64Decode(*content);
  if (!bytes) {
    return fail(v1::ERR_OTHER, "expected contents to be base64 encoded");
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a reader; what is
  // not a regular file is not written (its read-back would be refused too).
  const int fd = sysfiles::RetryOnInterrupt([&] {
    return ::open(request.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  });
  if (fd < 0) {
    return fail(v1::ERR_DENIED, "");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(v1::ERR_DENIED, "");
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::size_t done = 0;
  bool written = true;
  while (done < bytes->size()) {
    const ssize_t n =
        sysfiles::RetryOnInterrupt([&] { return ::write(fd, bytes->data() + done, bytes->size() - done); });
    if (n < 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    written = false;
  }
  if (!written) {
    return fail(v1::ERR_DENIED, "");
  }
  auto back = filehelpers::ReadRegularFile(request.path(), ctx);
  if (!back) {
    return fail(v1::ERR_DENIED, "");
  }
  if (*back != *bytes) {
    Of(results).set_err(v1::ERR_OTHER);
    Of(results).set_msg("readback didn't match target file contents");
  }
  SetListing(results, request.path(), FileContent(*back), v1::ResourceData::FILE);
  (void)c.sendInfo(request, results);
}

void OpHandlers::opCHMOD(C& c, const Context&, const v1::OpRequest& request) {
  auto results = StartResult(request);
  const std::string* mode_text = Arg(request, "mode");
  if (mode_text == nullptr) {
    Of(results).set_err(v1::ERR_OTHER);
    Of(results).set_msg("missing argument 'mode'");
    (void)c.sendInfo(request, results);
    return;
  }
  auto mode = ParseMode(*mode_text);
  if (!mode) {
    Of(results).set_err(v1::ERR_OTHER);
    Of(results).set_msg("invalid argument 'mode'");
    (void)c.sendInfo(request, results);
    return;
  }
  if (::chmod(request.path().c_str(), static_cast<mode_t>(*mode)) != 0) {
    Of(results).set_err(v1::ERR_DENIED);
  }
  ReportParent(c, request, results);
}

}  // namespace tarvo::kinds::file_transfer
