#include "internal/components/int/whip-sender/component.h"

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/random.h"
#include "corelib/url/url.h"
#include "internal/config/helpers/template.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

namespace tarvo::kinds::whip_sender {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr logging::Level kErrorLevel = 2;
constexpr logging::Level kInfoLevel = 4;
constexpr logging::Level kDebugLevel = 5;
constexpr auto kStatsInterval = 1s;
constexpr auto kDefaultInterval = 1s;
constexpr auto kMinInterval = 100ms;
constexpr auto kBackoffMin = 10ms;
constexpr auto kBackoffMax = 10s;

std::string TrimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::string FirstQueryValue(const types::TarvoURI& uri, const std::string& key) {
  if (!uri.Query) {
    return "";
  }
  auto it = uri.Query->find(key);
  return it == uri.Query->end() || it->second.empty() ? "" : it->second.front();
}

// The "path" of a demand, decoded, with a leading "/"; empty without one.
std::string NormalisedPath(const types::TarvoURI& uri) {
  std::string path = FirstQueryValue(uri, "path");
  path = PercentDecode(path).value_or(path);
  if (path.empty()) {
    return "";
  }
  return path.front() == '/' ? path : "/" + path;
}

types::TelemetryMessagePtr JSONMessage(json value) {
  return types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(std::move(value))));
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name),
      settings::String("domain", &Settings::domain)
          .Default("")
          .Describe("Base URL of the WHIP media server; empty: the platform's REST address.")
          .OnMissing(settings::Policy::kSilent),
      settings::String("streamPath", &Settings::streamPath)
          .Default(kDefaultStreamPath)
          .Describe("Template of a stream's WHIP endpoint path (values robot, tenant and topic).")
          .OnMissing(settings::Policy::kSilent),
      settings::Duration("teardownDelay", &Settings::teardownDelay)
          .Default(std::chrono::nanoseconds(0))
          .Describe("How long a stream outlives the end of its last demand; zero: at once.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kRequired),
  };
  return spec;
}

std::string PathSegmentEscape(std::string_view text) { return url::PathSegmentEscape(text, "-_.~$&+:=@"); }

std::string EscapeTopicForMediaMTXPath(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {':', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string StreamKey(const std::string& path, const std::string& output) {
  const std::string bare = path.starts_with('/') ? path.substr(1) : path;
  if (bare.empty()) {
    return "demand";
  }
  std::string key = "demand?path=" + PathSegmentEscape(bare);
  if (!output.empty()) {
    key += "&output=" + PathSegmentEscape(output);
  }
  return key;
}

std::chrono::nanoseconds SessionBackoff(unsigned n) {
  const auto min = std::chrono::nanoseconds(kBackoffMin).count();
  const auto cap = std::chrono::nanoseconds(kBackoffMax).count();
  const auto top = n >= 20 ? cap : std::min<std::int64_t>(cap, min << n);
  return std::chrono::nanoseconds(core::RandomInt(min, std::max(min, top)));
}

// ---------------------------------------------------------------------------

struct C::Stream {
  std::string key;
  logging::Logger log;
  std::shared_ptr<types::Suppression> suppression = types::NewSuppression();
  CancelFunc cancel;
  Context ctx;
  std::shared_ptr<Track> track;
  std::string path;
  std::string output;
  core::SharedMutex snap_mu;
  TrackStats snap TARVO_GUARDED_BY(snap_mu);
  std::unique_ptr<core::TaskGroup> routing;

  TrackStats Snapshot() {
    core::ReaderLock lock(snap_mu);
    return snap;
  }
};

struct C::Teardown {
  CancelFunc cancel;
};

C::C(const Context& ctx, Settings settings, std::shared_ptr<Client> client, logging::Logger log)
    : create_ctx_(ctx), settings_(std::move(settings)), client_(std::move(client)), log_(std::move(log)) {}

C::~C() {
  StopAllTracks();
  if (tasks_ != nullptr) {
    tasks_->stop();
  }
}

Status C::Run(const Context& ctx) {
  ctx_ = ctx;
  tasks_ = std::make_unique<core::TaskGroup>(ctx);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  const auto schema_text = schema::NewTelemetrySchema(ctx, "demand", schema::JsonObject())->Render();
  Advertise(
      ctx, "demand",
      [this](const Context& sub, const types::TarvoURI& uri, types::TelemetryEmitCallback emit) {
        OnDemandSubscribe(sub, uri, std::move(emit));
      },
      {[schema_text](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(schema_text); },
       [](types::TelemetryEndpointConfig& c) { c.ApplyHandledQueryParams({"path", "output"}); },
       [](types::TelemetryEndpointConfig& c) { c.ApplyDefaultInterval(kDefaultInterval); },
       [](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(kMinInterval); }});
  while (ctx.wait_for(kStatsInterval)) {
    RefreshStats();
  }
  {
    core::UniqueLock lock(subs_mu_);
    run_ended_ = true;
    lock.Wait(subs_cv_, [&]() TARVO_REQUIRES(subs_mu_) { return active_subs_ == 0; });
  }
  StopAllTracks();
  tasks_->stop();
  return Ok();
}

void C::OnDemandSubscribe(const Context& subscription, const types::TarvoURI& uri,
                          types::TelemetryEmitCallback emit) {
  {
    core::MutexLock lock(subs_mu_);
    if (run_ended_) {
      return;  // the component is going
    }
    ++active_subs_;
  }
  // The handler ends with its subscription or with the run.
  auto [sub, end_sub] = WithCancel(subscription);
  auto end_with_run = ctx_.on_cancel([end = end_sub] { end(); });
  HandleDemand(sub, uri, emit);
  end_sub();
  core::MutexLock lock(subs_mu_);
  --active_subs_;
  subs_cv_.notify_all();
}

void C::HandleDemand(const Context& sub, const types::TarvoURI& uri, const types::TelemetryEmitCallback& emit) {
  const std::string path = NormalisedPath(uri);
  if (path.size() <= 1) {
    log_.debug("demand: status-only subscription (no path)");
    telemetryhelpers::EmitTelemetryFromProducer(sub, emit, [this] { return JSONMessage(SnapshotMap()); });
    return;
  }
  const std::string output = FirstQueryValue(uri, "output");
  const std::string key = StreamKey(path, output);
  auto stream = EnsureStream(key, path, output);
  if (!stream) {
    log_.error("demand: failed to start stream", {{"error", stream.error()}, {"path", path}});
    return;
  }
  std::weak_ptr<Stream> weak = *stream;
  telemetryhelpers::EmitTelemetryFromProducer(sub, emit, [weak, snap = TrackStats{}]() mutable {
    if (auto s = weak.lock()) {
      snap = s->Snapshot();
    }
    return JSONMessage(ToJSON(snap));
  });
  ReleaseDemand(key);
}

Result<std::shared_ptr<C::Stream>> C::EnsureStream(const std::string& key, const std::string& path,
                                                   const std::string& output) {
  std::shared_ptr<core::Mutex> creating;
  {
    core::MutexLock lock(tracks_mu_);
    auto& slot = creating_[key];
    if (slot == nullptr) {
      slot = std::make_shared<core::Mutex>();
    }
    creating = slot;
  }
  // Two demands of one key arriving together make one stream: the second
  // waits for the first one's creation and then finds it.
  core::MutexLock create_lock(*creating);
  {
    core::MutexLock lock(tracks_mu_);
    if (auto it = teardown_timers_.find(key); it != teardown_timers_.end()) {
      it->second->cancel();
      teardown_timers_.erase(it);
    }
    if (auto it = tracks_.find(key); it != tracks_.end()) {
      demands_[key] += 1;
      return it->second;
    }
  }
  auto made = PrepareTrackAndStart(key, path, output);
  if (!made) {
    return Fail(made.error());
  }
  core::MutexLock lock(tracks_mu_);
  auto it = tracks_.find(key);
  if (it == tracks_.end()) {
    return Fail("stream for {} was cleaned up before it could be returned", key);
  }
  demands_[key] += 1;
  return it->second;
}

Result<std::string> C::BuildStreamPath(const std::string& output) {
  std::string topic = TrimSlashes(output);
  topic = PercentDecode(topic).value_or(topic);
  topic = EscapeTopicForMediaMTXPath(topic);
  // The topic reaches the template as a value, never as template text.
  return config::helpers::TemplateString(create_ctx_, settings_.streamPath,
                                         {config::helpers::WithInjectedValue("topic", vm::HostValue(topic))});
}

Result<std::shared_ptr<C::Stream>> C::PrepareTrackAndStart(const std::string& key, const std::string& path,
                                                           const std::string& output_value) {
  const std::string output = output_value.empty() ? path : output_value;
  auto stream_path = BuildStreamPath(output);
  if (!stream_path) {
    return Fail(stream_path.error());
  }
  auto stream = std::make_shared<Stream>();
  stream->key = key;
  stream->path = path;
  stream->output = *stream_path;
  stream->log = log_.with({{"path", path}, {"output", *stream_path}});
  auto [sctx, cancel] = WithCancel(ctx_);
  stream->ctx = sctx;
  stream->cancel = cancel;
  auto track = Track::New(sctx, stream->log, path, "video/H264");
  if (!track) {
    cancel();
    return Fail(track.error());
  }
  stream->track = *track;
  auto builder = dependency::Get<types::TarvoURIBuilder>(create_ctx_);
  auto source = builder->FromLocal(path);
  if (!source) {
    cancel();
    return Fail(source.error(), "path is not a valid URI");
  }
  stream->routing = std::make_unique<core::TaskGroup>(sctx);
  {
    core::MutexLock lock(tracks_mu_);
    tracks_[key] = stream;
  }
  stream->routing->spawn(
      [this, stream, uri = *source](const Context& rctx) mutable { RoutingTask(rctx, std::move(stream), uri); });
  return stream;
}

void C::RoutingTask(const Context& ctx, std::shared_ptr<Stream> stream, types::TarvoURI source) {
  const auto& log = stream->log;
  log.info("starting WHIP sender track routing...");
  auto router = dependency::Get<types::InwardTelemetryRouter>(create_ctx_);
  std::string subscriber = "/";
  subscriber += Root();
  subscriber += '/';
  subscriber += stream->key;
  std::weak_ptr<Track> weak_track = stream->track;
  auto subscribed = router == nullptr
                        ? Status(Fail("no inward telemetry router"))
                        : router->Subscribe(ctx, subscriber, source,
                                            [weak_track](const types::TelemetryMessagePtr& message) {
                                              if (auto track = weak_track.lock()) {
                                                track->OnTelemetry(message);
                                              }
                                            });
  if (!subscribed) {
    log.error("error subscribing to path", {{"error", subscribed.error()}});
    stream->track->SetError(subscribed.error());
    StopTrackRouting(stream->key, stream.get());
    log.info("completed WHIP sender track routing");
    return;
  }
  auto unsubscribe = ctx.on_cancel([router, subscriber] { router->UnsubscribeAll(subscriber); });
  const StreamRef ref{
      .Output = stream->output, .MediaTrack = stream->track, .Log = log, .Suppression = stream->suppression};
  auto& suppression = *stream->suppression;
  unsigned attempt = 0;
  while (!ctx.done()) {
    auto status = client_->Start(ctx, ref);
    if (!status) {
      suppression.DoLogAtLevel(log, "client-error", kErrorLevel, kDebugLevel)
          .Msg("error running client", {{"error", status.error()}});
      stream->track->SetError(status.error());
    }
    if (ctx.done()) {
      break;
    }
    if (!status && status.error().is(ErrUnexpectedDisconnection)) {
      attempt = 0;
      suppression.Reset("client-error");
      suppression.Reset("client-redialing");
      suppression.Reset("client-interrupted");
    }
    suppression.DoLogAtLevel(log, "client-interrupted", kInfoLevel, kDebugLevel)
        .Msg("WHIP connection has been interrupted");
    if (!ctx.wait_for(SessionBackoff(attempt++))) {
      break;
    }
    suppression.DoLogAtLevel(log, "client-redialing", kInfoLevel, kDebugLevel)
        .Msg("attempting to reconnect to WHIP server");
  }
  log.info("completed WHIP sender track routing");
}

void C::StopTrackRouting(const std::string& key, const Stream* stream) {
  std::shared_ptr<Stream> removed;
  {
    core::MutexLock lock(tracks_mu_);
    auto it = tracks_.find(key);
    if (it != tracks_.end() && it->second.get() == stream) {
      removed = std::move(it->second);
      tracks_.erase(it);
    }
  }
  if (removed != nullptr) {
    removed->cancel();
  }
}

void C::ReleaseDemand(const std::string& key) {
  core::MutexLock lock(tracks_mu_);
  auto it = demands_.find(key);
  if (it != demands_.end() && --it->second > 0) {
    return;  // another demand still watches the stream
  }
  if (it != demands_.end()) {
    demands_.erase(it);
  }
  ScheduleTeardownUnsafe(key);
}

void C::ScheduleTeardownUnsafe(const std::string& key) {
  if (settings_.teardownDelay <= std::chrono::nanoseconds::zero()) {
    if (auto it = tracks_.find(key); it != tracks_.end()) {
      it->second->cancel();
      tracks_.erase(it);
    }
    return;
  }
  if (teardown_timers_.contains(key)) {
    return;
  }
  log_.debug("scheduled teardown",
             {{"source", key}, {"delay", std::chrono::duration_cast<std::chrono::milliseconds>(settings_.teardownDelay).count()}});
  auto timer = std::make_shared<Teardown>();
  auto [tctx, cancel] = WithCancel(ctx_);
  timer->cancel = cancel;
  teardown_timers_[key] = timer;
  std::weak_ptr<Teardown> weak = timer;
  tasks_->spawn([this, key, weak, tctx = tctx, delay = settings_.teardownDelay](const Context&) {
    if (!tctx.wait_for(delay)) {
      return;
    }
    std::shared_ptr<Stream> removed;
    {
      core::MutexLock lock(tracks_mu_);
      auto it = teardown_timers_.find(key);
      if (it == teardown_timers_.end() || it->second != weak.lock()) {
        return;  // replaced or cancelled meanwhile
      }
      teardown_timers_.erase(it);
      log_.info("teardown fired; stopping track routing", {{"source", key}});
      if (auto s = tracks_.find(key); s != tracks_.end()) {
        removed = std::move(s->second);
        tracks_.erase(s);
      }
    }
    if (removed != nullptr) {
      removed->cancel();
    }
  });
}

void C::RefreshStats() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    core::MutexLock lock(tracks_mu_);
    for (const auto& [key, stream] : tracks_) {
      streams.push_back(stream);
    }
  }
  std::uint64_t sent = 0;
  for (const auto& stream : streams) {
    auto stats = stream->track->Stats();
    sent += stats.BytesSent.rate;
    core::WriterLock lock(stream->snap_mu);
    stream->snap = std::move(stats);
  }
  RegisterSent(time::Now(), sent);
}

json C::SnapshotMap() {
  core::MutexLock lock(tracks_mu_);
  json out = json::object();
  for (const auto& [key, stream] : tracks_) {
    out[key] = ToJSON(stream->Snapshot());
  }
  return out;
}

void C::StopAllTracks() {
  std::map<std::string, std::shared_ptr<Stream>> streams;
  {
    core::MutexLock lock(tracks_mu_);
    streams.swap(tracks_);
    for (auto& [key, timer] : teardown_timers_) {
      timer->cancel();
    }
    teardown_timers_.clear();
  }
  for (auto& [key, stream] : streams) {
    stream->cancel();
  }
  // Each routing task ends with its stream's context; joined here.
  for (auto& [key, stream] : streams) {
    stream->routing->stop();
  }
}

}  // namespace tarvo::kinds::whip_sender
