// The "doodlelabs-ubus" component: one mesh radio over its ubus JSON-RPC
// interface, with the stored "radio" login (the manufacturer's while none is
// stored). A device reader polls the radio into one cache, and a telemetry
// loop publishes nine topics from that cache while they have subscribers.
// Between polls the component holds no thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "internal/components/int/doodlelabs-ubus/services.h"
#include "internal/doodlelabs/models/models.h"
#include "internal/doodlelabs/pending.h"
#include "internal/doodlelabs/reader/reader.h"
#include "internal/doodlelabs/rf/rf.h"
#include "internal/doodlelabs/settings.h"
#include "internal/doodlelabs/ubus/client.h"
#include "internal/doodlelabs/ubus/readers.h"
#include "internal/doodlelabs/ubus/uci.h"
#include "internal/doodlelabs/ubus/wifi_transport.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/sourcer_face.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::doodlelabs_ubus {

inline constexpr char kKind[] = "doodlelabs-ubus";

class C final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  C() = default;
  ~C() override;
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // Reads the settings and the login, registers the topics, starts the
  // login worker, the device reader and the telemetry loop, and runs until
  // ctx ends; returns the cause of the end: ctx's error, or the recoverable
  // error of a lost login. A settings or model error fails it for good, a
  // store that cannot be read recoverably.
  Status Run(const Context& ctx) override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  const doodlelabs::configSettings& settings() const { return settings_; }
  // The device reader and the ubus client; null without a radio address.
  const doodlelabs::deviceReader* reader() const { return reader_.get(); }
  doodlelabs::ubusClient* ubus() const { return ubusRC_.get(); }
  // The radio services' names in the order this run filed them (each once
  // it is filed).
  std::vector<std::string> serviceCatalogue() const {
    core::MutexLock lock(catalogueMu_);
    return catalogue_;
  }

 private:
  Status parseConfig(const Context& ctx);
  Result<std::shared_ptr<doodlelabs::credentialsProvider>> readRadioCredentials(const Context& ctx);
  void registerTelemetrySources(const Context& ctx);
  // One sample of the cache, sent to the topics with subscribers.
  void sendTelemetry();
  void sendValueMessage(std::string_view topic, nlohmann::ordered_json value);
  // Ends the run with cause (the first cause stays).
  void stopWith(Error cause);

  // The radio's services, filed in the service part once per run.
  void bootstrapServiceDefinitions(const Context& ctx);
  // The handlers of the single UCI options: a getter reads the radio's
  // current value; a setter stages the value and, unless "commit" is false,
  // applies everything staged as UCI values.
  types::CallableHandler uciGetter(doodlelabs::models::UCIPath location);
  // The setter reads its request with its declaration, after its progress
  // and the radio's check; a text passes check too when one is given.
  types::CallableHandler uciSetter(std::string key, std::shared_ptr<const integration::Request> declared,
                                   doodlelabs::models::UCIPath location, textCheck check);
  // "pending-changes/commit", "pending-changes/view", "pending-changes/clear".
  void cbCommitConfig(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& queue);
  void cbViewPendingChanges(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                            const types::CallableResponseQueue& queue);
  void cbClearPendingChanges(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                             const types::CallableResponseQueue& queue);
  // "distance/set": the operating distance in metres, staged always.
  void cbSetDistance(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                     const types::CallableResponseQueue& queue);
  // "nodes_in_network/set": the preset's RTS and sounding interval staged
  // as UCI values, its name as the pending preset.
  void cbSetNodesInNetwork(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                           const types::CallableResponseQueue& queue);
  // "channel/set", "bandwidth/set" and "band/set": at once through the band
  // switch, or staged.
  void cbSetChannel(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                    const types::CallableResponseQueue& queue);
  void cbSetBandwidth(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& queue);
  void cbSetBand(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                 const types::CallableResponseQueue& queue);
  // The channel or the bandwidth (key): zeroText for 0 or none.
  void setRFNumber(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& queue, const std::string& key, const char* zeroText);
  // The target and the current band, channel and bandwidth: the given
  // values over the radio's current ones, the new band's defaults for what a
  // band change does not give.
  struct rfTriple {
    std::string band;
    std::int64_t channel = 0;
    std::int64_t bandwidth = 0;
  };
  Result<std::pair<rfTriple, rfTriple>> resolveRFTriple(const Context& ctx, const std::optional<std::string>& band,
                                                         const std::optional<std::string>& channel,
                                                         const std::optional<std::string>& bandwidth);
  // Plans from the current triple to the target and starts the switch.
  Status applyRFSingle(const Context& ctx, const std::optional<std::string>& band,
                       const std::optional<std::string>& channel, const std::optional<std::string>& bandwidth);
  // The RF step of a commit: takes the staged band, channel and bandwidth
  // out (the staged preset stays for the step after it) and applies them.
  Status applyRFChanges(const Context& ctx, servicehelpers::ServiceResponseHelper& helper)
      TARVO_REQUIRES(radioConfigLock_);
  Result<std::vector<doodlelabs::rf::scriptCall>> planRF(const Context& ctx, const std::optional<std::string>& band,
                                                         const std::optional<std::string>& channel,
                                                         const std::optional<std::string>& bandwidth,
                                                         std::string_view logLine);
  // Writes the script of the steps on the radio and starts it detached.
  Status runBandSwitchingMultiStep(const Context& ctx, const std::vector<doodlelabs::rf::scriptCall>& steps);
  // "board_info/get" and "bandwidth/get" (from the device reader's cache).
  void cbGetBoardInfo(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& queue);
  void cbGetBandwidth(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& queue);
  // Takes the pending preset out and writes its name and intervals through
  // the radio's simpleconfig; nothing without a preset or a command seam.
  Status applyNodesInNetworkSimpleconfig(const Context& ctx) TARVO_REQUIRES(radioConfigLock_);
  // "uci set key=value" for each value in key order, then "uci commit
  // simpleconfig", as one shell line on the radio. Only values of the model
  // table may come here: nothing is quoted.
  Status commitSimpleconfigViaCLI(const Context& ctx, const std::map<std::string, std::string>& values);

  // The raw UCI services: the radio's uci with one command word and the
  // request's path (joined with its value) or config as one argument.
  enum class rawUCIRequest { path, pathValue, config };
  struct rawUCICommand {
    std::string word;
    rawUCIRequest request = rawUCIRequest::path;
    // An empty value refused before anything runs.
    bool valueRequired = false;
    // Held radioConfigLock for the whole call (all but "uci/get").
    bool locked = true;
    // The reply from uci's output and the request's path or config.
    std::function<nlohmann::json(const std::string& output, const std::string& subject)> reply;
  };
  // The declaration of each form's request (services.h).
  static const integration::Request& rawUCIDeclaration(rawUCIRequest kind);
  types::CallableHandler rawUCIHandler(rawUCICommand command);
  void runRawUCI(const Context& ctx, const types::CallableRequest& request,
                 servicehelpers::ServiceResponseHelper& helper, const rawUCICommand& command);
  // "service/restart": the checked init scripts restarted in one shell line.
  void cbServiceRestart(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                        const types::CallableResponseQueue& queue);
  // "factory-reset" and "reboot": a fixed script written on the radio and
  // started detached; the call returns at once.
  struct detachedScript {
    std::string path;
    std::string text;
    std::string warning;
    std::string notStarted;  // the text before the cause of a failed exec
    std::string failed;      // the text before the radio's own message
    std::string reply;
  };
  void launchScript(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                    const types::CallableResponseQueue& queue, const detachedScript& script);
  void cbFactoryReset(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& queue);
  void cbReboot(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                const types::CallableResponseQueue& queue);
  // "traceroute/get": the mesh path to a MAC or IPv4 destination.
  void cbGetTraceroute(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& queue);
  // "wifi/scan": one scan at a time, bounded by "scanTimeout".
  void cbWifiScan(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                  const types::CallableResponseQueue& queue);
  void scanWifi(const Context& ctx, servicehelpers::ServiceResponseHelper& helper, const std::string& device)
      TARVO_REQUIRES(wifiScanLock_);
  // The device a scan request names, else the configured one; none when
  // the settings name no Wi-Fi device.
  std::optional<std::string> wifiDeviceFor(std::string_view payload) const;
  // The SSID of a fresh cached Wi-Fi link; empty otherwise.
  std::string associatedSSID() const;

  logging::Logger log_ = logging::Nop();
  CancelFunc cancel_;
  core::Mutex causeMu_;
  std::optional<Error> cause_ TARVO_GUARDED_BY(causeMu_);
  std::atomic<bool> running_ = false;
  doodlelabs::configSettings settings_;
  const doodlelabs::models::DeviceModel* model_ = nullptr;
  std::unique_ptr<doodlelabs::ubusClient> ubusRC_;
  std::unique_ptr<doodlelabs::radioReaders> readers_;
  std::unique_ptr<doodlelabs::wifiTransport> wifiReader_;
  std::unique_ptr<doodlelabs::deviceReader> reader_;
  std::unique_ptr<doodlelabs::uciTransport> uci_;
  // The UCI seam (uci_); null without a radio address.
  doodlelabs::uciConfigurer* configurer_ = nullptr;
  // The command seam (readers_); null without a radio address.
  doodlelabs::commandExecutor* executor_ = nullptr;
  // Held by every service that changes the radio or the pending set, for
  // its whole call.
  core::Mutex radioConfigLock_;
  doodlelabs::pendingConfig pending_ TARVO_GUARDED_BY(radioConfigLock_);
  mutable core::Mutex catalogueMu_;
  std::vector<std::string> catalogue_ TARVO_GUARDED_BY(catalogueMu_);
  // Taken without waiting by "wifi/scan": one scan at a time.
  core::Mutex wifiScanLock_;
  // The topics and services, under the component, with the documents of the
  // schema library's domains; there is no control part. Made by the run,
  // with the robot its context names.
  std::optional<integration::SourcerFace> face_;
};

}  // namespace tarvo::kinds::doodlelabs_ubus
