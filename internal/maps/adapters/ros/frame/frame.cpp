/*
 * Carries telemetry messages from a subscription to map writes, with at most one write or gap in
 * progress. A delivery decodes its message, merges it into a one-place slot and wakes the worker
 * if idle; the worker writes, arms a timer, and after the gap either writes again or goes idle.
 * One mutex guards the slot, counters and flags both sides share, and is released while decoding
 * and writing. SetSource must come before Run, which subscribes to the stored source.
 */
#include "internal/maps/adapters/ros/frame/frame.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"

namespace tarvo::maps::ros {

std::optional<std::string> StringSetting(const nlohmann::json& settings, std::string_view key) {
  if (!settings.is_object()) {
    return std::nullopt;
  }
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The logger reads the member name_, not the moved-from parameter, so name_ has to stay declared
// before log_.
MessageAdapter::MessageAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps,
                               logging::Logger log, FrameTexts texts)
    : name_(std::move(name)),
      deps_(std::move(deps)),
      texts_(texts),
      log_(log.with({{"adapter-type", texts.type}, {"adapter-name", name_}})),
      worker_("map-ros-adapter", kWorkerLinger) {}

MessageAdapter::~MessageAdapter() { Stop(); }

bool MessageAdapter::SetSource(const nlohmann::json& settings) {
  const auto text = StringSetting(settings, "source");
  if (!text) {
    if (texts_.warnMissingSource) {
      log_.warn("adapter requires source topic");
    }
    return false;
  }
  auto uri = deps_->GetURIBuilder()->Copy()->FromCanonical(*text);
  if (!uri) {
    log_.log(texts_.sourceParseLevel, texts_.sourceParse, {{"error", uri.error()}});
    return false;
  }
  source_ = std::move(*uri);
  return true;
}

void MessageAdapter::Attach(std::weak_ptr<DynamicMap> map) { map_ = std::move(map); }

Result<std::shared_ptr<graph::Map>> MessageAdapter::Graph() const {
  auto map = map_.lock();
  if (map == nullptr) {
    return Fail("no dynamic map attached");
  }
  return map->Map();
}

void MessageAdapter::Run(const Context& ctx) {
  {
    // Set before subscribing, because OnSourceUpdate drops messages while workerCtx_ is empty.
    const core::MutexLock lock(mu_);
    workerCtx_ = ctx;
  }
  // The subscription may deliver after the adapter is gone: it holds the
  // adapter weakly.
  std::weak_ptr<MessageAdapter> self = weak_from_this();
  auto subscribed = deps_->SubscribeTo(ctx, source_, [self](types::TelemetryMessagePtr message) {
    if (auto adapter = self.lock()) {
      adapter->OnSourceUpdate(message);
    }
  });
  if (!subscribed) {
    auto local = source_.ToLocal();
    log_.error("unable to subscribe to source",
               {{"error", subscribed.error()}, {"source", local ? *local : std::string()}});
  }
  watchers_.Watch(ctx, [this] { Stop(); });
}

void MessageAdapter::OnSourceUpdate(const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    log_.error("received nil message");
    return;
  }
  auto payload = message->Payload();
  if (payload == nullptr) {
    log_.error("failed to extract bytes from payload", {{"error", "no payload"}});
    return;
  }
  auto bytes = payload->Bytes(types::JSONPayloadCodec);
  if (!bytes) {
    log_.error("failed to extract bytes from payload", {{"error", bytes.error()}});
    return;
  }
  // Decoding runs outside the lock, so of two simultaneous deliveries the one that finishes
  // decoding last ends up newest.
  auto decoded = Decode(*bytes);
  if (!decoded) {
    log_.error(texts_.decodeFailure,
               {{"error", texts_.decodeWrap.empty() ? decoded.error()
                                                     : Fail(decoded.error(), "{}", texts_.decodeWrap).error()}});
    return;
  }
  {
    const core::MutexLock lock(mu_);
    if (stopped_ || !workerCtx_) {
      return;
    }
    slot_ = Merge(std::move(slot_), std::move(*decoded));
    ++arrived_;
    if (working_) {
      return;  // the running write, or the one after its gap, takes it
    }
    // Claimed under the lock, so only one of several deliveries posts Work; it stays set through
    // the gap.
    working_ = true;
  }
  if (!worker_.Send([this] { Work(); })) {
    const core::MutexLock lock(mu_);
    working_ = false;
  }
}

void MessageAdapter::Work() {
  std::shared_ptr<const void> message;
  Context ctx = Context::Background();
  {
    const core::MutexLock lock(mu_);
    if (stopped_) {
      working_ = false;
      return;
    }
    message = DrainsSlot() ? std::exchange(slot_, nullptr) : slot_;
    // Counted before the write, so a failed write is not retried. Example: message 1 sets both
    // counters to 1; messages 2 to 10 arrive during the write and raise arrived_ to 10; AfterGap
    // sees 10 against 1 and makes one further write.
    written_ = arrived_;
    ctx = *workerCtx_;
  }
  if (auto status = Process(ctx, message.get()); !status) {
    log_.error(texts_.processFailure, {{"error", status.error()}});
  }
  {
    const core::MutexLock lock(mu_);
    if (stopped_) {
      working_ = false;
      return;
    }
  }
  gap_.reset(kWriteGap, [this] {
    if (!worker_.Send([this] { AfterGap(); })) {
      const core::MutexLock lock(mu_);
      working_ = false;
    }
  });
}

void MessageAdapter::AfterGap() {
  {
    const core::MutexLock lock(mu_);
    if (stopped_ || arrived_ == written_) {
      working_ = false;
      return;
    }
  }
  Work();
}

void MessageAdapter::Stop() {
  {
    // The flag goes up first, so no new step starts, and the lock is dropped before Finish because
    // a running Work needs it to end. Nothing clears stopped_, so a stopped adapter stays stopped;
    // a second call, from the destructor, is expected.
    const core::MutexLock lock(mu_);
    stopped_ = true;
    slot_.reset();
  }
  gap_.stop();
  worker_.Finish();
  gap_.stop();  // armed by a write that was under way
  // The run context carries the component's values, which own this adapter.
  const core::MutexLock lock(mu_);
  workerCtx_.reset();
}

}  // namespace tarvo::maps::ros
