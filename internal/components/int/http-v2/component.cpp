/*
 * Offers HTTP endpoints as callable services and turns polled GET operations into telemetry. Run
 * parses the settings, builds the HTTP client, advertises generic call services plus one service
 * per operation of the configured API documents, and then blocks until its context ends. Both
 * kinds of service call meet in execute, which sends the request and reports the outcome.
 * Subscribe works out a key from the source and starts one polling task per key, which later
 * sources with the same key join; Unsubscribe cancels it when the last source leaves. The map of
 * pollers and the map from topic paths to path templates each have their own lock, and the second
 * is filled during Run, before a subscription can resolve its address.
 */
#include "internal/components/int/http-v2/component.h"

#include <istream>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/http/body_streambuf.h"
#include "corelib/url/url.h"
#include "internal/http-api/requests/query.h"
#include "internal/http-api/response/response.h"
#include "internal/http-api/schemas/schemas.h"
#include "internal/shared/codec/codec.h"
#include "internal/shared/http/stream.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::http_v2 {

namespace requests = http_api::requests;
namespace openapi = http_api::openapi;
namespace schemas = http_api::schemas;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The pair of levels that poll() hands to its suppression when it logs failed rounds.
constexpr logging::Level kWarnLevel = 3;
constexpr logging::Level kTraceLevel = 6;

// Either sign is enough: the context may have ended while the error names something else, or the
// error may be a cancellation while this context is still live.
bool CancelledBy(const Context& ctx, const Error& err) { return ctx.done() || err.is(core::ErrCanceled); }

std::optional<std::string> ContentType(const http::Header& headers) { return headers.Get("Content-Type"); }

// A path value put into its placeholder as one segment: a value that could
// reach another segment or endpoint is escaped.
std::string SegmentValue(const std::string& value) {
  // Values such as "12" or "v1.2" go in untouched. "a/b", "x?y" and ".." take the escape, because
  // they could change which endpoint the finished address names.
  if (value.find_first_of("/?#") == std::string::npos && value.find("..") == std::string::npos) {
    return value;
  }
  return url::PathSegmentEscape(value, "-_~");
}

// Widens plain texts to the value type that the query helpers take. Credentials and subscription
// queries both pass through here.
requests::QueryValues TextValues(const std::map<std::string, std::string>& texts) {
  requests::QueryValues values;
  for (const auto& [name, value] : texts) {
    values[name] = value;
  }
  return values;
}

// The request of the generic services: "address", "method", "headers" (a
// map of texts) and "body", each null member absent, refused in the order
// the members are read with texts that name the JSON type found. Where the
// service fixes the method, it is still read but left out of the document.
const integration::Request& GenericRequest(bool with_method) {
  // Builds one variant of the declaration. Both variants read "method", but with published_method
  // false the member is hidden, so a service with a fixed method doesn't advertise it.
  const auto declare = [](bool published_method) {
    using integration::ParamType;
    return integration::Request(
        {
            {.name = "address", .type = ParamType::kString, .null_is_absent = true},
            {.name = "method", .type = ParamType::kString, .hidden = !published_method, .null_is_absent = true},
            {.name = "headers", .type = ParamType::kObject, .items = {{.type = ParamType::kString}},
             .null_is_absent = true},
            {.name = "body", .type = ParamType::kString, .null_is_absent = true},
        },
        {.empty_is_read = true,
         .mistyped_form = "cannot unmarshal {found} into field '{path}' of type {type}",
         .not_object_form = "cannot unmarshal {found} into an object"});
  };
  // Both variants are built once, on first use, and live until the process ends. The returned
  // reference can therefore be held by service handlers for as long as they like.
  static const integration::Request with(declare(true));
  static const integration::Request without(declare(false));
  return with_method ? with : without;
}

// The request of an operation's services, whose document its API's gives:
// "path" and "headers" (maps of texts), "query" (an object kept whole) and
// "body" of any type, each null member absent, with the generic services'
// texts.
const integration::Request& OperationRequest() {
  using integration::ParamType;
  // Built once and shared by the operation services; callOperation decodes payloads with it. The
  // per-API detail of the body is published in the schema but not checked by this declaration.
  static const integration::Request request(
      {
          {.name = "path", .type = ParamType::kObject, .items = {{.type = ParamType::kString}}, .null_is_absent = true},
          {.name = "headers", .type = ParamType::kObject, .items = {{.type = ParamType::kString}},
           .null_is_absent = true},
          {.name = "query", .type = ParamType::kObject, .null_is_absent = true},
          {.name = "body",
           .type = ParamType::kString,
           .also = {ParamType::kObject, ParamType::kArray, ParamType::kNumber, ParamType::kBool},
           .null_is_absent = true},
      },
      {.empty_is_read = true,
       .mistyped_form = "cannot unmarshal {found} into field '{path}' of type {type}",
       .not_object_form = "cannot unmarshal {found} into an object"});
  return request;
}

// The form of every refusal of a request the kind cannot read.
const integration::Refusals kRefusals{.malformed = "failed to unmarshal request; err: ",
                                       .invalid = "failed to unmarshal request; err: "};

// The declaration's document under its id, its type given as a list and the
// method, where published, listed first.
std::string GenericSchema(const std::string& id, bool with_method) {
  // Parsed into an ordered document because the order of the properties is part of what gets
  // published.
  const ordered_json declared = canonical_json::ParseOrderedOrDiscarded(GenericRequest(with_method).BodyText());
  ordered_json properties = ordered_json::object();
  // The member is read just when it is published. With a fixed method it is absent from the
  // declaration, and reading a missing key of a const JSON object is undefined.
  if (with_method) {
    properties["method"] = declared["properties"]["method"];
  }
  // Assigning "method" a second time keeps its place, since an ordered object only appends new
  // keys. The published order becomes method, address, headers, body.
  for (const auto& [name, member] : declared["properties"].items()) {
    properties[name] = member;
  }
  const ordered_json schema{
      {"$id", id}, {"$schema", schema::kDraft07}, {"type", ordered_json::array({"object"})}, {"properties", properties}};
  return canonical_json::LenientDump(schema);
}

}  // namespace

// Replaces every occurrence of each named placeholder with the escaped value: "robots/{id}" with
// id "7" becomes "robots/7", and with "a/b" the slash is escaped so the value stays one segment.
// Names that don't occur are ignored, and placeholders without a value stay in the text, which is
// how callOperation notices them.
std::string ResolvePathValues(std::string address, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + name + "}";
    const std::string segment = SegmentValue(value);
    // The search resumes behind the inserted text. A value that contains its own placeholder is
    // thus not replaced again, which would never end.
    for (std::size_t at = address.find(placeholder); at != std::string::npos;
         at = address.find(placeholder, at + segment.size())) {
      address.replace(at, placeholder.size(), segment);
    }
  }
  return address;
}

// Codecs are told apart by name. JSON and CBOR wrap headers and body in one record, while raw
// returns the body alone and drops the headers. Any other codec is an error, which execute reports
// separately from a failed HTTP call.
Result<std::string> transcodeResponse(const http::Header& headers, const std::string& body,
                                      const types::PayloadCodec& codec) {
  auto record = http_api::response::NewHTTPResponse(headers, body);
  if (codec.Name() == types::JSONPayloadCodec->Name()) {
    return record->MarshalJSON();
  }
  if (codec.Name() == types::CBORPayloadCodec->Name()) {
    return record->MarshalCBOR();
  }
  if (codec.Name() == types::RawPayloadCodec->Name()) {
    return body;
  }
  return Fail("unknown response encoding type: {}", codec.Name());
}

// An empty credentials reader is allowed; Run then substitutes one that reads through its own
// context. The task group hangs off the background context, so what ends a poller is the context
// Subscribe derives from ctx_, not the group's.
C::C(const Context& ctx, CredentialsReader credentials)
    : ctx_(ctx),
      credentials_(std::move(credentials)),
      face_(*this, nullptr, integration::RobotOf(ctx).project, integration::RobotOf(ctx).callsign),
      wg_(Context::Background(), "http-v2-poller") {}

// Builds the id from the component's name and the service's, with a leading slash added if needed:
// "web" or "/web" with "call" both give "/web/call". It reads settings_, so Run must have stored
// the settings first.
std::string C::emptyResponseDocument(const std::string& name) const {
  std::string id = settings_.Name;
  if (id.empty() || id.front() != '/') {
    id.insert(id.begin(), '/');
  }
  id += '/';
  id += name;
  return schema::NewSchema(std::move(id), schema::SchemaDomain::ServiceResponse(), schema::JsonNil())->Render();
}

// Polling tasks hold a plain pointer to this object, so the group is stopped before the members
// they use are destroyed.
C::~C() { wg_.stop(); }

// Counts running keys, not subscribers: two sources that share a key count as one.
std::size_t C::Pollers() {
  const core::MutexLock lock(apiPollersLock_);
  return apiPollers_.size();
}

// The order matters. Settings come first because the names, schemas and API list are read from
// them, and the client comes before the services because a call may arrive as soon as a service is
// advertised. A settings error returns before anything is advertised; after that the method blocks
// until ctx ends.
Status C::Run(const Context& ctx) {
  if (auto log = dependency::Get<logging::Logger>(ctx)) {
    log_ = *log;
  }
  auto config = dependency::Get<types::ComponentConfig>(ctx);
  const json settings = config && config->Settings ? *config->Settings : json();
  CredentialsReader store = credentials_;
  if (!store) {
    // Captures ctx by reference, which holds because the reader is used for parsing the settings
    // inside this call and isn't kept.
    store = [&ctx](const std::string& api, std::vector<config::helpers::CredentialsOption> options) {
      return config::helpers::ReadCredentials(ctx, api, std::move(options));
    };
  }
  auto parsed = parseSettings(ctx, log_, settings, store);
  if (!parsed) {
    return Fail(std::move(parsed.error()), "failed to parse settings");
  }
  settings_ = std::move(*parsed);
  // The TLS settings are optional, and the client's options read through them a few lines down, so
  // their absence has to end the run here.
  if (!settings_.TLS) {
    return Fail(Error("no TLS settings available"), "failed to parse settings");
  }
  client_ = http::NewHelper(log_, http::ForInternalTrafficOnly(), ClientOptions(settings_.TLS->SkipVerify));
  face_.SetLogger(log_);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapGenericServices();
  // Also fills apiTopicRawPaths_. A subscription to an API topic needs that entry to find its
  // address and credentials.
  bootstrapAPIDefinitions();
  ctx.wait();
  {
    // Pollers end with the creation context, which the run's shares; a run
    // given a context of its own ends them here.
    const core::MutexLock lock(apiPollersLock_);
    // A cancel makes the poller's wait for its next tick fail, and the task returns. Clearing the
    // map doesn't pull state from under a task that is still finishing, since each holds its own
    // shared pointer to its value.
    for (auto& [key, value] : apiPollers_) {
      value->cancel();
    }
    apiPollers_.clear();
  }
  // Waits until the polling tasks have left, so none is still using this object when Run returns.
  wg_.wait();
  return Ok();
}

void C::bootstrapGenericServices() {
  // A method here is fixed by the service's name. The plain "call" has none, takes it from the
  // payload and is the one whose schema shows it.
  struct Row {
    const char* name;
    std::optional<std::string> method;
  };
  for (const Row& row : {Row{"call", std::nullopt}, Row{"call/get", "GET"}, Row{"call/put", "PUT"},
                         Row{"call/post", "POST"}, Row{"call/patch", "PATCH"}, Row{"call/delete", "DELETE"}}) {
    // The handler copies the method, because the row is gone once the loop ends, while the handler
    // runs later for each request.
    face_.AddServiceDocuments(this, row.name, GenericSchema(schemaID(row.name), !row.method),
                              emptyResponseDocument(row.name),
                              integration::DecodedService(
                                  GenericRequest(!row.method),
                                  [this, method = row.method](const integration::ServiceCall& call,
                                                              const json& params) { callGeneric(call, method, params); },
                                  kRefusals));
  }
}

void C::callGeneric(const integration::ServiceCall& call, const std::optional<std::string>& method,
                    const json& params) {
  // A fixed method wins over one in the payload: "call/get" sends GET even if the payload says
  // "POST". Missing members become empty. Explicit nulls were already treated as absent by the
  // declaration, which matters because value() would throw on a null where a text is expected.
  const genericRequest request{.Address = params.value("address", ""),
                               .Method = method.value_or(params.value("method", "")),
                               .Headers = params.value("headers", std::map<std::string, std::string>{}),
                               .Body = params.value("body", "")};
  execute(call, call.Endpoint(), request);
}

// Sends one request and reports its outcome through the call's reporter. Event streams report each
// event as it arrives; other responses are read whole and then reported once. A bad method is
// refused before any progress is shown.
void C::execute(const integration::ServiceCall& call, const types::TarvoURIPtr& endpoint, const genericRequest& request,
                const std::vector<std::string>& secret_headers) {
  const Context& ctx = call.Ctx();
  auto method = http::ParseMethod(request.Method);
  if (!method) {
    call.Fail("failed to validate request: bad method: " + request.Method);
    return;
  }
  std::string address = request.Address;
  // An address without a scheme gets https; plain http is used when the caller spells it out.
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    address = "https://" + address;
  }
  // The endpoint can carry the wanted encoding of the response. A call without an endpoint gets
  // JSON.
  const types::PayloadCodec* codec = endpoint ? codec::GetCodecFromURI(*endpoint) : types::JSONPayloadCodec;
  auto helper = call.Reporter();
  helper->SetProgressMessage("calling...");

  http::Header headers;
  // Filled by the response handler for a status outside 2xx and reported after the call returns.
  // The handler itself still succeeds in that case, so st keeps its meaning of a request that
  // could not be completed.
  std::string bad_body;
  std::optional<std::string> bad_response;
  // Asks for no retries: the request may be a POST or a PATCH, and repeating it could apply its
  // effect twice.
  std::vector<http::RequestOption> options{http::WithHeaders(request.Headers), http::WithRetries(0)};
  // Names are put into canonical form first, so that the spelling in the settings doesn't matter
  // when a response header is compared.
  for (const auto& name : secret_headers) {
    options.push_back(http::WithSecretResponseHeader(http::CanonicalHeaderKey(name)));
  }
  auto st = client_->Call(
      ctx, *method, address,
      // An empty body is no body: no length and nothing the server could
      // take for the start of the next request.
      request.Body.empty() ? nullptr : std::make_shared<http::StringReader>(request.Body),
      [&](http::Response& response) -> Status {
        // Copied out because the report on a bad status encodes them after the handler has
        // returned.
        headers = response.Headers;
        // Checked before the status code, so an event stream is forwarded event by event whatever
        // its status says.
        if (http::DetectSSE(response.Headers)) {
          auto streamed = http::HandleSSE(
              ctx, log_, &response, [&](const std::string&, const std::string&, const std::string& data) -> Status {
                log_.debug("received SSE event", {{"msg", data}});
                helper->ReportResult(data);
                // Returning the context's status ends the stream once the call is cancelled,
                // instead of reading events for nobody.
                return ctx.status();
              });
          if (streamed) {
            // An event stream that ends normally closes with an empty result, after progress has
            // been stopped.
            helper->StopProgress().ReportResult("");
          } else {
            helper->ReportError(Error("failed to handle SSE", std::move(streamed.error())));
          }
          // A stream failure was reported just above. Returning it as well would have it reported
          // a second time as "failed to call".
          return Ok();
        }
        auto body = ReadBody(*response.Body);
        if (!body) {
          response.Body->Close();  // the rest is not drained: it may have no end
          return Fail(std::move(body.error()), "failed to read response body");
        }
        helper->StopProgress();
        if (!http::Is2xxNetworkRequestResponse(response)) {
          bad_response = "request returned bad response: " + http_api::response::StatusLine(response.StatusCode);
          bad_body = std::move(*body);
          return Ok();
        }
        auto encoded = transcodeResponse(response.Headers, *body, *codec);
        // The server has already acted on the request here, so the error says that the call
        // succeeded and that just the encoding failed.
        if (!encoded) {
          helper->ReportError(Error("call succeeded, but failed to encode response body", std::move(encoded.error())));
          return Ok();
        }
        helper->ReportResult(std::move(*encoded));
        return Ok();
      },
      std::move(options));
  // Covers requests that got no usable response as well as a body that could not be read.
  // Returning here keeps the bad-status report below from following it.
  if (!st) {
    helper->ReportError(Error("failed to call", std::move(st.error())));
    return;
  }
  if (bad_response) {
    // The body of a refused request usually explains the refusal, so it goes into the error in the
    // caller's encoding. If it can't be encoded, the status line is reported together with the
    // encoding error, and neither is lost.
    auto encoded = transcodeResponse(headers, bad_body, *codec);
    if (encoded) {
      helper->ReportError(Error("call failed - response body: " + *encoded + ": " + *bad_response));
    } else {
      helper->ReportError(Error("call failed: " + *bad_response + "\n" + encoded.error().what()));
    }
  }
}

void C::bootstrapAPIDefinitions() {
  // For each path of an API document, advertises every operation under each combination that the
  // path expands to. The leading slash is dropped first, so "/robots/{id}" is handled as
  // "robots/{id}". This unexpanded form travels along as the template, because addresses and
  // credentials are looked up with it.
  const auto walk = [this](const std::string& api_name, const requests::API& api,
                           const openapi::Ordered<openapi::PathItem>& paths) {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      const std::string raw = it->first.starts_with('/') ? it->first.substr(1) : it->first;
      for (const auto& expanded : generatePathCombinations(api, raw)) {
        for (const auto& [method, op] : it->second.Operations) {
          log_.debug("handling api operation", {{"path", expanded}, {"op", method}});
          advertisePathAsService(api_name, api, raw, expanded, method, op);
          // A service call can fill a remaining placeholder from its "path" values. Polling has no
          // such step, so a path that still contains a brace doesn't become a topic.
          if (expanded.find('{') == std::string::npos) {
            advertisePathAsTopic(api_name, api, raw, expanded, method, op);
          }
        }
      }
    }
  };
  for (const auto& [api_name, api] : settings_.APIs) {
    if (api.V2) {
      log_.debug("create services definitions for V2 API", {{"api", api_name}});
      walk(api_name, api, api.V2->Paths);
    }
    if (api.V3) {
      log_.debug("create services definitions for V3 API", {{"api", api_name}});
      walk(api_name, api, api.V3->Paths);
    }
  }
}

// Resolves the address and builds both schema documents up front, then registers a handler that
// needs just the small operation record. If the address can't be found, this one service is
// skipped with a warning and the remaining operations are still advertised.
void C::advertisePathAsService(const std::string& api_name, const requests::API& api,
                               const std::string& path_template, const std::string& expanded,
                               const std::string& method, const openapi::Operation& op) {
  auto address = api.V2 ? requests::getAddressV2(log_, api_name, api, path_template, expanded, method)
                        : requests::getAddressV3(log_, api_name, api, path_template, expanded, method);
  if (!address) {
    log_.warn("failed to lookup API address", {{"api", api_name}, {"path", expanded}, {"op", method}});
    return;
  }
  const std::string name = parseServiceName(api_name, expanded, method);
  const std::string id = schemaID(name);
  const std::string body = api.V2 ? schemas::BodySchemaV2(log_, op, api_name, expanded)
                                  : schemas::BodySchemaV3(log_, op, api_name, expanded);
  const auto query = schemas::extractQueryParametersFromOperation(log_, op, api_name, expanded);
  // Gives the schema builders the component's name through a function, which reads settings_ when
  // it is called.
  const auto root = [this] { return settings_.Name; };
  std::string request_document = schemas::generateRequestSchema(expanded, body, id, query);
  std::string response_document =
      api.V2 ? schemas::ResponseSchemaV2(log_, op, schemas::SchemaUse::kService, api_name, expanded, id, name, root)
             : schemas::ResponseSchemaV3(log_, op, api_name, expanded, id, name, root);
  // Copied into the handler, which outlives this method. The API is kept by name and looked up
  // again at call time, so no pointer into the settings is stored.
  operation call{.api = api_name, .method = method, .address = *address, .pathTemplate = path_template};
  face_.AddServiceDocuments(
      this, name, std::move(request_document), std::move(response_document),
      [this, call](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                   types::CallableResponseQueue responses) {
        // The request is passed twice: the call wrapper reads its payload and reports on it, while
        // callOperation later needs its endpoint to choose the response encoding.
        callOperation(integration::ServiceCall(ctx, request, std::move(responses)), call, request);
      });
}

// Publishes a GET operation as a telemetry topic. Nothing is fetched here; polling starts with the
// first subscription.
void C::advertisePathAsTopic(const std::string& api_name, const requests::API& api, const std::string& path_template,
                             const std::string& expanded, const std::string& method, const openapi::Operation& op) {
  // A method that can't be parsed counts as POST and so leaves here, just as "post" or "delete"
  // does.
  if (method != "get" && method != "GET" && http::ParseMethod(method).value_or(http::MethodPost) != http::MethodGet) {
    return;
  }
  {
    const core::MutexLock lock(apiTopicRawPathsLock_);
    // Key and lookup must be built alike: API "cam" with path "v1/status" is stored as
    // "cam:v1/status", and rawPathFromApiPath joins the same parts. The value is the template,
    // since the API document knows the operation by that and not by the expanded path.
    apiTopicRawPaths_[api_name + ":" + expanded] = path_template;
  }
  const std::string name = topicName(api_name, expanded);
  const std::string id = schemaID(name);
  const auto root = [this] { return settings_.Name; };
  const std::string schema =
      api.V2 ? schemas::ResponseSchemaV2(log_, op, schemas::SchemaUse::kTopic, api_name, expanded, id, name, root)
             : schemas::generateTopicSchema(log_, id, op, emptyResponseDocument(name));
  face_.AddTopicDocument(this, name, schema);
}

// Turns a decoded payload into a plain HTTP request: method, body, path values, caller's query,
// credentials, then caller's headers. Any step that fails reports its own error and returns, so
// nothing is sent for a request that is only partly resolved.
void C::callOperation(const integration::ServiceCall& call, const operation& op,
                      const std::shared_ptr<types::CallableRequest>& request) {
  const auto fail = [&](const std::string& message) { call.Fail(message); };
  auto method = http::ParseMethod(op.method);
  if (!method) {
    fail("failed to perform API call: couldn't parse API method: " + method.error().what());
    return;
  }
  // Read only after the method: an operation that cannot be called says so
  // first.
  auto payload = OperationRequest().Decode(call.Payload());
  if (!payload) {
    fail(kRefusals.invalid + payload.error().what());
    return;
  }
  // The conversions can't meet a wrong type, because Decode has already refused maps whose values
  // aren't texts. Absent maps come back empty.
  const auto path_values = payload->value("path", std::map<std::string, std::string>{});
  const auto call_headers = payload->value("headers", std::map<std::string, std::string>{});
  std::string body;
  const auto given = payload->find("body");
  // A text is sent exactly as given, without JSON quotes: "on" goes out as the two letters. An
  // object such as {"on":true}, an array, a number or a boolean is encoded as JSON.
  if (given != payload->end() && given->is_string()) {
    body = given->get<std::string>();
  } else {
    auto encoded = canonical_json::Encode(given != payload->end() ? *given : json());
    if (!encoded) {
      fail("failed to marshal request body; err " + encoded.error().what());
      return;
    }
    body = std::move(*encoded);
  }
  std::string address = ResolvePathValues(op.address, path_values);
  // A brace that is left means a path value is missing. "robots/{id}" called without "id" is
  // refused here rather than requested literally.
  if (address.find('{') != std::string::npos) {
    fail("failed to fully resolve address");
    return;
  }
  if (const auto query = payload->find("query"); query != payload->end() && query->is_object()) {
    requests::QueryValues values;
    for (const auto& [name, value] : query->items()) {
      // Texts are added as they are, other values as JSON, so the helper can tell the text "5"
      // from the number 5.
      values[name] = value.is_string() ? requests::QueryValue(value.get<std::string>()) : requests::QueryValue(value);
    }
    address = requests::addQueryParamsToAddress(address, values);
  }
  // The name came from iterating this same map when the service was advertised, so at() finds it;
  // an unknown name would throw.
  const requests::API& api = settings_.APIs.at(op.api);
  // Looked up with the template, not with the resolved address, because security is declared per
  // operation of the API document.
  auto creds = api.V2 ? requests::getApiCredsV2(op.api, api, op.pathTemplate, op.method)
                      : requests::getApiCredsV3(op.api, api, op.pathTemplate, op.method);
  if (!creds) {
    fail("failed to generate request credentials; err " + creds.error().what());
    return;
  }
  // Credential parameters are added after the caller's query, as a separate step, and are not part
  // of what the caller passed in.
  if (!creds->queries.empty()) {
    address = requests::addQueryParamsToAddress(address, TextValues(creds->queries));
  }
  genericRequest out{.Address = address, .Method = method->String(), .Headers = creds->headers, .Body = body};
  std::vector<std::string> secret;
  // The names are collected before the caller's headers are merged, so the list covers the headers
  // that came from the credentials.
  for (const auto& [name, value] : creds->headers) {
    secret.push_back(name);
  }
  for (const auto& [name, value] : call_headers) {
    // A call header replaces a credential header of the same name.
    for (auto it = out.Headers.begin(); it != out.Headers.end();) {
      it = http::CanonicalHeaderKey(it->first) == http::CanonicalHeaderKey(name) ? out.Headers.erase(it) : std::next(it);
    }
    out.Headers[name] = value;
  }
  execute(call, request->Endpoint(), out, secret);
}

// ---------------------------------------------------------------------------
// Subscriptions

Status C::Subscribe(const std::string& source) {
  log_.debug("subscribe requested", {{"source", source}});
  // The part before "?" names the topic; the rest holds polling options and query parameters.
  // Without a "?" find() returns npos and substr keeps the whole source.
  const std::string topic = source.substr(0, source.find('?'));
  if (GetSourceDefinition(topic) == nullptr) {
    log_.error("no such source", {{"topicName", topic}});
    return Fail("can't subscribe: no such source {}", topic);
  }
  // Splits the topic into API name and path. Together with the options in the source they form the
  // key that decides whether a running poller can be shared.
  auto split = SplitTopic(topic);
  if (!split) {
    log_.error("invalid topic format", {{"topicName", topic}});
    return Fail(split.error(), "can't subscribe");
  }
  log_.debug("parsed topic", {{"api", split->first}, {"path", split->second}});
  auto key = ParseKey(source, split->first, split->second);
  if (!key) {
    // Sorts the error by the beginning of its text to choose the log message. If the wording in
    // ParseKey changes, this test has to change with it.
    if (key.error().what().starts_with("failed to parse source as URL")) {
      log_.error("failed to parse source as URL", {{"err", key.error()}, {"source", source}});
    } else {
      log_.error("invalid interval format", {{"err", key.error()}, {"interval", QueryFirst(source, "int")}});
    }
    return Fail(key.error(), "can't subscribe");
  }
  AddSubscriber(source);
  // Held from the lookup to the insertion further down. Two subscriptions with the same key
  // arriving together could otherwise both find nothing and start two pollers.
  const core::MutexLock lock(apiPollersLock_);
  const std::string interval = duration::Format(key->interval);
  // A running poller is joined rather than duplicated: the source is added to its set, which keeps
  // the poller alive until that source unsubscribes too.
  if (const auto running = apiPollers_.find(*key); running != apiPollers_.end()) {
    running->second->subscribers.insert(source);
    log_.debug("already polling topic, nothing to do", {{"source", source}, {"api", key->api}, {"path", key->path},
                                                         {"int", interval}});
    return Ok();
  }
  const auto query = QueryParamsOf(source);
  json shown = json::object();
  for (const auto& [name, value] : query) {
    shown[name] = value;
  }
  const std::string params = canonical_json::LenientDump(shown);
  log_.debug("extracted query parameters from subscription URL", {{"source", source}, {"extractedParams", params}});
  if (!query.empty()) {
    log_.debug("polling subscription with query parameters",
               {{"source", source}, {"api", key->api}, {"path", key->path}, {"queryParams", params}});
  }
  // Address and credentials are resolved once, before anything is started, and reused for every
  // round of the poller. An error in either returns with no task or ticker to undo.
  auto address = getPollingAddress(key->api, key->path, query);
  if (!address) {
    return Fail(address.error(), "failed to look up address for topic");
  }
  log_.debug("polling endpoint address resolved",
             {{"source", source}, {"api", key->api}, {"path", key->path}, {"resolvedAddress", *address}});
  auto creds = getPollingCreds(key->api, key->path);
  if (!creds) {
    return Fail(creds.error(), "failed to look up credentials for topic");
  }
  log_.debug("starting polling topic", {{"source", source}, {"api", key->api}, {"path", key->path}, {"int", interval}});
  // Derived from the component's context and not from this call, so the poller keeps running after
  // Subscribe returns and still ends with the component.
  auto [poller_ctx, cancel] = WithCancel(ctx_);
  auto value = std::make_shared<pollerValue>();
  value->address = std::move(*address);
  value->creds = std::move(*creds);
  value->subscribers.insert(source);
  value->cancel = cancel;
  value->suppression = types::NewSuppression();
  value->fmp4Parser = std::shared_ptr<mp4::FMP4StreamParser>(mp4::NewFMP4StreamParser(log_));
  // Room for one pending tick, and try_send drops a tick that doesn't fit. With a 1s interval and
  // a response that takes 3.5s, the ticks of that time shrink to one, so a slow endpoint gets one
  // follow-up request and not a backlog.
  value->ticks = std::make_shared<Channel<bool>>(1);
  // The callback holds the channel and not the whole value. The value owns the ticker, so
  // capturing it here would form a cycle that keeps both alive.
  value->ticker = std::make_unique<core::Ticker>(
      key->interval, [ticks = value->ticks] { (void)ticks->try_send(true); }, core::Ticker::Phase::kOwn);
  apiPollers_[*key] = value;
  // The task copies the key and shares the value. Unsubscribe can therefore erase the map entry
  // while a round is still in progress.
  auto started = wg_.spawn("http-v2-poll", [this, poller_ctx = poller_ctx, key = *key, value](const Context&) {
    poll(poller_ctx, key, value);
  });
  // Undoes the steps taken for the new poller when no task could be started. If the entry stayed,
  // the next subscription with this key would join a poller that never polls.
  if (!started) {
    apiPollers_.erase(*key);
    value->ticker->stop();
    cancel();
    return Fail(started.error(), "can't subscribe");
  }
  return Ok();
}

// Removes the source and, if it was the last one on its key, stops the poller. Sources that aren't
// subscribed are logged and ignored, so a repeated call does no harm.
void C::Unsubscribe(const std::string& source) {
  log_.debug("unsubscribe requested", {{"source", source}});
  if (!CheckSubscriber(source)) {
    log_.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  RemoveSubscriber(source);
  const std::string topic = source.substr(0, source.find('?'));
  auto split = SplitTopic(topic);
  // Must derive the same key as Subscribe did from the same text, or the running poller isn't
  // found. A topic that can't be split carries its error on, so one check covers both failures.
  auto key = split ? ParseKey(source, split->first, split->second) : Result<pollerKey>(Fail(split.error()));
  if (!key) {
    log_.error("failed to parse source for unsubscribe", {{"err", key.error()}, {"source", source}});
    return;
  }
  const core::MutexLock lock(apiPollersLock_);
  const auto running = apiPollers_.find(*key);
  if (running == apiPollers_.end()) {
    log_.warn("asked to unsubscribe from polling, but no poller seems to be running", {{"source", source}});
    return;
  }
  running->second->subscribers.erase(source);
  // With two sources on one key, the first to leave changes nothing for the other; the second
  // empties the set and ends the polling.
  if (running->second->subscribers.empty()) {
    log_.debug("stopping polling topic", {{"source", source}, {"api", key->api}, {"path", key->path},
                                          {"int", duration::Format(key->interval)}});
    // Signals the task without waiting for it. The task still holds its value, so erasing the
    // entry straight away is fine.
    running->second->cancel();
    apiPollers_.erase(running);
  }
}

// Gives nullopt for a path that was never advertised as a topic, for instance one that belongs to
// a POST operation.
std::optional<std::string> C::rawPathFromApiPath(const std::string& api, const std::string& path) {
  const core::MutexLock lock(apiTopicRawPathsLock_);
  const auto it = apiTopicRawPaths_.find(api + ":" + path);
  if (it == apiTopicRawPaths_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Shared by the address and credential lookups, so both refuse unknown APIs and paths with the
// same texts. The returned pointer refers into settings_ and stays good while the settings aren't
// replaced.
Result<std::pair<const requests::API*, std::string>> C::topicOperation(const std::string& api_name,
                                                                       const std::string& path) {
  const auto api = settings_.APIs.find(api_name);
  if (api == settings_.APIs.end()) {
    return Fail("no such API '{}'", api_name);
  }
  auto raw = rawPathFromApiPath(api_name, path);
  if (!raw) {
    return Fail("no raw path found for '{}:{}'", api_name, path);
  }
  if (!api->second.V2 && !api->second.V3) {
    return Fail("bad API type");
  }
  return std::pair{&api->second, std::move(*raw)};
}

Result<std::string> C::getPollingAddress(const std::string& api_name, const std::string& path,
                                         const std::map<std::string, std::string>& query) {
  auto op = topicOperation(api_name, path);
  if (!op) {
    return Fail(std::move(op.error()));
  }
  const auto& [api, raw] = *op;
  auto address = api->V2 ? requests::getAddressV2(log_, api_name, *api, raw, path, "get")
                         : requests::getAddressV3(log_, api_name, *api, raw, path, "get");
  // Returns early both for an error and for an address that needs nothing added.
  if (!address || query.empty()) {
    return address;
  }
  return requests::addQueryParamsToAddress(*address, TextValues(query));
}

Result<requests::requestCreds> C::getPollingCreds(const std::string& api_name, const std::string& path) {
  auto op = topicOperation(api_name, path);
  if (!op) {
    return Fail(std::move(op.error()));
  }
  const auto& [api, raw] = *op;
  return api->V2 ? requests::getApiCredsV2(api_name, *api, raw, "get")
                 : requests::getApiCredsV3(api_name, *api, raw, "get");
}

// ---------------------------------------------------------------------------
// Polling

void C::poll(const Context& ctx, const pollerKey& key, const std::shared_ptr<pollerValue>& value) {
  // Each round waits for a tick, makes one GET and handles the response according to its mode. The
  // request's parts are prepared once, ahead of the loop.
  const std::string topic = topicName(key.api, key.path);
  const logging::Logger log =
      log_.with({{"api", key.api}, {"path", key.path}, {"int", duration::Format(key.interval)}});
  // Credential parameters go into this copy. The log lines below print value->address, which
  // doesn't contain them, so keep the two apart when adding logs.
  std::string address = value->address;
  if (value->creds && !value->creds->queries.empty()) {
    address = requests::addQueryParamsToAddress(address, TextValues(value->creds->queries));
  }
  std::vector<http::RequestOption> options;
  if (value->creds && !value->creds->headers.empty()) {
    options.push_back(http::WithHeaders(value->creds->headers));
    for (const auto& [name, v] : value->creds->headers) {
      options.push_back(http::WithSecretResponseHeader(http::CanonicalHeaderKey(name)));
    }
  }
  // The message is built in a callback, which moves the body out. It can therefore deliver the
  // full body just once.
  const auto send_response = [this, &topic](const http::Header& headers, std::string body) {
    face_.SendLazyTelemetryMessage(topic, [&] {
      auto record = http_api::response::NewHTTPResponse(headers, std::move(body));
      return types::NewTelemetryMessage(types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(record)));
    });
  };
  const auto send_fragment = [this, &topic](const mp4::FragmentPtr& fragment) -> Status {
    types::Metadata meta{{"mimetype", std::string(mp4::kMimeType)}};
    // The codec is stated only when the fragment's init segment parses as a video track that this
    // helper understands; otherwise the metadata carries the MIME type alone.
    if (mp4::ParseVideoTrackInfo(fragment->Init)) {
      meta["codec"] = "H264";
    }
    face_.SendLazyTelemetryMessage(topic, [&] {
      return types::NewTelemetryMessage(types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(fragment)),
                                        meta);
    });
    return Ok();
  };
  // An explicit parse mode decides alone: "fmp4" forces the parser even if the content type is
  // wrong, and any other non-empty mode turns detection off. With no mode given, a content type
  // containing "video/mp4" selects it.
  const auto fmp4 = [&key](const std::string& content_type) {
    return key.parseMode == "fmp4" || (key.parseMode.empty() && content_type.find("video/mp4") != std::string::npos);
  };
  // Presents the HTTP body as a standard input stream for the parser. The parser belongs to the
  // poller's value, so the same one serves every round and every part.
  const auto consume_fmp4 = [&](http::Reader& body) -> Status {
    http::BodyStreamBuf buf(body, http::BodyStreamBuf::OnError::kBad);
    std::istream in(&buf);
    return value->fmp4Parser->ConsumeStream(ctx, in, send_fragment);
  };

  for (;;) {
    // The one way out of the loop. The wait fails when the context is cancelled, and the ticker is
    // stopped here because nobody will take its ticks any more.
    if (!value->ticks->receive(ctx)) {
      value->ticker->stop();
      return;
    }
    std::optional<Error> bad_response;
    auto st = client_->Get(
        ctx, address,
        [&](http::Response& response) -> Status {
          const std::string content_type = ContentType(response.Headers).value_or("");
          // A mode given in the source beats detection. Otherwise the response headers are tested
          // for an event stream, then for multipart replacement, and anything else is read as a
          // single body.
          std::string mode = key.streamMode;
          if (mode.empty()) {
            mode = http::DetectSSE(response.Headers)            ? "sse"
                   : http::DetectMixedReplace(response.Headers) ? "mixed-replace"
                                                                : "unary";
          }
          log.trace("consuming response body",
                    {{"uri", value->address}, {"streamMode", mode}, {"parseMode", key.parseMode}});
          if (mode == "sse") {
            log.trace("handling SSE endpoint");
            // The handler stays in here for as long as the stream lasts, so no new request is made
            // meanwhile. When the stream ends, the next tick connects again.
            return http::HandleSSE(ctx, log, &response,
                                   [&](const std::string&, const std::string&, const std::string& data) -> Status {
                                     send_response(response.Headers, data);
                                     return Ok();
                                   });
          }
          if (mode == "mixed-replace") {
            log.trace("handling multipart/x-mixed-replace endpoint");
            return http::HandleMixedReplace(ctx, log, &response, [&](const http::Header& part, http::Reader& body) -> Status {
              const std::string part_type = ContentType(part).value_or("");
              if (fmp4(part_type)) {
                return consume_fmp4(body);
              }
              auto bytes = ReadBody(body);
              if (!bytes) {
                response.Body->Close();  // the part may have no end: the stream goes with it
                return Fail(std::move(bytes.error()), "failed to read multipart part body");
              }
              // Only the part's content type is passed on with the message; its other headers are
              // left out.
              http::Header only;
              if (auto type = ContentType(part)) {
                only.Add("Content-Type", *type);
              }
              send_response(only, std::move(*bytes));
              return Ok();
            });
          }
          // Decided before the status code is looked at, and read as a stream, since a live video
          // body may never end and can't be collected first.
          if (fmp4(content_type)) {
            log.trace("handling video/mp4 fMP4 stream");
            return consume_fmp4(*response.Body);
          }
          auto body = ReadBody(*response.Body);
          if (!body) {
            response.Body->Close();  // the rest is not drained: it may have no end
            return Fail(std::move(body.error()), "failed to read response body");
          }
          // A bad status sends no telemetry. It is kept for the log after the call, while the
          // handler returns success so that st stands for failures of the request or its reading.
          if (http::Is2xxNetworkRequestResponse(response)) {
            send_response(response.Headers, std::move(*body));
          } else {
            bad_response = Error("request returned bad response: " +
                                 http_api::response::StatusLine(response.StatusCode));
          }
          return Ok();
        },
        options);
    if (!st) {
      // A cancellation isn't worth a warning. Going back to the top lets the wait for a tick
      // notice an ended context; if the context is still live, polling simply goes on with the
      // next tick.
      if (CancelledBy(ctx, st.error())) {
        continue;
      }
      // Failed requests and bad statuses use separate suppression keys, so one kind doesn't hide
      // the other. A round without the failure resets its key.
      value->suppression->DoLogAtLevel(log, "call-failed", kWarnLevel, kTraceLevel)
          .Msg("failed to call endpoint for topic", {{"err", st.error()}, {"uri", value->address}});
    } else {
      value->suppression->Reset("call-failed");
    }
    if (bad_response) {
      value->suppression->DoLogAtLevel(log, "bad-response", kWarnLevel, kTraceLevel)
          .Msg("called endpoint for topic unsuccessfully", {{"err", *bad_response}, {"uri", value->address}});
    } else {
      value->suppression->Reset("bad-response");
    }
  }
}

}  // namespace tarvo::kinds::http_v2
