#include "internal/components/int/load-test/component.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services_json.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "internal/components/component-manager/factory/settings.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::load_test {

using nlohmann::json;
using settings::Policy;

namespace {

struct CloseOnReturn {
  types::CallableResponseQueue responses;
  ~CloseOnReturn() { responses->close(); }
};

const settings::Spec<spawnerConfig>& SpawnerSpec() {
  static const settings::Spec<spawnerConfig> spec{
      settings::Duration("sendInterval", &spawnerConfig::sendInterval)
          .Describe("The time between two messages of one subscription; also the topic's default and least interval.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::Uint64("bytesPerField", &spawnerConfig::bytesPerField)
          .Describe("Random bytes in each data field.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::Uint64("numberOfFields", &spawnerConfig::numberOfFields)
          .Describe("Data fields per message (0 counts as 1).")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::Uint64("packetCount", &spawnerConfig::packetCount)
          .Describe("Messages per subscription; 0 sends without end.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired)};
  return spec;
}

// A progress interval that never comes round.
constexpr std::chrono::nanoseconds kNoProgress = std::chrono::hours(24 * 365 * 100);

// A positive interval below the floor counts as the floor.
std::chrono::nanoseconds Floored(std::chrono::nanoseconds d) {
  return d > std::chrono::nanoseconds::zero() && d < kMinInterval ? std::chrono::nanoseconds(kMinInterval) : d;
}

std::string SpawnerSchema(const Context& ctx, const std::string& id, std::uint64_t fields) {
  auto dat = schema::JsonObject();
  for (std::uint64_t i = 0; i < fields; ++i) {
    dat = dat.WithProperty(fmt::format("f{}", i), schema::JsonString());
  }
  return schema::NewTelemetrySchema(ctx, id,
                                    schema::JsonObject()
                                        .WithProperty("dat", dat)
                                        .WithProperty("seq", schema::JsonInt())
                                        .WithProperty("tim", schema::JsonInt()))
      ->Render();
}

void SendFailure(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                 const types::CallableResponseQueue& responses, std::string text) {
  servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), std::move(text), responses);
}

// The request's JSON value, or the failure the call is answered with.
Result<json> ReadRequest(const std::shared_ptr<types::CallableRequest>& request) {
  if (request->Payload().empty()) {
    return Fail("invalid request");
  }
  auto parsed = canonical_json::Parse(request->Payload());
  if (!parsed || !parsed->is_object()) {
    return Fail("failed to unmarshal request");
  }
  return std::move(*parsed);
}

struct testServiceRequest {
  std::uint64_t returnPayloadSize = 0;
  std::uint64_t returnCount = 0;
  std::chrono::nanoseconds returnInterval{0};
  std::chrono::nanoseconds progressDuration{0};
  std::chrono::nanoseconds progressInterval{0};
  std::string progressMessage;
  std::string failureMessage;
};

Result<testServiceRequest> ReadTestRequest(const json& j) {
  testServiceRequest out;
  const auto count = [&](const char* key, std::uint64_t& into) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return true;
    }
    if (!it->is_number_unsigned()) {
      return false;
    }
    into = it->get<std::uint64_t>();
    return true;
  };
  const auto duration = [&](const char* key, std::chrono::nanoseconds& into) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return true;
    }
    auto d = types::DurationFromJSON(*it);
    if (!d) {
      return false;
    }
    into = d->value;
    return true;
  };
  const auto text = [&](const char* key, std::string& into) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return true;
    }
    if (!it->is_string()) {
      return false;
    }
    into = it->get<std::string>();
    return true;
  };
  if (!count("returnPayloadSize", out.returnPayloadSize) || !count("returnCount", out.returnCount) ||
      !duration("returnInterval", out.returnInterval) || !duration("progressDuration", out.progressDuration) ||
      !duration("progressInterval", out.progressInterval) || !text("progressMessage", out.progressMessage) ||
      !text("failureMessage", out.failureMessage)) {
    return Fail("failed to unmarshal request");
  }
  return out;
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::ObjectMap("spawners", &Settings::spawners, SpawnerSpec())
          .Describe("The spawners by id: \"sendInterval\", \"bytesPerField\", \"numberOfFields\", \"packetCount\".")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired)};
  return spec;
}

Status ValidateSpawner(const std::string& id, spawnerConfig& config) {
  if (id.empty()) {
    return Fail("spawner error - id is empty");
  }
  if (config.sendInterval <= std::chrono::nanoseconds::zero()) {
    return Fail("spawner {} error - invalid send interval", id);
  }
  if (config.numberOfFields == 0) {
    config.numberOfFields = 1;
  }
  std::uint64_t total = 0;
  if (config.numberOfFields > kMaxFields || __builtin_mul_overflow(config.numberOfFields, config.bytesPerField, &total) ||
      total > kMaxMessageBytes) {
    return Fail("spawner {} error - message too large", id);
  }
  config.sendInterval = Floored(config.sendInterval);
  return Ok();
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("reading random bytes: {}", std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

Result<json> spawnerData::ToJSONValue() const {
  json dat = json::object();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    dat[fmt::format("f{}", i)] = strings::Base64Encode(fields_[i]);
  }
  return json{{"tim", tim_}, {"seq", seq_}, {"dat", std::move(dat)}};
}

Result<types::Bytes> spawnerData::MarshalRaw() const {
  types::Bytes out;
  for (const auto& f : fields_) {
    out += f;
  }
  return out;
}

bool InFlight::TryTake(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (held != 0 && held + bytes > max_) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

Result<types::TelemetryMessagePtr> NewSpawnerMessage(std::uint64_t seq, const spawnerConfig& config,
                                                     std::shared_ptr<InFlight> inflight) {
  const std::uint64_t bytes = config.bytesPerField * std::max<std::uint64_t>(config.numberOfFields, 1);
  struct Giving {
    std::shared_ptr<InFlight> to;
    std::uint64_t bytes;
    ~Giving() {
      if (to != nullptr) {
        to->Release(bytes);
      }
    }
  } unmade{inflight, bytes};
  std::vector<std::string> fields;
  fields.reserve(config.numberOfFields);
  for (std::uint64_t i = 0; i < config.numberOfFields; ++i) {
    auto bytes = RandomBytes(config.bytesPerField);
    if (!bytes) {
      return Fail(std::move(bytes.error()));
    }
    fields.push_back(std::move(*bytes));
  }
  const auto tim = std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count();
  // The data gives its room back when its last holder lets go of it.
  std::shared_ptr<const spawnerData> data(new spawnerData(tim, seq, std::move(fields)),
                                          [inflight = std::exchange(unmade.to, nullptr), bytes](const spawnerData* d) {
                                            delete d;
                                            if (inflight != nullptr) {
                                              inflight->Release(bytes);
                                            }
                                          });
  return types::NewTelemetryMessage(
      types::NewValuePayload(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(std::move(data)))));
}

C::~C() = default;

Status C::SetConfig(const Context& ctx) {
  log_ = *dependency::Get<logging::Logger>(ctx);
  auto read = factory::ReadSettingsOrFail(ctx, SettingsSpec());
  if (!read) {
    return Fail(std::move(read.error()));
  }
  for (auto& [id, config] : read->spawners) {
    if (auto valid = ValidateSpawner(id, config); !valid) {
      return valid;
    }
  }
  cfg_ = std::move(*read);
  return Ok();
}

Status C::Run(const Context& ctx) {
  // The advertisements end with the run, before the services that add
  // more are registered.
  ctx_ = ctx;
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  const auto handler = [this](void (C::*method)(const Context&, const std::shared_ptr<types::CallableRequest>&,
                                                const types::CallableResponseQueue&)) {
    return [this, method](const Context& call, std::shared_ptr<types::CallableRequest> request,
                          types::CallableResponseQueue responses) {
      const CloseOnReturn closing{responses};
      (this->*method)(call, request, responses);
    };
  };
  const auto spawner = schema::JsonObject()
                           .WithProperty("sendInterval", schema::JsonString())
                           .WithProperty("numberOfFields", schema::JsonInt())
                           .WithProperty("bytesPerField", schema::JsonInt())
                           .WithProperty("packetCount", schema::JsonInt());
  AddCallableDefinition("addSpawners",
                        schema::NewCallableImp(ctx, "addSpawners", schema::JsonObject().WithPatternProperty(".*", spawner),
                                               schema::JsonObject(), handler(&C::addSpawners)));
  AddCallableDefinition(
      "removeSpawners",
      schema::NewCallableImp(ctx, "removeSpawners",
                             schema::JsonObject().WithProperty(
                                 "spawners", schema::JsonArray<json>().WithItems(schema::JsonString())),
                             schema::JsonObject(), handler(&C::removeSpawners)));
  AddCallableDefinition("test", schema::NewCallableImp(ctx, "test",
                                                       schema::JsonObject()
                                                           .WithProperty("returnPayloadSize", schema::JsonInt())
                                                           .WithProperty("returnCount", schema::JsonInt())
                                                           .WithProperty("returnInterval", schema::JsonString())
                                                           .WithProperty("progressDuration", schema::JsonString())
                                                           .WithProperty("progressInterval", schema::JsonString())
                                                           .WithProperty("progressMessage", schema::JsonString())
                                                           .WithProperty("failureMessage", schema::JsonString()),
                                                       schema::JsonObject().WithProperty("dat", schema::JsonString()),
                                                       handler(&C::test)));
  for (const auto& [id, config] : cfg_.spawners) {
    advertiseSpawner(id, config);
  }
  ctx.wait();
  return Ok();
}

void C::advertiseSpawner(const std::string& id, const spawnerConfig& config) {
  const core::MutexLock lock(spawnersLock_);
  if (spawners_.contains(id)) {
    return;  // the running spawner keeps its settings
  }
  auto [advertised, cancel] = WithCancel(ctx_);
  spawners_.emplace(id, std::move(cancel));
  const std::string schema = SpawnerSchema(ctx_, id, config.numberOfFields);
  const std::chrono::nanoseconds interval = config.sendInterval;
  Advertise(
      advertised, id,
      [id, config, log = log_, inflight = inflight_](const Context& sub, const types::TarvoURI&,
                                                      types::TelemetryEmitCallback emit) {
        log.info("starting load test data spawner", {{"name", id},
                                                      {"period", duration::Format(config.sendInterval)},
                                                      {"fields", config.numberOfFields},
                                                      {"size", config.bytesPerField}});
        // One tick waits at most: a slow send skips ticks rather than
        // piling them up.
        Channel<int> inbox(1);
        core::Ticker ticker(config.sendInterval, [&inbox] { (void)inbox.try_send(0); });
        std::uint64_t seq = 0;
        const std::uint64_t bytes = config.bytesPerField * std::max<std::uint64_t>(config.numberOfFields, 1);
        while (inbox.receive(sub)) {
          if (!inflight->TryTake(bytes)) {
            continue;  // the road still holds enough of ours: this tick makes nothing
          }
          auto message = NewSpawnerMessage(seq, config, inflight);
          if (!message) {
            log.error("failed to make load test data", {{logging::kErrorFieldName, message.error()}});
            break;
          }
          (void)emit(std::move(*message));
          ++seq;
          if (config.packetCount != 0 && seq >= config.packetCount) {
            break;
          }
        }
        ticker.stop();
        log.info("stopped load test data spawner", {{"name", id}});
      },
      {[schema](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(schema); },
       [interval](types::TelemetryEndpointConfig& c) { c.ApplyDefaultInterval(interval); },
       [interval](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(interval); }});
}

void C::withdrawSpawner(const std::string& id) {
  const core::MutexLock lock(spawnersLock_);
  const auto it = spawners_.find(id);
  if (it == spawners_.end()) {
    return;
  }
  it->second();
  spawners_.erase(it);
}

void C::addSpawners(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                    const types::CallableResponseQueue& responses) {
  auto read = ReadRequest(request);
  if (!read) {
    SendFailure(ctx, request, responses, read.error().what());
    return;
  }
  auto decoded = SettingsSpec().ReadChecked(json{{"spawners", std::move(*read)}}, log_);
  if (!decoded) {
    SendFailure(ctx, request, responses, "failed to unmarshal request");
    return;
  }
  for (auto& [id, config] : decoded->spawners) {
    if (auto valid = ValidateSpawner(id, config); !valid) {
      SendFailure(ctx, request, responses, valid.error().what());
      return;
    }
  }
  for (const auto& [id, config] : decoded->spawners) {
    advertiseSpawner(id, config);
  }
  servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
}

void C::removeSpawners(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& responses) {
  auto read = ReadRequest(request);
  if (!read) {
    SendFailure(ctx, request, responses, read.error().what());
    return;
  }
  std::vector<std::string> ids;
  if (auto it = read->find("spawners"); it != read->end() && !it->is_null()) {
    if (!it->is_array()) {
      SendFailure(ctx, request, responses, "failed to unmarshal request");
      return;
    }
    for (const auto& id : *it) {
      if (!id.is_string()) {
        SendFailure(ctx, request, responses, "failed to unmarshal request");
        return;
      }
      ids.push_back(id.get<std::string>());
    }
  }
  for (const auto& id : ids) {
    withdrawSpawner(id);
  }
  servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
}

void C::test(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
             const types::CallableResponseQueue& responses) {
  auto read = ReadRequest(request);
  if (!read) {
    SendFailure(ctx, request, responses, read.error().what());
    return;
  }
  auto parsed = ReadTestRequest(*read);
  if (!parsed) {
    SendFailure(ctx, request, responses, parsed.error().what());
    return;
  }
  const testServiceRequest req = std::move(*parsed);
  if (req.returnPayloadSize > kMaxMessageBytes) {
    SendFailure(ctx, request, responses, fmt::format("invalid request: returnPayloadSize above {}", kMaxMessageBytes));
    return;
  }
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  if (req.progressInterval == std::chrono::nanoseconds::zero()) {
    // The longest wait the clock can add to now without overflowing.
    helper->SetProgressInterval(kNoProgress);
  } else if (req.progressInterval > std::chrono::nanoseconds::zero()) {
    helper->SetProgressInterval(Floored(req.progressInterval));
  }
  helper->SetProgressMessage(req.progressMessage);
  if (req.progressMessage.empty()) {
    helper->StopProgress();
  }
  if (req.progressDuration > std::chrono::nanoseconds::zero() && !ctx.wait_for(req.progressDuration)) {
    return;
  }
  if (ctx.done()) {
    return;
  }
  helper->StopProgress();
  const std::chrono::nanoseconds every = Floored(req.returnInterval);
  Channel<int> inbox(1);
  std::optional<core::Ticker> ticker;
  if (every > std::chrono::nanoseconds::zero()) {
    ticker.emplace(every, [&inbox] { (void)inbox.try_send(0); });
  }
  for (std::uint64_t i = 0; i < req.returnCount; ++i) {
    auto bytes = RandomBytes(req.returnPayloadSize);
    auto payload = bytes ? canonical_json::Encode(json{{"dat", strings::Base64Encode(*bytes)}}) : Result<std::string>(Fail(std::move(bytes.error())));
    if (!payload) {
      SendFailure(ctx, request, responses, "error marshalling response");
      return;
    }
    servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), std::move(*payload), responses);
    if (ctx.done()) {
      return;
    }
    if (ticker && !inbox.receive(ctx)) {
      return;
    }
  }
  if (!req.failureMessage.empty()) {
    SendFailure(ctx, request, responses, req.failureMessage);
  } else if (req.returnCount == 0) {
    servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
  }
}

}  // namespace tarvo::kinds::load_test
