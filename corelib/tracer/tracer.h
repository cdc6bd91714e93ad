// Tracing: spans with 8-byte ids (16-byte trace ids), carried in a Context, made by tracers of a
// provider, and DefaultTraceable, the holder an object embeds to keep its own
// tracing set-up.
//
//   auto provider = tracer::NewProvider({recorder});            // synchronous processors
//   holder.SetProvider(provider);
//   holder.SetTracerName("gateway");
//   auto [ctx2, span] = holder.StartSpan(ctx, "call", {});
//   span->SetAttribute("bytes", std::int64_t{12});
//   span->End();
//
//   Status s = holder.WithSpan(ctx, "call", [&](const Context& c) { return work(c); }, {});
//
// A span started under a context that carries a span is that span's child
// (same trace id, parent id set). The process-wide global provider is the
// no-op provider unless SetGlobalProvider changes it: its spans record
// nothing and carry no ids.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::tracer {

using SpanID = std::array<std::uint8_t, 8>;
using TraceID = std::array<std::uint8_t, 16>;
// A text alternative is chosen for string literals, never the boolean one.
using AttributeValue = std::variant<std::int64_t, std::string, bool>;

// Something that happened during a span: a name, when, and text attributes.
struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::map<std::string, std::string> attributes;
  bool operator==(const SpanEvent&) const = default;
};

// The trace id as 32 lower-case hexadecimal characters (all zeros for none).
std::string TraceIDString(const TraceID& id);

// What a finished span records.
struct SpanData {
  std::string name;
  std::string tracerName;
  TraceID traceID{};
  SpanID spanID{};
  SpanID parentID{};  // all zero for a root span
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::map<std::string, AttributeValue> attributes;
  std::vector<SpanEvent> events;  // in the order they were added
  std::vector<std::string> errors;  // the texts of the recorded errors, in order
};

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(const std::string& key, AttributeValue value) = 0;
  // Adds an event at the given time, or now when none is given.
  virtual void AddEvent(const std::string& name, std::map<std::string, std::string> attributes = {},
                        std::optional<std::chrono::system_clock::time_point> time = std::nullopt) = 0;
  // Records a failure; a success records nothing.
  virtual void RecordError(const Status& status) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
  virtual bool IsRecording() const = 0;
  // The span's ids and parent (all zero for a no-op span).
  virtual TraceID Trace() const = 0;
  virtual SpanID ID() const = 0;
  virtual SpanID Parent() const = 0;
};
using SpanPtr = std::shared_ptr<Span>;

// The span a context carries, or none.
SpanPtr SpanFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, SpanPtr span);

struct TracerOption {
  std::string instrumentationVersion;
  std::string schemaURL;
  bool operator==(const TracerOption&) const = default;
};

struct SpanStartOptions {
  std::map<std::string, AttributeValue> attributes;
  bool newRoot = false;  // ignore the context's span
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A new span, child of the context's span unless newRoot; the returned
  // context carries it.
  virtual std::pair<Context, SpanPtr> Start(const Context& ctx, const std::string& name,
                                            const SpanStartOptions& options) = 0;
};
using TracerPtr = std::shared_ptr<Tracer>;

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual TracerPtr GetTracer(const std::string& name, const std::vector<TracerOption>& options) = 0;
};
using ProviderPtr = std::shared_ptr<TracerProvider>;

// Called with each span when it starts and when it ends, synchronously, on
// the task that starts or ends it. At the start the data holds the span's
// name, ids, parent, start time and the attributes given to Start (its end
// is the zero time point). A processor that needs no starts keeps the
// default OnStart.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(const SpanData& /*span*/) {}
  virtual void OnEnd(const SpanData& span) = 0;
};

// A provider whose spans record, with random ids, and hand each span to
// every processor in order when it starts and when it ends.
ProviderPtr NewProvider(std::vector<std::shared_ptr<SpanProcessor>> processors);
// The provider whose tracers make spans that record nothing.
ProviderPtr NoopProvider();

ProviderPtr GlobalProvider();
void SetGlobalProvider(ProviderPtr provider);

// The default tracer name of a holder without one.
inline constexpr const char* kDefaultTracerName = "tarvo/corelib/tracer";

// The tracing set-up an object embeds: a provider, a tracer name and tracer
// options, each settable at any time, and a tracer made from them on first
// use and dropped whenever one of them changes. The zero holder uses the
// global provider of the moment and the default name.
class DefaultTraceable {
 public:
  void SetProvider(ProviderPtr provider);
  ProviderPtr Provider();
  void SetTracerName(std::string name);
  std::string TracerName();
  void SetTracerOptions(std::vector<TracerOption> options);
  std::vector<TracerOption> TracerOptions();
  TracerPtr Tracer();
  // The caller ends the span.
  std::pair<Context, SpanPtr> StartSpan(const Context& ctx, const std::string& name,
                                        const SpanStartOptions& options = {});
  // Runs op with the span's context and ends the span after it, failed or
  // not; returns op's result. op may start spans on this holder.
  Status WithSpan(const Context& ctx, const std::string& name, const std::function<Status(const Context&)>& op,
                  const SpanStartOptions& options = {});

 private:
  TracerPtr tracerLocked() TARVO_REQUIRES(tracerLock_);

  ProviderPtr provider_ TARVO_GUARDED_BY(providerLock_);
  core::SharedMutex providerLock_;
  TracerPtr tracer_ TARVO_GUARDED_BY(tracerLock_);
  core::Mutex tracerLock_;
  std::vector<TracerOption> tOpts_ TARVO_GUARDED_BY(tOptsLock_);
  core::SharedMutex tOptsLock_;
  std::string name_ TARVO_GUARDED_BY(nameLock_);
  core::SharedMutex nameLock_;
};

}  // namespace tarvo::tracer
