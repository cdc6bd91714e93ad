// One value of the dock or its aircraft that a DJI manager follows, described
// in one builder chain:
//
//   auto cover = property::New(log, cmpt, router, "system/cover/state")
//                    .Telemetry("", nullptr)
//                    .Telemetry("desc", property::StringFromEnum<Cover>(nullptr, kCoverTexts))
//                    .Echo(1s)
//                    .ReadSimple(property::Source::kDock, {"cover_state"})
//                    .AsEnum(Cover::kClosed)
//                    .FromInt(kCoverNumbers)
//                    .Build();
//
// A running property reads its key path from every OSD and state message of
// its device, converts the value, keeps it, sends it on its telemetry topics
// in the order they were added, re-sends it when the dock has been quiet for
// the echo period, and hands every accepted reading to its listeners. A
// writable property also writes values through the dock's property set and
// may offer set, reset and toggle services.
//
// Threads: a property has none of its own. Readings arrive on the router's
// dispatcher in the property's own ordered queue; each listener has an
// ordered queue there too, so it sees every value once and in order; the echo
// is a Ticker of the process's scheduler that posts into the property's
// queue. An owner of many properties may run Begin for all of them, wait for
// its context, then End for all of them, from one task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::property {

// Given the current value, one message's data (a JSON object; null when the
// message has none) and its source: the new value or an error.
using Reader = std::function<Result<Value>(const Value& current, const nlohmann::json* data, Source source)>;
// A listener.
using Callback = std::function<void(const Value& value)>;
// The key path of a property, computed for each message and each write.
using KeyPath = std::function<std::vector<std::string>()>;
// Writes a value to the device.
using Setter = std::function<Status(const Context& ctx, const Value& value)>;

class PropertyR {
 public:
  virtual ~PropertyR() = default;
  // The current value: the initial value until the first accepted reading.
  virtual Value Get() = 0;
  // Begin, a wait for ctx to end, then End.
  virtual void Start(const Context& ctx) = 0;
  // Registers a listener; unless skip_current, a listener added after the
  // first reading is also handed the current value.
  virtual Status Subscribe(const std::string& id, Callback callback, bool skip_current) = 0;
  virtual Status Unsubscribe(const std::string& id) = 0;

  // Subscribes to the dock's and the aircraft's OSD and state messages, then
  // defines the services and topics and starts the echo: whoever finds a
  // topic of the property finds it reading. Call once.
  virtual void Begin() = 0;
  // Unsubscribes, stops the echo, removes the topics and the services, and
  // returns once the echo and every delivery to the listeners have ended.
  virtual void End() = 0;
};

class PropertyRW : public PropertyR {
 public:
  // Converts the value with the writer, sets it on the device at the key
  // path and, once the device has accepted it, takes the value given as the
  // property's new value.
  virtual Status Set(const Context& ctx, const Value& value) = 0;
};

namespace internal {

struct Telemetry {
  std::function<void()> Define;
  std::function<void()> Remove;
  std::function<Status(const Value&)> Send;
};

struct Service {
  std::function<void(const Value& current, Setter setter)> Define;
  std::function<void()> Remove;
};

struct Root {
  logging::Logger log;
  std::shared_ptr<shared::Component> cmpt;
  std::shared_ptr<router::Router> router;
  std::string topic;
  std::chrono::steady_clock::duration echo{0};  // zero: no echo
  std::vector<Telemetry> telemetries;
  std::vector<Service> services;
};

struct Parts {
  std::shared_ptr<Root> root;
  Source source = Source::kDock;
  KeyPath name;  // empty for a custom reader
  Value initial;
  Reader read;
  Converter write;
};

std::shared_ptr<PropertyRW> Make(const Parts& parts);
Reader SingleKeyReader(Source source, KeyPath name, Converter conv);

}  // namespace internal

class BuilderRW;
class BuilderSetter;
class BuilderToggle;
class BuilderTelemetry;
class BuilderSingle;

class Builder {
 public:
  explicit Builder(std::shared_ptr<internal::Root> root) : root_(std::move(root)) {}

  // Adds a telemetry output on topic + "/" + sub (the topic itself for an
  // empty sub), sending each value converted by conv.
  BuilderTelemetry Telemetry(const std::string& sub, Converter conv) const;
  BuilderSingle ReadSimple(Source source, std::vector<std::string> path) const;
  BuilderSingle ReadSimpleDynamic(Source source, KeyPath path) const;
  // A read-only property with its own reader.
  std::shared_ptr<PropertyR> BuildReadOnlyCustom(Reader reader, Value initial) const;

 protected:
  std::shared_ptr<internal::Root> root_;
};

class BuilderTelemetry : public Builder {
 public:
  using Builder::Builder;
  // Re-sends the current value whenever a period passes without a send.
  BuilderTelemetry Echo(std::chrono::steady_clock::duration period) const;
};

class BuilderRW {
 public:
  explicit BuilderRW(internal::Parts parts) : parts_(std::move(parts)) {}
  std::shared_ptr<PropertyRW> Build() const { return internal::Make(parts_); }
  std::shared_ptr<PropertyR> BuildReadOnly() const { return internal::Make(parts_); }
  // Adds the service topic + "/set", whose parameter is a new value.
  BuilderSetter Set(std::shared_ptr<const schema::JsonType> schema) const;
  // Adds topic + "/" + on name, then topic + "/" + off name, writing the on
  // and the off value (false and true, "off" and "on" when not given).
  BuilderToggle Toggle(std::optional<Value> off, std::optional<Value> on, std::string off_name,
                       std::string on_name) const;

 protected:
  internal::Parts parts_;
};

class BuilderSetter : public BuilderRW {
 public:
  using BuilderRW::BuilderRW;
  // Adds the service topic + "/reset", which writes value.
  BuilderSetter Reset(Value value) const;
};

class BuilderToggle : public BuilderRW {
 public:
  using BuilderRW::BuilderRW;
};

class BuilderVal {
 public:
  explicit BuilderVal(internal::Parts parts) : parts_(std::move(parts)) {}

 protected:
  BuilderRW Read(Converter conv) const {
    internal::Parts p = parts_;
    p.read = internal::SingleKeyReader(p.source, p.name, std::move(conv));
    return BuilderRW(std::move(p));
  }
  internal::Parts parts_;
};

class BuilderBool : public BuilderVal {
 public:
  using BuilderVal::BuilderVal;
  BuilderRW FromBool() const { return Read(BoolFromJSON); }
  // A DJI integer enumeration shown as a boolean: on reads as true.
  template <class E>
  BuilderRW FromEnumInt(E off, E on, IntEnumTable<E> table) const {
    internal::Parts p = parts_;
    p.read = internal::SingleKeyReader(p.source, p.name, BoolFromEnum<E>(EnumFromInt<E>(IntFromJSON, table), on, off));
    p.write = IntFromEnum<E>(EnumFromBool<E>(nullptr, on, off), std::move(table));
    return BuilderRW(std::move(p));
  }
};

class BuilderInt : public BuilderVal {
 public:
  using BuilderVal::BuilderVal;
  BuilderRW FromInt() const { return Read(IntFromJSON); }
};

class BuilderFloat : public BuilderVal {
 public:
  using BuilderVal::BuilderVal;
  BuilderRW FromFloat() const { return Read(FloatFromJSON); }
};

class BuilderString : public BuilderVal {
 public:
  using BuilderVal::BuilderVal;
  BuilderRW FromString() const { return Read(StringFromJSON); }
};

template <class E>
class BuilderEnum : public BuilderVal {
 public:
  using BuilderVal::BuilderVal;
  BuilderRW FromInt(IntEnumTable<E> table) const {
    internal::Parts p = parts_;
    p.read = internal::SingleKeyReader(p.source, p.name, EnumFromInt<E>(IntFromJSON, table));
    p.write = IntFromEnum<E>(nullptr, std::move(table));
    return BuilderRW(std::move(p));
  }
  BuilderRW FromString(StringEnumTable<E> table) const {
    internal::Parts p = parts_;
    p.read = internal::SingleKeyReader(p.source, p.name, EnumFromString<E>(StringFromJSON, table));
    p.write = StringFromEnum<E>(nullptr, std::move(table));
    return BuilderRW(std::move(p));
  }
};

class BuilderSingle {
 public:
  explicit BuilderSingle(internal::Parts parts) : parts_(std::move(parts)) {}
  BuilderBool AsBool() const { return BuilderBool(With(Value::Of(false))); }
  BuilderInt AsInt() const { return BuilderInt(With(Value::Of(std::int64_t{0}))); }
  BuilderFloat AsFloat() const { return BuilderFloat(With(Value::Of(0.0))); }
  BuilderString AsString() const { return BuilderString(With(Value::Of(std::string()))); }
  template <class E>
  BuilderEnum<E> AsEnum(E initial) const {
    return BuilderEnum<E>(With(Value::Of(initial)));
  }
  // DJI 1 reads as true and 0 as false; a boolean is written as 1 or 0.
  BuilderRW AsBoolFromOnOff() const {
    return AsBool().FromEnumInt<OnOffState>(OnOffState::kOff, OnOffState::kOn, OnOffStateEnums);
  }

 private:
  internal::Parts With(Value initial) const {
    internal::Parts p = parts_;
    p.initial = std::move(initial);
    return p;
  }
  internal::Parts parts_;
};

// The first step of a property's chain; the logger gets "property" = topic.
Builder New(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
            std::shared_ptr<router::Router> router, std::string topic);

}  // namespace tarvo::dji::property
