// The component outside the manager, on a registry of its own, for the
// tests that watch its logs, its control answers and its links closely.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/mavlink/component.h"
#include "internal/shared/embedded-types/init.h"
#include "mavwire/definitions/definitions.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mavlink {

class CountingRouter final : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr) override { routed.fetch_add(1); }
  std::atomic<int> routed{0};
};

// A registry with what the component asks for, a trace-level logger whose
// lines are kept, and the component itself, configured and initialised but
// not started.
struct Standalone {
  Standalone() : log(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)) {
    auto [base, cancel_base] = WithCancel(Context::Background());
    cancel = cancel_base;
    auto shared_log = std::make_shared<logging::Logger>(log);
    ctx = registry::ContextWithRegistry(base, shared_log);
    registry::Register(ctx, shared_log);
    registry::Register(ctx, types::NewComponentName(kKind, kKind));
    registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(
                                types::NewTarvoURIBuilder({.Project = "p", .Callsign = "rover"})));
    registry::Register(ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    registry::Register(ctx, types::NewPaths(dir.path(), dir.file("cache"), dir.file("tmp")));
  }
  ~Standalone() {
    if (c) {
      if (c->State() == types::v1::ComponentStarted) {
        (void)c->Stop();
      }
      embedded_types::StopEmbeddedTypes(*c);
    }
    cancel();
  }

  // Configures the component with the settings; false when refused.
  bool Configure(nlohmann::json settings) {
    c = std::make_shared<C>();
    c->SetLog(log);
    types::v1::ComponentConfig config;
    config.ID = kKind;
    config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
    if (!c->SetConfig(config)) {
      return false;
    }
    embedded_types::InitEmbeddedTypes(*c, ctx);
    return true;
  }
  // The common set as a definitions file, for "dialectPath".
  std::string CommonSet() {
    const std::string path = dir.file("common.xml");
    ::tarvo::testing::WriteFile(path, std::string(mavwire::CommonDefinitions()));
    return path;
  }
  // Starts it and waits until its event task runs.
  bool StartRunning() {
    return c->Start(ctx) &&
           ::tarvo::testing::Eventually([&] { return c->State() == types::v1::ComponentStarted; });
  }
  std::size_t Logged(std::string_view msg) const { return ::tarvo::testing::LogEntriesWith(*out, msg).size(); }
  std::string AllLines() const {
    std::string all;
    for (const auto& line : out->lines()) {
      all += line;
    }
    return all;
  }

  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log;
  std::shared_ptr<CountingRouter> router = std::make_shared<CountingRouter>();
  ::tarvo::testing::TempDir dir;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<C> c;
};

// The acknowledgements a handler gave, from any task.
class AckLog {
 public:
  types::ControlAckCallback Callback() {
    return [this](const types::ControlAck* ack) -> Status {
      const std::lock_guard lock(mu_);
      acks_.push_back(*ack);
      return Ok();
    };
  }
  std::vector<types::ControlAck> Of(const std::string& tx) const {
    const std::lock_guard lock(mu_);
    std::vector<types::ControlAck> out;
    for (const auto& a : acks_) {
      if (a.TxID == tx) {
        out.push_back(a);
      }
    }
    return out;
  }
  // Waits (bounded, in real time) for the final acknowledgement of tx.
  std::optional<types::ControlAck> Final(const std::string& tx) const {
    std::optional<types::ControlAck> found;
    (void)::tarvo::testing::Eventually(
        [&] {
          for (const auto& a : Of(tx)) {
            if (a.Stage == types::kControlAckStageFinal) {
              found = a;
              return true;
            }
          }
          return false;
        },
        ::tarvo::testing::kTestWait);
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<types::ControlAck> acks_;
};

// A control message to the component's topic ("?" starts a query).
inline std::shared_ptr<types::ControlMessage> ControlTo(const std::string& component, const std::string& topic,
                                                        std::string payload, std::string tx) {
  types::TarvoURI uri;
  uri.Path = {.Project = "p", .Callsign = "rover", .Component = component, .Topic = topic.substr(0, topic.find('?'))};
  if (const auto q = topic.find('?'); q != std::string::npos) {
    const std::string kv = topic.substr(q + 1);
    uri.Query = types::QueryMap{{kv.substr(0, kv.find('=')), {kv.substr(kv.find('=') + 1)}}};
  }
  return types::NewControlMessage(std::move(payload), {}, uri, std::move(tx));
}

}  // namespace tarvo::kinds::mavlink
