#include "internal/teltonika/mobile.h"

#include <algorithm>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::teltonika {

namespace {

using nlohmann::ordered_json;

constexpr std::chrono::seconds kFailureStep{10};
constexpr unsigned kMaxFailureSteps = 3;

const char* const kRequired[] = {"available", "status",   "attemptedAt", "observedAt", "lastSuccessAt", "errorCode",
                                 "modemId",   "operator", "technology",  "connType",   "band",          "registration",
                                 "state",     "simState", "imei",        "rssi",       "rsrp",          "rsrq",
                                 "sinr",      "activeSim", "temperature", "rxBytes",   "txBytes"};

template <class T>
ordered_json OrNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json TimeOrNull(const std::optional<time::TimePoint>& t) {
  return t ? ordered_json(time::FormatRFC3339Nano(*t)) : ordered_json(nullptr);
}

// A text of the router's, null when empty.
std::optional<std::string> Text(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

ordered_json toJSON(const MobileStatus& s) {
  ordered_json out = ordered_json::object();
  out["available"] = s.available;
  out["status"] = s.status;
  out["attemptedAt"] = time::FormatRFC3339Nano(s.attemptedAt);
  out["observedAt"] = TimeOrNull(s.observedAt);
  out["lastSuccessAt"] = TimeOrNull(s.lastSuccessAt);
  out["errorCode"] = OrNull(s.errorCode);
  out["modemId"] = OrNull(s.modemId);
  out["operator"] = OrNull(s.operator_);
  out["technology"] = OrNull(s.technology);
  out["connType"] = OrNull(s.connType);
  out["band"] = OrNull(s.band);
  out["registration"] = OrNull(s.registration);
  out["state"] = OrNull(s.state);
  out["simState"] = OrNull(s.simState);
  out["imei"] = OrNull(s.imei);
  out["rssi"] = OrNull(s.rssi);
  out["rsrp"] = OrNull(s.rsrp);
  out["rsrq"] = OrNull(s.rsrq);
  out["sinr"] = OrNull(s.sinr);
  out["activeSim"] = OrNull(s.activeSim);
  out["temperature"] = OrNull(s.temperature);
  out["rxBytes"] = OrNull(s.rxBytes);
  out["txBytes"] = OrNull(s.txBytes);
  return out;
}

std::string mobileErrorCode(const Error& err) {
  if (err.is(core::ErrDeadlineExceeded)) {
    return "request_timeout";
  }
  if (err.is(teltonika::errUnauthorized) || err.is(teltonika::errAuthRetriesExhausted) ||
      err.is(teltonika::errLoginFailed)) {
    return "auth_failed";
  }
  if (err.is(teltonika::ErrJSONSyntax) || err.is(teltonika::ErrJSONType) ||
      err.is(teltonika::errRequestNotSuccessful)) {
    return "invalid_response";
  }
  return "transport_error";
}

MobileStatus collectMobile(const Context& ctx, teltonika::statusReader& reader, const std::string& modemId,
                           std::optional<time::TimePoint> lastSuccess) {
  MobileStatus status;
  status.attemptedAt = time::Now();
  status.lastSuccessAt = lastSuccess;
  auto modems = reader.fetchMobileModems(ctx);
  if (!modems) {
    status.errorCode = mobileErrorCode(modems.error());
    return status;
  }
  std::vector<const teltonika::mobileModem*> candidates;
  for (const auto& m : *modems) {
    if (modemId.empty() ? m.primary : m.id == modemId) {
      candidates.push_back(&m);
    }
  }
  const teltonika::mobileModem* modem = nullptr;
  if (candidates.size() == 1) {
    modem = candidates.front();
  } else if (candidates.empty() && modemId.empty() && modems->size() == 1) {
    modem = &modems->front();
  } else if (candidates.size() > 1 || (modemId.empty() && modems->size() > 1)) {
    status.errorCode = "modem_ambiguous";
    return status;
  } else {
    status.errorCode = "modem_missing";
    return status;
  }
  status.observedAt = time::Now();
  status.available = true;
  status.status = "ok";
  status.lastSuccessAt = status.observedAt;
  status.modemId = Text(modem->id);
  status.operator_ = Text(modem->operator_.empty() ? modem->oper : modem->operator_);
  status.technology = Text(modem->ntype);
  status.connType = Text(modem->conntype);
  status.band = Text(modem->band);
  status.registration = Text(modem->netstate);
  status.state = Text(modem->data_conn_state);
  status.simState = Text(modem->simstate);
  status.imei = Text(modem->imei);
  status.rssi = modem->rssi;
  status.rsrp = modem->rsrp;
  status.rsrq = modem->rsrq;
  status.sinr = modem->sinr;
  status.activeSim = modem->active_sim;
  status.temperature = modem->temperature;
  status.rxBytes = modem->rxbytes;
  status.txBytes = modem->txbytes;
  return status;
}

std::shared_ptr<const schema::JsonType> mobileSchema() {
  const auto text = schema::AnyOf({schema::JsonString(), schema::JsonNil()});
  const auto number = schema::AnyOf({schema::JsonNum(), schema::JsonNil()});
  const auto integer = schema::AnyOf({schema::JsonInt(), schema::JsonNil()});
  auto root = schema::JsonObject()
                  .WithProperty("available", schema::JsonBool().WithDefault(false))
                  .WithProperty("status", schema::JsonString().WithEnum({"ok", "unavailable"}).WithDefault(""));
  for (const char* key : {"attemptedAt", "observedAt", "lastSuccessAt", "errorCode", "modemId", "operator",
                          "technology", "connType", "band", "registration", "state", "simState", "imei"}) {
    root = root.WithProperty(key, text);
  }
  for (const char* key : {"rssi", "rsrp", "rsrq", "sinr", "activeSim", "temperature"}) {
    root = root.WithProperty(key, number);
  }
  for (const char* key : {"rxBytes", "txBytes"}) {
    root = root.WithProperty(key, integer);
  }
  nlohmann::json required = nlohmann::json::array();
  for (const char* key : kRequired) {
    required.push_back(key);
  }
  return std::make_shared<const schema::JsonObject>(root.WithKeyword("required", required));
}

std::chrono::nanoseconds mobileWait(std::chrono::nanoseconds pollInterval, unsigned failures) {
  if (failures == 0) {
    return pollInterval <= std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(std::chrono::seconds(2))
                                                        : pollInterval;
  }
  return kFailureStep * std::min(failures, kMaxFailureSteps);
}

mobileHub::mobileHub(std::shared_ptr<teltonika::statusReader> reader, std::string modemId,
                     std::chrono::nanoseconds pollInterval, const Context& ctx)
    : reader_(std::move(reader)), modemId_(std::move(modemId)), pollInterval_(pollInterval), ctx_(ctx) {}

mobileHub::~mobileHub() { stop(); }

std::pair<mobileHub::Done, bool> mobileHub::add(const std::shared_ptr<Queue>& queue) {
  core::MutexLock lock(stateLock_);
  if (stopped_ || ctx_.done()) {
    return {nullptr, false};
  }
  if (subscribers_.empty() && done_ != nullptr) {
    if (!done_->closed()) {
      return {done_, false};  // the old task is still finishing its attempt
    }
    done_ = nullptr;
  }
  subscribers_.insert(queue);
  if (done_ == nullptr) {
    done_ = std::make_shared<core::Channel<bool>>(0);
    task_ = std::make_unique<core::TaskGroup>(ctx_, "teltonika-mobile");
    Done done = done_;
    auto started = task_->spawn([self = weak_from_this(), done, last = lastSuccess_](const Context& c) {
      if (auto hub = self.lock()) {
        hub->run(c, done, last);
      } else {
        done->close();
      }
    });
    if (!started) {
      done_->close();
    }
  }
  return {nullptr, true};
}

std::size_t mobileHub::subscriberCount() {
  core::MutexLock lock(stateLock_);
  return subscribers_.size();
}

void mobileHub::remove(const std::shared_ptr<Queue>& queue) {
  core::MutexLock lock(stateLock_);
  subscribers_.erase(queue);
  if (subscribers_.empty() && task_ != nullptr) {
    task_->cancel();
  }
}

void mobileHub::publish(const MobileStatus& status) {
  core::MutexLock lock(stateLock_);
  lastSuccess_ = status.lastSuccessAt;
  for (const auto& queue : subscribers_) {
    // Only the newest status waits for a slow subscriber.
    (void)queue->clear();
    (void)queue->try_send(status);
  }
}

void mobileHub::run(const Context& ctx, Done done, std::optional<time::TimePoint> lastSuccess) {
  unsigned failures = 0;
  while (!ctx.done()) {
    MobileStatus status = collectMobile(ctx, *reader_, modemId_, lastSuccess);
    if (ctx.done()) {
      break;  // cut short: never published
    }
    lastSuccess = status.lastSuccessAt;
    publish(status);
    failures = status.available ? 0 : failures + 1;
    if (!ctx.wait_for(std::chrono::duration_cast<SteadyClock::duration>(mobileWait(pollInterval_, failures)))) {
      break;
    }
  }
  done->close();
}

mobileHub::Done mobileHub::beginStop() {
  core::MutexLock lock(stateLock_);
  stopped_ = true;
  if (task_ != nullptr) {
    task_->cancel();
  }
  return done_;
}

void mobileHub::stop() {
  Done done = beginStop();
  if (done != nullptr) {
    (void)done->receive();
  }
  std::unique_ptr<core::TaskGroup> task;
  {
    core::MutexLock lock(stateLock_);
    task = std::move(task_);
  }
  if (task != nullptr) {
    task->wait();
  }
}

void mobileHub::subscribe(const Context& sub, const types::TelemetryEmitCallback& emit) {
  auto queue = std::make_shared<Queue>(1);
  while (true) {
    if (sub.done() || ctx_.done()) {
      return;
    }
    auto [wait, accepted] = add(queue);
    if (accepted) {
      break;
    }
    if (wait == nullptr) {
      return;
    }
    auto [either, release] = WithCancel(sub);
    auto onEnd = ctx_.on_cancel([r = release] { r(); });
    (void)wait->receive(either);
    release();
  }
  struct Leave {
    mobileHub* hub;
    std::shared_ptr<Queue> queue;
    ~Leave() { hub->remove(queue); }
  } leave{this, queue};
  auto [either, release] = WithCancel(sub);
  auto onEnd = ctx_.on_cancel([r = release] { r(); });
  while (true) {
    auto status = queue->receive(either);
    if (!status || sub.done() || ctx_.done()) {
      release();
      return;
    }
    (void)emit(
        types::NewTelemetryMessage(types::NewValuePayload(telemetryhelpers::NewOrderedPayload(toJSON(*status)))));
  }
}

}  // namespace tarvo::teltonika
