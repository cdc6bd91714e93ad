// The agent-wide services of the "tarvo" component and their schemas.
#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/call_carrier.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/quote.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/server.h"
#include "corelib/diagnostics/stacks.h"
#include "corelib/duration/duration.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/int/tarvo/component.h"
#include "internal/components/int/tarvo/services.h"
#include "internal/selftest/selftest.h"
#include "internal/shared/panicwatcher/panicwatcher.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::tarvo {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStackBuffer = 524288;
constexpr const char* kSchemaURI = "https://json-schema.org/draft-07/schema#";

std::string Doc(const std::string& id, json body) {
  body["$id"] = id;
  body["$schema"] = kSchemaURI;
  return canonical_json::LenientDump(body);
}

void Send(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
          const types::CallableResponseQueue& responses, types::CallableResultStatus status, std::string message,
          std::string payload, std::map<std::string, std::string> meta = {}) {
  types::CallableResponse response;
  response.Status = status;
  response.Msg = std::move(message);
  response.Payload = std::move(payload);
  response.TxID = request->TxID();
  response.Meta = std::move(meta);
  response.Created = time::Now();
  (void)responses->send(ctx, std::move(response));
}

// Closes the call's queue when the handler returns, whatever the way out.
struct CloseOnReturn {
  types::CallableResponseQueue responses;
  ~CloseOnReturn() { responses->close(); }
};

json Object(std::initializer_list<std::pair<const std::string, json>> members) {
  json j = json::object();
  for (const auto& [k, v] : members) {
    j[k] = v;
  }
  return j;
}

const json kObjectOrNull = json::array({"object", "null"});

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

// ---------------------------------------------------------------------------
// Registration

void C::addService(const std::string& name, const std::string& request, const std::string& response,
                   void (C::*handler)(const Context&, std::shared_ptr<types::CallableRequest>,
                                      types::CallableResponseQueue)) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {request, response};
  AddCallableDefinition(name, {definition, [this, handler](const Context& ctx,
                                                           std::shared_ptr<types::CallableRequest> req,
                                                           types::CallableResponseQueue responses) {
                                 (this->*handler)(ctx, std::move(req), std::move(responses));
                               }});
}

void C::bootstrapServiceDefinitions() {
  const std::string root = fmt::format("/{}/", registeredName());
  auto id = [&](const char* name) { return root + name; };
  const json empty_props = json::object();
  addService("getCallables",
             Doc(id("getCallables"), Object({{"hidden", true}, {"type", kObjectOrNull}, {"properties", empty_props}})),
             Doc(id("getCallables"), Object({{"type", "array"}, {"items", Object({{"type", "string"}})}})),
             &C::cbGetCallablesList);
  addService(
      "agent/ping",
      Doc(id("agent/ping"), Object({{"hidden", false}, {"type", kObjectOrNull}, {"properties", empty_props}})),
      Doc(id("agent/ping"),
          Object({{"type", "object"}, {"properties", Object({{"timestamp", Object({{"type", "integer"}})}})}})),
      &C::cbPing);
  addService("agent/test",
             Doc(id("agent/test"), Object({{"hidden", true}, {"type", kObjectOrNull}, {"properties", empty_props}})),
             Doc(id("agent/test"), Object({{"type", kObjectOrNull}, {"properties", empty_props}})), &C::cbTest);
  addService("agent/quit",
             Doc(id("agent/quit"), Object({{"hidden", false}, {"type", kObjectOrNull}, {"properties", empty_props}})),
             Doc(id("agent/quit"), Object({{"type", "null"}, {"properties", empty_props}})), &C::cbQuit);
  addService("agent/token/refresh",
             Doc(id("agent/token/refresh"),
                 Object({{"hidden", false}, {"type", kObjectOrNull}, {"properties", empty_props}})),
             Doc(id("agent/token/refresh"), Object({{"type", kObjectOrNull}, {"properties", empty_props}})),
             &C::cbRefreshToken);
  addService("agent/diagnostics/captureStackTrace",
             Doc(id("agent/diagnostics/captureStackTrace"),
                 Object({{"hidden", false}, {"type", json::array({"null"})}})),
             Doc(id("agent/diagnostics/captureStackTrace"), Object({{"type", "string"}})), &C::cbRunStackTrace);
  addService("agent/panic/lastRunPanicked",
             Doc(id("agent/panic/lastRunPanicked"), Object({{"hidden", true}, {"type", json::array({"null"})}})),
             Doc(id("agent/panic/lastRunPanicked"), Object({{"type", "string"}})), &C::cbRunPanicStackTrace);
  addService(
      "agent/selfTest",
      Doc(id("agent/selfTest"),
          Object({{"hidden", false},
                  {"type", json::array({"object"})},
                  {"properties",
                   Object({{"format", Object({{"type", "string"}, {"default", "json"}})},
                           {"tests", Object({{"type", "array"},
                                             {"items", Object({{"type", "string"}, {"default", "all"}})}})}})}})),
      Doc(id("agent/selfTest"), Object({{"type", json::array({"object"})}, {"properties", empty_props}})),
      &C::cbRunSelfTest);
  addService("agent/diagnostics/captureCPUProfile",
             Doc(id("agent/diagnostics/captureCPUProfile"),
                 Object({{"hidden", false},
                         {"type", json::array({"object"})},
                         {"properties", Object({{"duration", Object({{"type", "string"}, {"default", "30s"}})}})}})),
             Doc(id("agent/diagnostics/captureCPUProfile"),
                 Object({{"type", json::array({"object"})}, {"properties", empty_props}})),
             &C::cbProfileCPU);
  addService("agent/diagnostics/captureHeapProfile",
             Doc(id("agent/diagnostics/captureHeapProfile"),
                 Object({{"hidden", false}, {"type", json::array({"null"})}})),
             Doc(id("agent/diagnostics/captureHeapProfile"),
                 Object({{"type", json::array({"object"})}, {"properties", empty_props}})),
             &C::cbProfileHeap);
  addService("agent/panic", Doc(id("agent/panic"), Object({{"hidden", true}, {"type", json::array({"null"})}})),
             Doc(id("agent/panic"), Object({{"type", json::array({"object"})}, {"properties", empty_props}})),
             &C::cbPanic);
  const servicehelpers::RootFunc root_func = [this] { return registeredName(); };
  addService("agent/component-manager/reset",
             Doc(id("agent/component-manager/reset"),
                 Object({{"hidden", false},
                         {"type", json::array({"object"})},
                         {"properties", Object({{"name", Object({{"type", "string"}, {"default", "component:name"}})}})},
                         {"additional-properties",
                          Object({{"hard-reset", Object({{"type", "boolean"}, {"default", false}})}})}})),
             servicehelpers::EmptySchema("agent/component-manager/reset", root_func), &C::cbComponentReset);
}

void C::BootstrapTimeSyncServiceDefinitions() {
  const std::string name = "agent/clock/sync/resync";
  const servicehelpers::RootFunc root_func = [this] { return registeredName(); };
  addService(name, servicehelpers::EmptySchema(name, root_func),
             Doc(fmt::format("/{}/{}", registeredName(), name),
                 Object({{"type", "object"}, {"properties", Object({{"offset", Object({{"type", "integer"}})}})}})),
             &C::cbCheckTimeSync);
}

void C::BootstrapResetFilterServiceDefinitions() {
  const std::string name = "agent/clock/sync/resetFilter";
  const servicehelpers::RootFunc root_func = [this] { return registeredName(); };
  addService(name, servicehelpers::EmptySchema(name, root_func), servicehelpers::EmptySchema(name, root_func),
             &C::cbResetFilter);
}

// ---------------------------------------------------------------------------
// Handlers

void C::cbGetCallablesList(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                           types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  json list = json::array();
  dependency::group::GetAll<types::Callable>(Ctx())([&](const std::shared_ptr<types::Callable>& member) {
    if (auto* older = dynamic_cast<types::v1::Component*>(member.get())) {
      if (older->State() == types::v1::ComponentStarted) {
        list.push_back({{"Type", older->ComponentID()}, {"Instance", older->InstanceName()}});
      }
      return true;
    }
    std::string root = member->Root();
    if (root.starts_with("/")) {
      root.erase(0, 1);
    }
    list.push_back({{"Type", root}, {"Instance", root}});
    return true;
  });
  auto text = canonical_json::Encode(list);
  if (!text) {
    Send(ctx, request, responses, types::CallableStatusFailed, "failed to marshal list of callables to JSON", "");
    return;
  }
  Send(ctx, request, responses, types::CallableStatusSuccess, "", *text);
}

void C::cbPing(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
               types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  const json payload = {{"timestamp", static_cast<std::uint64_t>(UnixNanos(time::Now()))}};
  Send(ctx, request, responses, types::CallableStatusSuccess, "", payload.dump());
}

void C::cbTest(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
               types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  Send(ctx, request, responses, types::CallableStatusSuccess, "", request->Payload(), request->Meta());
}

void C::cbQuit(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
               types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  Quit("service call");
  Send(ctx, request, responses, types::CallableStatusSuccess, "", "");
}

void C::cbRefreshToken(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                       types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  std::shared_ptr<auth::RobotAuth> robot;
  if (auto registry = dependency::FromContext(Ctx())) {
    robot = std::dynamic_pointer_cast<auth::RobotAuth>(dependency::GetFromRegistry<auth::Auther>(*registry));
  }
  Status refreshed = robot == nullptr ? Status(Fail("no robot identity")) : robot->ForceTokenRefresh();
  if (!refreshed) {
    Send(ctx, request, responses, types::CallableStatusFailed,
         std::string("error refreshing token; err: ") + refreshed.error().what(), "");
    return;
  }
  Send(ctx, request, responses, types::CallableStatusSuccess, "", "");
}

void C::cbRunStackTrace(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                        types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  std::string dump = diagnostics::StackTraceText(diagnostics::AllStacks());
  if (dump.size() > kStackBuffer) {
    dump.resize(kStackBuffer);
  }
  const auto first = dump.find_first_not_of('\0');
  dump = first == std::string::npos ? std::string() : dump.substr(first, dump.find_last_not_of('\0') - first + 1);
  Send(ctx, request, responses, types::CallableStatusProgress,
       fmt::format("processing {} bytes (max {})", dump.size(), kStackBuffer), "");
  std::size_t start = 0;
  for (;;) {
    const auto end = dump.find("\n\n", start);
    const std::string block = dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
    Send(ctx, request, responses, types::CallableStatusSuccess, "", canonical_json::LenientDump(json(block)));
    if (end == std::string::npos) {
      break;
    }
    start = end + 2;
  }
}

void C::cbRunPanicStackTrace(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                             types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  auto report = panicwatcher::LastRunPanicReport();
  Send(ctx, request, responses, types::CallableStatusSuccess, "",
       report ? fmt::format("{{\"stackTrace\": {}}}", strings::QuoteText(*report)) : "");
}

void C::cbRunSelfTest(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                      types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  auto req = agent_status::ReadSelfTestRequest(request->Payload());
  if (!req) {
    Log.error("failed to unmarshal request", {{logging::kErrorFieldName, "the request is not a JSON object"}});
  }
  const agent_status::SelfTestRequest asked = req.value_or(agent_status::SelfTestRequest{});
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  const auto results = agent_status::RunSelfTests(ctx, Ctx(), asked.tests, *helper);
  servicehelpers::SendServiceResponse(ctx, request->TxID(), types::CallableStatusSuccess, "",
                                      agent_status::SelfTestPayload(asked.format, results), responses);
  helper->StopProgress();
}

void C::cbPanic(const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue) {
  // An unhandled fault on purpose: the crash handlers record it and the
  // process ends.
  throw std::runtime_error("panicked for internal testing purposes");
}

void C::cbComponentReset(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                         types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  auto read = canonical_json::Parse(request->Payload());
  if (!read || !read->is_object()) {
    Send(ctx, request, responses, types::CallableStatusFailed,
         !read ? "invalid JSON in the request" : "the request is not a JSON object", "");
    return;
  }
  const json& req = *read;
  std::string name;
  if (auto n = req.find("name"); n != req.end() && !n->is_null()) {
    if (!n->is_string()) {
      Send(ctx, request, responses, types::CallableStatusFailed, "\"name\" is not a text", "");
      return;
    }
    name = n->get<std::string>();
  }
  auto reset = agent_status::ResetForCall(ctx, Ctx(), name, Log, [&] {
    Send(ctx, request, responses, types::CallableStatusSuccess, "", "reset " + name);
  });
  if (!reset) {
    return;  // answered; the reset runs once the answer is out
  }
  if (!*reset) {
    Send(ctx, request, responses, types::CallableStatusFailed, reset->error().what(), "");
    return;
  }
  Send(ctx, request, responses, types::CallableStatusSuccess, "", "reset " + name);
}

void C::cbCheckTimeSync(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                        types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("time sync in progress...");
  auto offset = time::Default().CheckTimeSync();
  helper->StopProgress();
  if (!offset) {
    if (ctx.done()) {
      helper->ReportError(ctx.status().error());
    } else {
      helper->ReportErrorS(std::string("error checking time sync: ") + offset.error().what());
    }
    return;
  }
  helper->ReportResult(fmt::format("{{\"offset\":{}}}", offset->count()));
}

void C::cbResetFilter(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                      types::CallableResponseQueue responses) {
  const CloseOnReturn closer{responses};
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("resetting filter...");
  time::Default().ResetFilter();
  helper->StopProgress();
  helper->ReportResult("");
}

}  // namespace tarvo::kinds::tarvo
