#include "internal/config/internal/backend/file_backend.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/strings/strings.h"
#include "internal/config/internal/backend/tree.h"
#include "internal/config/internal/backend/values.h"
#include "internal/config/static/defaults/defaults.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/filehelpers/watcher.h"

extern char** environ;

namespace tarvo::config::backend {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Bursts of file events within this time cause one reload.
constexpr auto kDebounce = 250ms;
// How long the change callbacks of one reload may take.
constexpr auto kChangeNotificationLimit = 15s;
// How often the watcher lists the file's directory.
constexpr auto kWatchPollingInterval = 100ms;

// The environment variable whose value never enters a group: a personal
// access token would otherwise be written into the group's file.
constexpr std::string_view kNeverTakenVariable = "TARVO_PAT";

// The whole content of the regular file at path. The file is opened without
// waiting, so that a FIFO or a device put in its place can never block the
// agent; anything but a regular file is refused.
Result<std::string> ReadText(const std::string& path) {
  const int fd =
      files::RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) {
    return Fail(files::PathError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(files::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail("{} is not a regular file", path);
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = files::RetryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      return Fail(files::PathError("read", path, errno));
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The JSON object that the text read from path holds. Text nested deeper than
// the payload codecs allow is refused before a tree is built: every walk of
// the tree recurses once per level.
Result<json> ParseJsonObject(const std::string& path, const std::string& text) {
  if (canonical_json::NestingDepth(text, cbor::kMaxNestingDepth) > cbor::kMaxNestingDepth) {
    return Fail(Errorf("JSON nested deeper than {} levels", cbor::kMaxNestingDepth), "failed to parse {}", path);
  }
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) {
      return Fail("{} does not hold a JSON object", path);
    }
    return doc;
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "failed to parse {}", path);
  }
}

// The file's JSON object.
Result<json> ReadJsonObject(const std::string& path) {
  auto text = ReadText(path);
  if (!text) {
    return Fail(text.error());
  }
  return ParseJsonObject(path, *text);
}

// "20261217T055729Z": the UTC time stamp of a kept copy's name.
std::string CompactUTCStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc {};
  ::gmtime_r(&secs, &utc);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buf, n);
}

// A whole number as it is; any other value through its text form, read as a
// decimal number and truncated toward zero.
std::optional<long long> ReadInt64(const json& v) {
  if (v.is_number_integer()) {
    return WholeNumber(v);
  }
  const std::string text = tree::DefaultText(v);
  if (auto i = tree::ParseInteger(text)) {
    return i;
  }
  if (auto d = tree::ParseDecimal(text)) {
    return tree::Truncate(*d);
  }
  return std::nullopt;
}

class FileValues;

// What writing the group's file needs; shared by the backend and its Config,
// which stays usable after the backend is gone.
struct FileState {
  std::string name;
  std::string path;      // <dir>/<name>.json
  std::string tmp_path;  // <dir>/<name>.bak.json
  logging::Logger log;
  std::function<Status(const std::string& from, const std::string& to)> rename;

  // Serializes reading and writing the file; taken before the values lock.
  core::Mutex file_mu;
  // The text of a write whose file event must not cause a reload; the next
  // reload clears it and skips itself only when the file still holds this
  // text, so that an edit made right after the write is not lost. Guarded by
  // file_mu.
  std::optional<std::string> skip_next_file_event TARVO_GUARDED_BY(file_mu);

  // Before a write replaces the group's file: a file that holds no JSON
  // object (a hand edit gone wrong, or a file that was unreadable at start)
  // is copied to a new "<file>.invalid.<UTC stamp>" first, so that the write
  // never destroys the only trace of it. A missing file or one that holds an
  // object needs nothing; so does a file that cannot be read, unless
  // must_read. Fails when the file must be kept and cannot be: the write must
  // not go ahead.
  Status KeepInvalidLocked(bool must_read);

  // Writes the whole group; on success *written holds the text written.
  Status WriteWholeLocked(FileValues& values, std::string* written = nullptr, bool must_read = false);
  Status WriteWhole(FileValues& values, bool must_read = false) {
    core::MutexLock lock(file_mu);
    return WriteWholeLocked(values, nullptr, must_read);
  }
  // Writes text through the temporary file and the rename, keeping an
  // unreadable file first (KeepInvalidLocked).
  Status ReplaceLocked(std::string_view text, bool must_read = false);
};

// The values store: the group's Config. Every value other than the needed
// type is read through its default text form.
class FileValues final : public TreeValues {
 public:
  explicit FileValues(std::shared_ptr<FileState> state) : state_(std::move(state)) {}

  bool Bool(std::string_view key) override {
    auto v = Lookup(key);
    if (v && v->is_boolean()) {
      return v->get<bool>();
    }
    return v && strings::ParseBool(tree::DefaultText(*v)).value_or(false);
  }

  // The empty key counts as absent; an intermediate object as present.
  bool Exists(std::string_view key) override {
    if (key.empty()) {
      return false;
    }
    core::ReaderLock lock(mu_);
    return tree::Find(store_, key) != nullptr;
  }

  double Float64(std::string_view key) override {
    auto v = Lookup(key);
    if (v && v->is_number_float()) {
      return v->get<double>();
    }
    return v ? tree::ParseDecimal(tree::DefaultText(*v)).value_or(0) : 0;
  }

  int Int(std::string_view key) override {
    auto v = Lookup(key);
    return v ? NarrowToInt(ReadInt64(*v)) : 0;
  }

  std::int64_t Int64(std::string_view key) override {
    auto v = Lookup(key);
    return v ? ReadInt64(*v).value_or(0) : 0;
  }

  Status Persist() override { return state_->WriteWhole(*this); }

  Status Replace(std::string_view key, const json& object) override {
    if (!object.is_object()) {
      return Fail(Errorf("the value for key '{}' is not an object", key), "failed to load config items");
    }
    core::WriterLock lock(mu_);
    tree::Erase(store_, key);
    tree::Put(store_, key, object, false);
    return Ok();
  }

  Status Set(std::string_view key, const json& value) override {
    Put(key, value, true);
    return Ok();
  }

  // Only an object whose members are all texts gives its members.
  std::map<std::string, std::string> StringMap(std::string_view key) override {
    std::map<std::string, std::string> out;
    core::ReaderLock lock(mu_);
    const json* v = tree::Find(store_, key);
    if (v == nullptr || !v->is_object()) {
      return out;
    }
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) {
        return {};
      }
      out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
  }

  Status Unmarshal(std::string_view key, const types::ConfigDecoder& decode) override {
    std::optional<json> value;
    if (!key.empty()) {
      value = Lookup(key);
    }
    if (!value) {
      return Fail("config key doesn't exist: {}", key);
    }
    if (auto decoded = decode(*value); !decoded) {
      return Fail(decoded.error(), "unable to unmarshal config key '{}'", key);
    }
    return Ok();
  }

  // Merges a layer over the values.
  void MergeLayer(const json& layer) {
    core::WriterLock lock(mu_);
    tree::Merge(store_, layer);
  }

  // The whole tree as the file holds it: tab-indented, members sorted.
  Result<std::string> EncodeIndented() {
    core::ReaderLock lock(mu_);
    return canonical_json::Encode(store_, canonical_json::Options::Indented("\t"));
  }

 private:
  std::shared_ptr<FileState> state_;
};

// Copies the file's bytes, whatever they are, to a new file
// "<file>.invalid.<UTC stamp>" ("-2", "-3", ... appended when that is taken):
// an earlier copy is never overwritten, so a second broken file cannot take
// the first one's content (a robot's identity, say) with it. The copy is
// owner-only (it may hold the robot's token) and flushed to disk.
Status FileState::KeepInvalidLocked(bool must_read) {
  if (!filehelpers::DoesFileExist(path)) {
    return Ok();
  }
  auto text = ReadText(path);
  if (!text) {
    return must_read ? Fail(text.error()) : Ok();
  }
  if (ParseJsonObject(path, *text)) {
    return Ok();
  }
  const std::string stem = path + ".invalid." + CompactUTCStamp(time::Now());
  constexpr int kMaxCopiesPerSecond = 1000;
  for (int n = 1; n <= kMaxCopiesPerSecond; ++n) {
    const std::string copy = n == 1 ? stem : stem + "-" + std::to_string(n);
    auto kept = filehelpers::WriteNewFile(copy, *text, 0600);
    if (kept) {
      // Error level: it must be seen whatever the logger's level, and the
      // static group is read while the root logger still logs only errors.
      log.error("kept the unreadable config file before replacing it", {{"path", path}, {"copy", copy}});
      return Ok();
    }
    if (!kept.error().is(filehelpers::ErrFileExists)) {
      return Fail(kept.error(), "failed to create copy");
    }
  }
  return Fail("failed to create copy: every name {}[-N] is taken", stem);
}

Status FileState::ReplaceLocked(std::string_view text, bool must_read) {
  if (auto kept = KeepInvalidLocked(must_read); !kept) {
    return Fail(kept.error(), "failed to keep a copy of the unreadable config file");
  }
  std::istringstream reader{std::string(text)};
  // Owner-only: group files hold robot tokens and device credentials.
  filehelpers::AtomicWriteOptions options{.mode = 0600, .temporary = tmp_path, .move = rename};
  filehelpers::AtomicWriteStep step = filehelpers::AtomicWriteStep::kCreate;
  auto written = filehelpers::WriteFileAtomically(path, reader, options, &step);
  if (written) {
    return Ok();
  }
  switch (step) {
    case filehelpers::AtomicWriteStep::kCreate:
      return Fail(written.error(), "failed to create temporary config file");
    case filehelpers::AtomicWriteStep::kWrite:
      return Fail(written.error(), "failed to write config to file");
    case filehelpers::AtomicWriteStep::kMove:
      break;
  }
  return written;  // the move's error, unchanged
}

Status FileState::WriteWholeLocked(FileValues& values, std::string* written, bool must_read) {
  log.trace("writing config to file...", {{"temporaryFilePath", tmp_path}});
  auto text = values.EncodeIndented();
  if (!text) {
    return Fail(text.error(), "failed to marshal config to json");
  }
  if (auto replaced = ReplaceLocked(*text, must_read); !replaced) {
    return replaced;
  }
  if (written != nullptr) {
    *written = std::move(*text);
  }
  return Ok();
}

class FileBackend final : public ConfigBackend,
                          public OptionWithCallback,
                          public OptionWithDefaults,
                          public OptionWithEnvvars,
                          public OptionWithFilePath,
                          public OptionWithPflags,
                          public OptionWithReadOnly {
 public:
  FileBackend(const Context& ctx, std::string name, FileBackendServices services)
      : ctx_(ctx), services_(std::move(services)), state_(std::make_shared<FileState>()), tasks_(ctx) {
    state_->name = std::move(name);
    state_->rename = services_.rename ? services_.rename : [](const std::string& from, const std::string& to) {
      return files::Rename(from, to, true);
    };
    values_ = std::make_shared<FileValues>(state_);
  }

  ~FileBackend() override {
    tasks_.cancel();
    if (watcher_) {
      watcher_->Close();  // no handler call after this
    }
    reload_timer_.stop();  // no reload starts after this
    tasks_.wait();
  }

  Status Start(const std::vector<ConfigBackendOption>& options);

  // ConfigBackend
  Result<bool> ApplyRemoteConfig(const Context& ctx, std::string_view profile, std::string_view version,
                                 std::string_view username, std::chrono::system_clock::time_point modified,
                                 const json& items) override;
  std::shared_ptr<types::Config> Config() override { return values_; }
  std::string Group() override { return state_->name; }
  Status SafeWriteToFile() override;

  // Capabilities
  Status ApplyOptionWithCallback(ChangeCallback callback) override {
    callback_ = std::move(callback);
    return Ok();
  }
  Status ApplyOptionWithDefaults(const json& object) override {
    if (!object.is_object()) {
      return Fail(Error("the defaults are not an object"), "failed to load defaults");
    }
    defaults_ = object;
    values_->MergeLayer(defaults_);
    return Ok();
  }
  Status ApplyOptionWithEnvvars(std::string_view prefix) override {
    json layer = json::object();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        continue;
      }
      std::string_view var = entry.substr(0, eq);
      if (!var.starts_with(prefix) || var == kNeverTakenVariable) {
        continue;
      }
      std::string key = strings::ToLower(var.substr(prefix.size()));
      if (key.empty()) {
        continue;
      }
      std::ranges::replace(key, '_', '-');
      layer[key] = std::string(entry.substr(eq + 1));
    }
    env_ = std::move(layer);
    return Ok();
  }
  Status ApplyOptionWithFilePath(std::string_view directory) override {
    directory_ = std::string(directory);
    return Ok();
  }
  Status ApplyOptionWithPflags(std::shared_ptr<const FlagSet> flags) override {
    flags_ = std::move(flags);
    return Ok();
  }
  Status ApplyOptionWithReadOnly() override {
    read_only_ = true;
    return Ok();
  }

 private:
  void LoadFlags();
  void LoadAtStart();
  void RepairFromDefaults(const std::string& document, const std::string& release);
  void StartWatch();
  // Called by the watcher, one event at a time.
  void OnFileEvent(const filehelpers::FileEvent& event);
  void Reload();
  void Notify(const Context& ctx) {
    log_.debug("config change detected");
    if (callback_) {
      callback_(ctx);
    }
  }

  Context ctx_;
  FileBackendServices services_;
  std::shared_ptr<FileState> state_;
  std::shared_ptr<FileValues> values_;
  logging::Logger log_;

  json defaults_ = json::object();
  std::optional<json> env_;
  std::shared_ptr<const FlagSet> flags_;
  std::optional<std::string> directory_;
  bool read_only_ = false;
  ChangeCallback callback_;

  TaskGroup tasks_;
  std::unique_ptr<filehelpers::FileWatcher> watcher_;
  // Set by the watcher's handler when the file is gone: later events are
  // not the group's any more.
  std::atomic<bool> watch_over_{false};
  // Armed by each change; fires one reload once the changes have settled.
  core::Timer reload_timer_;
};

Status FileBackend::Start(const std::vector<ConfigBackendOption>& options) {
  for (const auto& option : options) {
    (void)option(*this);  // an option the backend cannot apply is skipped
  }

  std::string directory;
  if (directory_) {
    directory = *directory_;
  } else if (auto paths = services_.paths ? services_.paths() : nullptr) {
    directory = paths->Config();
  } else {
    return Fail("no directory for config group {}: no file path given and no paths known", state_->name);
  }
  log_ = services_.log.with({{"config-name", "config." + state_->name}});
  state_->log = log_;
  const std::string dir = files::CleanPath(directory);
  state_->path = files::JoinPath(dir, state_->name + ".json");
  state_->tmp_path = files::JoinPath(dir, state_->name + ".bak.json");
  log_.trace("config-group persists to file", {{"path", dir}, {"group", state_->name}});

  values_->MergeLayer(defaults_);

  LoadAtStart();
  if (env_) {
    values_->MergeLayer(*env_);
  }
  LoadFlags();
  StartWatch();
  return Ok();
}

void FileBackend::LoadFlags() {
  if (!flags_) {
    return;
  }
  flags_->VisitAll([this](std::string_view name, const json& value, bool changed) {
    if (changed || !values_->Exists(name)) {
      (void)values_->Set(name, value);
    }
  });
}

void FileBackend::LoadAtStart() {
  auto loaded = ReadJsonObject(state_->path);
  if (loaded) {
    values_->MergeLayer(*loaded);
    return;
  }
  std::string release;
  if (auto host = services_.host ? services_.host() : nullptr) {
    if (auto version = host->Version()) {
      release = version->Release();
    }
  }
  const std::string document = "defaults/" + state_->name + "-" + release + ".json";
  log_.warn("failed to read config file; will create with defaults",
            {{"group", state_->name}, {"path", state_->path}, {"release", release}, {"err", loaded.error()}});
  if (read_only_) {
    return;
  }
  if (auto created = static_config::CreateFileFromDefault(state_->path, document, false); !created) {
    log_.info("no embedded defaults available for missing file", {{"err", created.error()}});
    return;
  }
  auto reloaded = ReadJsonObject(state_->path);
  if (reloaded) {
    values_->MergeLayer(*reloaded);
    return;
  }
  log_.error("failed to read config file, try to read directly from embedded defaults",
             {{"release", release}, {"err", reloaded.error()}});
  RepairFromDefaults(document, release);
}

void FileBackend::RepairFromDefaults(const std::string& document, const std::string& release) {
  auto doc = static_config::UnmarshalUsingDefault(document);
  if (!doc) {
    log_.error("failed to unmarshal config file content", {{"release", release}, {"err", doc.error()}});
    return;
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    (void)values_->Set(it.key(), it.value());
  }
  // The file is replaced only once its unreadable content is kept beside it;
  // a file that cannot even be read is left as it is.
  if (auto written = state_->WriteWhole(*values_, true); !written) {
    log_.error("could not write the config file", {{"err", written.error()}});
  }
}

void FileBackend::StartWatch() {
  struct stat st {};
  if (::stat(state_->path.c_str(), &st) != 0) {
    return;  // no file now: no watch for the group's life
  }
  // The file itself is watched, not its directory: the poller then looks at
  // one path however many other files (and groups) share the directory. A
  // rename onto the file shows as a write (the file is another inode).
  // The watcher's own thread reports its listing errors and hands each event
  // to OnFileEvent, so that no thread of the group waits for changes.
  watcher_ = filehelpers::FileWatcher::NewFileWatcher(
      ctx_, log_, kWatchPollingInterval, filehelpers::FileWatcher::kDefaultNonExistentPollingInterval,
      [this](const Error& err) { log_.error("config file watch error", {{"path", state_->path}, {"err", err}}); },
      [this](filehelpers::FileEvent event) { OnFileEvent(event); });
  if (auto added = watcher_->Add(state_->path, false); !added) {
    log_.error("failed to watch config file", {{"path", state_->path}, {"err", added.error()}});
    watcher_->Close();
    watcher_.reset();
    return;
  }
}

void FileBackend::OnFileEvent(const filehelpers::FileEvent& event) {
  if (event.Path != state_->path || watch_over_ || ctx_.done()) {
    return;
  }
  const auto ops = event.Operations;
  if (ops.Contains(filehelpers::FileOperation::REMOVE) && !filehelpers::DoesFileExist(state_->path)) {
    log_.debug("config file removed; no longer watching it", {{"path", state_->path}});
    watch_over_ = true;
    reload_timer_.stop();
    // The watch is over; the watcher is closed off its own thread, which is
    // the one running this handler.
    tasks_.spawn([this](const Context&) { watcher_->Close(); });
    return;
  }
  if (ops.Contains(filehelpers::FileOperation::REMOVE) || ops.Contains(filehelpers::FileOperation::CREATE) ||
      ops.Contains(filehelpers::FileOperation::WRITE)) {
    // Every change restarts the wait: a burst of events is one reload. A
    // removed file that is back at once (replaced) is a change too. The
    // timer only starts the reload, which reads the file on a task.
    reload_timer_.reset(kDebounce, [this] {
      tasks_.spawn([this](const Context& task_ctx) {
        if (!task_ctx.done()) {
          Reload();
        }
      });
    });
  }
}

void FileBackend::Reload() {
  core::MutexLock file_lock(state_->file_mu);
  std::optional<std::string> skip = std::exchange(state_->skip_next_file_event, std::nullopt);
  auto text = ReadText(state_->path);
  if (skip && text && *text == *skip) {
    return;  // the file holds what the group itself wrote
  }
  auto loaded = text ? ParseJsonObject(state_->path, *text) : Result<json>(Fail(text.error()));
  if (!loaded) {
    log_.error("failed to read config file after change event", {{"path", state_->path}, {"err", loaded.error()}});
    return;
  }
  values_->MergeLayer(*loaded);
  tasks_.spawn([this](const Context& task_ctx) {
    auto [notify_ctx, cancel] = WithTimeout(task_ctx, kChangeNotificationLimit);
    Notify(notify_ctx);
    cancel();
  });
}

Result<bool> FileBackend::ApplyRemoteConfig(const Context& ctx, std::string_view profile, std::string_view version,
                                            std::string_view username, std::chrono::system_clock::time_point modified,
                                            const json& items) {
  const std::string old_profile = values_->String("profile");
  const std::string old_version = values_->String("version");
  auto hash = [](const json& value) -> Result<std::string> {
    auto text = canonical_json::Encode(value);
    if (!text) {
      return Fail(text.error());
    }
    return types::Hash(*text);
  };
  std::string old_hash;
  if (auto h = hash(values_->Get("configitems"))) {
    old_hash = *h;
  } else {
    log_.error("failed to calculate hash for old config items", {{"err", h.error()}});
  }
  std::string new_hash;
  if (auto h = hash(items)) {
    new_hash = *h;
  } else {
    log_.error("failed to calculate hash for new config items", {{"err", h.error()}});
  }
  if (old_hash == new_hash && old_profile == profile && old_version == version) {
    log_.info("ignoring config received via gRPC; same as existing config",
              {{"profile", profile}, {"version", version}});
    return false;
  }
  log_.trace("config has changed", {{"oldVersion", old_version},
                                    {"newVersion", version},
                                    {"oldProfile", old_profile},
                                    {"newProfile", profile},
                                    {"oldHash", old_hash},
                                    {"newHash", new_hash}});
  const std::int64_t date_updated =
      std::chrono::duration_cast<std::chrono::milliseconds>(modified.time_since_epoch()).count();
  (void)values_->Set("configgroup", state_->name);
  (void)values_->Set("profile", std::string(profile));
  (void)values_->Set("version", std::string(version));
  (void)values_->Set("username", std::string(username));
  (void)values_->Set("dateupdated", date_updated);
  (void)values_->Replace("configitems", items.is_object() ? items : json::object());
  log_.info("received new config via grpc", {{"profile", profile},
                                             {"version", version},
                                             {"username", username},
                                             {"dateUpdated", date_updated},
                                             {"numItems", items.is_object() ? items.size() : 0}});
  {
    auto [notify_ctx, cancel] = WithTimeout(ctx, kChangeNotificationLimit);
    Notify(notify_ctx);
    cancel();
  }
  {
    core::MutexLock file_lock(state_->file_mu);
    std::string text;
    if (auto written = state_->WriteWholeLocked(*values_, &text); written) {
      // The file event of this write must not come back as a reload.
      state_->skip_next_file_event = std::move(text);
    } else {
      log_.error("failed to write incoming configuration to file", {{"err", written.error()}});
    }
  }
  return true;
}

Status FileBackend::SafeWriteToFile() {
  core::MutexLock file_lock(state_->file_mu);
  json doc = json::object();
  for (const char* member : {"configgroup", "configitems", "dateupdated", "profile", "username", "version"}) {
    doc[member] = values_->Get(member);
  }
  auto text = canonical_json::Encode(doc, canonical_json::Options::Indented("\t"));
  if (!text) {
    return Fail(text.error());
  }
  return state_->ReplaceLocked(*text);
}

}  // namespace

Status CheckGroupFileName(std::string_view name) {
  if (name.empty()) {
    return Fail("group name must be non-empty");
  }
  if (name.find('\0') != std::string_view::npos) {
    return Fail("invalid config group name: it must not contain a NUL character");
  }
  if (name.find('/') != std::string_view::npos) {
    return Fail("invalid config group name \"{}\": it must not contain \"/\"", name);
  }
  // Without "/" the name is one path element: only these two could name
  // something other than a file in the group's directory.
  if (name == "." || name == "..") {
    return Fail("invalid config group name \"{}\"", name);
  }
  return Ok();
}

Result<std::shared_ptr<ConfigBackend>> NewFileBackend(const Context& ctx, std::string name,
                                                      const std::vector<ConfigBackendOption>& options,
                                                      FileBackendServices services) {
  if (auto valid = CheckGroupFileName(name); !valid) {
    return Fail(valid.error());
  }
  auto backend = std::make_shared<FileBackend>(ctx, std::move(name), std::move(services));
  if (auto started = backend->Start(options); !started) {
    return Fail(started.error());
  }
  return backend;
}

}  // namespace tarvo::config::backend
