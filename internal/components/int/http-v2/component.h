// The "http-v2" component: HTTP devices and services described by OpenAPI
// documents. Every operation of every configured API is a service
// ("apis/<api>/<path>/<method>"), six generic services call any address,
// and every GET path that needs no further parameters is a topic
// ("apis/<api>/<path>") read only while somebody subscribes: polled, or
// read as a stream of server-sent events, a multipart x-mixed-replace
// stream or fragmented MP4.
//
// Threads: Run's own, which registers everything and then waits; service
// calls on the callable part's pool; one thread per poller (a distinct
// api, path, interval, stream and parse mode of the subscriptions), only
// while a subscription keeps it. A poller blocks in its requests and
// streams and, between them, waits for the tick its ticker posts into its
// own inbox.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "internal/components/int/http-v2/paths.h"
#include "internal/components/int/http-v2/settings.h"
#include "internal/http-api/openapi/model.h"
#include "internal/http-api/requests/api.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/integration/sourcer_face.h"
#include "internal/shared/http/helper.h"
#include "internal/shared/message-types/mp4/mp4.h"

namespace tarvo::kinds::http_v2 {

// The request of the generic services, and what the operations' services
// hand to request execution.
struct genericRequest {
  std::string Address;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

// The response bytes for the codec: the response record's JSON or CBOR
// encoding, or the body itself for RAW.
Result<std::string> transcodeResponse(const http::Header& headers, const std::string& body,
                                      const types::PayloadCodec& codec);

// The address with each "{name}" replaced by the value for the name; a
// value holding "/", "?", "#" or ".." is percent-escaped whole, so that it
// fills its one segment and reaches no other.
std::string ResolvePathValues(std::string address, const std::map<std::string, std::string>& values);

class C final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  // ctx is the creation context of the instance; pollers run under it. The
  // credentials of the APIs come from the credential store of the run's
  // context unless a reader is given.
  explicit C(const Context& ctx, CredentialsReader credentials = {});
  ~C() override;
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // Returns when ctx has ended and every poller has finished, or at once
  // with "failed to parse settings: <cause>".
  Status Run(const Context& ctx) override;
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // The running pollers (for tests).
  std::size_t Pollers();

 private:
  struct pollerValue {
    std::string address;
    std::optional<http_api::requests::requestCreds> creds;
    std::set<std::string> subscribers;
    CancelFunc cancel;
    std::shared_ptr<types::Suppression> suppression;
    std::shared_ptr<mp4::FMP4StreamParser> fmp4Parser;
    // The poller's inbox and the ticker that posts into it: at most one
    // tick waits, so ticks that fall during a request beyond that one are
    // dropped. Made with the poller, so that its first interval counts from
    // the subscription.
    std::shared_ptr<Channel<bool>> ticks;
    std::unique_ptr<core::Ticker> ticker;
  };
  // One registered operation.
  struct operation {
    std::string api;
    std::string method;
    std::string address;
    std::string pathTemplate;
  };

  std::string schemaID(const std::string& local) const { return "/" + settings_.Name + "/" + local; }
  // The response document of a service without a result: JSON null under
  // the settings' name (a name that starts with "/" keeps its one slash).
  std::string emptyResponseDocument(const std::string& name) const;
  void bootstrapGenericServices();
  void bootstrapAPIDefinitions();
  void advertisePathAsService(const std::string& api_name, const http_api::requests::API& api,
                              const std::string& path_template, const std::string& expanded,
                              const std::string& method, const http_api::openapi::Operation& op);
  void advertisePathAsTopic(const std::string& api_name, const http_api::requests::API& api,
                            const std::string& path_template, const std::string& expanded,
                            const std::string& method, const http_api::openapi::Operation& op);
  void callOperation(const integration::ServiceCall& call, const operation& op,
                     const std::shared_ptr<types::CallableRequest>& request);
  void callGeneric(const integration::ServiceCall& call, const std::optional<std::string>& method,
                   const nlohmann::json& params);
  // Request execution: one request, its answers on the call's stream.
  void execute(const integration::ServiceCall& call, const types::TarvoURIPtr& endpoint, const genericRequest& request,
               const std::vector<std::string>& secret_headers = {});

  // The API and the path template behind a topic's path.
  Result<std::pair<const http_api::requests::API*, std::string>> topicOperation(const std::string& api,
                                                                                const std::string& path);
  Result<std::string> getPollingAddress(const std::string& api, const std::string& path,
                                        const std::map<std::string, std::string>& query);
  Result<http_api::requests::requestCreds> getPollingCreds(const std::string& api, const std::string& path);
  std::optional<std::string> rawPathFromApiPath(const std::string& api, const std::string& path);
  void poll(const Context& ctx, const pollerKey& key, const std::shared_ptr<pollerValue>& value);

  const Context ctx_;
  const CredentialsReader credentials_;
  integration::SourcerFace face_;
  logging::Logger log_ = logging::Nop();
  Settings settings_;
  std::shared_ptr<http::Helper> client_;

  core::Mutex apiPollersLock_;
  std::map<pollerKey, std::shared_ptr<pollerValue>> apiPollers_ TARVO_GUARDED_BY(apiPollersLock_);

  core::Mutex apiTopicRawPathsLock_;
  std::map<std::string, std::string> apiTopicRawPaths_ TARVO_GUARDED_BY(apiTopicRawPathsLock_);

  // The poller threads; Run waits for them.
  core::TaskGroup wg_;
};

}  // namespace tarvo::kinds::http_v2
