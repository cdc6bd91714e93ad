// The whip-sender component. A subscription of its topic "demand" whose URI
// names a local topic in "path" starts (or joins) a stream: the component
// subscribes to that topic, feeds it into a Track and keeps a WHIP session
// of the track up, redialling after every failure with a back-off from 10 ms
// to 10 s. The subscriber receives the stream's statistics every second;
// after the last demand of a stream ends, the stream is stopped at once or
// after "teardownDelay". A subscription without "path" receives the
// statistics of every stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/whip-sender/client.h"
#include "internal/components/int/whip-sender/track.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::whip_sender {

inline constexpr const char* kDefaultStreamPath = "/divudorure/webrtc/${robot.project}/${robot.callsign}/${topic}/whip";

struct Settings {
  std::string name;
  std::string domain;
  std::string streamPath;
  std::chrono::nanoseconds teardownDelay{0};
};

const settings::Spec<Settings>& SettingsSpec();

// The stream key of a demand: "demand", or "demand?path=<path>" with the
// path (without its leading "/") and "&output=<output>" path-segment escaped.
std::string StreamKey(const std::string& path, const std::string& output);
// A path segment escaped as URLs write it ("/" becomes "%2F", a blank "%20").
std::string PathSegmentEscape(std::string_view text);
// Every byte outside "-", ".", "/", digits, letters, "_" and "~" becomes ":"
// and two lower-case hexadecimal digits.
std::string EscapeTopicForMediaMTXPath(std::string_view text);
// Percent-escapes decoded; nothing when one does not decode.
std::optional<std::string> PercentDecode(std::string_view text);
// Whether the host and port of the domain URL (the scheme's port when it
// names none) are a private address: such a server gets no robot token.
bool DomainIsPrivate(const std::string& domain);
// The n-th delay of the session loop: uniform between 10 ms and 10 ms x 2^n,
// at most 10 s.
std::chrono::nanoseconds SessionBackoff(unsigned n);

class C final : public types::Component,
                public embedded_types::DefaultAdvertisingSourcer,
                public embedded_types::DefaultNetworker {
 public:
  // ctx: the creation context (its registry serves the tenant, the URI
  // builder and the inward telemetry router).
  C(const Context& ctx, Settings settings, std::shared_ptr<Client> client, logging::Logger log);
  ~C() override;

  Status Run(const Context& ctx) override;

 private:
  struct Stream;
  struct Teardown;

  void OnDemandSubscribe(const Context& sub, const types::TarvoURI& uri, types::TelemetryEmitCallback emit);
  void HandleDemand(const Context& sub, const types::TarvoURI& uri, const types::TelemetryEmitCallback& emit);
  Result<std::shared_ptr<Stream>> EnsureStream(const std::string& key, const std::string& path,
                                               const std::string& output);
  Result<std::shared_ptr<Stream>> PrepareTrackAndStart(const std::string& key, const std::string& path,
                                                       const std::string& output);
  Result<std::string> BuildStreamPath(const std::string& output);
  void RoutingTask(const Context& ctx, std::shared_ptr<Stream> stream, types::TarvoURI source);
  void StopTrackRouting(const std::string& key, const Stream* stream);
  void ReleaseDemand(const std::string& key);
  void ScheduleTeardownUnsafe(const std::string& key) TARVO_REQUIRES(tracks_mu_);
  void RefreshStats();
  nlohmann::json SnapshotMap();
  void StopAllTracks();

  Context create_ctx_;
  Context ctx_;
  Settings settings_;
  std::shared_ptr<Client> client_;
  logging::Logger log_;
  std::unique_ptr<core::TaskGroup> tasks_;

  // The demand handlers still running; Run waits for them before it returns.
  core::Mutex subs_mu_;
  std::condition_variable subs_cv_;
  int active_subs_ TARVO_GUARDED_BY(subs_mu_) = 0;
  bool run_ended_ TARVO_GUARDED_BY(subs_mu_) = false;

  core::Mutex tracks_mu_;
  std::map<std::string, std::shared_ptr<Stream>> tracks_ TARVO_GUARDED_BY(tracks_mu_);
  std::map<std::string, std::shared_ptr<Teardown>> teardown_timers_ TARVO_GUARDED_BY(tracks_mu_);
  // Demands per key: the stream ends only after the last of them.
  std::map<std::string, int> demands_ TARVO_GUARDED_BY(tracks_mu_);
  // One creation at a time per key.
  std::map<std::string, std::shared_ptr<core::Mutex>> creating_ TARVO_GUARDED_BY(tracks_mu_);
};

}  // namespace tarvo::kinds::whip_sender
