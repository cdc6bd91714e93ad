/*
 * Creates spans, links them into traces through the Context, and reports their start and end to
 * span processors. A provider makes tracers and a tracer makes spans, and the provider's processor
 * list is passed down to each of them. Start looks for a parent in the context and returns a new
 * context carrying the new span, so nesting follows from passing that context on. The no-op family
 * offers the same interfaces without recording, and serves as the global provider until another is
 * set. DefaultTraceable caches one tracer and drops it when its provider, name or options are set
 * anew.
 */
#include "corelib/tracer/tracer.h"

#include <atomic>

#include "corelib/core/random.h"

namespace tarvo::tracer {
namespace {

// The value a context carries for its span.
struct CarriedSpan {
  // Wrapping the pointer in a type private to this file gives the context lookup a type that other
  // code cannot name.
  SpanPtr span;
};

// Its ids are all zero, which RecordingTracer::Start reads as "no parent": a span started beneath
// it begins a new trace.
class NoopSpan final : public Span {
 public:
  void SetAttribute(const std::string& /*key*/, AttributeValue /*value*/) override {}
  void AddEvent(const std::string& /*name*/, std::map<std::string, std::string> /*attributes*/,
                std::optional<std::chrono::system_clock::time_point> /*time*/) override {}
  void RecordError(const Status& /*status*/) override {}
  void End() override {}
  bool IsRecording() const override { return false; }
  TraceID Trace() const override { return {}; }
  SpanID ID() const override { return {}; }
  SpanID Parent() const override { return {}; }
};

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, SpanPtr> Start(const Context& ctx, const std::string& /*name*/,
                                    const SpanStartOptions& /*options*/) override {
    // The context keeps whatever span it carried, so children of a recording
    // span under a no-op tracer still find their parent.
    return {ctx, std::make_shared<NoopSpan>()};
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  TracerPtr GetTracer(const std::string& /*name*/, const std::vector<TracerOption>& /*options*/) override {
    return std::make_shared<NoopTracer>();
  }
};

// Fills the id eight bytes per random draw, lowest byte first: id[9] takes bits 8 to 15 of the
// second draw.
template <class Id>
Id RandomID() {
  Id id{};
  do {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i % 8 == 0) {
        bits = core::Random64();
      }
      id[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
    }
  } while (id == Id{});  // an all-zero id means "none"
  return id;
}

// Collects data until End, after which changes are ignored. One mutex guards the changes, so
// several threads may use the same span.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(SpanData data, std::vector<std::shared_ptr<SpanProcessor>> processors)
      : data_(std::move(data)), processors_(std::move(processors)) {}
  ~RecordingSpan() override = default;

  void SetAttribute(const std::string& key, AttributeValue value) override {
    const core::MutexLock lock(mu_);
    if (!ended_) {
      data_.attributes[key] = std::move(value);
    }
  }
  void AddEvent(const std::string& name, std::map<std::string, std::string> attributes,
                std::optional<std::chrono::system_clock::time_point> time) override {
    // The event is built before the lock is taken, which keeps the clock read and the string copy
    // out of the locked part.
    SpanEvent event{name, time.value_or(std::chrono::system_clock::now()), std::move(attributes)};
    const core::MutexLock lock(mu_);
    if (!ended_) {
      data_.events.push_back(std::move(event));
    }
  }
  void RecordError(const Status& status) override {
    // A status that holds success has no error to record.
    if (status) {
      return;
    }
    const core::MutexLock lock(mu_);
    if (!ended_) {
      data_.errors.push_back(status.error().what());
    }
  }
  void End() override {
    SpanData finished;
    {
      // The flag and the copy are made under one lock, so of several End calls just the first gets
      // through and the copy includes each change accepted before it. The processors run after the
      // lock is released; an OnEnd that asked this span whether it is recording would otherwise
      // block on mu_.
      const core::MutexLock lock(mu_);
      if (ended_) {
        return;
      }
      ended_ = true;
      data_.end = std::chrono::system_clock::now();
      finished = data_;
    }
    for (const auto& processor : processors_) {
      processor->OnEnd(finished);
    }
  }
  bool IsRecording() const override {
    const core::MutexLock lock(mu_);
    return !ended_;
  }
  TraceID Trace() const override { return data_.traceID; }
  SpanID ID() const override { return data_.spanID; }
  SpanID Parent() const override { return data_.parentID; }

 private:
  mutable core::Mutex mu_;
  // Its ids are fixed at construction and read without mu_; its attributes
  // and end change under mu_ until the span ends.
  SpanData data_;
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  const std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

class RecordingTracer final : public Tracer {
 public:
  RecordingTracer(std::string name, std::vector<std::shared_ptr<SpanProcessor>> processors)
      : name_(std::move(name)), processors_(std::move(processors)) {}

  std::pair<Context, SpanPtr> Start(const Context& ctx, const std::string& name,
                                    const SpanStartOptions& options) override {
    SpanData data;
    data.name = name;
    data.tracerName = name_;
    data.attributes = options.attributes;
    data.start = std::chrono::system_clock::now();
    data.spanID = RandomID<SpanID>();
    const SpanPtr parent = options.newRoot ? nullptr : SpanFromContext(ctx);
    // With a usable parent the span joins its trace: the trace id is copied and the parent's span
    // id becomes parentID. With none, with newRoot set, or under a no-op span, it gets a fresh
    // trace id and parentID stays as SpanData sets it.
    if (parent != nullptr && parent->ID() != SpanID{}) {
      data.traceID = parent->Trace();
      data.parentID = parent->ID();
    } else {
      data.traceID = RandomID<TraceID>();
    }
    // Copied before data is moved into the span, because the processors are given this copy below.
    const SpanData started = data;
    auto span = std::make_shared<RecordingSpan>(std::move(data), processors_);
    // Runs before the span is returned, so processors hear of the start before the caller can end
    // the span.
    for (const auto& processor : processors_) {
      processor->OnStart(started);
    }
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  const std::string name_;
  const std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

class RecordingProvider final : public TracerProvider {
 public:
  explicit RecordingProvider(std::vector<std::shared_ptr<SpanProcessor>> processors)
      : processors_(std::move(processors)) {}
  TracerPtr GetTracer(const std::string& name, const std::vector<TracerOption>& /*options*/) override {
    return std::make_shared<RecordingTracer>(name, processors_);
  }

 private:
  const std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

// Holds the process-wide provider, which is never null: it begins as the no-op one, and
// SetGlobalProvider replaces null with that one too.
struct Global {
  core::Mutex mu;
  ProviderPtr provider TARVO_GUARDED_BY(mu) = NoopProvider();
};

Global& TheGlobal() {
  // Never deleted, so code that runs during static destruction can still reach the mutex and the
  // provider.
  static auto* global = new Global();  // used until the process ends
  return *global;
}

}  // namespace

std::string TraceIDString(const TraceID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (const std::uint8_t byte : id) {
    // High half first, so the byte 0x0a is written as "0a" and the text has two characters per
    // byte.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

SpanPtr SpanFromContext(const Context& ctx) {
  auto carried = ctx.value<CarriedSpan>();
  // Null when the context carries no span, so callers must check before using the result.
  return carried ? carried->span : nullptr;
}

Context ContextWithSpan(const Context& ctx, SpanPtr span) {
  return WithValue(ctx, std::make_shared<CarriedSpan>(CarriedSpan{std::move(span)}));
}

ProviderPtr NewProvider(std::vector<std::shared_ptr<SpanProcessor>> processors) {
  return std::make_shared<RecordingProvider>(std::move(processors));
}

ProviderPtr NoopProvider() {
  static const ProviderPtr provider = std::make_shared<NoopTracerProvider>();
  return provider;
}

ProviderPtr GlobalProvider() {
  Global& global = TheGlobal();
  const core::MutexLock lock(global.mu);
  // The returned shared_ptr is copied under the lock and keeps the provider alive for the caller
  // even if another one is set meanwhile.
  return global.provider;
}

void SetGlobalProvider(ProviderPtr provider) {
  Global& global = TheGlobal();
  const core::MutexLock lock(global.mu);
  global.provider = provider ? std::move(provider) : NoopProvider();
}

void DefaultTraceable::SetProvider(ProviderPtr provider) {
  // tracerLock_ is taken before the lock of the single setting, here and in the other setters.
  // tracerLocked follows the same order when it reads the settings, so the two paths cannot
  // deadlock on each other.
  const core::MutexLock tracer(tracerLock_);
  const core::WriterLock lock(providerLock_);
  // Setting the same provider again keeps the cached tracer; a different one drops it, and the
  // next use builds a new one.
  if (provider != provider_) {
    provider_ = std::move(provider);
    tracer_.reset();
  }
}

ProviderPtr DefaultTraceable::Provider() {
  const core::ReaderLock lock(providerLock_);
  // Without a provider of its own the object asks for the global one. That happens when the tracer
  // is built, so a tracer already cached stays in use after the global provider changes.
  return provider_ ? provider_ : GlobalProvider();
}

void DefaultTraceable::SetTracerName(std::string name) {
  const core::MutexLock tracer(tracerLock_);
  const core::WriterLock lock(nameLock_);
  if (name != name_) {
    name_ = std::move(name);
    tracer_.reset();
  }
}

std::string DefaultTraceable::TracerName() {
  const core::ReaderLock lock(nameLock_);
  return name_.empty() ? kDefaultTracerName : name_;
}

void DefaultTraceable::SetTracerOptions(std::vector<TracerOption> options) {
  const core::MutexLock tracer(tracerLock_);
  const core::WriterLock lock(tOptsLock_);
  tOpts_ = std::move(options);
  // The options are not compared with the old ones, so each call drops the cached tracer.
  tracer_.reset();
}

std::vector<TracerOption> DefaultTraceable::TracerOptions() {
  const core::ReaderLock lock(tOptsLock_);
  return tOpts_;
}

// The caller must hold tracerLock_, which guards tracer_. The getters called here take only the
// locks of the settings and the global provider, never tracerLock_ again.
TracerPtr DefaultTraceable::tracerLocked() {
  if (tracer_ == nullptr) {
    tracer_ = Provider()->GetTracer(TracerName(), TracerOptions());
  }
  return tracer_;
}

TracerPtr DefaultTraceable::Tracer() {
  const core::MutexLock lock(tracerLock_);
  return tracerLocked();
}

std::pair<Context, SpanPtr> DefaultTraceable::StartSpan(const Context& ctx, const std::string& name,
                                                        const SpanStartOptions& options) {
  const core::MutexLock lock(tracerLock_);
  return tracerLocked()->Start(ctx, name, options);
}

Status DefaultTraceable::WithSpan(const Context& ctx, const std::string& name,
                                  const std::function<Status(const Context&)>& op, const SpanStartOptions& options) {
  // Tracer() releases tracerLock_ before it returns, so op runs without it and may start further
  // spans on this same object. Passing span_ctx on makes those spans children of this one when the
  // tracer records.
  auto [span_ctx, span] = Tracer()->Start(ctx, name, options);
  Status result = op(span_ctx);
  span->End();
  return result;
}

}  // namespace tarvo::tracer
