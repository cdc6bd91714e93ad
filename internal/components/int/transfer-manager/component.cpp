// The transfer manager as a component: its Run, its status topics and its
// policy services.
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/transfer-manager/manager.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

namespace tarvo::kinds::transfer_manager {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kDefaultInterval{5};
// Both intervals are given to each topic advertised below.
constexpr std::chrono::milliseconds kMinInterval{100};

schema::JsonObject EligibilitySchema() {
  using namespace schema;
  return JsonObject().WithProperty("eligible", JsonBool()).WithProperty("reason", JsonString());
}

schema::JsonObject StatusItemSchema() {
  using namespace schema;
  auto s = JsonObject();
  for (const char* key : {"id", "creator", "duration", "message", "state", "type"}) {
    s = s.WithProperty(key, JsonString());
  }
  for (const char* key : {"count", "attempts", "percent", "bytesTransferred", "bytesRemaining", "totalBytes",
                          "maxBytesPerSecond", "chunksTotal"}) {
    s = s.WithProperty(key, JsonInt());
  }
  return s.WithProperty("eligibility", Nullable(EligibilitySchema()));
}

schema::JsonObject ListSchema() {
  using namespace schema;
  return JsonObject()
      .WithProperty("count", JsonInt())
      .WithProperty("transfers", JsonArray<JsonObject>().WithItems(StatusItemSchema()));
}

schema::JsonObject MetricsSchema() {
  using namespace schema;
  return JsonObject()
      .WithProperty("observedBytesPerSecond", JsonInt())
      .WithProperty("creditCommittedBytes", JsonInt())
      .WithProperty("policyHeadroomBytesPerSecond", Nullable(JsonInt()))
      .WithProperty("agentHeadroomBytesPerSecond", Nullable(JsonInt()))
      .WithProperty("throttleReason", JsonString());
}

schema::JsonObject PolicySchema() {
  using namespace schema;
  const auto quantity = AnyOf({JsonInt(), JsonString()});
  const auto constraints = JsonObject()
                               .WithProperty("concurrentTransfers", JsonInt())
                               .WithProperty("bitrate", quantity)
                               .WithProperty("bitrateMode", JsonString())
                               .WithProperty("window", JsonString())
                               .WithProperty("horizon", JsonString())
                               .WithProperty("defaultChunkBytes", quantity);
  const auto rule = JsonObject()
                        .WithProperty("filter", JsonObject().WithProperty("direction", JsonString()))
                        .WithProperty("constraints", constraints);
  // Rules sit under names that are not fixed, so one pattern matching any key describes them all.
  return JsonObject().WithPatternProperty(".*", rule);
}

schema::JsonObject PolicyStatusSchema() {
  using namespace schema;
  return JsonObject()
      .WithProperty("active", JsonString())
      .WithProperty("available", JsonArray<std::string>().WithItems(JsonString()))
      .WithProperty("policy", PolicySchema())
      .WithProperty("up", MetricsSchema())
      .WithProperty("down", MetricsSchema());
}

types::TelemetryMessagePtr JSONMessage(json value) {
  return types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(std::move(value))));
}

}  // namespace

// Configures the manager, publishes its topics and services, then blocks until ctx ends. The way
// down is ordered too: subscriptions are counted out before Stop, because their producers call
// into this object. A missing context or a bad configuration returns before anything is published.
Status C::Run(const Context& ctx) {
  if (!hasContext_) {
    return Fail("transfer manager not running");
  }
  json settings;
  // With no registry, no component configuration or no settings in it, settings stays JSON null
  // and ReadConfig gets that.
  if (auto registry = dependency::FromContext(ctx)) {
    if (auto config = dependency::GetFromRegistry<types::ComponentConfig>(*registry);
        config != nullptr && config->Settings != nullptr) {
      settings = *config->Settings;
    }
  }
  auto cfg = ReadConfig(settings);
  if (!cfg) {
    return Fail(cfg.error());
  }
  Configure(std::move(*cfg));
  // The ticker is armed before the services appear, so that the first tick
  // is one period after the start.
  const bool loop_here = claimLoop();
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  advertiseTopics(ctx);
  addServices(ctx);
  shared_->statusChanged.Set();
  // This task runs the processing loop until the component stops.
  if (loop_here) {
    // Only a task whose claimLoop returned true serves the ticks; otherwise this one just holds
    // the component up until ctx ends.
    serveTicks(ctx);
  } else {
    ctx.wait();
  }
  {
    // runEnded is set under the lock that a subscription takes to check it and count itself, so
    // none can join once it is set. The wait then lasts until the last one has left, and it gives
    // the lock up meanwhile, as each needs it to leave.
    core::UniqueLock lock(shared_->subsMu);
    shared_->runEnded = true;
    lock.Wait(shared_->subsCv, [&]() TARVO_REQUIRES(shared_->subsMu) { return shared_->activeSubs == 0; });
  }
  Stop();
  return ctx.status();
}

// The topic lambda renders the schema once, then advertises a callback that serves one
// subscription from start to end. The callback counts itself in, emits until its loop is cancelled
// and counts itself out, which is what Run waits for.
void C::advertiseTopics(const Context& ctx) {
  auto topic = [&](const std::string& name, const schema::AnyJsonType& body, std::function<json()> produce) {
    const auto schema_text = schema::NewTelemetrySchema(ctx, name, body)->Render();
    std::vector<types::TelemetryAdvertisementOption> options = {
        [schema_text](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(schema_text); },
        [](types::TelemetryEndpointConfig& c) { c.ApplyDefaultInterval(kDefaultInterval); },
        [](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(kMinInterval); },
    };
    // The callback takes its own copy of shared_, so one that starts late can read runEnded
    // without going through this.
    auto shared = shared_;
    Advertise(
        ctx, name,
        [shared, run = ctx, produce = std::move(produce)](const Context& sub, const types::TarvoURI&,
                                                          types::TelemetryEmitCallback emit) {
          {
            // Checking and counting happen under one lock. Apart, Run could see a count of 0
            // between the two and go on to Stop while this callback starts producing.
            const core::MutexLock lock(shared->subsMu);
            if (shared->runEnded) {
              return;  // the component is gone or going
            }
            ++shared->activeSubs;
          }
          // The loop ends with the subscription or with the run.
          auto [loop, end_loop] = WithCancel(sub);
          {
            // Ties the loop to the run's context as well. Without it a subscriber that stays on
            // would keep activeSubs above 0 and Run would not return.
            auto stop = run.on_cancel([end = end_loop] { end(); });
            // The watcher lets a change of status reach the emit loop as a signal besides the
            // interval; it is registered for this subscription alone, so it has to be removed
            // after the loop.
            auto [watcher, remove] = shared->statusChanged.Add();
            telemetryhelpers::EmitTelemetryFromProducer(
                loop, emit, [&produce] { return JSONMessage(produce()); },
                {telemetryhelpers::WithChangeSignal(watcher)});
            remove();
          }
          end_loop();
          // Counting out comes last, after the producer's final call: once the count is 0, Run may
          // go on to Stop.
          const core::MutexLock lock(shared->subsMu);
          --shared->activeSubs;
          shared->subsCv.notify_all();
        },
        std::move(options));
  };
  // The producers run on the subscription manager's tasks while this
  // component runs; the advertisements end with ctx, before Run returns.
  topic("queue", ListSchema(), [this] { return ToJSON(QueueList()); });
  topic("queue/summary", schema::JsonString(), [this] { return json(SummaryTable(QueueList())); });
  topic("current", ListSchema(), [this] { return ToJSON(CurrentList()); });
  topic("current/summary", schema::JsonString(), [this] { return json(SummaryTable(CurrentList())); });
  topic("terminal", ListSchema(), [this] { return ToJSON(TerminalList()); });
  topic("terminal/summary", schema::JsonString(), [this] { return json(SummaryTable(TerminalList())); });
  topic("policy", PolicyStatusSchema(), [this] { return ToJSON(PolicyStatus()); });
}

// Both services answer with the policy status through reply, so policy/set returns the state after
// the switch in the same form as policy/get.
void C::addServices(const Context& ctx) {
  auto reply = [this](servicehelpers::ServiceResponseHelper& helper) {
    std::string bytes;
    // dump throws when a string is not valid UTF-8; that becomes an error reply here instead of
    // leaving the callable as an exception.
    try {
      bytes = ToJSON(PolicyStatus()).dump();
    } catch (const std::exception& e) {
      helper.ReportError(Error("failed to marshal active policy", Error(e.what())));
      return;
    }
    helper.StopProgress().ReportResult(std::move(bytes));
  };
  AddCallableDefinition(
      "policy/get",
      schema::NewCallableImp(ctx, "policy/get", schema::JsonNil(), PolicyStatusSchema(),
                             [reply](const Context& call, std::shared_ptr<types::CallableRequest> request,
                                     types::CallableResponseQueue responses) {
                               auto helper = servicehelpers::NewServiceResponseHelper(call, request->TxID(), responses);
                               reply(*helper);
                               // The helper works on responses, so it is released before the queue
                               // is closed.
                               helper.reset();
                               responses->close();
                             }));
  AddCallableDefinition(
      "policy/set",
      schema::NewCallableImp(
          ctx, "policy/set", schema::JsonString(), PolicyStatusSchema(),
          [this, reply](const Context& call, std::shared_ptr<types::CallableRequest> request,
                        types::CallableResponseQueue responses) {
            auto helper = servicehelpers::NewServiceResponseHelper(call, request->TxID(), responses);
            const json name = canonical_json::ParseOrDiscarded(request->Payload());
            // The order of the tests matters, as get_ref would throw on a value that is not a
            // string. The payload is JSON, so a name needs its quotes: a bare night is invalid
            // JSON, 5 reports "cannot unmarshal number into a string", and "" is refused as a
            // missing name.
            if (name.is_discarded()) {
              helper->ReportError(Error("failed to unmarshal policy set request", Error("invalid JSON")));
            } else if (!name.is_string()) {
              helper->ReportError(Error("failed to unmarshal policy set request",
                                        Error(fmt::format("cannot unmarshal {} into a string", name.type_name()))));
            } else if (name.get_ref<const std::string&>().empty()) {
              helper->ReportError(Error("policy name is required"));
            } else if (auto switched = SetActivePolicy(name.get<std::string>()); !switched) {
              helper->ReportError(switched.error());
            } else {
              reply(*helper);
            }
            helper.reset();
            responses->close();
          }));
}

}  // namespace tarvo::kinds::transfer_manager
