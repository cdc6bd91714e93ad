// The engine's ten services. Every call runs on a task of its own, with a
// context that carries the engine's registry, and ends with exactly one
// final response; a failure never changes more than the called operation
// did.
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/clock.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/json_tree.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::flow_engine {

using nlohmann::json;
using nlohmann::ordered_json;
using tarvo::types::CallableRequest;
using tarvo::types::CallableResponseQueue;

namespace {

using Request = std::shared_ptr<CallableRequest>;

// A request object: depth-checked JSON text whose top level is an object.
Result<json> DecodeObject(const std::string& payload) {
  // A parse error is passed on unchanged. Valid JSON of another kind gets a message of its own:
  // the text [1] gives "json: cannot unmarshal array into a request object".
  auto tree = flow::types::ParseJSONText(payload);
  if (!tree) {
    return Fail(tree.error());
  }
  if (!tree->is_object()) {
    return Fail("json: cannot unmarshal {} into a request object", tree->type_name());
  }
  return *tree;
}

// A string member; absent or null reads as empty.
Result<std::string> StringMember(const json& object, const char* key) {
  // For {"id": 5} and the key "id" the error reads "json: cannot unmarshal number into field id of
  // type string". Since a missing member gives "", callers cannot tell it from an empty string and
  // pass it on to their lookup.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
  }
  return it->get<std::string>();
}

// The string member of a request object given as its text.
Result<std::string> StringMemberOf(const std::string& payload, const char* key) {
  // Fails either because the payload is no object or because the member is no string. Callers get
  // both as one error and need only one check.
  auto body = DecodeObject(payload);
  if (!body) {
    return Fail(std::move(body.error()));
  }
  return StringMember(*body, key);
}

ordered_json Str() { return {{"type", "string"}}; }

// The manifest in its document form.
Result<std::string> ManifestJSON(flow::types::FlowManifest& manifest) {
  // ordered_json keeps the order of insertion, so the document's members come out in the order in
  // which they are written below.
  ordered_json out = ordered_json::object();
  // "main" and "signals" are read from the concrete Manifest type, not through the interface. For
  // another implementation the cast gives null, and both members are left out.
  auto* doc = dynamic_cast<flow::engine::definition::Manifest*>(&manifest);
  if (doc != nullptr && doc->MainValue) {
    out["main"] = *doc->MainValue;
  }
  if (doc != nullptr && doc->SignalsValue) {
    ordered_json signals = ordered_json::object();
    for (const auto& [name, s] : *doc->SignalsValue) {
      signals[name] = {{"entry", s.Entry}, {"args", s.Args}};
    }
    out["signals"] = std::move(signals);
  }
  ordered_json args = ordered_json::object();
  for (const auto& [name, a] : manifest.Arguments()) {
    ordered_json arg{{"type", a.Type}};
    // An argument without a default is written with "default": null, so the member is present for
    // each argument. A default that cannot be turned into JSON fails the whole manifest.
    if (!a.Default.absent()) {
      auto text = flow::types::ToJSONText(a.Default);
      if (!text) {
        return Fail(text.error());
      }
      // The value is turned into text and parsed again, so that it is nested as JSON and not as a
      // quoted string.
      arg["default"] = ordered_json::parse(*text);
    } else {
      arg["default"] = nullptr;
    }
    arg["description"] = a.Description;
    args[name] = std::move(arg);
  }
  out["arguments"] = std::move(args);
  ordered_json resources = ordered_json::array();
  for (const auto& r : manifest.Resources()) {
    ordered_json e{{"path", r->Path()}, {"provider", r->Provider()}, {"runtime", r->Runtime()}};
    auto opts = flow::types::ToJSONText(flow::types::Value::ListOf(r->RuntimeOpts()));
    // Unlike a default above, options that cannot be turned into JSON do not fail the manifest:
    // they are written as an empty list.
    e["options"] = opts ? ordered_json::parse(*opts) : ordered_json::array();
    resources.push_back(std::move(e));
  }
  out["resources"] = std::move(resources);
  out["options"] = {{"allowMultipleInstances", manifest.Options().AllowMultipleInstances}};
  return out.dump();
}

}  // namespace

// Wraps each service handler. The registry is read from the engine's context at the time of the
// call and put on top of the caller's context, so the caller's cancellation still applies. Without
// a registry the caller's context is used as it is.
tarvo::types::CallableHandler C::wrapServiceCall(tarvo::types::CallableHandler impl) {
  return [this, impl = std::move(impl)](const Context& ctx, std::shared_ptr<CallableRequest> request,
                                        CallableResponseQueue responses) {
    auto registry = dependency::FromContext(ctx_);
    const Context call = registry != nullptr ? dependency::WithRegistry(ctx, registry) : ctx;
    impl(call, request, responses);
    // The queue is closed as soon as the handler returns, so a handler must have sent its final
    // response by then and must not leave work behind that still wants to answer.
    responses->close();
  };
}

// Builds the schemas of all services as text and registers each service with its handler. The
// table pairs a name with a member function, so a new service needs one row here and one method.
void C::bootstrapServiceDefinitions() {
  const std::string root = InstanceName();
  // Puts "$id" and "$schema" in front of the given body. With the root "flow-engine", the service
  // "stopFlow" gets the "$id" "/flow-engine/stopFlow".
  auto doc = [&](const std::string& name, ordered_json body) {
    ordered_json s;
    s["$id"] = "/" + root + "/" + name;
    s["$schema"] = std::string(schema::kDraft07);
    for (auto& [k, v] : body.items()) {
      s[k] = v;
    }
    return s.dump();
  };
  // The usual request is an object with the given properties. "getDefinitions" calls doc directly
  // instead, because its request is null.
  auto request = [&](const std::string& name, ordered_json properties) {
    return doc(name, {{"hidden", false}, {"type", "object"}, {"properties", std::move(properties)}});
  };
  ordered_json settings{{"type", "object"},
                        {"properties",
                         {{"logLevel", {{"type", "integer"}}},
                          {"tracing", {{"type", "boolean"}}},
                          {"arguments", {{"type", "object"}}},
                          {"restart",
                           {{"type", "string"}, {"enum", {"no", "always", "on-success", "on-failure", ""}}, {"default", "no"}}}}}};
  // A copy without "restart": startFlowAndWait answers with the end of one run, and its schema
  // offers no restart policy.
  ordered_json wait_settings = settings;
  wait_settings["properties"].erase("restart");
  const ordered_json start_props{{"instance", {{"type", "string"}, {"hidden", false}}}, {"id", Str()}, {"settings", settings}};
  const ordered_json wait_props{{"instance", {{"type", "string"}, {"hidden", false}}}, {"id", Str()}, {"settings", wait_settings}};
  const ordered_json id_props{{"id", Str()}};
  const ordered_json object_or_null{{"type", {"object", "null"}}};

  struct Service {
    std::string name;
    std::string request;
    std::string response;
    // A pointer to member function, so the table can name the handlers without an object. The
    // object is supplied when the service is called.
    void (C::*impl)(const integration::ServiceCall&);
  };
  const servicehelpers::RootFunc root_fn = [this] { return Root(); };
  const std::vector<Service> services = {
      {"startFlow", request("startFlow", start_props),
       doc("startFlow", {{"type", "object"}, {"properties", {{"instance", Str()}}}}), &C::cbStartFlowImpl},
      {"stopFlow", request("stopFlow", {{"instance", Str()}}), doc("stopFlow", {{"type", "null"}}), &C::cbStopFlowImpl},
      {"startFlowAndWait", request("startFlowAndWait", wait_props), doc("startFlowAndWait", object_or_null),
       &C::cbStartFlowAndWaitImpl},
      {"loadDefinitions",
       request("loadDefinitions",
               {{"id",
                 {{"type", "object"},
                  {"properties",
                   {{"name", Str()},
                    {"id", Str()},
                    {"description", Str()},
                    {"dateCreated", {{"type", "integer"}}},
                    {"dateUpdated", {{"type", "integer"}}},
                    {"createdBy", Str()},
                    {"updatedBy", Str()},
                    {"resources",
                     {{"type", "object"},
                      {"properties",
                       {{"path", Str()}, {"size", {{"type", "integer"}}}, {"data", Str()}, {"type", Str()}}}}}}}}}}),
       doc("loadDefinitions", object_or_null), &C::cbLoadDefsImpl},
      {"getDefinitions", doc("getDefinitions", {{"hidden", false}, {"type", "null"}}),
       doc("getDefinitions",
           {{"type", "array"}, {"items", {{"type", "object"}, {"properties", {{"id", Str()}}}}}}),
       &C::cbGetDefsImpl},
      {"removeDefinition", request("removeDefinition", id_props), servicehelpers::EmptySchema("removeDefinition", root_fn),
       &C::cbRemoveDefinitionImpl},
      {"waitFlowReady", request("waitFlowReady", id_props),
       doc("waitFlowReady", {{"type", "object"},
                             {"properties",
                              {{"filesReady", {{"type", "integer"}}},
                               {"totalFiles", {{"type", "integer"}}},
                               {"byteProgress", {{"type", "integer"}}},
                               {"totalBytes", {{"type", "integer"}}},
                               {"resources", {{"type", "object"}}},
                               {"ready", {{"type", "boolean"}}}}}}),
       &C::cbWaitFlowReadyImpl},
      {"getManifest", request("getManifest", id_props), doc("getManifest", {{"type", "object"}}), &C::cbGetManifestImpl},
      {"blackboard/set", request("blackboard/set", {{"instance", Str()}, {"key", Str()}, {"val", Str()}}),
       doc("blackboard/set", {{"type", "null"}}), &C::cbSetBlackboardVariableImpl},
      {"blackboard/get", request("blackboard/get", {{"instance", Str()}, {"key", Str()}}),
       doc("blackboard/get", {{"type", "object"}}), &C::cbGetBlackboardVariableImpl},
  };
  // The loop copies the member pointer out of the row, because the table is gone when this method
  // returns while the handlers stay registered. They also capture the engine, which must outlive
  // them.
  for (const auto& s : services) {
    auto def = std::make_shared<tarvo::types::CallableDefinition>();
    def->Schema = {s.request, s.response};
    auto impl = s.impl;
    AddCallableDefinition(
        s.name, {def, wrapServiceCall([this, impl](const Context& ctx, std::shared_ptr<CallableRequest> request,
                                                  CallableResponseQueue responses) {
                   const integration::ServiceCall call(ctx, request, std::move(responses));
                   (this->*impl)(call);
                 })});
  }
}

// Answers once the flow has been started, not when it ends. The result is the ID of the running
// instance, for example {"instance":"ab"}, which stopFlow and the blackboard services take.
void C::cbStartFlowImpl(const integration::ServiceCall& call) {
  auto info = flow::types::StartFlowInfoFromJSON(call.Payload());
  if (!info) {
    call.Fail("failed to unmarshal payload: " + info.error().what());
    return;
  }
  auto helper = call.Reporter();
  helper->SetProgressMessage("starting flow...");
  auto started = StartFlow(call.Ctx(), std::move(*info));
  // Progress is stopped before either outcome is reported, so no progress message follows the
  // final response.
  helper->StopProgress();
  if (!started) {
    helper->ReportError(started.error().wrap("failed to start flow"));
    return;
  }
  helper->ReportResult(json{{"instance", *started}}.dump());
}

// A missing "instance" reads as an empty string and goes to StopFlow like any other ID. Only a
// payload that is no object, or an instance that is no string, is refused here.
void C::cbStopFlowImpl(const integration::ServiceCall& call) {
  auto instance = StringMemberOf(call.Payload(), "instance");
  if (!instance) {
    call.Fail("failed to unmarshal payload");
    return;
  }
  if (auto stopped = StopFlow(*instance); !stopped) {
    call.Fail("failed to stop flow: " + stopped.error().what());
    return;
  }
  call.Answer("");
}

// Starts a flow and holds the call until it ends, with a progress response about once a second.
// After the checks it prepares the run, starts it, waits for its final state, completes it and
// only then answers.
void C::cbStartFlowAndWaitImpl(const integration::ServiceCall& call) {
  const time::TimePoint called = time::Now();
  // Each way out of this method sends its last response through this helper, once. The response
  // carries the time at which the call came in, while the progress responses carry the time they
  // are sent.
  auto final = [&](tarvo::types::CallableResultStatus status, std::string message) {
    tarvo::types::CallableResponse r;
    r.Status = status;
    r.Msg = std::move(message);
    r.TxID = call.TxID();
    r.Created = called;
    (void)call.Responses()->send(call.Ctx(), std::move(r));
  };
  auto info = flow::types::StartFlowInfoFromJSON(call.Payload());
  if (!info) {
    final(tarvo::types::CallableStatusFailed, "failed to unmarshal payload");
    return;
  }
  auto m = manager();
  // Without a manager no definition is looked up. Both cases end in the same branch, whose message
  // tells whether the engine is not running or the ID is unknown.
  auto def = m != nullptr ? m->GetDefinition(info->ID) : nullptr;
  if (def == nullptr) {
    final(tarvo::types::CallableStatusFailed, m == nullptr ? std::string(kNotRunning)
                                                            : "no such flow with ID '" + info->ID + "'");
    return;
  }
  auto helper = call.Reporter();
  helper->SetProgressMessage("starting flow...");
  // The run is the call's: ending the call cancels the flow.
  auto prep = flowRuns_->Prepare(call.Ctx(), info->InstanceID, info->ID, def, info->Settings, false);
  helper->StopProgress();
  if (!prep) {
    Log.error("failed to start flow", {{"error", prep.error()}});
    final(tarvo::types::CallableStatusFailed, "failed to start flow: " + prep.error().what());
    return;
  }
  const auto started = Context::Clock::now();
  // The channel has room for one state, so the run can hand over its end even while this task is
  // busy sending progress.
  auto results = std::make_shared<Channel<flow::engine::runs::FinalState>>(1);
  flowRuns_->Start(*prep, results);
  std::optional<flow::engine::runs::FinalState> result;
  // The ticks are fixed points counted from the start and not from the last message, so time spent
  // on sending does not add up.
  auto next = started + std::chrono::seconds(1);
  // The loop does not watch the call's context: the run is the call's, so
  // the call's end cancels the flow, whose end then arrives here.
  while (true) {
    auto [tick, cancel] = WithDeadline(Context::Background(), next);
    result = results->receive(tick);
    cancel();
    // The wait may time out just as the run delivers its state and closes the channel. The extra
    // try_receive picks up a state that came in between, which would otherwise be lost.
    if (!result && results->closed()) {
      result = results->try_receive();
      break;
    }
    if (result) {
      break;
    }
    // Rounding gives whole seconds even though a tick wakes a little late: 1.004 s is shown as 1
    // and 2.003 s as 2.
    const auto running = std::chrono::round<std::chrono::seconds>(Context::Clock::now() - started);
    tarvo::types::CallableResponse r;
    r.Status = tarvo::types::CallableStatusProgress;
    r.Msg = fmt::format("Flow Instance ID {} running... ({})", prep->InstanceID, running.count());
    r.TxID = call.TxID();
    r.Created = time::Now();
    (void)call.Responses()->send(call.Ctx(), std::move(r));
    next += std::chrono::seconds(1);
  }
  tarvo::types::CallableResultStatus status = tarvo::types::CallableStatusSuccess;
  std::string message;
  if (result) {
    // Only "failed" and "cancelled" change the status; any other final state is answered as a
    // success. An error's text becomes the message, whatever the status.
    if (result->State == "failed") {
      status = tarvo::types::CallableStatusFailed;
    } else if (result->State == "cancelled") {
      status = tarvo::types::CallableStatusCancelled;
    }
    if (result->Err) {
      message = result->Err->what();
    }
  }
  // Done before the answer, so a caller that acts on the response finds the run already completed.
  flowRuns_->Complete(prep->Instance);
  final(status, std::move(message));
}

// Parsing comes before the look at the manager, so a malformed payload is reported as such even
// when there is no manager. An error from the update is passed to the caller with its own text.
void C::cbLoadDefsImpl(const integration::ServiceCall& call) {
  auto defs = flow::engine::definition::ParseDefinitions(call.Payload());
  if (!defs) {
    call.Fail("failed to unmarshal payload");
    return;
  }
  auto m = manager();
  if (m == nullptr) {
    call.Fail("flow resource manager has not been created properly");
    return;
  }
  if (auto updated = m->UpdateFlowDefinitions(*defs, true); !updated) {
    call.Fail(updated.error().what());
    return;
  }
  call.Answer("");
}

// Without a manager the answer is an empty list and not a failure. With the definitions "a" and
// "b" it is [{"id":"a"},{"id":"b"}].
void C::cbGetDefsImpl(const integration::ServiceCall& call) {
  auto m = manager();
  json list = json::array();
  if (m != nullptr) {
    for (const auto& id : m->GetDefinitionIdentifiers()) {
      list.push_back({{"id", id}});
    }
  }
  call.Answer(list.dump());
}

// RemoveDefinition does the work and decides whether the ID can be removed. This method only adds
// to its error which operation failed.
void C::cbRemoveDefinitionImpl(const integration::ServiceCall& call) {
  auto id = StringMemberOf(call.Payload(), "id");
  if (!id) {
    call.Fail("failed to unmarshal payload: " + id.error().what());
    return;
  }
  if (auto removed = RemoveDefinition(*id); !removed) {
    call.Fail("failed to remove definition: " + removed.error().what());
    return;
  }
  call.Answer("");
}

// Blocks this call's task until the flow is ready or the wait fails. The wait is given the call's
// context, and the progress message tells the caller meanwhile that the call is alive. A success
// carries an empty result.
void C::cbWaitFlowReadyImpl(const integration::ServiceCall& call) {
  auto id = StringMemberOf(call.Payload(), "id");
  if (!id) {
    call.Fail("failed to unmarshal payload: " + id.error().what());
    return;
  }
  auto helper = call.Reporter();
  helper->SetProgressMessage("waiting for flow ready status...");
  auto ready = WaitForFlowReadyStatus(call.Ctx(), *id);
  helper->StopProgress();
  if (!ready) {
    helper->ReportError(ready.error().wrap("failed to wait for flow ready status"));
    return;
  }
  helper->ReportResult("");
}

// The steps form a chain in which each one runs only if the one before succeeded. A failing step
// sets the message and falls through to the single Fail at the end, while success answers and
// returns at once.
void C::cbGetManifestImpl(const integration::ServiceCall& call) {
  std::string message = "callback failed unexpectedly";
  auto id = StringMemberOf(call.Payload(), "id");
  if (!id) {
    message = "failed to unmarshal payload: " + id.error().what();
  } else {
    auto m = manager();
    auto def = m != nullptr ? m->GetDefinition(*id) : nullptr;
    // A missing manager and an unknown ID give the same message, since in both cases there is no
    // definition to read.
    if (def == nullptr) {
      message = "could not find flow with ID '" + *id + "'";
    } else if (auto manifest = def->Manifest(call.Ctx()); !manifest) {
      message = "could not find manifest: " + manifest.error().what();
    } else if (auto text = ManifestJSON(**manifest); !text) {
      message = "failed to marshal response: " + text.error().what();
    } else {
      call.Respond(tarvo::types::CallableStatusSuccess, "retrieved manifest successfully", std::move(*text));
      return;
    }
  }
  call.Fail(std::move(message));
}

void C::cbSetBlackboardVariableImpl(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  auto body = flow::types::ParseJSONText(payload);
  // An empty payload and the JSON text null are refused first, with a message of their own. Other
  // text that is not an object, such as [1], passes this check and fails in DecodeObject.
  if (payload.empty() || (body && body->is_null())) {
    call.Fail("invalid request");
    return;
  }
  // Each line below runs its step only if the previous one succeeded and otherwise carries the
  // first error on. One check of val at the end therefore covers the payload, both names and the
  // value.
  auto object = body ? DecodeObject(payload) : Result<json>(Fail(body.error()));
  Result<std::string> inst = object ? StringMember(*object, "instance") : Result<std::string>(Fail(object.error()));
  Result<std::string> key = inst ? StringMember(*object, "key") : Result<std::string>(Fail(inst.error()));
  // Starts out as a failure. If the key could be read, the empty error is replaced just below; if
  // not, val keeps the error that stopped the chain.
  Result<flow::types::Value> val = Fail(key ? Error("") : key.error());
  if (key) {
    auto it = object->find("val");
    // An absent "val" is not an error: the variable is set to an empty Value. A present one may be
    // any JSON that converts to a Value, including objects and lists.
    val = it == object->end() ? Result<flow::types::Value>(flow::types::Value()) : flow::types::GenericFromTree(*it);
  }
  if (!val) {
    call.Fail("failed to unmarshal request: err: " + val.error().what());
    return;
  }
  // The three dereferences hold because val succeeds only if key did, and key only if inst did.
  if (auto set = SetBlackboardVariable(*inst, *key, *val); !set) {
    call.Fail("failed to set blackboard variable: " + set.error().what());
    return;
  }
  call.Answer("");
}

void C::cbGetBlackboardVariableImpl(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  auto body = flow::types::ParseJSONText(payload);
  // The same first check as in the setter, so both services refuse an empty or null request in the
  // same way.
  if (payload.empty() || (body && body->is_null())) {
    call.Fail("invalid request");
    return;
  }
  auto object = body ? DecodeObject(payload) : Result<json>(Fail(body.error()));
  Result<std::string> inst = object ? StringMember(*object, "instance") : Result<std::string>(Fail(object.error()));
  Result<std::string> key = inst ? StringMember(*object, "key") : Result<std::string>(Fail(inst.error()));
  // A good key implies a good instance and a good object, so this one check covers the chain
  // above.
  if (!key) {
    call.Fail("failed to unmarshal request: err: " + key.error().what());
    return;
  }
  auto value = GetBlackboardVariable(*inst, *key);
  if (!value) {
    call.Fail("failed to get blackboard variable: " + value.error().what());
    return;
  }
  // The answer is the value's JSON text itself, not wrapped in an object: the string on is
  // answered as "on" with its quotes, the number 42 as 42.
  auto text = flow::types::ToJSONText(*value);
  if (!text) {
    call.Fail("failed to marshal response: " + text.error().what());
    return;
  }
  call.Answer(std::move(*text));
}

}  // namespace tarvo::kinds::flow_engine
