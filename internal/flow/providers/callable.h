// Callable skeletons the flow runtimes share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/providers/scoped.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/thread_context.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers {

// A callable symbol whose symbol part is a DefaultSymbol.
class SymbolCallable : public types::DefaultSymbol, public types::CallableSymbol, public tracer::DefaultTraceable {
 public:
  types::SymbolChildrenPtr Children() override { return DefaultSymbol::Children(); }
  std::string Hash() override { return DefaultSymbol::Hash(); }
  std::string Name() override { return DefaultSymbol::Name(); }
  types::SymbolPtr Parent() override { return DefaultSymbol::Parent(); }
  std::string Path() override { return DefaultSymbol::Path(); }
  void SetChildren(types::SymbolChildrenPtr c) override { DefaultSymbol::SetChildren(std::move(c)); }
  void SetHash(std::string h) override { DefaultSymbol::SetHash(std::move(h)); }
  void SetName(std::string n) override { DefaultSymbol::SetName(std::move(n)); }
  void SetParent(const types::SymbolPtr& p) override { DefaultSymbol::SetParent(p); }
  void SetPath(std::string p) override { DefaultSymbol::SetPath(std::move(p)); }
};

// The texts of a FunctionCallable's failures and its trace entry. Each
// format takes the callable's name and hash (the trace only the name).
struct FunctionCallTexts {
  const char* instanceGone;  // the error when the instance is gone
  const char* calling;       // wraps a gone instance or a done context
  const char* mapFailure;    // wraps a failure to map the arguments
  const char* trace;         // the trace entry's message
  bool nodeAttribute;        // whether the span names the parent node
};

// The callable of one native function of a runtime instance. The instance
// type offers Loader(), Log, ProviderLog and the signature mapping of a
// DefaultProviderInstance. WeakT is the weak handle of the instance, the
// core::WeakRef its one owner's factory hands out; a call holds the
// instance until it returns.
template <class InstanceT, class WeakT>
class FunctionCallable : public SymbolCallable {
 public:
  FunctionCallable(WeakT instance, NativeFunction fn, const FunctionCallTexts& texts)
      : i_(std::move(instance)),
        target_(std::move(fn.target)),
        sig_(std::make_shared<const types::DefaultSignature>(std::move(fn.In), std::move(fn.Out))),
        texts_(&texts) {}

  std::shared_ptr<const types::Signature> GetSignature() override { return sig_; }

  Result<types::Value> Call(const Context& ctx, const types::ValueList& args) override {
    auto i = i_.lock();
    const std::string name = Name();
    const std::string hash = Hash();
    if (!i) {
      return Fail(Error(texts_->instanceGone), fmt::runtime(texts_->calling), name, hash);
    }
    const WaitGroupCount count(i->Loader().WG());
    if (ctx.done()) {
      return Fail(ctx.status().error(), fmt::runtime(texts_->calling), name, hash);
    }
    const std::uint32_t tid = types::ThreadIDFromContext(ctx).value_or(0);
    const std::uint32_t ptid = types::ParentThreadIDFromContext(ctx).value_or(0);
    const std::string path = Path();

    tracer::SpanStartOptions options;
    options.attributes = {{types::ThreadIDTracingAttribute, static_cast<std::int64_t>(tid)},
                          {types::ParentThreadIDTracingAttribute, static_cast<std::int64_t>(ptid)},
                          {types::ResourceNameTracingAttribute, path}};
    if (texts_->nodeAttribute) {
      if (auto parent = Parent()) {
        options.attributes[types::NodeTracingAttribute] = parent->Name();
      }
    }
    auto [spanCtx, span] = StartSpan(ctx, name, options);
    const SpanEnd end{span};

    const logging::Logger callLog = i->Loader().WithDebugEntries(i->Log.with({}), path, name);
    const Context callCtx = types::ContextWithLogger(spanCtx, callLog);

    auto inputs = i->MappedInputsForCallSignature(types::Value::OfContext(callCtx), *sig_, args);
    if (!inputs) {
      return Fail(inputs.error(), fmt::runtime(texts_->mapFailure), name, hash);
    }
    if (i->ProviderLog.enabled(logging::Severity::kTrace)) {
      i->ProviderLog.trace(fmt::format(fmt::runtime(texts_->trace), name), {{"threadID", tid},
                                                                           {"parentThreadID", ptid},
                                                                           {"resource", path},
                                                                           {"name", name},
                                                                           {"hash", hash}});
    }
    types::ValueList results = target_(callCtx, *inputs);
    return i->MappedOutputsForCallSignature(*sig_, results);
  }

 private:
  // Held weakly: the loader owns the instance and the registry, and the
  // registry owns this callable.
  WeakT i_;
  NativeFunction::Target target_;
  std::shared_ptr<const types::DefaultSignature> sig_;
  const FunctionCallTexts* texts_;  // static texts of the provider
};

// Registers fn as a CallableT of the instance under the loader, with the
// loader's tracer and the callable's address as its hash; refuses what
// CheckNativeFunction refuses, its texts tagged with tag; instance is what
// the CallableT is made from (the instance's weak handle).
template <class CallableT, class HandleT>
Result<types::SymbolPtr> RegisterFunctionCallable(const HandleT& instance, types::FlowLoader& ld,
                                                  const types::SymbolPtr& parent, const std::string& name,
                                                  const std::string& path, NativeFunction fn, const char* tag) {
  if (Status s = CheckNativeFunction(fn, tag); !s) {
    return Fail(s.error());
  }
  auto callable = std::make_shared<CallableT>(instance, std::move(fn));
  callable->SetProvider(ld.GetTracerProvider());
  callable->SetTracerName(ld.GetTracerName());
  callable->SetHash(fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(callable.get())));
  return ld.Register(parent, name, path, callable);
}

}  // namespace tarvo::flow::providers
