#include "marmalade/sender/sender.h"

#include <atomic>
#include <optional>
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
    activeSources_[source] = core::WallClock::now();
  }

  std::vector<std::string> AuditSources() override {
    const auto now = core::WallClock::now();
    std::vector<std::string> out;
    const core::MutexLock lock(activeSourcesLock_);
    for (auto it = activeSources_.begin(); it != activeSources_.end();) {
      if (now - it->second > kActiveSourceWindow) {
        it = activeSources_.erase(it);
      } else {
        out.push_back(it->first);
        ++it;
      }
    }
    return out;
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
      } else {
        msg = std::move(item->msg);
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
          unsubscribed_.erase(source);
          wanted.push_back(source);
        } else if (unsubscribed_.insert(source).second) {
          wanted.push_back(source);
        }
      }
      if (!wanted.empty()) {
        auto msg = Message<ConfigMessage>(op, wanted);
        const auto text = msg.ShortDebugString();
        log.info("config channel message sending out", {{"configMsg", text}});
        // The outbox has no bound: this never waits, and keeps the order of
        // the requests under the lock.
        if (ctx_.done() || !outbox_.send(Item{.msg = std::move(msg)})) {
          for (const auto& source : wanted) {
            if (unsubscribe) {
              unsubscribed_.erase(source);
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
  std::map<std::string, core::WallClock::time_point> activeSources_ TARVO_GUARDED_BY(activeSourcesLock_);
  core::Mutex pendingLock_;
  // Sources the agent was told to stop (an "unsubscribe" written or in the
  // outbox) and not asked for again since: a message of such a source that
  // still comes (one already under way, or a flood nobody takes) is asked
  // to stop only once, until a "subscribe" asks for it again.
  std::set<std::string> unsubscribed_ TARVO_GUARDED_BY(pendingLock_);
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
