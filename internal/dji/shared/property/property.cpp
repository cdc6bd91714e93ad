#include "internal/dji/shared/property/property.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/router/subscriptions.h"
#include "internal/shared/integration/operation.h"

namespace tarvo::dji::property {

namespace internal {

Reader SingleKeyReader(Source source, KeyPath name, Converter conv) {
  return [source, name = std::move(name), conv = std::move(conv)](const Value&, const nlohmann::json* data,
                                                                   Source from) -> Result<Value> {
    if (from != source) {
      return Fail(ErrUnexpectedSource);
    }
    auto found = GetValueFromMap(data, name ? name() : std::vector<std::string>{});
    if (!found) {
      return Fail(std::move(found.error()));
    }
    Value v = Value::Of(**found);
    if (!conv) {
      return v;
    }
    return conv(v);
  };
}

namespace {

// Counts deliveries in flight; each holds a token, released when the
// delivery has run or has been dropped, so End can wait for all of them.
class Pending {
 public:
  std::shared_ptr<void> Acquire(const std::shared_ptr<Pending>& self) {
    {
      const core::MutexLock lock(mu_);
      ++count_;
    }
    return {static_cast<void*>(self.get()), [self](void*) { self->Release(); }};
  }
  void WaitIdle() {
    core::UniqueLock lock(mu_);
    lock.Wait(idle_, [&]() TARVO_REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  void Release() {
    const core::MutexLock lock(mu_);
    if (--count_ == 0) {
      idle_.notify_all();
    }
  }
  core::Mutex mu_;
  std::condition_variable_any idle_;
  std::size_t count_ TARVO_GUARDED_BY(mu_) = 0;
};

std::string NewId(const std::string& topic) {
  if (auto id = randomid::NewUUID()) {
    return *id;
  }
  // Without randomness a process-wide count keeps the ids apart.
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("property/{}/{}", topic, next.fetch_add(1));
}

class PropertyImp final : public PropertyRW, public std::enable_shared_from_this<PropertyImp> {
 public:
  explicit PropertyImp(const Parts& p)
      : log_(p.root->log),
        router_(p.root->router),
        topic_(p.root->topic),
        name_(p.name),
        value_(p.initial),
        read_(p.read),
        write_(p.write),
        echo_period_(p.root->echo),
        telemetries_(p.root->telemetries),
        services_(p.root->services),
        id_(NewId(p.root->topic)) {}

  Value Get() override {
    log_.trace("get");
    const core::ReaderLock lock(value_mu_);
    return value_;
  }

  void Start(const Context& ctx) override {
    Begin();
    ctx.wait();
    End();
  }

  void Begin() override {
    log_.trace("start");
    const Value current = Get();
    std::weak_ptr<PropertyImp> weak = weak_from_this();
    // The property reads before it offers anything: whoever finds one of its
    // topics or services finds it reading the device's messages. A reading
    // taken before its topics are defined is kept, and sent from the next.
    auto ingest = [weak](Source source) {
      return [weak, source](const messages::Data& data) {
        if (auto self = weak.lock()) {
          self->Ingest(data, source);
        }
      };
    };
    // Errors of the subscriptions are ignored: the router refuses only a
    // second registration of the same id.
    (void)subscriptions_.DockOsd(id_, ingest(Source::kDock));
    (void)subscriptions_.AircraftOsd(id_, ingest(Source::kAircraft));
    (void)subscriptions_.DockState(id_, ingest(Source::kDock));
    (void)subscriptions_.AircraftState(id_, ingest(Source::kAircraft));
    for (const Service& s : services_) {
      s.Define(current, [weak](const Context& ctx, const Value& v) -> Status {
        auto self = weak.lock();
        if (!self) {
          return Fail("property is gone");
        }
        return self->Set(ctx, v);
      });
    }
    for (const Telemetry& t : telemetries_) {
      t.Define();
    }
    StartEcho();
  }

  void End() override {
    subscriptions_.UnsubscribeAll();
    StopEcho();
    for (const Telemetry& t : telemetries_) {
      t.Remove();
    }
    for (const Service& s : services_) {
      s.Remove();
    }
    pending_->WaitIdle();
  }

  // A listener is added between two updates, never during one: it hears
  // either the whole of an update or none of it, so a listener that skips
  // the current value never hears the value it could already read, and the
  // current value handed to a new listener is queued before any later one.
  Status Subscribe(const std::string& id, Callback callback, bool skip_current) override {
    const core::MutexLock lock(subs_mu_);
    if (subs_.contains(id)) {
      return Fail("a callback already exists with this ID");
    }
    subs_.emplace(id, callback);
    if (!skip_current) {
      std::optional<Value> current;
      {
        const core::ReaderLock value_lock(value_mu_);
        if (received_) {
          current = value_;
        }
      }
      if (current) {
        Deliver(id, callback, *current);
      }
    }
    return Ok();
  }

  Status Unsubscribe(const std::string& id) override {
    const core::MutexLock lock(subs_mu_);
    if (subs_.erase(id) == 0) {
      return Fail("no callback found with this ID");
    }
    return Ok();
  }

  Status Set(const Context& ctx, const Value& value) override {
    if (log_.enabled(logging::Severity::kTrace)) {
      log_.trace("set", {{"val", logging::RawJson{value.ToJson().dump()}}});
    }
    Value out = value;
    if (write_) {
      auto converted = write_(value);
      if (!converted) {
        return Fail(std::move(converted.error()));
      }
      out = std::move(*converted);
    }
    messages::PropertySetData data;
    data.Name = name_ ? name_() : std::vector<std::string>{};
    if (out.has_value()) {
      data.Value = out.ToJson().dump();
    }
    if (auto s = router_->SetProperty(ctx, data); !s) {
      return s;
    }
    Update(value);
    return Ok();
  }

 private:
  void Ingest(const messages::Data& data, Source source) {
    log_.trace("parse value");
    auto v = read_(Get(), data.get(), source);
    if (!v) {
      if (!IsSilent(v.error())) {
        log_.error("failed to ingest data",
                   {{"err", v.error()}, {"raw", logging::RawJson{data ? data->dump() : std::string("null")}}});
      }
      return;
    }
    Update(*v);
  }

  // One update at a time, under the listeners' lock from the new value to
  // its last delivery: readings of the dock and the values set by a caller
  // reach every listener in the order the property took them.
  void Update(const Value& v) {
    log_.trace("update value");
    const core::MutexLock subs_lock(subs_mu_);
    {
      const core::WriterLock lock(value_mu_);
      received_ = true;
      value_ = v;
    }
    ResetEcho();
    for (const Telemetry& t : telemetries_) {
      if (auto s = t.Send(v); !s) {
        log_.warn("failed to send telemetry", {{"err", s.error()}});
      }
    }
    for (const auto& [id, cb] : subs_) {
      Deliver(id, cb, v);
    }
  }

  // Hands the value to the listener in the listener's own ordered queue.
  void Deliver(const std::string& id, const Callback& cb, const Value& v) {
    router::Post(*router_, id_ + "/listener/" + id, false,
                 [cb, v, token = pending_->Acquire(pending_)] { cb(v); });
  }

  void StartEcho() {
    if (echo_period_ <= std::chrono::steady_clock::duration::zero()) {
      return;
    }
    const core::MutexLock lock(echo_mu_);
    echo_running_ = true;
    ArmEcho();
  }

  void ResetEcho() {
    if (echo_period_ <= std::chrono::steady_clock::duration::zero()) {
      return;
    }
    const core::MutexLock lock(echo_mu_);
    if (echo_running_) {
      ArmEcho();
    }
  }

  void StopEcho() {
    const core::MutexLock lock(echo_mu_);
    echo_running_ = false;
    echo_.reset();
  }

  // A fresh ticker: the period starts again from now. Its callback only
  // posts the echo into the property's queue.
  void ArmEcho() TARVO_REQUIRES(echo_mu_) {
    echo_.reset();
    // The callback holds no strong reference to the property: the last one
    // must never be dropped on the scheduler's thread, whose ticker it owns.
    echo_ = std::make_unique<Ticker>(
        echo_period_, [weak = weak_from_this(), router = router_, key = id_ + "/echo", pending = pending_] {
          router::Post(*router, key, true, [weak, token = pending->Acquire(pending)] {
            if (auto p = weak.lock()) {
              p->Echo();
            }
          });
        });
  }

  void Echo() {
    Value v;
    {
      const core::ReaderLock lock(value_mu_);
      if (!received_) {
        return;
      }
      v = value_;
    }
    for (const Telemetry& t : telemetries_) {
      if (auto s = t.Send(v); !s) {
        log_.warn("failed to echo telemetry", {{"err", s.error()}});
      }
    }
  }

  const logging::Logger log_;
  const std::shared_ptr<router::Router> router_;
  router::Subscriptions subscriptions_{router_};
  const std::string topic_;
  const KeyPath name_;

  core::SharedMutex value_mu_;
  Value value_ TARVO_GUARDED_BY(value_mu_);
  bool received_ TARVO_GUARDED_BY(value_mu_) = false;

  const Reader read_;
  const Converter write_;

  // Held by a whole update and by each change of the listeners.
  core::Mutex subs_mu_;
  std::map<std::string, Callback> subs_ TARVO_GUARDED_BY(subs_mu_);

  const std::chrono::steady_clock::duration echo_period_;
  const std::vector<Telemetry> telemetries_;
  const std::vector<Service> services_;

  // The subscriber id of the four subscriptions and the prefix of the
  // property's queues on the dispatcher.
  const std::string id_;
  core::Mutex echo_mu_;
  std::unique_ptr<Ticker> echo_ TARVO_GUARDED_BY(echo_mu_);
  bool echo_running_ TARVO_GUARDED_BY(echo_mu_) = false;
  const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace

std::shared_ptr<PropertyRW> Make(const Parts& parts) { return std::make_shared<PropertyImp>(parts); }

}  // namespace internal

Builder New(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
            std::shared_ptr<router::Router> router, std::string topic) {
  auto root = std::make_shared<internal::Root>();
  root->log = log.with({{"property", topic}});
  root->cmpt = std::move(cmpt);
  root->router = std::move(router);
  root->topic = std::move(topic);
  return Builder(std::move(root));
}

BuilderTelemetry Builder::Telemetry(const std::string& sub, Converter conv) const {
  const std::string topic = sub.empty() ? root_->topic : root_->topic + "/" + sub;
  auto cmpt = root_->cmpt;
  root_->telemetries.push_back(internal::Telemetry{
      .Define = [cmpt, topic] { cmpt->DefineTelemetry(topic, false); },
      .Remove = [cmpt, topic] { cmpt->RemoveTelemetry(topic); },
      // The value is converted every time (a failing converter is logged
      // whether or not anybody listens); its JSON form is made only for a
      // topic with a subscriber.
      .Send = [cmpt, topic, conv = std::move(conv)](const Value& v) -> Status {
        // A record with an ordered form goes out in it.
        const auto send = [&](const Value& value) {
          if (!cmpt->CheckForTopicSubscribers(topic)) {
            return;
          }
          if (auto ordered = value.ToOrdered()) {
            cmpt->SendTelemetryObject(topic, std::move(ordered));
          } else {
            cmpt->SendTelemetry(topic, value.ToJson());
          }
        };
        if (!conv) {
          send(v);
          return Ok();
        }
        auto out = conv(v);
        if (!out) {
          return Fail(std::move(out.error()));
        }
        send(*out);
        return Ok();
      }});
  return BuilderTelemetry(root_);
}

BuilderTelemetry BuilderTelemetry::Echo(std::chrono::steady_clock::duration period) const {
  root_->echo = period;
  return BuilderTelemetry(root_);
}

BuilderSingle Builder::ReadSimple(Source source, std::vector<std::string> path) const {
  return ReadSimpleDynamic(source, [path = std::move(path)] { return path; });
}

BuilderSingle Builder::ReadSimpleDynamic(Source source, KeyPath path) const {
  return BuilderSingle(internal::Parts{.root = root_, .source = source, .name = std::move(path), .initial = {}, .read = {}, .write = {}});
}

std::shared_ptr<PropertyR> Builder::BuildReadOnlyCustom(Reader reader, Value initial) const {
  return internal::Make(
      internal::Parts{
          .root = root_, .name = {}, .initial = std::move(initial), .read = std::move(reader), .write = {}});
}

namespace {

// A service that writes one fixed value.
internal::Service FixedService(const std::shared_ptr<internal::Root>& root, std::string name, std::string desc,
                               Value value) {
  auto cmpt = root->cmpt;
  auto log = root->log;
  return internal::Service{
      .Define =
          [cmpt, log, name, desc = std::move(desc), value = std::move(value)](const Value&, Setter setter) {
            cmpt->DefineService(name, false, nullptr, nullptr,
                                integration::OperationService(
                                    log, desc, [setter = std::move(setter), value](const integration::OperationCall& op) {
                                      op.Run([&](const Context& ctx) { return setter(ctx, value); });
                                    }));
          },
      .Remove = [cmpt, name] { cmpt->RemoveService(name); }};
}

}  // namespace

BuilderSetter BuilderRW::Set(std::shared_ptr<const schema::JsonType> schema) const {
  auto root = parts_.root;
  auto cmpt = root->cmpt;
  auto log = root->log;
  const std::string name = root->topic + "/set";
  root->services.push_back(internal::Service{
      .Define =
          [cmpt, log, name, schema = std::move(schema)](const Value& current, Setter setter) {
            // The parameter is a new value of the property's own type.
            auto decode = [current](std::string_view payload) -> Result<Value> {
              const nlohmann::json j = canonical_json::ParseOrDiscarded(payload);
              if (j.is_discarded()) {
                return Fail("failed to unmarshal request: invalid JSON");
              }
              return current.Decode(j);
            };
            cmpt->DefineService(
                name, false, schema, nullptr,
                integration::OperationService(
                    log, "set", [decode, setter = std::move(setter)](const integration::OperationCall& op) {
                      auto v = op.Param(decode);
                      if (!v) {
                        return;
                      }
                      op.Run([&](const Context& ctx) { return setter(ctx, *v); });
                    }));
          },
      .Remove = [cmpt, name] { cmpt->RemoveService(name); }});
  return BuilderSetter(parts_);
}

BuilderSetter BuilderSetter::Reset(Value value) const {
  auto root = parts_.root;
  root->services.push_back(FixedService(root, root->topic + "/reset", "reset", std::move(value)));
  return BuilderSetter(parts_);
}

BuilderToggle BuilderRW::Toggle(std::optional<Value> off, std::optional<Value> on, std::string off_name,
                                std::string on_name) const {
  if (!off && !on) {
    off = Value::Of(false);
    on = Value::Of(true);
  }
  if (off_name.empty() && on_name.empty()) {
    off_name = "off";
    on_name = "on";
  }
  auto root = parts_.root;
  root->services.push_back(
      FixedService(root, root->topic + "/" + on_name, "toggle on", on.value_or(Value())));
  root->services.push_back(
      FixedService(root, root->topic + "/" + off_name, "toggle off", off.value_or(Value())));
  return BuilderToggle(parts_);
}

}  // namespace tarvo::dji::property
