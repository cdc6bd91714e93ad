// The load-test component: synthetic load on the agent's paths to and from
// the platform. Each spawner is a topic that, while subscribed, sends
// messages of "numberOfFields" random fields of "bytesPerField" bytes every
// "sendInterval" (at most "packetCount" per subscription when set); the
// services "addSpawners" and "removeSpawners" change the advertised spawners,
// and "test" answers with a chosen number and size of results, progress and
// an optional failure.
//
// The load stays within bounds that keep the agent alive: a message holds at
// most kMaxFields fields and kMaxMessageBytes bytes of data, a "test" result
// at most kMaxMessageBytes, and every interval below kMinInterval counts as
// kMinInterval (every timer of the process shares one thread). The data of
// the spawners' messages that the agent still holds anywhere (queued,
// cached or being sent) stays within kMaxInFlightBytes: a tick that finds
// no room makes no message, so the spawners produce only as fast as the
// road to the platform takes (or drops) their messages.
//
// Idle, it holds no thread besides Run: deliveries run on the subscription
// manager's tasks, with a ticker posting into each delivery's inbox, and the
// services on the callable part's pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::load_test {

inline constexpr const char* kKind = "load-test";
inline constexpr std::uint64_t kMaxFields = 4096;
inline constexpr std::uint64_t kMaxMessageBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMinInterval{1};
inline constexpr std::uint64_t kMaxInFlightBytes = 32 * 1024 * 1024;

// The data bytes of the spawners' messages still held: a message counts
// from its making until the last holder of its data lets go.
class InFlight {
 public:
  explicit InFlight(std::uint64_t max) : max_(max) {}
  // Takes room for bytes, or false when they would pass the bound; one
  // message always fits while nothing is held.
  bool TryTake(std::uint64_t bytes);
  void Release(std::uint64_t bytes) { held_.fetch_sub(bytes); }
  std::uint64_t Held() const { return held_.load(); }

 private:
  const std::uint64_t max_;
  std::atomic<std::uint64_t> held_{0};
};

struct spawnerConfig {
  std::chrono::nanoseconds sendInterval{0};
  std::uint64_t bytesPerField = 0;
  std::uint64_t numberOfFields = 0;
  std::uint64_t packetCount = 0;
};

struct Settings {
  std::map<std::string, spawnerConfig> spawners;
};

const settings::Spec<Settings>& SettingsSpec();

// Checks one spawner and settles its values: "numberOfFields" 0 becomes 1,
// an interval below kMinInterval becomes kMinInterval. Fails with the
// spawner's text: an empty id, an interval that is not positive, a message
// above the bounds.
Status ValidateSpawner(const std::string& id, spawnerConfig& config);

// "n" random bytes from the system's cryptographic source.
Result<std::string> RandomBytes(std::size_t n);

// One spawner message: {"tim", "seq", "dat": {"f0": base64, ...}} in JSON
// and CBOR, the fields' bytes one after the other in RAW.
class spawnerData final : public types::PayloadObject, public types::Marshaler {
 public:
  spawnerData(std::int64_t tim, std::uint64_t seq, std::vector<std::string> fields)
      : tim_(tim), seq_(seq), fields_(std::move(fields)) {}
  Result<nlohmann::json> ToJSONValue() const override;
  Result<types::Bytes> MarshalRaw() const override;

 private:
  std::int64_t tim_;
  std::uint64_t seq_;
  std::vector<std::string> fields_;
};

// The message of one tick. With inflight, its data's bytes, already taken
// there, are given back when the data goes.
Result<types::TelemetryMessagePtr> NewSpawnerMessage(std::uint64_t seq, const spawnerConfig& config,
                                                     std::shared_ptr<InFlight> inflight = nullptr);

class C final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  explicit C(const Context& ctx) : ctx_(ctx) {}
  ~C() override;
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // Reads and checks the settings of the instance being created.
  Status SetConfig(const Context& ctx);
  Status Run(const Context& ctx) override;

 private:
  void advertiseSpawner(const std::string& id, const spawnerConfig& config);
  void withdrawSpawner(const std::string& id);
  void addSpawners(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& responses);
  void removeSpawners(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& responses);
  void test(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
            const types::CallableResponseQueue& responses);

  Context ctx_;
  logging::Logger log_ = logging::Nop();
  Settings cfg_;
  const std::shared_ptr<InFlight> inflight_ = std::make_shared<InFlight>(kMaxInFlightBytes);
  core::Mutex spawnersLock_;
  std::map<std::string, CancelFunc> spawners_ TARVO_GUARDED_BY(spawnersLock_);
};

}  // namespace tarvo::kinds::load_test
