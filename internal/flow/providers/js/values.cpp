// Values between flows and scripts.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "internal/flow/providers/js/js.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::providers::js {
namespace {

using types::Value;

// The three tags share the "flow." prefix, which FromHost tests before it casts a native's object
// back to a Value. A tag without that prefix would come back from a script as an empty Value.
constexpr const char* kValueType = "flow.value";
constexpr const char* kSymbolType = "flow.symbol";
constexpr const char* kCallableType = "flow.callable";

// A script class instance held by a flow value.
types::Type ScriptObjectType() {
  // The static is built on the first call and shared afterwards, so FromScript stores script
  // objects under the same type by which ScriptObjectOf looks them up.
  static const types::Type type = types::NewOpaqueType("JSObject", "struct");
  return type;
}

// Copies the value to the heap, so the native does not depend on the caller's reference. The
// type-erased object must be a const Value, because FromHost casts it back to exactly that.
std::shared_ptr<const vm::HostNative> NativeOf(const Value& v, std::string type, vm::HostRecord members = {}) {
  auto native = std::make_shared<vm::HostNative>();
  native->object = std::make_shared<const Value>(v);
  native->type = std::move(type);
  native->members = std::move(members);
  return native;
}

vm::HostFunction Text(std::function<std::string()> fn) {
  return [fn = std::move(fn)](vm::Runtime&, const vm::HostList&) -> Result<vm::HostValue> { return fn(); };
}

// The members every symbol shows: its hash, name and path.
vm::HostRecord SymbolMembers(const types::SymbolPtr& symbol) {
  // The member functions hold the symbol weakly and lock it on each call. Once the symbol is gone
  // they answer an empty string instead of failing.
  std::weak_ptr<types::Symbol> weak = symbol;
  auto read = [weak](std::string (types::Symbol::*get)()) {
    return Text([weak, get] {
      auto s = weak.lock();
      return s != nullptr ? ((*s).*get)() : std::string();
    });
  };
  vm::HostRecord members;
  members.methods.push_back({"Hash", read(&types::Symbol::Hash)});
  members.methods.push_back({"Name", read(&types::Symbol::Name)});
  members.methods.push_back({"Path", read(&types::Symbol::Path)});
  return members;
}

template <class List>
vm::HostValue ListToHost(Instance* instance, const std::shared_ptr<const List>& list);

// Declared ahead because lists and maps convert their elements through it, and it converts nested
// lists and maps through them.
vm::HostValue ToHostFor(Instance* instance, const Value& v);

template <class List>
vm::HostValue ListToHost(Instance* instance, const std::shared_ptr<const List>& list) {
  // A null list pointer becomes a null host value, while an existing list without elements becomes
  // an empty list, so a script can tell the two apart.
  if (list == nullptr) {
    return nullptr;
  }
  vm::HostList out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    if constexpr (std::is_same_v<typename List::value_type, Value>) {
      out.push_back(ToHostFor(instance, e));
    } else {
      out.emplace_back(e);
    }
  }
  return out;
}

template <class Map>
vm::HostValue MapToHost(Instance* instance, const std::shared_ptr<const Map>& map) {
  if (map == nullptr) {
    return nullptr;
  }
  vm::HostMap out;
  // Only maps of Value recurse; the strings of a StringMap are wrapped directly.
  for (const auto& [k, e] : *map) {
    if constexpr (std::is_same_v<typename Map::mapped_type, Value>) {
      out.emplace(k, ToHostFor(instance, e));
    } else {
      out.emplace(k, vm::HostValue(e));
    }
  }
  return out;
}

// The order of the checks matters: absence first, then a context, then symbols, and only then the
// stored alternative. The instance may be null, which only changes how callables are shown.
vm::HostValue ToHostFor(Instance* instance, const Value& v) {
  if (v.absent()) {
    return {};
  }
  // A value with a context crosses as a native whatever it holds, even a plain number. FromHost
  // then hands back the whole Value, context included, which a bare number could not carry.
  if (v.context() != nullptr) {
    return vm::HostValue(NativeOf(v, kValueType));
  }
  if (v.type() == SymbolType()) {
    auto symbol = SymbolFromValue(v);
    if (symbol == nullptr) {
      return nullptr;
    }
    // The "call" function needs an instance to run through. Without one, a callable is shown like
    // any other symbol, with its hash, name and path only.
    if (instance != nullptr) {
      if (auto callable = std::dynamic_pointer_cast<types::CallableSymbol>(symbol)) {
        return CallableToHost(*instance, callable);
      }
    }
    return vm::HostValue(NativeOf(v, kSymbolType, SymbolMembers(symbol)));
  }
  // Not every alternative survives a round trip: JSON text returns from a script as a plain
  // string, and a Duration as an integer. A Duration of 1.5 seconds becomes 1500, and a fraction
  // of a millisecond is cut off toward zero.
  return std::visit(
      [&](const auto& x) -> vm::HostValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_integral_v<T>) {
          return x;
        } else if constexpr (std::is_same_v<T, types::JSONString>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, types::Duration>) {
          // Flow numbers of durations count milliseconds.
          return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(x).count());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const types::StringList>> ||
                             std::is_same_v<T, std::shared_ptr<const types::ValueList>>) {
          return ListToHost(instance, x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const types::StringMap>> ||
                             std::is_same_v<T, std::shared_ptr<const types::ValueMap>>) {
          return MapToHost(instance, x);
        } else if constexpr (std::is_same_v<T, types::Opaque>) {
          return vm::HostValue(NativeOf(v, kValueType));
        } else {
          // Records and messages: their JSON form, read back generically.
          if (auto text = types::ToJSONText(v)) {
            // The generic form is made of flow values again, so it takes the same path as any
            // other value. If writing or reading the JSON fails, the value crosses as a native
            // instead of raising an error.
            if (auto generic = types::ReadGenericJSON(*text)) {
              return ToHostFor(instance, *generic);
            }
          }
          return vm::HostValue(NativeOf(v, kValueType));
        }
      },
      v.storage());
}

}  // namespace

vm::HostValue ValueToHost(const Value& value) { return ToHostFor(nullptr, value); }

std::optional<vm::Value> ScriptObjectOf(const Value& value, vm::Runtime& rt) {
  auto held = value.opaque<vm::Value>(ScriptObjectType());
  // A script object is usable only in the runtime that made it and only while it is alive. In
  // other cases the caller gets nothing and has to treat the value as an ordinary one.
  if (held == nullptr || held->runtime() != &rt || !held->alive()) {
    return std::nullopt;
  }
  return *held;
}

Result<vm::Value> ToScript(Instance& instance, vm::Runtime& rt, const Value& value) {
  // Must come before the general conversion, which would wrap the opaque value in a native. This
  // way a script gets its own object back, not a wrapper around it.
  if (auto obj = ScriptObjectOf(value, rt)) {
    return *obj;
  }
  return rt.ToScript(ToHostFor(&instance, value));
}

Value FromHost(const vm::HostValue& v) {
  using K = vm::HostValue::Kind;
  switch (v.kind()) {
    case K::kUndefined:
    case K::kNull: return {};
    case K::kBool: return Value::Of(v.boolean());
    case K::kInt: return Value::Of(v.integer());
    case K::kFloat: return Value::Of(v.number());
    case K::kString:
    case K::kBytes: return Value::Of(v.string());
    case K::kList: {
      types::ValueList out;
      out.reserve(v.list().size());
      // Elements without a flow counterpart become empty Values but keep their place: a list of 1,
      // null and 2 still has three elements.
      for (const auto& e : v.list()) {
        out.push_back(FromHost(e));
      }
      return Value::ListOf(std::move(out));
    }
    case K::kMap: {
      types::ValueMap out;
      for (const auto& [k, e] : v.map()) {
        out.emplace(k, FromHost(e));
      }
      return Value::MapOf(std::move(out));
    }
    case K::kNative: {
      const auto& native = v.native();
      // Only natives made here with a "flow." tag hold a Value, so the tag has to be checked
      // before the cast. Other natives give an empty Value.
      if (native != nullptr && native->type.starts_with("flow.") && native->object != nullptr) {
        return *std::static_pointer_cast<const Value>(native->object);
      }
      return {};
    }
    case K::kRecord:
    case K::kFunction: return {};
  }
  return {};
}

Value FromScript(vm::Runtime& /*rt*/, const vm::Value& value) {
  // Checked before Export so that a class instance keeps its identity: the flow value holds the
  // script handle itself, not a copy of its fields.
  if (IsScriptObject(value)) {
    return Value::OfOpaque(ScriptObjectType(), std::make_shared<const vm::Value>(value));
  }
  return FromHost(value.Export());
}

vm::HostValue SymbolToHost(Instance& instance, const types::SymbolPtr& symbol) {
  return ToHostFor(&instance, SymbolValue(symbol));
}

// Builds the same kind of native as NativeOf but adds a decorate step, which puts a "call"
// function on the script object made for it. The stored object is the symbol's Value, so FromHost
// gives the symbol back.
vm::HostValue CallableToHost(Instance& instance, const std::shared_ptr<types::CallableSymbol>& symbol) {
  const types::SymbolPtr asSymbol = symbol;
  auto native = std::make_shared<vm::HostNative>();
  native->object = std::make_shared<const Value>(SymbolValue(asSymbol));
  native->type = kCallableType;
  native->members = SymbolMembers(asSymbol);
  // The instance is held weakly, so a script object that lives on does not keep it alive. The
  // symbol is held by a shared pointer and stays valid as long as the function does.
  native->decorate = [weak = instance.Weak(), symbol](vm::Runtime& rt, const vm::Object& self) -> Status {
    auto call = rt.NewFunction("call", [weak, symbol](vm::Runtime& r, const vm::Value&,
                                                      const std::vector<vm::Value>& args) -> Result<vm::Value> {
      // Locked anew on each call, and the lock is held until CallThrough returns. A call after the
      // instance has gone fails with an error.
      auto i = weak.lock();
      if (!i) {
        return Fail("js runtime instance is gone");
      }
      return CallThrough(*i, r, symbol, args);
    });
    if (!call) {
      return Fail(call.error());
    }
    return self.SetValue("call", *call);
  };
  return vm::HostValue(std::shared_ptr<const vm::HostNative>(native));
}

}  // namespace tarvo::flow::providers::js
