// The native module "loader": how scripts reach the flow instance they run
// in (its symbol registry, its globals, cancellable contexts, identifiers)
// and turn their classes into constructors that flows call.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/flow/providers/js/js.h"
#include "internal/flow/providers/native_function.h"

namespace tarvo::flow::providers::js {
namespace {

using types::SymbolPtr;
using types::Value;

constexpr const char* kMark = "$nativeSymbol";

// A script class instance seen as a symbol: every operation reads the
// object's mark again, so a script that replaces the mark is followed.
class ScriptObjectSymbol final : public types::Symbol {
 public:
  explicit ScriptObjectSymbol(vm::Value object) : object_(std::move(object)) {}
  types::SymbolChildrenPtr Children() override {
    auto s = mark();
    return s ? s->Children() : nullptr;
  }
  std::string Hash() override {
    auto s = mark();
    return s ? s->Hash() : std::string();
  }
  std::string Name() override {
    auto s = mark();
    return s ? s->Name() : std::string();
  }
  SymbolPtr Parent() override {
    auto s = mark();
    return s ? s->Parent() : nullptr;
  }
  std::string Path() override {
    auto s = mark();
    return s ? s->Path() : std::string();
  }
  void SetChildren(types::SymbolChildrenPtr c) override {
    if (auto s = mark()) s->SetChildren(std::move(c));
  }
  void SetHash(std::string h) override {
    if (auto s = mark()) s->SetHash(std::move(h));
  }
  void SetName(std::string n) override {
    if (auto s = mark()) s->SetName(std::move(n));
  }
  void SetParent(const SymbolPtr& p) override {
    if (auto s = mark()) s->SetParent(p);
  }
  void SetPath(std::string p) override {
    if (auto s = mark()) s->SetPath(std::move(p));
  }

 private:
  SymbolPtr mark() {
    if (!object_.alive()) {
      return nullptr;
    }
    vm::Runtime* rt = object_.runtime();
    SymbolPtr out;
    rt->Do([&] { out = NativeSymbolOf(*rt, object_); });
    return out;
  }
  vm::Value object_;
};

std::string TextOf(const vm::Value& v) {
  if (v.IsNullish()) {
    return {};
  }
  auto t = v.ToText();
  return t ? *t : std::string();
}

const vm::Value& Arg(const std::vector<vm::Value>& args, std::size_t n) {
  static const vm::Value kNone;
  return n < args.size() ? args[n] : kNone;
}

Result<Context> ContextOf(const vm::Value& v) {
  Value flow = FromHost(v.Export());
  if (auto ctx = flow.context()) {
    return *ctx;
  }
  return Fail("js; argument is not a context");
}

bool IsNull(const vm::Value& v) { return v.valid() && v.Export().is_null(); }

// Marks a registered object with its symbol, hidden and fixed, unless it is
// marked already; the object's refusal (frozen, not extensible) is returned.
Status AttachNativeSymbol(Instance& i, vm::Runtime& rt, const vm::Value& target, const SymbolPtr& symbol) {
  if (!target.IsObject() || symbol == nullptr) {
    return Ok();
  }
  auto existing = target.Get(kMark);
  if (existing && !existing->IsNullish()) {
    return Ok();
  }
  auto mark = ToScript(i, rt, SymbolValue(symbol));
  if (!mark) {
    return Fail(mark.error());
  }
  return target.Define(kMark, *mark, 0);
}

void LogUnmarkedRegistration(const logging::Logger& log, const std::string& name, const Status& s) {
  if (!s) {
    log.debug("registered value could not be marked with its symbol; it will not resolve as a scope",
              {{"error", s.error().what()}, {"name", name}});
  }
}

Result<std::shared_ptr<Callable>> NewCallable(Instance& i, const vm::Value& fn) {
  if (!fn.IsFunction()) {
    return Fail("js; target not a function");
  }
  auto cs = std::make_shared<Callable>(i.Weak(), fn);
  cs->SetProvider(i.Loader().GetTracerProvider());
  cs->SetTracerName(i.Loader().GetTracerName());
  cs->SetHash(AddressHash(cs.get()));
  return cs;
}

using Fn = std::function<Result<vm::Value>(Instance& i, vm::Runtime& rt, const vm::Value& self,
                                           const std::vector<vm::Value>& args)>;

// A member of the module: the instance is held weakly, as the interpreter
// lives in it.
Status Member(const core::WeakRef<Instance>& weak, vm::Runtime& rt, const vm::Value& object, const char* name, Fn fn) {
  auto made = rt.NewFunction(name, [weak, fn = std::move(fn)](vm::Runtime& r, const vm::Value& self,
                                                              const std::vector<vm::Value>& args) -> Result<vm::Value> {
    auto i = weak.lock();
    if (!i) {
      return Fail("js runtime instance is gone");
    }
    return fn(*i, r, self, args);
  });
  if (!made) {
    return Fail(made.error());
  }
  return object.Define(name, *made, vm::Value::kPlain);
}

Result<vm::Value> ToScriptOrFail(Instance& i, vm::Runtime& rt, const Value& v) { return ToScript(i, rt, v); }

std::vector<std::string> Names(const std::vector<vm::Value>& args, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t n = from; n < args.size(); ++n) {
    out.push_back(TextOf(args[n]));
  }
  return out;
}

// ---- the registry ("$ld") -------------------------------------------------

Result<vm::Value> Register(Instance& i, vm::Runtime& rt, const vm::Value&, const std::vector<vm::Value>& args) {
  const SymbolPtr parent = ConvertScopeToSymbol(rt, Arg(args, 0));
  const std::string name = TextOf(Arg(args, 1));
  const vm::Value& target = Arg(args, 2);
  SymbolPtr symbol = NativeSymbolOf(rt, target);
  if (symbol == nullptr) {
    auto plain = std::make_shared<Symbol>();
    plain->SetHash(AddressHash(plain.get()));
    symbol = plain;
  }
  auto registered = i.Loader().Register(parent, name, kSymbolPath, symbol);
  if (!registered) {
    return Fail(registered.error());
  }
  LogUnmarkedRegistration(i.ProviderLog, name, AttachNativeSymbol(i, rt, target, symbol));
  return ToScriptOrFail(i, rt, SymbolValue(*registered));
}

Result<vm::Value> RegisterCallable(Instance& i, vm::Runtime& rt, const vm::Value&,
                                   const std::vector<vm::Value>& args) {
  const SymbolPtr parent = ConvertScopeToSymbol(rt, Arg(args, 0));
  const std::string name = TextOf(Arg(args, 1));
  const vm::Value& fn = Arg(args, 2);
  auto cs = NewCallable(i, fn);
  if (!cs) {
    return Fail(cs.error());
  }
  auto registered = i.Loader().Register(parent, name, kSymbolPath, *cs);
  if (!registered) {
    return Fail(registered.error());
  }
  LogUnmarkedRegistration(i.ProviderLog, name, AttachNativeSymbol(i, rt, fn, *cs));
  return ToScriptOrFail(i, rt, SymbolValue(*registered));
}

Result<vm::Value> Wrapped(Instance& i, vm::Runtime& rt, const Result<std::shared_ptr<types::CallableSymbol>>& found) {
  if (!found) {
    return Fail(found.error());
  }
  return rt.ToScript(CallableToHost(i, *found));
}

// ---- classes ---------------------------------------------------------------

// Registers the instance a construct function made and gives it its
// symbol's operations.
Status DefineSymbolOperations(Instance& i, vm::Runtime& rt, const vm::Value& object, const SymbolPtr& symbol) {
  std::weak_ptr<types::Symbol> weak = symbol;
  struct Op {
    const char* name;
    std::function<Result<vm::Value>(vm::Runtime&, const std::shared_ptr<types::Symbol>&, const std::vector<vm::Value>&)>
        fn;
  };
  auto text = [](std::string (types::Symbol::*get)()) {
    return [get](vm::Runtime& r, const std::shared_ptr<types::Symbol>& s, const std::vector<vm::Value>&) {
      return r.ToScript(((*s).*get)());
    };
  };
  auto set = [](void (types::Symbol::*put)(std::string)) {
    return [put](vm::Runtime& r, const std::shared_ptr<types::Symbol>& s, const std::vector<vm::Value>& args) {
      ((*s).*put)(TextOf(Arg(args, 0)));
      return Result<vm::Value>(r.Undefined());
    };
  };
  const core::WeakRef<Instance> inst = i.Weak();
  const std::vector<Op> ops{
      {"hash", text(&types::Symbol::Hash)},
      {"name", text(&types::Symbol::Name)},
      {"parent",
       [inst](vm::Runtime& r, const std::shared_ptr<types::Symbol>& s, const std::vector<vm::Value>&)
           -> Result<vm::Value> {
         auto self = inst.lock();
         auto parent = s->Parent();
         if (!self || parent == nullptr) {
           return r.ToScript(nullptr);
         }
         return ToScript(*self, r, SymbolValue(parent));
       }},
      {"path", text(&types::Symbol::Path)},
      {"setHash", set(&types::Symbol::SetHash)},
      {"setName", set(&types::Symbol::SetName)},
      {"setParent",
       [](vm::Runtime& r, const std::shared_ptr<types::Symbol>& s, const std::vector<vm::Value>& args) {
         s->SetParent(ConvertScopeToSymbol(r, Arg(args, 0)));
         return Result<vm::Value>(r.Undefined());
       }},
      {"setPath", set(&types::Symbol::SetPath)},
  };
  for (const Op& op : ops) {
    auto fn = rt.NewFunction(op.name, [weak, f = op.fn](vm::Runtime& r, const vm::Value&,
                                                         const std::vector<vm::Value>& args) -> Result<vm::Value> {
      auto s = weak.lock();
      if (s == nullptr) {
        return r.Undefined();
      }
      return f(r, s, args);
    });
    if (!fn) {
      return Fail(fn.error());
    }
    // An object that refuses the definition keeps its own property.
    (void)object.Define(op.name, *fn, vm::Value::kEnumerable);
  }
  return Ok();
}

// The function behind a class's constructor symbol: (context, parent, name).
Result<vm::Value> ConstructInstance(Instance& i, vm::Runtime& rt, const vm::Value& cls, const std::string& className,
                                    const std::vector<vm::Value>& args) {
  const std::string name = TextOf(Arg(args, 2));
  if (name.empty()) {
    return Fail("name is invalid");
  }
  auto object = cls.Construct({});
  if (!object) {
    return Fail("could not create instance of {}", className);
  }
  auto symbol = std::make_shared<Symbol>();
  symbol->SetHash(AddressHash(symbol.get()));
  // The constructor convention: an absent parent is the registry's root.
  const vm::Value& parentArg = Arg(args, 1);
  const SymbolPtr parent = parentArg.IsNullish() ? nullptr : ConvertScopeToSymbol(rt, parentArg);
  auto registered = i.Loader().Register(parent, name, kSymbolPath, symbol);
  if (!registered) {
    return Fail(registered.error());
  }
  auto mark = ToScript(i, rt, SymbolValue(symbol));
  if (!mark) {
    return Fail(mark.error());
  }
  if (Status s = object->Define(kMark, *mark, vm::Value::kPlain); !s) {
    return Fail(s.error());
  }
  // Functions of the object's own (assigned in its constructor or as class
  // fields) become its callable children, called with the object as this.
  for (const std::string& key : object->OwnEnumerableKeys()) {
    auto member = object->Get(key);
    if (!member || !member->IsFunction()) {
      continue;
    }
    vm::Value self = *object;
    vm::Value fn = *member;
    auto bound = rt.NewFunction(key, [self, fn](vm::Runtime& r, const vm::Value&, const std::vector<vm::Value>& a) {
      return r.Call(fn, self, a);
    });
    if (!bound) {
      return Fail(bound.error());
    }
    auto cs = NewCallable(i, *bound);
    if (!cs) {
      return Fail(cs.error());
    }
    if (auto r = i.Loader().Register(symbol, key, kSymbolPath, *cs); !r) {
      return Fail(r.error());
    }
  }
  if (Status s = DefineSymbolOperations(i, rt, *object, symbol); !s) {
    return Fail(s.error());
  }
  return *object;
}

Result<vm::Value> RegisterClass(Instance& i, vm::Runtime& rt, const vm::Value&, const std::vector<vm::Value>& args) {
  const vm::Value& cls = Arg(args, 0);
  if (cls.IsNullish()) {
    return Fail("invalid class type");
  }
  auto nameValue = cls.Get("name");
  const std::string className = nameValue ? TextOf(*nameValue) : std::string();
  if (className.empty()) {
    return Fail("unable to register anonymous object");
  }
  const std::string scope = TextOf(Arg(args, 1));
  const std::string ctorName = "construct_" + className;
  const std::string fullName = scope.empty() ? ctorName : scope + "." + ctorName;
  const core::WeakRef<Instance> weak = i.Weak();
  auto construct = rt.NewFunction(ctorName, [weak, cls, className](vm::Runtime& r, const vm::Value&,
                                                                   const std::vector<vm::Value>& a) -> Result<vm::Value> {
    auto self = weak.lock();
    if (!self) {
      return Fail("js runtime instance is gone");
    }
    return ConstructInstance(*self, r, cls, className, a);
  });
  if (!construct) {
    return Fail(construct.error());
  }
  auto cs = NewCallable(i, *construct);
  if (!cs) {
    return Fail(cs.error());
  }
  if (auto r = i.Loader().Register(nullptr, fullName, kSymbolPath, *cs); !r) {
    return Fail(r.error());
  }
  return rt.ToScript(fullName);
}

Result<vm::Value> ConstructClass(Instance& i, vm::Runtime& rt, const vm::Value&, const std::vector<vm::Value>& args) {
  auto ctx = ContextOf(Arg(args, 0));
  if (!ctx) {
    return Fail(ctx.error());
  }
  const std::string path = TextOf(Arg(args, 1));
  auto ctor = i.Loader().LookupCallableWithPath(nullptr, path);
  if (!ctor) {
    if (ctor.error().what().starts_with("no such name")) {
      return Fail("constructor not found: {}", path);
    }
    return Fail(ctor.error(), "error occurred while finding constructor: {}", path);
  }
  if (*ctor == nullptr) {
    return Fail("constructor not found: {}", path);
  }
  const SymbolPtr scope = ConvertScopeToSymbol(rt, Arg(args, 2));
  const std::string id = InstanceSymbolName(path, scope);
  const std::string failure =
      fmt::format("could not construct a symbol in scope ({}) with id ({})", scope ? scope->Name() : "", id);
  auto made = (*ctor)->Call(*ctx, {SymbolValue(scope), Value::Of(id)});
  if (!made) {
    return Fail(made.error(), "{}", failure);
  }
  if (made->absent()) {
    return Fail("{}", failure);
  }
  auto object = ToScript(i, rt, *made);
  if (!object) {
    return Fail(object.error());
  }
  if (object->Has(kMark)) {
    return *object;  // a script class instance
  }
  // A native node or class: its member callables go into its prototype
  // chain, in front of the prototype it has.
  const SymbolPtr symbol = SymbolFromValue(*made);
  auto children = i.Loader().GetChildCallables(symbol);
  if (!children) {
    return Fail(children.error(), "could not get child callables for instance");
  }
  vm::Value table = rt.NewObject().value();
  const core::WeakRef<Instance> weak = i.Weak();
  for (const auto& child : *children) {
    auto fn = rt.NewFunction(child->Name(), [weak, child](vm::Runtime& r, const vm::Value&,
                                                          const std::vector<vm::Value>& a) -> Result<vm::Value> {
      auto self = weak.lock();
      if (!self) {
        return Fail("js runtime instance is gone");
      }
      return CallThrough(*self, r, child, a);
    });
    if (!fn) {
      return Fail(fn.error());
    }
    (void)table.Define(child->Name(), *fn, vm::Value::kEnumerable);
  }
  auto proto = object->Prototype();
  if (!proto) {
    return Fail(proto.error());
  }
  if (Status s = table.SetPrototype(*proto); !s) {
    return Fail(s.error());
  }
  if (Status s = object->SetPrototype(table); !s) {
    return Fail(s.error());
  }
  return *object;
}

Result<vm::Value> WithCancelFn(Instance& i, vm::Runtime& rt, const vm::Value&, const std::vector<vm::Value>& args) {
  auto parent = ContextOf(Arg(args, 0));
  auto [ctx, cancel] = WithCancel(parent ? *parent : Context::Background());
  auto holder = std::make_shared<CancelFunc>(std::move(cancel));
  vm::Value out = rt.NewObject().value();
  auto ctxValue = ToScript(i, rt, Value::OfContext(ctx));
  auto cancelFn = rt.NewFunction("cancel", [holder](vm::Runtime& r, const vm::Value&, const std::vector<vm::Value>&) {
    (*holder)();
    return Result<vm::Value>(r.Undefined());
  });
  if (!ctxValue || !cancelFn) {
    return Fail(!ctxValue ? ctxValue.error() : cancelFn.error());
  }
  (void)out.Define("ctx", *ctxValue, vm::Value::kPlain);
  (void)out.Define("cancel", *cancelFn, vm::Value::kPlain);
  return out;
}

}  // namespace

// ---- conversions ------------------------------------------------------------

bool IsScriptObject(const vm::Value& value) { return !value.IsNullish() && value.HasOwnEnumerable(kMark); }

SymbolPtr NativeSymbolOf(vm::Runtime& /*rt*/, const vm::Value& value) {
  if (!value.IsObject()) {
    return nullptr;
  }
  auto mark = value.Get(kMark);
  if (!mark || mark->IsNullish()) {
    return nullptr;
  }
  return SymbolFromValue(FromHost(mark->Export()));
}

SymbolPtr ConvertScopeToSymbol(vm::Runtime& rt, const vm::Value& scope) {
  if (IsNull(scope)) {
    return nullptr;
  }
  if (auto native = scope.Native()) {
    if (auto symbol = SymbolFromValue(FromHost(vm::HostValue(native)))) {
      return symbol;
    }
  }
  if (auto marked = NativeSymbolOf(rt, scope)) {
    return marked;
  }
  // Anything else names no scope of the registry.
  auto stray = std::make_shared<Symbol>();
  stray->SetHash(AddressHash(stray.get()));
  return stray;
}

std::string InstanceSymbolName(const std::string& constructor_path, const SymbolPtr& scope) {
  std::string text = constructor_path;
  text.push_back('\0');
  text += scope != nullptr ? scope->Hash() : std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out = "$inst_";
  for (unsigned int k = 0; k < 8 && k < n; ++k) {
    out += fmt::format("{:02x}", digest[k]);
  }
  return out;
}

Result<vm::Value> CallThrough(Instance& instance, vm::Runtime& rt, const std::shared_ptr<types::CallableSymbol>& symbol,
                              const std::vector<vm::Value>& args) {
  auto ctx = ContextOf(Arg(args, 0));
  if (!ctx) {
    return Fail(ctx.error());
  }
  types::ValueList converted;
  for (std::size_t n = 1; n < args.size(); ++n) {
    if (IsScriptObject(args[n]) && NativeSymbolOf(rt, args[n]) != nullptr) {
      converted.push_back(SymbolValue(std::make_shared<ScriptObjectSymbol>(args[n])));
    } else {
      converted.push_back(FromHost(args[n].Export()));
    }
  }
  auto r = symbol->Call(*ctx, converted);
  if (!r) {
    return Fail(r.error());
  }
  return ToScript(instance, rt, *r);
}

void FillLoaderModule(Instance& instance, vm::Runtime& rt, const vm::Object& module) {
  const core::WeakRef<Instance> weak = instance.Weak();
  vm::Value exports = rt.NewObject().value();
  vm::Value ld = rt.NewObject().value();
  vm::Value parameters = rt.NewObject().value();

  (void)Member(weak, rt, ld, "register", Register);
  (void)Member(weak, rt, ld, "registerCallable", RegisterCallable);
  (void)Member(weak, rt, ld, "lookup", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                          const std::vector<vm::Value>& a) -> Result<vm::Value> {
    auto found = i.Loader().Lookup(ConvertScopeToSymbol(r, Arg(a, 0)), Names(a, 1));
    if (!found) return Fail(found.error());
    return ToScript(i, r, SymbolValue(*found));
  });
  (void)Member(weak, rt, ld, "lookupWithPath", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                                  const std::vector<vm::Value>& a) -> Result<vm::Value> {
    auto found = i.Loader().LookupWithPath(ConvertScopeToSymbol(r, Arg(a, 0)), TextOf(Arg(a, 1)));
    if (!found) return Fail(found.error());
    return ToScript(i, r, SymbolValue(*found));
  });
  (void)Member(weak, rt, ld, "lookupCallable", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                                  const std::vector<vm::Value>& a) {
    return Wrapped(i, r, i.Loader().LookupCallable(ConvertScopeToSymbol(r, Arg(a, 0)), Names(a, 1)));
  });
  (void)Member(weak, rt, ld, "lookupCallableWithPath", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                                          const std::vector<vm::Value>& a) {
    return Wrapped(i, r, i.Loader().LookupCallableWithPath(ConvertScopeToSymbol(r, Arg(a, 0)), TextOf(Arg(a, 1))));
  });
  (void)Member(weak, rt, ld, "getChildCallables", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                                     const std::vector<vm::Value>& a) -> Result<vm::Value> {
    auto children = i.Loader().GetChildCallables(ConvertScopeToSymbol(r, Arg(a, 0)));
    if (!children) return Fail(children.error());
    vm::HostList list;
    for (const auto& c : *children) {
      list.push_back(CallableToHost(i, c));
    }
    return r.ToScript(list);
  });
  (void)Member(weak, rt, ld, "ctxOk", [](Instance&, vm::Runtime& r, const vm::Value&,
                                         const std::vector<vm::Value>& a) -> Result<vm::Value> {
    auto ctx = ContextOf(Arg(a, 0));
    return r.ToScript(ctx.has_value() && !ctx->done());
  });
  (void)Member(weak, rt, ld, "getUUID", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                           const std::vector<vm::Value>&) -> Result<vm::Value> {
    auto id = i.Loader().GetUUID();
    if (!id) return Fail(id.error());
    return r.ToScript(*id);
  });

  (void)Member(weak, rt, parameters, "get", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                               const std::vector<vm::Value>& a) -> Result<vm::Value> {
    auto v = i.Loader().GetGlobal(TextOf(Arg(a, 0)));
    if (!v) return Fail(v.error());
    return ToScript(i, r, *v);
  });
  (void)Member(weak, rt, parameters, "set", [](Instance& i, vm::Runtime& r, const vm::Value&,
                                               const std::vector<vm::Value>& a) -> Result<vm::Value> {
    if (Status s = i.Loader().SetGlobal(TextOf(Arg(a, 0)), FromHost(Arg(a, 1).Export())); !s) {
      return Fail(s.error());
    }
    return r.Undefined();
  });

  (void)exports.Define("$ld", ld, vm::Value::kPlain);
  (void)Member(weak, rt, exports, "$RegisterClass", RegisterClass);
  (void)Member(weak, rt, exports, "$ConstructClass", ConstructClass);
  (void)Member(weak, rt, exports, "$WithCancel", WithCancelFn);
  (void)exports.Define("$parameters", parameters, vm::Value::kPlain);
  (void)module.SetValue("exports", exports);
}

}  // namespace tarvo::flow::providers::js
