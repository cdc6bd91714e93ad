/*
 * Turns configured sources into polled topics, and sends single requests for control messages and
 * for the "makeRequest" service. Configuration fills the source map; the start announces a schema
 * per source and creates its poller; the stop ends the pollers before it withdraws the topics.
 * Polls, control messages and service calls all go through CallHTTP and differ in how they report
 * the outcome. The mutex guards the source and poller maps and is not held during a request.
 */
#include "internal/components/int/http/component.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/format_template.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::http {

namespace {


// The topic schemas, in the exact forms the platform has always received.
std::string Quoted(const std::string& text) {
  // The URI is spliced into schema text, so it is escaped here; a quote in a name would otherwise
  // end the JSON string early.
  std::string out;
  canonical_json::AppendQuoted(out, text);
  return out;
}
std::string TextSchema(const std::string& uri) {
  return R"({"$id":)" + Quoted(uri) + R"(,"$schema":")" + std::string(schema::kDraft07) +
         R"(","type":"string"})";
}
// The space before the closing brace is part of the published text and must stay.
std::string ObjectSchema(const std::string& uri) {
  return R"({"$id":)" + Quoted(uri) + R"(,"$schema":")" + std::string(schema::kDraft07) +
         R"(","type":"object" })";
}
// A "response" template with the URI; one that takes no argument is used as
// it stands, so no mark of an unused argument reaches the schema.
std::string ResponseSchema(const std::string& tmpl, const std::string& uri) {
  auto filled = strings::FillTemplate(tmpl, uri);
  return filled.argument_used ? std::move(filled.text) : tmpl;
}

// The request and response documents of "makeRequest": the payload's
// declaration under the service's id, and an empty response object.
std::pair<std::string, std::string> MakeRequestDocuments(const std::string& instance) {
  // Built on the first call and const, so later calls share it.
  static const integration::Request kNoBody({});
  // Both documents carry the same id: instance "web" gives "/web/makeRequest".
  const std::string id = "/" + instance + "/makeRequest";
  return {PayloadRequest().Document(id), kNoBody.Document(id)};
}

// The ack repeats the message's TxID and has the final stage, since handleControl answers only
// once the outcome is known.
types::ControlAck Ack(const std::shared_ptr<types::ControlMessage>& message, std::string text, bool success) {
  return types::ControlAck{message->TxID(), std::move(text), success, std::string(types::kControlAckStageFinal)};
}

}  // namespace

C::C(std::string project, std::string callsign)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting http source", "",
                                                                   "stopping HTTP component...",
                                                                   "stopped HTTP component")),
      face_(*this, this, std::move(project), std::move(callsign)) {}

// The poll callbacks capture this, so the pollers must end before the members they use are
// destroyed.
C::~C() { stopPollers(); }

// Returns a copy taken under the lock, which later configuration does not change.
std::map<std::string, Source> C::Sources() {
  const core::MutexLock lock(mu_);
  return sources_;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // Null settings read as an empty object, static so that the reference stays valid.
  const nlohmann::json& settings = config.Settings != nullptr ? *config.Settings : kEmpty;
  if (std::string name = ReadInstanceName(settings); !name.empty()) {
    SetInstanceName(std::move(name));
  }
  // Sources are read straight into the live map, which is not cleared first. With "a" held from
  // before, a configuration with a good "b" and a faulty "c" returns an error and leaves "a" and
  // "b".
  const core::MutexLock lock(mu_);
  return ReadSources(settings, sources_, Log);
}

// Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
std::string C::uri(const std::string& name) { return std::string("/").append(Root()).append("/").append(name); }

Status C::OnStart(const Context&) {
  Log.debug("started worker thread");
  // Works on a copy, so the lock is not held while the face is called.
  std::map<std::string, Source> sources;
  {
    const core::MutexLock lock(mu_);
    sources = sources_;
  }
  face_.SetLogger(Log);
  // Topics are announced before any poller exists. A source without a template starts as text, and
  // poll changes that to an object schema once an answer is detected as JSON.
  for (const auto& [name, source] : sources) {
    face_.AddTopicDocument(&topics_, name,
                           source.Response.empty() ? TextSchema(uri(name)) : ResponseSchema(source.Response, uri(name)));
  }
  {
    const core::MutexLock lock(mu_);
    // Each task captures its own copy of the source, so a configuration read later does not alter
    // a running poller.
    for (const auto& [name, source] : sources) {
      Log.info("starting HTTP poller", {{"interval", duration::Format(source.Interval)},
                                        {"address", source.Req.Address},
                                        {"method", source.Req.Method},
                                        {"name", name}});
      // A tick while a request runs is kept: the next request follows as
      // soon as that one ends. The requests do not end with ctx: Stop waits
      // for the one under way.
      pollers_[name] = std::make_unique<core::PeriodicTask>(
          Context::Background(), "http-poll", source.Interval, [this, source](const Context&) { poll(source); },
          core::PeriodicTask::Options{.due = [this, topic = source.Name] { return CheckForTopicSubscribers(topic); },
                                      .keep_tick = true});
    }
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  auto [request, response] = MakeRequestDocuments(InstanceName());
  face_.AddServiceDocuments(this, "makeRequest", std::move(request), std::move(response),
                            [this](const Context& call_ctx, std::shared_ptr<types::CallableRequest> call_request,
                                   types::CallableResponseQueue responses) {
                              makeRequest(integration::ServiceCall(call_ctx, call_request, std::move(responses)));
                            });
  SetDefaultControlHandler([this](std::shared_ptr<types::ControlMessage> message) { return handleControl(message); });
  return Ok();
}

void C::stopPollers() {
  std::map<std::string, std::unique_ptr<core::PeriodicTask>> pollers;
  {
    // The map is moved out so that the lock is free during the waits below; stopping a poller can
    // take as long as the request under way.
    const core::MutexLock lock(mu_);
    pollers = std::move(pollers_);
  }
  for (auto& [name, poller] : pollers) {
    poller->stop();
  }
}

void C::OnStop() {
  // Must come first: a pass under way calls AddTopicDocument, and would bring back a topic already
  // removed.
  stopPollers();
  Log.debug("stopped worker thread");
  face_.RemoveAll(&topics_);
  ClearSubscribers();
  ClearControlHandlers();
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log,
                                "can't subscribe; no such source");
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

void C::poll(const Source& source) {
  Log.trace("calling HTTP operation for source...", {{"source", source.Name}});
  CallOutcome out = CallHTTP(source.Req, Log);
  // An error does not end the pass: whatever body the outcome holds still goes on to be published.
  if (out.error) {
    Log.warn("error calling HTTP operation for source", {{"source", source.Name}, {"err", *out.error}});
  }
  const std::string address = uri(source.Name);
  bool json = out.json;
  // A configured template takes precedence over detection. With one, an empty body still goes out
  // under the JSON codec.
  if (!source.Response.empty()) {
    Log.trace("result from HTTP operation assumed JSON with schema");
    face_.AddTopicDocument(&topics_, source.Name, ResponseSchema(source.Response, address));
    // A quoted literal with escapes JSON does not know (\a, \v, \x, \U) is
    // no JSON: it goes out as a text value, whose JSON form is sound.
    json = out.json || out.body.empty() || types::IsJSON(out.body);
  } else if (out.json) {
    Log.trace("result from HTTP operation detected as JSON");
    face_.AddTopicDocument(&topics_, source.Name, ObjectSchema(address));
  } else {
    Log.trace("result from HTTP operation assumed to be string");
    face_.AddTopicDocument(&topics_, source.Name, TextSchema(address));
  }
  // The lambda borrows the outcome by reference, so it must not be kept beyond this call.
  face_.SendLazyTelemetryMessage(source.Name, [&out, json] {
    if (json) {
      return types::NewTelemetryMessage(types::NewEncodedPayload(types::Bytes(out.body), types::JSONPayloadCodec));
    }
    // The body becomes a JSON string value, so the text ok is encoded as "ok" with its quotes.
    return types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json(out.body)));
  });
}

embedded_types::ControllableResult C::handleControl(const std::shared_ptr<types::ControlMessage>& message) {
  embedded_types::ControllableResult result;
  auto request = ParsePayload(message->Payload(), Log);
  if (!request) {
    Log.error("HTTP request not sent, could not parse payload", {{"err", request.error()}});
    // The ack is built before the error is moved from on the next statement; the order matters,
    // here and in the failure branch below.
    result.ack = std::make_shared<types::ControlAck>(
        Ack(message, "HTTP request not sent, could not parse payload: " + request.error().what(), false));
    result.error = Error("HTTP request not sent, could not parse payload", std::move(request.error()));
    return result;
  }
  CallOutcome out = CallHTTP(*request, Log);
  if (out.error) {
    Log.error("HTTP request failed", {{"err", *out.error}});
    result.ack = std::make_shared<types::ControlAck>(Ack(message, "HTTP request failed: " + out.error->what(), false));
    result.error = Error("HTTP request failed", std::move(*out.error));
    return result;
  }
  // Success reports only "ok"; the response body is dropped.
  result.ack = std::make_shared<types::ControlAck>(Ack(message, "ok", true));
  return result;
}

void C::makeRequest(const integration::ServiceCall& call) {
  auto parsed = ParsePayload(call.Payload(), Log);
  if (!parsed) {
    // A call whose context is already done gets no refusal.
    if (!call.Ctx().done()) {
      call.Fail("unable to parse request payload; err: " + parsed.error().what());
    }
    return;
  }
  auto helper = call.Reporter();
  helper->SetProgressMessage("making http request...");
  CallOutcome out = CallHTTP(*parsed, Log);
  if (out.error) {
    helper->ReportError(Error("unable to send http request", std::move(*out.error)));
  } else {
    // Progress ends before the result is reported. The body is passed on as received, without the
    // JSON detection that poll applies.
    helper->StopProgress();
    helper->ReportResult(std::move(out.body));
  }
}

}  // namespace tarvo::kinds::http
