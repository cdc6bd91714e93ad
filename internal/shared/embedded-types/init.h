// The initialisation contracts of the capability parts, one per part, and
// InitEmbeddedTypes, which gives every part a component embeds its
// component's context; and the stop contracts of the parts that run tasks,
// with StopEmbeddedTypes, which stops them.
//
// A part needs the component's context (which carries the component's
// dependency registry) before it can work. The component factory builds the
// component and then, before registering it:
//
//   embedded_types::InitEmbeddedTypes(*component, ctx);
//
// which finds each part through its contract (a cross-cast of the component)
// and initialises it, always in the order of the contracts below.
//
// A part's tasks (the service part's call handlers, the telemetry source
// part's expiry task) may call into the component, whose own members are
// destroyed before the parts it inherits. So the parts are stopped while the
// whole component still stands: the component factory hands out each
// component under a reference whose release, when it is the last one, runs
//
//   embedded_types::StopEmbeddedTypes(*component);
//
// before the component is destroyed. No component stops its parts by hand.
#pragma once

#include <type_traits>

#include "corelib/core/context.h"

namespace tarvo::embedded_types {

// Answered by a component that embeds DefaultSourcer.
class DefaultSourcerInitializer {
 public:
  virtual ~DefaultSourcerInitializer() = default;
  virtual void DefaultSourcerInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultAdvertisingSourcer.
class DefaultAdvertisingSourcerInitializer {
 public:
  virtual ~DefaultAdvertisingSourcerInitializer() = default;
  virtual void DefaultAdvertisingSourcerInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultCallable, also through a
// telemetry source part, which embeds one.
class DefaultCallableInitializer {
 public:
  virtual ~DefaultCallableInitializer() = default;
  virtual void DefaultCallableInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultControllable.
class DefaultControllableInitializer {
 public:
  virtual ~DefaultControllableInitializer() = default;
  virtual void DefaultControllableInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultInstrumented.
class DefaultInstrumentedInitializer {
 public:
  virtual ~DefaultInstrumentedInitializer() = default;
  virtual void DefaultInstrumentedInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultPlatformer.
class DefaultPlatformerInitializer {
 public:
  virtual ~DefaultPlatformerInitializer() = default;
  virtual void DefaultPlatformerInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultSpotGrapher.
class DefaultSpotGrapherInitializer {
 public:
  virtual ~DefaultSpotGrapherInitializer() = default;
  virtual void DefaultSpotGrapherInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultNetworker (also through
// networker::DefaultGRPCNetworker).
class DefaultNetworkerInitializer {
 public:
  virtual ~DefaultNetworkerInitializer() = default;
  virtual void DefaultNetworkerInit(const Context& ctx) = 0;
};

// Answered by a component that embeds DefaultCallable (also through a
// telemetry source part): ends the calls in progress and joins their
// handlers, and stops the task that clears the definitions.
class DefaultCallableStopper {
 public:
  virtual ~DefaultCallableStopper() = default;
  virtual void DefaultCallableStop() = 0;
};

// Answered by a component that embeds DefaultSourcer: stops the part's task
// and the expiries of its definitions.
class DefaultSourcerStopper {
 public:
  virtual ~DefaultSourcerStopper() = default;
  virtual void DefaultSourcerStop() = 0;
};

// Initialises every part the component embeds with ctx, in this order:
// telemetry source, advertising source, service, control, instrumentation,
// platform identity, Spot map access, networker. Runs once, on the task that
// builds the component, before the component is registered or run.
template <class Component>
void InitEmbeddedTypes(Component& component, const Context& ctx) {
  static_assert(std::is_polymorphic_v<Component>, "the parts are found through the component's dynamic type");
  if (auto* p = dynamic_cast<DefaultSourcerInitializer*>(&component)) {
    p->DefaultSourcerInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultAdvertisingSourcerInitializer*>(&component)) {
    p->DefaultAdvertisingSourcerInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultCallableInitializer*>(&component)) {
    p->DefaultCallableInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultControllableInitializer*>(&component)) {
    p->DefaultControllableInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultInstrumentedInitializer*>(&component)) {
    p->DefaultInstrumentedInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultPlatformerInitializer*>(&component)) {
    p->DefaultPlatformerInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultSpotGrapherInitializer*>(&component)) {
    p->DefaultSpotGrapherInit(ctx);
  }
  if (auto* p = dynamic_cast<DefaultNetworkerInitializer*>(&component)) {
    p->DefaultNetworkerInit(ctx);
  }
}

// Stops every part of the component that runs tasks, the service part's
// handlers first (they may read the source part's tables), then the source
// part. Parts keep working afterwards, except that new calls start with an
// ended context and definitions no longer expire. Idempotent. When it runs
// on one of the component's own handler tasks (that handler released the
// last reference), it stops and joins the others and leaves that one to
// return.
template <class Component>
void StopEmbeddedTypes(Component& component) {
  static_assert(std::is_polymorphic_v<Component>, "the parts are found through the component's dynamic type");
  if (auto* p = dynamic_cast<DefaultCallableStopper*>(&component)) {
    p->DefaultCallableStop();
  }
  if (auto* p = dynamic_cast<DefaultSourcerStopper*>(&component)) {
    p->DefaultSourcerStop();
  }
}

}  // namespace tarvo::embedded_types
