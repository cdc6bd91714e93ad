/*
 * Runs the component in one pass: the settings are checked, the instance name and robot are bound
 * into the advertising face, services and then topics are added, and the run waits for its context
 * to end. Each topic pairs a schema builder with a factory that makes a new sampler for each
 * subscription. A sampler turns an optional record into a message, null when there is no record.
 * The topic's pacing then hands the sampler either to a loop timed by the subscribers' answers or
 * to a ticker loop with a one-slot inbox. The face must exist before the topics are advertised,
 * since advertising goes through it.
 */
#include "internal/components/int/system/component.h"

#include <memory>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "internal/shared/integration/robot.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "internal/shared/hoststats/hoststats.h"
#include "internal/shared/procfs/stats.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

namespace tarvo::kinds::system {
namespace {

using nlohmann::ordered_json;
using schema::JsonArray;
using schema::JsonInt;
using schema::JsonNum;
using schema::JsonObject;
using schema::JsonString;

// The defaults are part of the advertised document: Int() appears there as
// {"type":"integer","default":0}.
JsonInt Int() { return JsonInt().WithDefault(0); }
JsonNum Num() { return JsonNum().WithDefault(0); }
JsonString Str() { return JsonString().WithDefault(""); }

// How a topic's samples are timed: by its subscribers, or one a tick.
enum class Pacing { kSubscribers, kTick };

// The paced topics' loop. A sampler that fails before any message was sent
// tries again one default interval later (the loop has no pause of its own
// before the subscribers have given one).
void Paced(const Context& sub, const types::TelemetryEmitCallback& emit, const types::TelemetryMessageProducer& produce) {
  telemetryhelpers::EmitTelemetryFromProducer(sub, emit, produce, {telemetryhelpers::WithSkipFloor(kDefaultInterval)});
}

}  // namespace

Result<Config> parseConfig(const Context& ctx) {
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  const std::shared_ptr<const nlohmann::json>& settings = config->Settings;
  // A missing pointer, a JSON null and an object of any content all pass; the members are not
  // looked at. The values 5, "text" and [] fail, the last with "cannot read array as the settings
  // object".
  if (settings != nullptr && !settings->is_null() && !settings->is_object()) {
    return Fail("failed to unmarshal settings: cannot read {} as the settings object", settings->type_name());
  }
  return Config{};
}

types::TelemetryMessagePtr RecordMessage(std::optional<ordered_json> record) {
  // No record gives a null message, which sampleAndEmit takes as nothing to emit for that tick.
  if (!record) {
    return nullptr;
  }
  // The record in its member order; encoding cannot fail (see NewOrderedPayload).
  return types::NewTelemetryMessage(types::NewValuePayload(telemetryhelpers::NewOrderedPayload(std::move(*record))));
}

namespace {

std::shared_ptr<const schema::JsonType> Shared(JsonObject root) {
  return std::make_shared<const JsonObject>(std::move(root));
}

}  // namespace

std::shared_ptr<const schema::JsonType> blockSchema() {
  return Shared(JsonObject().WithProperty("partitions", JsonObject()));
}

std::shared_ptr<const schema::JsonType> hwmonSchema() {
  // Without WithItems the elements stay undescribed: the document says only that chips is an
  // array, empty by default.
  return Shared(JsonObject().WithProperty("chips", JsonArray<nlohmann::json>()));
}

std::shared_ptr<const schema::JsonType> cpuSchema() {
  const auto core =
      JsonObject().WithProperty("proc", Int()).WithProperty("model", Str()).WithProperty("clock", Num()).WithProperty(
          "usage", Num());
  return Shared(JsonObject().WithProperty("agg", Num()).WithProperty("cpus", JsonArray<nlohmann::json>().WithItems(core)));
}

std::shared_ptr<const schema::JsonType> procSchema() {
  const auto process = JsonObject()
                           .WithProperty("pid", Int())
                           .WithProperty("ppid", Int())
                           .WithProperty("nice", Int())
                           .WithProperty("name", Str())
                           .WithProperty("cmd", Str())
                           .WithProperty("cpu", Num())
                           .WithProperty("mem", Int());
  return Shared(JsonObject().WithProperty("processes", JsonArray<nlohmann::json>().WithItems(process)));
}

std::shared_ptr<const schema::JsonType> memSchema() {
  return Shared(JsonObject().WithProperty("total", Int()).WithProperty("free", Int()).WithProperty("used", Int()));
}

std::shared_ptr<const schema::JsonType> networkSchema() {
  const auto address = JsonObject().WithProperty("ip", Str()).WithProperty("mask", Str());
  const auto nic = JsonObject()
                       .WithProperty("iface", Str())
                       .WithProperty("rxbytes", Int())
                       .WithProperty("txbytes", Int())
                       .WithProperty("addresses", JsonArray<nlohmann::json>().WithItems(address))
                       .WithProperty("wifiDevice", JsonObject().WithProperty("rssi", Int()));
  // The keys are interface names, not known in advance, so the pattern ".*" gives one shape to
  // whatever names occur. As it matches each name, the ban on additional properties has no key
  // left to refuse.
  return Shared(JsonObject().WithProperty(
      "nics", JsonObject().WithPatternProperty(".*", nic).WithAdditionalPropertiesAllowed(false)));
}

void sampleAndEmit(const Context& ctx, const types::TelemetryEmitCallback& emit,
                   const std::function<types::TelemetryMessagePtr()>& sample) {
  // The ticker posts into the task's inbox; a tick that finds one waiting
  // is dropped, so a slow sample never queues more behind it.
  Channel<bool> inbox(1);
  // The callback must not block the timer, hence try_send. If a sample begun by the tick at 1 s
  // lasts until 3.5 s, the tick at 2 s fills the slot, the one at 3 s is dropped, and the next
  // sample starts at 3.5 s.
  Ticker ticker(kSampleTick, [&inbox] { inbox.try_send(true); });
  // Receiving before sampling is what puts the first sample one tick after the start. An ended ctx
  // gives an empty result and so leaves the loop.
  while (inbox.receive(ctx).has_value()) {
    if (auto message = sample()) {
      (void)emit(std::move(message));
    }
  }
  // The tick callback refers to inbox, so the ticks are ended while inbox still exists.
  ticker.stop();
}

Status C::Run(const Context& ctx) {
  // Checked before anything is added, so a refused configuration leaves no service or topic
  // behind.
  if (auto config = parseConfig(ctx); !config) {
    return Fail(std::move(config.error()));
  }
  // Settled before the face is made, because the documents take their ids from it: with an empty
  // name the "cpu" topic's document is "/system/cpu".
  if (const std::string name = dependency::Get<types::ComponentName>(ctx)->Name(); !name.empty()) {
    instance_ = name;
  }
  const integration::Robot robot = integration::RobotOf(ctx);
  face_.emplace(*this, robot.project, robot.callsign, integration::Documents{.form = integration::DocumentForm::kDomain, .instance = instance_});
  // The inventory is the agent's own and writes nothing to standard error:
  // nothing in the process environment needs setting to keep it quiet.
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapServiceDefinitions(ctx);
  bootstrapTelemetry(ctx);
  // An ended context is the normal finish, so the run then reports success.
  ctx.wait();
  return Ok();
}

namespace {

inline constexpr integration::Topic kBlockTopic{.name = "block", .schema = blockSchema};
inline constexpr integration::Topic kHwmonTopic{.name = "hwmon", .schema = hwmonSchema};
inline constexpr integration::Topic kCpuTopic{.name = "cpu", .schema = cpuSchema};
inline constexpr integration::Topic kProcessesTopic{.name = "processes", .schema = procSchema};
inline constexpr integration::Topic kMemoryTopic{.name = "memory", .schema = memSchema};
inline constexpr integration::Topic kNetworkTopic{.name = "network", .schema = networkSchema};

}  // namespace

void C::bootstrapTelemetry(const Context& ctx) {
  // The samplers capture copies of these values and not the component itself, so their lambdas
  // never reach into its members.
  const logging::Logger log = log_;
  const hwinventory::Roots roots = sources_.roots;
  const procfs::Proc proc(roots.proc);
  const hoststats::NetworkSources network{.proc = proc, .iw = sources_.iw};
  using Sampler = std::function<types::TelemetryMessagePtr()>;
  // Each subscription makes its sampler, with what it keeps, as it starts.
  const auto advertise = [&](const integration::Topic& topic, Pacing pacing,
                             std::function<Sampler(const Context& sub)> start) {
    // The stored callback owns pacing and start by value; the references that advertise itself
    // captures are used only during this function.
    face_->Advertise(
        this, ctx, topic, kDefaultInterval, kMinInterval,
        [pacing, start = std::move(start)](const Context& sub, const types::TarvoURI&,
                                           types::TelemetryEmitCallback emit) {
          // Called once per subscription, before its loop begins, so whatever start sets up is in
          // place for the first sample and is released when the loop returns.
          const Sampler sample = start(sub);
          if (pacing == Pacing::kTick) {
            sampleAndEmit(sub, emit, sample);
          } else {
            Paced(sub, emit, sample);
          }
        });
  };

  advertise(kBlockTopic, Pacing::kSubscribers, [roots, log](const Context&) -> Sampler {
    return [roots, log] { return RecordMessage(hoststats::computeBlock(roots, log)); };
  });
  // The scan keeps nothing: each sample walks the tree afresh.
  advertise(kHwmonTopic, Pacing::kSubscribers, [roots, log](const Context&) -> Sampler {
    return [roots, log] { return RecordMessage(hoststats::computeHWMon(roots, log)); };
  });
  advertise(kCpuTopic, Pacing::kTick, [proc, log](const Context&) -> Sampler {
    // The counters are read here, ahead of the first tick, so that the first sample already has a
    // difference to work from. The table is held by pointer because each sample updates it and
    // copies of the sampler must share the one table.
    auto table = std::make_shared<procfs::CPUTable>(procfs::SeedCPUStat(proc, log));
    return [proc, log, table] { return RecordMessage(procfs::ComputeCPU(proc, *table, log)); };
  });
  advertise(kProcessesTopic, Pacing::kTick, [proc, log](const Context&) -> Sampler {
    // These tables start empty, unlike the seeded CPU table, so a subscription's first sample has
    // no earlier process times to compare with.
    auto tables = std::make_shared<procfs::ProcTables>();
    return [proc, log, tables] {
      return RecordMessage(procfs::ComputeProc(proc, *tables, procfs::HostConstants::Host(), log));
    };
  });
  advertise(kMemoryTopic, Pacing::kSubscribers, [proc, log](const Context&) -> Sampler {
    return [proc, log] { return RecordMessage(procfs::ComputeMemory(proc, log)); };
  });
  // Each "iw" run ends with the subscription.
  advertise(kNetworkTopic, Pacing::kSubscribers, [network, log](const Context& sub) -> Sampler {
    // The expression is compiled once per subscription and reused by its samples. The
    // subscription's own context is captured, not the component's, so that its end reaches a
    // sample in progress.
    return [sub, network, log, expression = hoststats::compileWifiRegex()] {
      return RecordMessage(hoststats::computeNetwork(sub, network, *expression, log));
    };
  });
}

}  // namespace tarvo::kinds::system
