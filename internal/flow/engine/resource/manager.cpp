#include "internal/flow/engine/resource/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/flow/shared/resource_path.h"
#include "internal/flow/shared/topic_segment.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/filehelpers/watcher.h"
#include "internal/shared/http/client.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::flow::engine::resource {
namespace {

namespace tm = tarvo::transfer_manager;
using definition::DefinitionPtr;

constexpr mode_t kFileMode = 0775;

// SHA-256 over bytes that come in pieces, as lower-case hexadecimal.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

constexpr std::size_t kChunk = 64 * 1024;

// The digest of a file, read a chunk at a time; nothing when it cannot be
// read.
std::optional<std::string> FileSha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  Digest digest;
  std::vector<char> buf(kChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digest.Add(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return digest.Hex();
}

// A download's body as a stream for the atomic write: its bytes pass
// through a chunk at a time, hashed as they go. A read error, or at the end
// a digest other than the one wanted, breaks the stream (the write then
// keeps nothing) and is kept in `failure`. Each chunk calls `progress`.
class DigestingBody final : public std::streambuf {
 public:
  DigestingBody(http::Reader& body, std::string want, std::function<void()> progress)
      : body_(body), want_(std::move(want)), progress_(std::move(progress)), buf_(kChunk) {}
  std::optional<Error> failure;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    if (ended_) {
      return traits_type::eof();
    }
    auto n = body_.Read(buf_.data(), buf_.size());
    if (!n) {
      return broken(n.error());
    }
    if (*n == 0) {
      ended_ = true;
      if (const std::string actual = digest_.Hex(); actual != want_) {
        return broken(Errorf("downloaded flow resource has digest {}, want {}", actual, want_));
      }
      return traits_type::eof();
    }
    progress_();
    digest_.Add(buf_.data(), *n);
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // The stream turns the exception into its bad state.
  int_type broken(Error e) {
    ended_ = true;
    failure = std::move(e);
    throw std::runtime_error("flow resource download failed");
  }

  http::Reader& body_;
  const std::string want_;
  std::function<void()> progress_;
  std::vector<char> buf_;
  Digest digest_;
  bool ended_ = false;
};

// The names of the folder's entries that are not directories, hidden
// temporaries of atomic writes left out; nothing when it cannot be listed.
std::optional<std::vector<std::string>> ListFiles(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::nullopt;
    }
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) {
      continue;
    }
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      continue;
    }
    names.push_back(std::move(name));
  }
  if (ec) {
    return std::nullopt;
  }
  return names;
}

std::string RestAddress(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  auto platform = registry == nullptr ? nullptr : dependency::GetFromRegistry<tarvo::types::PlatformURI>(*registry);
  if (platform == nullptr) {
    return "";
  }
  const url::URL rest = platform->REST();
  std::string text = rest.Scheme.empty() ? "https" : rest.Scheme;
  text += "://" + rest.Host + rest.Path;
  return text;
}

}  // namespace

std::string FlowDefinitionStatusJSON(const types::FlowDefinitionStatus& status) {
  nlohmann::ordered_json j;
  j["filesReady"] = status.FilesReady;
  j["totalFiles"] = status.TotalFiles;
  j["byteProgress"] = status.ByteProgress;
  j["totalBytes"] = status.TotalBytes;
  nlohmann::ordered_json resources = nlohmann::ordered_json::object();
  for (const auto& [path, r] : status.Resources) {
    resources[path] = {{"size", r.Size}, {"hash", r.Hash}, {"ready", r.Ready}};
  }
  j["resources"] = std::move(resources);
  j["ready"] = status.Ready;
  return j.dump();
}

std::string ResolveContentLink(const std::string& rest, const std::string& link) {
  if (link.starts_with("http")) {
    return link;
  }
  std::string base = rest;
  if (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (link.starts_with("/")) {
    return base + link;
  }
  return base + "/" + link;
}

Manager::Manager(const Context& ctx, embedded_types::DefaultSourcer* sourcer, const logging::Logger& log,
                 tarvo::types::v1::ComponentUID uid, NewClientFunc new_client)
    : ctx_(ctx),
      sourcer_(sourcer),
      log_(log),
      uid_(std::move(uid)),
      newClient_(std::move(new_client)),
      folder_(shared::GetResourcePath(ctx)) {}

// The stop cancels the downloads under way, which the invalidation then
// waits for.
Manager::~Manager() {
  Stop();
  weak_.Invalidate();
}

Result<std::shared_ptr<Manager>> Manager::NewManager(const Context& ctx, embedded_types::DefaultSourcer* sourcer,
                                                     const logging::Logger& log, tarvo::types::v1::ComponentUID uid,
                                                     NewClientFunc new_client) {
  std::shared_ptr<Manager> m(new Manager(ctx, sourcer, log, std::move(uid), std::move(new_client)));
  if (Status st = m->CreateResourceDirectoryIfNotExists(); !st) {
    return Fail(st.error());
  }
  auto watcher = m->CreateDirectoryWatcher();
  if (!watcher) {
    return Fail(watcher.error());
  }
  {
    const core::MutexLock lock(m->watcherLock_);  // not shared yet: uncontended
    m->watcher_ = std::move(*watcher);
  }
  std::tie(m->resourceCtx_, m->resourceCancel_) = WithCancel(ctx);
  return m;
}

Status Manager::CreateResourceDirectoryIfNotExists() {
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0 && errno == ENOENT) {
    if (::mkdir(folder_.c_str(), 0775) != 0) {
      Error err = Errorf("mkdir {}: {}", folder_, std::strerror(errno)).wrap("failed to create flow resources directory");
      log_.error("", {{"error", err.what()}, {"path", folder_}});
      return Fail(std::move(err));
    }
    log_.trace("creating flow resources directory", {{"path", folder_}});
  }
  return Ok();
}

Result<std::shared_ptr<filehelpers::FileWatcher>> Manager::CreateDirectoryWatcher() {
  std::shared_ptr<filehelpers::FileWatcher> watcher =
      filehelpers::FileWatcher::NewFileWatcher(ctx_, log_, std::chrono::milliseconds(100), std::chrono::seconds(5));
  if (Status st = watcher->Add(folder_, true); !st) {
    watcher->Close();
    return Fail(st.error());
  }
  return watcher;
}

void Manager::Start() {
  std::shared_ptr<filehelpers::FileWatcher> watcher;
  {
    const core::MutexLock lock(watcherLock_);
    watcher = watcher_;
  }
  if (watcher == nullptr) {
    return;
  }
  Ticker ticker(std::chrono::seconds(1), [this] { UpdateStatusTopics(); });
  TaskGroup errors(resourceCtx_);
  // The error queue is read on a task of its own and follows the watcher
  // when it is made anew.
  errors.spawn([this](const Context& ctx) {
    while (!ctx.done()) {
      std::shared_ptr<filehelpers::FileWatcher> w;
      {
        const core::MutexLock lock(watcherLock_);
        w = watcher_;
      }
      if (w == nullptr) {
        return;
      }
      auto err = w->Error().receive(ctx);
      if (!err) {
        const core::MutexLock lock(watcherLock_);
        if (ctx.done() || watcher_ == w) {
          log_.trace("resource manager directory watcher errors EOF");
          return;
        }
        continue;
      }
      log_.error("error watching flow resource directory", {{"error", err->what()}});
    }
  });
  while (!resourceCtx_.done()) {
    auto event = watcher->Event().receive(resourceCtx_);
    if (!event) {
      if (!resourceCtx_.done()) {
        log_.trace("resource manager directory watcher events EOF");
        // Ticks go on until the manager stops.
        resourceCtx_.wait();
      }
      break;
    }
    const std::string name = std::filesystem::path(event->Path).filename().string();
    if ((event->Path == folder_ || name == shared::kResourceFolderName) &&
        !event->Operations.Equals(filehelpers::FileOperation::REMOVE)) {
      auto fresh = CreateDirectoryWatcher();
      if (!fresh) {
        // The folder can be gone for a moment (moved away, replaced by a
        // file, removed again): the current watcher keeps watching its path
        // and reports it once it is back, and that event tries again. Ending
        // the loop here would end the status ticks and the validations for
        // good.
        log_.error("error recreating watcher", {{"error", fresh.error().what()}});
      } else {
        {
          const core::MutexLock lock(watcherLock_);
          watcher_ = *fresh;
        }
        watcher->Close();
        watcher = *fresh;
      }
    }
    log_.debug("watcher event detected",
               {{"name", fmt::format("{}: {}", event->Path, event->Operations.String())}});
    ValidateResources();
  }
  ticker.stop();
  errors.cancel();
  errors.wait();
  log_.debug("resource manager processing loop complete");
}

void Manager::Stop() {
  std::shared_ptr<filehelpers::FileWatcher> watcher;
  {
    const core::MutexLock lock(watcherLock_);
    watcher = watcher_;
  }
  if (watcher != nullptr) {
    watcher->Close();
  }
  resourceCancel_();
  std::map<std::string, RequestPtr> taken;
  {
    const core::WriterLock lock(prefetchLock_);
    taken.swap(prefetch_);
  }
  for (auto& [hash, request] : taken) {
    request->cancel();
  }
}

Status Manager::UpdateFlowDefinitions(const std::map<std::string, DefinitionPtr>& defs, bool merge) {
  log_.info("updating flow definitions...");
  if (Status st = CreateResourceDirectoryIfNotExists(); !st) {
    log_.error("could not update resources; resource directory could not be created", {{"error", st.error().what()}});
    return st;
  }
  Status result = Ok();
  {
    const core::WriterLock lock(defsLock_);
    // Every id is checked before anything is fetched or kept: an id is one
    // segment of the status topic "flows/<id>" and of the flow's topics.
    for (const auto& [id, def] : defs) {
      if (Status s = shared::CheckTopicSegment(id); !s) {
        result = Fail(s.error(), "invalid flow definition id");
        break;
      }
    }
    for (const auto& [id, def] : defs) {
      if (!result) {
        break;
      }
      if (def == nullptr) {
        result = Fail("definition for id '{}' is null", id);
        break;
      }
      for (const auto& [key, res] : def->Resources) {
        if (auto request = CreatePrefetchRequest(ctx_, {res.Data, res.Hash, res.ContentLink})) {
          AttemptPrefetch(request);
        }
      }
    }
    if (result) {
      if (merge) {
        for (const auto& [id, def] : defs) {
          defs_[id] = def;
        }
      } else {
        // Withdrawn under the lock, so no status tick sees the new
        // definitions before the held topics are gone; the next tick
        // advertises the current ones again.
        if (sourcer_ != nullptr) {
          for (const auto& [id, def] : defs_) {
            const std::string topic = "flows/" + id;
            if (sourcer_->GetSourceDefinition(topic) != nullptr) {
              sourcer_->RemoveSourceDefinition(topic);
            }
          }
        }
        defs_ = defs;
      }
    }
  }
  if (!result) {
    log_.error("could not update flow definitions", {{"error", result.error().what()}});
    return result;
  }
  ValidateResources();
  return Ok();
}

Manager::RequestPtr Manager::CreatePrefetchRequest(const Context& ctx, const PrefetchResource& res) {
  if (!res.data.empty() || res.hash.empty() || res.uri.empty()) {
    return nullptr;
  }
  if (!shared::IsResourceDigest(res.hash)) {
    log_.warn("refusing flow resource with an invalid digest", {{"hash", res.hash}, {"link", res.uri}});
    return nullptr;
  }
  auto request = std::make_shared<PrefetchRequest>();
  request->res = res;
  std::tie(request->ctx, request->cancel) = WithCancel(ctx);
  return request;
}

void Manager::AttemptPrefetch(const RequestPtr& request) {
  const logging::Logger log = log_.with({{"hash", request->res.hash}, {"link", request->res.uri}});
  const std::string target = folder_ + "/" + request->res.hash;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) {
    return;
  }
  {
    const core::WriterLock lock(prefetchLock_);
    if (prefetch_.contains(request->res.hash)) {
      log.info("prefetch already in progress");
      return;
    }
    prefetch_[request->res.hash] = request;
  }
  log.info("fetching resource...");
  Instrument();

  auto transfers = dependency::Get<tm::TransferManager>(ctx_);
  std::weak_ptr<PrefetchRequest> weak = request;
  const Context transfer_ctx = dependency::Share(request->ctx, ctx_);
  // The transfer manager may run an attempt after the manager has gone: the
  // callback holds the manager and the request weakly.
  tm::TransferCB run = [self = weak_.GetWeak(), weak, log](const Context& ctx, const tm::TransferConstraints&,
                                                           const std::any&,
                                                           tm::TransferProgressFn) -> tm::TransferRunOutcome {
    auto manager = self.lock();
    auto req = weak.lock();
    if (!manager || req == nullptr || ctx.done()) {
      log.debug("download cancelled");
      return {tm::TransferRunResult(), Fail(tm::ErrTransferCancelled)};
    }
    // Each attempt takes the REST address as it is then.
    const std::string url = ResolveContentLink(RestAddress(manager->ctx_), req->res.uri);
    Status st = manager->DownloadItem(ctx, log, req, url);
    if (st) {
      return {tm::TransferRunResult::Complete(), Ok()};
    }
    if (ctx.done()) {
      log.debug("download cancelled");
      Status cause = ctx.status();
      return {tm::TransferRunResult(), cause ? Fail(tm::ErrTransferCancelled) : cause};
    }
    log.error("could not download flow resource", {{"error", st.error().what()}});
    return {tm::TransferRunResult(), st};
  };
  auto item = transfers->Enqueue(transfer_ctx, request->res.uri,
                               tm::NewTransferCharacteristics(std::string(tm::TransferDirectionDownload)),
                               std::move(run),
                               {tm::WithRetries(-1), tm::WithBackoff(std::chrono::milliseconds(100), std::chrono::seconds(60))});
  if (!item) {
    log.error("could not enqueue a flow resource transfer", {{"error", item.error().what()}});
  }
}

Status Manager::DownloadItem(const Context& ctx, const logging::Logger& log, const RequestPtr& request,
                             const std::string& url) {
  auto auther = dependency::Get<auth::Auther>(ctx_);
  auto id = auther->GetID();
  if (!id) {
    return Fail(id.error().wrap("could not get robot identity from the auther"));
  }
  const std::string token = *id == nullptr ? std::string() : (*id)->Token();
  if (token.empty()) {
    return Fail("robot identity has an invalid token");
  }
  // A download that receives nothing for kDownloadStallTimeout (from its
  // start, or since its last bytes) is given up.
  auto [getCtx, cancelGet] = WithCancel(ctx);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  const auto giveUp = [stalled, cancelGet] {
    stalled->store(true);
    cancelGet();
  };
  core::Timer stall(kDownloadStallTimeout, giveUp);
  // Only the content the digest names is ever stored under it: the bytes go
  // to a hidden temporary file as they come, which becomes the digest's
  // file only when the whole body has that digest.
  const std::string& hash = request->res.hash;
  std::optional<Error> bodyFailure;
  auto helper = newClient_(log);
  Status got = helper->Get(
      getCtx, url,
      [&](http::Response& response) -> Status {
        if (response.StatusCode < 200 || response.StatusCode > 299) {
          std::string text;
          if (response.Body != nullptr) {
            std::vector<char> buf(4096);
            if (auto n = response.Body->Read(buf.data(), buf.size()); n) {
              text.assign(buf.data(), *n);
            }
          }
          return Fail("download flow resource network request failed with '{}' status code; response: {}",
                      response.StatusCode, text);
        }
        if (response.Body == nullptr) {
          return Fail("download flow resource network request failed with '{}' status code", response.StatusCode);
        }
        DigestingBody body(*response.Body, hash, [&stall, &giveUp] { stall.reset(kDownloadStallTimeout, giveUp); });
        std::istream reader(&body);
        filehelpers::AtomicWriteOptions options;
        options.mode = kFileMode;
        // One hidden temporary per digest, removed when the write fails: a
        // download that fails again and again leaves nothing behind.
        options.temporary = folder_ + "/." + hash + ".download";
        Status written = filehelpers::WriteFileAtomically(folder_ + "/" + hash, reader, options);
        if (!written) {
          ::unlink(options.temporary.c_str());
        }
        if (body.failure) {
          bodyFailure = body.failure;
          return Fail(*body.failure);
        }
        if (!written) {
          return Fail(written.error().wrap("could not write response body to file"));
        }
        return Ok();
      },
      {http::WithHeader("Content-Type", "application/json"), http::WithHeader("Authorization", "Bearer " + token)});
  stall.stop();
  if (stalled->load()) {
    return Fail("flow resource download stalled: nothing received for {} s",
                std::chrono::duration_cast<std::chrono::seconds>(kDownloadStallTimeout).count());
  }
  if (bodyFailure && !bodyFailure->is(core::ErrCanceled)) {
    return Fail(*bodyFailure);
  }
  if (!got) {
    return Fail(got.error().wrap("could not download flow resource with network get request"));
  }
  {
    const core::WriterLock lock(prefetchLock_);
    if (auto it = prefetch_.find(hash); it != prefetch_.end() && it->second == request) {
      prefetch_.erase(it);
    }
  }
  log.debug("fetched resource");
  Instrument();
  return Ok();
}

void Manager::Instrument() {
  std::string text;
  {
    const core::ReaderLock lock(prefetchLock_);
    for (const auto& [hash, request] : prefetch_) {
      text += fmt::format("DOWNLOADING: {} - {}\n", hash, request->res.uri);
    }
  }
  auto registry = dependency::FromContext(ctx_);
  auto instr = registry == nullptr ? nullptr : dependency::GetFromRegistry<instrumentation::Instrumentation>(*registry);
  if (instr != nullptr) {
    if (auto endpoint = instr->Endpoint(uid_.Type + "/" + uid_.Instance + "/resource-fetch")) {
      endpoint->Sync(instrumentation::Value(text));
    }
  }
  log_.debug("instrumentation", {{"data", text}});
}

void Manager::ValidateResources() {
  log_.info("validating flow resources...");
  if (Status st = CreateResourceDirectoryIfNotExists(); !st) {
    log_.error("could not validate resources; resource directory could not be created", {{"error", st.error().what()}});
    return;
  }
  std::map<std::string, PrefetchResource> wanted;
  {
    const core::ReaderLock lock(defsLock_);
    for (const auto& [id, def] : defs_) {
      for (const auto& [key, res] : def->Resources) {
        wanted[res.Hash] = {res.Data, res.Hash, res.ContentLink};
      }
    }
  }
  std::vector<std::string> unreferenced, invalid, present;
  if (auto names = ListFiles(folder_)) {
    for (const std::string& name : *names) {
      if (!wanted.contains(name) || !shared::IsResourceDigest(name)) {
        unreferenced.push_back(name);
        continue;
      }
      auto digest = FileSha256Hex(folder_ + "/" + name);
      if (!digest) {
        continue;
      }
      if (*digest != name) {
        invalid.push_back(name);
      }
      present.push_back(name);
    }
  }
  std::vector<std::string> fetching;
  {
    const core::ReaderLock lock(prefetchLock_);
    for (const auto& [hash, request] : prefetch_) {
      fetching.push_back(hash);
    }
  }
  for (const auto& [list, what, failure] :
       {std::tuple{&unreferenced, "removing resource file that is unreferenced...", "unable to remove resource file that is unreferenced"},
        std::tuple{&invalid, "removing resource file with an invalid hash...", "unable to remove resource file with an invalid hash"}}) {
    for (const std::string& name : *list) {
      const std::string file = folder_ + "/" + name;
      log_.debug(what, {{"file", file}});
      if (::unlink(file.c_str()) != 0) {
        log_.warn(failure, {{"error", fmt::format("remove {}: {}", file, std::strerror(errno))}, {"file", file}});
      }
    }
  }
  std::vector<std::string> all;
  for (const auto& [hash, res] : wanted) {
    all.push_back(hash);
  }
  log_.debug("resources", {{"all", fmt::format("{}", fmt::join(all, ","))},
                           {"fetched", fmt::format("{}", fmt::join(present, ","))},
                           {"fetching", fmt::format("{}", fmt::join(fetching, ","))},
                           {"remove-unreferenced", fmt::format("{}", fmt::join(unreferenced, ","))},
                           {"remove-invalid-hash", fmt::format("{}", fmt::join(invalid, ","))}});
  for (const std::string& name : present) {
    wanted.erase(name);
  }
  CancelOutdatedPrefetches(wanted);
  for (const std::string& hash : fetching) {
    wanted.erase(hash);
  }
  std::vector<std::string> remaining;
  for (const auto& [hash, res] : wanted) {
    remaining.push_back(hash);
  }
  log_.debug("resources to prefetch", {{"resources", fmt::format("{}", fmt::join(remaining, ","))}});
  for (const auto& [hash, res] : wanted) {
    if (auto request = CreatePrefetchRequest(ctx_, res)) {
      AttemptPrefetch(request);
    }
  }
}

void Manager::CancelOutdatedPrefetches(const std::map<std::string, PrefetchResource>& wanted) {
  std::vector<RequestPtr> cancelled;
  {
    const core::WriterLock lock(prefetchLock_);
    for (auto it = prefetch_.begin(); it != prefetch_.end();) {
      if (!wanted.contains(it->first)) {
        log_.debug("canceling outdated prefetch request", {{"hash", it->first}, {"uri", it->second->res.uri}});
        it->second->cancel();
        it = prefetch_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::pair<types::FlowDefinitionStatus, bool> Manager::ComputeStatus(
    const std::map<std::string, definition::Resource>& resources) {
  struct Entry {
    std::uint64_t size = 0;
    std::string name;
    std::string hash;
    int state = 0;
  };
  std::map<std::string, Entry> entries;
  for (const auto& [key, res] : resources) {
    entries[res.Hash] = Entry{res.Size, res.Path, res.Hash, 0};
  }
  {
    const core::ReaderLock lock(prefetchLock_);
    for (const auto& [hash, request] : prefetch_) {
      if (auto it = entries.find(hash); it != entries.end()) {
        it->second.state = 1;
      }
    }
  }
  auto names = ListFiles(folder_);
  if (names) {
    for (const std::string& name : *names) {
      // Only a digest of the right form names a file of the folder.
      if (auto it = entries.find(name); it != entries.end() && shared::IsResourceDigest(name)) {
        it->second.state = 2;
      }
    }
  }
  types::FlowDefinitionStatus status;
  for (const auto& [hash, e] : entries) {
    const bool ready = e.state == 2;
    status.Resources[e.name] = {e.size, e.hash, ready};
    status.TotalFiles++;
    status.TotalBytes += e.size;
    if (ready) {
      status.FilesReady++;
      status.ByteProgress += e.size;
    }
  }
  status.Ready = status.FilesReady == status.TotalFiles;
  return {status, names.has_value()};
}

std::optional<types::FlowDefinitionStatus> Manager::GetDefinitionStatus(const std::string& id) {
  std::map<std::string, definition::Resource> resources;
  {
    const core::ReaderLock lock(defsLock_);
    auto it = defs_.find(id);
    if (it == defs_.end()) {
      return std::nullopt;
    }
    for (const auto& [key, res] : it->second->Resources) {
      resources[res.Path] = res;
    }
  }
  auto [status, ok] = ComputeStatus(resources);
  if (!ok) {
    return std::nullopt;
  }
  return status;
}

std::string Manager::StatusSchema(const std::string& id) const {
  nlohmann::ordered_json schema;
  schema["$id"] = "/" + uid_.Instance + "/flows/" + id;
  schema["$schema"] = "http://json-schema.org/draft-07/schema#";
  schema["type"] = "object";
  schema["properties"] = {{"filesReady", {{"type", "integer"}}}, {"totalFiles", {{"type", "integer"}}},
                          {"byteProgress", {{"type", "integer"}}}, {"totalBytes", {{"type", "integer"}}},
                          {"resources", {{"type", "object"}}},    {"ready", {{"type", "boolean"}}}};
  return schema.dump();
}

void Manager::UpdateStatusTopics() {
  std::vector<std::pair<std::string, types::FlowDefinitionStatus>> kept;
  {
    const core::WriterLock lock(defsLock_);
    for (const auto& [id, def] : defs_) {
      auto [status, ok] = ComputeStatus(def->Resources);
      if (ok) {
        kept.emplace_back(id, std::move(status));
      }
    }
  }
  if (sourcer_ == nullptr) {
    return;
  }
  for (const auto& [id, status] : kept) {
    const std::string topic = "flows/" + id;
    if (sourcer_->GetSourceDefinition(topic) == nullptr) {
      sourcer_->AddSourceDefinition(topic, StatusSchema(id));
    }
    auto payload = tarvo::types::NewValuePayload(nlohmann::json::parse(FlowDefinitionStatusJSON(status)));
    sourcer_->SendTelemetryMessage(topic, tarvo::types::NewTelemetryMessage(payload));
  }
}

Status Manager::RemoveDefinition(const std::string& id) {
  {
    const core::WriterLock lock(defsLock_);
    auto it = defs_.find(id);
    if (it == defs_.end()) {
      return Fail("definition does not exist");
    }
    if (it->second->IsProtected) {
      return Fail("definition is protected");
    }
    auto regex = embedded_types::FlowIDRegex("flows/" + id);
    if (!regex) {
      return Fail(regex.error().wrap("regex to match all flow's topics cannot compile"));
    }
    if (sourcer_ != nullptr) {
      for (const std::string& topic : sourcer_->FindSourceNamesByRegex(**regex)) {
        sourcer_->RemoveSourceDefinition(topic);
      }
    }
    defs_.erase(it);
  }
  ValidateResources();
  return Ok();
}

std::shared_ptr<types::StoredFlowDefinition> Manager::GetDefinition(const std::string& id) {
  const core::ReaderLock lock(defsLock_);
  auto it = defs_.find(id);
  return it == defs_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::GetDefinitionIdentifiers() {
  const core::ReaderLock lock(defsLock_);
  std::vector<std::string> ids;
  for (const auto& [id, def] : defs_) {
    ids.push_back(id);
  }
  return ids;
}

}  // namespace tarvo::flow::engine::resource
