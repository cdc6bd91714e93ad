#include "marmalade/sender/sender.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corelib-shared/logging/ctxlogging.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "protoshelf/telemetry/v2/message.pb.h"

namespace tarvo::marmalade::sender {

const ErrorKind ErrNilStream("config stream is nil");

namespace {

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += sep;
    }
    out += part;
  }
  return out;
}

// Source names, each with the time it was last touched, in the order of
// their touches; bounded in number and in bytes, the name touched longest
// ago forgotten past either bound (the newest is always kept).
class RecentSources {
 public:
  using TimePoint = core::WallClock::time_point;

  // Marks the name as touched at t; true when it was not held.
  bool Touch(const std::string& name, TimePoint t) {
    if (auto found = index_.find(name); found != index_.end()) {
      found->second->second = t;
      order_.splice(order_.end(), order_, found->second);
      return false;
    }
    order_.emplace_back(name, t);
    index_.emplace(order_.back().first, std::prev(order_.end()));
    bytes_ += name.size();
    while (order_.size() > 1 && (order_.size() > kMaxRememberedSources || bytes_ > kMaxRememberedSourceBytes)) {
      erase(order_.begin());
    }
    return true;
  }
  void Erase(const std::string& name) {
    if (auto found = index_.find(name); found != index_.end()) {
      erase(found->second);
    }
  }
  // Removes every name for which gone(time of its last touch) holds.
  template <class Gone>
  void EraseIf(Gone&& gone) {
    for (auto it = order_.begin(); it != order_.end();) {
      it = gone(it->second) ? erase(it) : std::next(it);
    }
  }
  // The names held, in byte order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const auto& entry : order_) {
      out.push_back(entry.first);
    }
    std::ranges::sort(out);
    return out;
  }

 private:
  using Order = std::list<std::pair<std::string, TimePoint>>;

  Order::iterator erase(Order::iterator it) {
    bytes_ -= it->first.size();
    index_.erase(it->first);
    return order_.erase(it);
  }

  Order order_;  // the oldest touch first
  // Views of the names in order_, whose nodes do not move.
  std::unordered_map<std::string_view, Order::iterator> index_;
  std::size_t bytes_ = 0;
};

template <class ConfigMessage>
ConfigMessage Message(const std::string& operation, const std::vector<std::string>& sources) {
  ConfigMessage msg;
  auto* action = msg.add_requestedactions();
  action->set_operation(operation);
  for (const auto& source : sources) {
    action->add_sources(source);
  }
  return msg;
}

template <class ConfigMessage>
class ConfigSender final : public Sender {
 public:
  ConfigSender(const Context& ctx, Options options, std::shared_ptr<ConfigStream<ConfigMessage>> stream)
      : options_(std::move(options)), stream_(std::move(stream)) {
    auto [own, cancel] = WithCancel(ctx);
    ctx_ = std::move(own);
    cancel_ = std::move(cancel);
  }

  std::string ProjectID() const override { return options_.projectID; }
  std::string Callsign() const override { return options_.callsign; }
  std::string TraceID() const override { return options_.traceID; }

  void ResetActiveSourceWatchdog(const std::string& source) override {
    const core::MutexLock lock(activeSourcesLock_);
    (void)activeSources_.Touch(source, core::WallClock::now());
  }

  std::vector<std::string> AuditSources() override {
    const auto now = core::WallClock::now();
    const core::MutexLock lock(activeSourcesLock_);
    activeSources_.EraseIf([&](core::WallClock::time_point seen) { return now - seen > kActiveSourceWindow; });
    return activeSources_.Names();
  }

  Status Run(const Context& ctx, std::vector<std::string> sources) override {
    const auto log = logging::Extract(ctx);
    if (!stream_) {
      log.error("run sender failed", {{"error", ErrNilStream.name()}});
      return Fail(ErrNilStream);
    }
    // Start-up: the first keep-alive unless the agent takes subscriptions
    // first, then the subscription, asked once more a little later.
    if (!options_.sendSubsFirst) {
      outbox_.send(Item{.keepAlive = true});
    }
    if (options_.events) {
      sources.emplace_back(kEventsSource);
    }
    Subscribe(ctx, sources);
    core::Timer resubscribe;
    if (!sources.empty()) {
      resubscribe.reset(kStartupResubscribe, [this, ctx, sources] {
        if (!ctx.done()) {
          Subscribe(ctx, sources);
        }
      });
    }
    core::Ticker ticker(kDefaultHeartbeat, [this] {
      // One keep-alive waits at most: a stream that does not drain gets no
      // pile of them.
      if (!keepAlivePending_.exchange(true)) {
        outbox_.send(Item{.keepAlive = true});
      }
    });
    log.info("sender is running");
    Status result = Ok();
    while (auto item = outbox_.receive(ctx_)) {
      ConfigMessage msg;
      if (item->keepAlive) {
        keepAlivePending_ = false;
        msg = Message<ConfigMessage>("noop", AuditSources());
        if (const auto unlogged = stopsUnlogged_.exchange(0); unlogged > 0) {
          log.info("sources told to stop, logged at debug", {{"count", unlogged}});
        }
      } else {
        msg = std::move(item->msg);
        if (item->stop) {
          --queuedStops_;
        }
      }
      log.debug("forwarding msg to stream", {{"configMsg", msg.ShortDebugString()}});
      const auto written = stream_->Write(msg);
      if (!written) {
        if (ctx_.done()) {
          break;
        }
        log.warn(item->keepAlive ? "error sending noop to stream, sender stopped"
                                 : "error sending config to stream, sender stopped",
                 {{"error", written.error().what()}});
        result = written;
        break;
      }
    }
    if (result) {
      log.info("context cancelled, sender stopped");
    }
    ticker.stop();
    resubscribe.stop();
    {
      const core::MutexLock lock(streamLock_);
      runEnded_ = true;
    }
    // Nothing reads the outbox any more: what it still holds is lost.
    outbox_.close();
    while (auto item = outbox_.try_receive()) {
      if (!item->keepAlive) {
        log.warn("sender context cancelled, failed sending config message",
                 {{"configMsg", item->msg.ShortDebugString()}});
      }
    }
    return result;
  }

  void Subscribe(const Context& ctx, const std::vector<std::string>& sources) override {
    operation(ctx, "Subscribe", "subscribe", sources);
  }
  void Unsubscribe(const Context& ctx, const std::vector<std::string>& sources) override {
    operation(ctx, "Unsubscribe", "unsubscribe", sources);
  }

  void Stop(const Context& ctx) override {
    logging::Extract(ctx).info("stopping sender");
    // The context first: a write that the call's end makes fail then finds
    // the sender stopped, instead of a broken stream.
    cancel_();
    {
      // The call is ended only while Run still holds it: once Run has
      // returned, the registration's call may be gone.
      const core::MutexLock lock(streamLock_);
      if (stream_ && !runEnded_) {
        stream_->Cancel();
      }
    }
  }

 private:
  struct Item {
    bool keepAlive = false;
    bool stop = false;  // an "unsubscribe"
    ConfigMessage msg = {};
  };

  void operation(const Context& ctx, const char* spanName, const char* op, const std::vector<std::string>& sources) {
    if (sources.empty()) {
      return;
    }
    auto [spanCtx, span] = StartSpan(ctx, spanName, {.attributes = {{"source", Join(sources, ",")}}});
    const auto log = logging::Extract(spanCtx);
    const bool unsubscribe = std::string_view(op) == "unsubscribe";
    {
      const core::MutexLock lock(pendingLock_);
      std::vector<std::string> wanted;
      for (const auto& source : sources) {
        if (!unsubscribe) {
          // A later "unsubscribe" of the source must follow this one.
          unsubscribed_.Erase(source);
          wanted.push_back(source);
        } else if (unsubscribed_.Touch(source, core::WallClock::now())) {
          wanted.push_back(source);
        }
      }
      if (unsubscribe && !wanted.empty() && queuedStops_.load() >= kMaxQueuedStops) {
        // An agent that does not read its stream while it sends ever new
        // sources would fill the outbox: the request is left out and the
        // sources not remembered as told, so that they are told when they
        // come again once the agent reads.
        for (const auto& source : wanted) {
          unsubscribed_.Erase(source);
        }
        log.debug("agent does not take its configuration; unsubscribe left out", {{"sources", wanted.size()}});
        wanted.clear();
      }
      if (!wanted.empty()) {
        auto msg = Message<ConfigMessage>(op, wanted);
        const auto text = msg.ShortDebugString();
        // A flood of sources nobody takes would log each of them: past the
        // first few, their lines go to debug and are counted.
        const bool quiet = unsubscribe && ++stopsTold_ > kLoggedStops;
        if (quiet) {
          stopsUnlogged_ += wanted.size();
        }
        log.log(quiet ? logging::Severity::kDebug : logging::Severity::kInfo, "config channel message sending out",
                {{"configMsg", text}});
        // The outbox has no bound of its own (its "unsubscribe" requests
        // are bounded above): this never waits, and keeps the order of the
        // requests under the lock.
        if (unsubscribe) {
          ++queuedStops_;
        }
        if (ctx_.done() || !outbox_.send(Item{.stop = unsubscribe, .msg = std::move(msg)})) {
          if (unsubscribe) {
            --queuedStops_;
          }
          for (const auto& source : wanted) {
            if (unsubscribe) {
              unsubscribed_.Erase(source);
            }
          }
          log.warn("sender context cancelled, failed sending config message", {{"configMsg", text}});
        }
      }
    }
    span->End();
  }

  const Options options_;
  const std::shared_ptr<ConfigStream<ConfigMessage>> stream_;
  Context ctx_;
  CancelFunc cancel_;
  core::Mutex activeSourcesLock_;
  RecentSources activeSources_ TARVO_GUARDED_BY(activeSourcesLock_);
  core::Mutex pendingLock_;
  // Sources the agent was told to stop (an "unsubscribe" written or in the
  // outbox) and not asked for again since: a message of such a source that
  // still comes (one already under way, or a flood nobody takes) is asked
  // to stop only once, until a "subscribe" asks for it again or the source
  // is forgotten for newer ones.
  RecentSources unsubscribed_ TARVO_GUARDED_BY(pendingLock_);
  // The "unsubscribe" requests queued, and the sources of those logged at
  // debug only, not yet counted in a line at info.
  std::size_t stopsTold_ TARVO_GUARDED_BY(pendingLock_) = 0;
  std::atomic<std::size_t> stopsUnlogged_{0};
  // The "unsubscribe" requests in the outbox.
  std::atomic<std::size_t> queuedStops_{0};
  std::atomic<bool> keepAlivePending_{false};
  core::Mutex streamLock_;
  bool runEnded_ TARVO_GUARDED_BY(streamLock_) = false;
  core::Channel<Item> outbox_;
};

}  // namespace

template <class ConfigMessage>
std::shared_ptr<Sender> New(const Context& ctx, Options options, std::shared_ptr<ConfigStream<ConfigMessage>> stream) {
  return std::make_shared<ConfigSender<ConfigMessage>>(ctx, std::move(options), std::move(stream));
}

template std::shared_ptr<Sender> New(const Context&, Options, std::shared_ptr<ConfigStream<::marmalade::v1::ConfigMessage>>);
template std::shared_ptr<Sender> New(const Context&, Options, std::shared_ptr<ConfigStream<::telemetry::v2::ConfigMessage>>);

}  // namespace tarvo::marmalade::sender
