/*
 * Answers a set of robot services from scripted state instead of a robot. Run registers each
 * service through Add, whose wrapper records the call in the shared Record, then holds it, refuses
 * it or passes it to the service's own function. The Record is shared with whoever created the
 * definition and is guarded by its mutex where handlers touch its fields directly. Walk requests
 * are also decoded and kept, so that their bytes can be inspected afterwards.
 */
#include "testing/kinds/spot-standin/component.h"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/strings/strings.h"
#include "internal/shared/embedded-types/callable.h"

namespace tarvo::kinds::spot_standin {
namespace {

using nlohmann::json;

// The outcome of one request: a success payload or a refusal text.
struct Outcome {
  // Selects the response status and also whether text is sent as the Payload (true) or as the Msg
  // (false).
  bool ok = false;
  std::string text;
};

class StandIn final : public types::Component, public embedded_types::DefaultCallable {
 public:
  explicit StandIn(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  // The handlers capture this, so calls are stopped in the destructor body, while record_ still
  // exists.
  ~StandIn() override { StopCalls(); }

  // Registers the services, then blocks until the component's context ends and returns that
  // context's status.
  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    Add("estop/register", "unable to register endpoint: ", [](const Context&, const std::string&) { return Outcome{true, ""}; });
    Add("lease/acquire", "unable to acquire lease; err: ", [](const Context&, const std::string&) { return Outcome{true, ""}; });
    Add("autowalk/compile", "failed to compile autowalk: ",
        [this](const Context&, const std::string& p) { return Walk("autowalk/compile", p, "failed to compile autowalk: "); });
    Add("autowalk/load", "failed to load autowalk: ",
        [this](const Context&, const std::string& p) { return Walk("autowalk/load", p, "failed to load autowalk: "); });
    Add("autowalk/startAutowalk", "error playing autowalk: ", [](const Context&, const std::string&) { return Outcome{true, "{}"}; });
    Add("docking/getDockingState", "", [this](const Context&, const std::string&) {
      const core::MutexLock lock(record_->mu);
      return Outcome{true, json{{"dock_state", {{"status", record_->docked ? 1 : 3}}}}.dump()};
    });
    Add("docking/undock", "error undocking; err: ", [this](const Context&, const std::string&) {
      record_->SetDocked(false);
      return Outcome{true, ""};
    });
    Add("docking/dock", "error docking; err: ", [this](const Context&, const std::string& p) {
      // "{}" takes the configured dock; empty bytes are no request.
      const json request = json::parse(p, nullptr, false);
      // Parsing without exceptions turns malformed text into a discarded value, which is not an
      // object. "{}" therefore docks, while "[]", "null" and broken JSON are refused.
      if (p.empty() || !request.is_object()) {
        return Outcome{false, "invalid request"};
      }
      record_->SetDocked(true);
      return Outcome{true, ""};
    });
    Add("graphnav/localizeToNearestFiducial", "error localizing to nearest fiducial: ",
        [](const Context&, const std::string&) { return Outcome{true, ""}; });
    Add("test/mark", "", [this](const Context& call, const std::string&) {
      // Waits with the caller's context, not the one given to Run, and succeeds only if receive
      // returns true.
      return record_->marks->receive(call) ? Outcome{true, ""} : Outcome{false, "stand-in stopped"};
    });
    ctx.wait();
    return ctx.status();
  }

 private:
  // Adds the service: it records the call, waits when held, answers a
  // refusal as refusal + cause, and otherwise runs fn.
  void Add(const std::string& name, std::string refusal, std::function<Outcome(const Context&, const std::string&)> fn) {
    // The refusal prefix is added only to causes scripted in the Record: a cause "busy" for
    // docking/dock gives "error docking; err: busy". A failure returned by fn is sent exactly as
    // fn wrote it.
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {R"({"type":["object","null"],"properties":{}})", R"({"type":"object","properties":{}})"};
    auto handler = [this, name, refusal = std::move(refusal), fn = std::move(fn)](
                       const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                       types::CallableResponseQueue responses) {
      bool held = false;
      std::string cause;
      bool refused = false;
      {
        // One lock covers recording and both decisions, and is released before any waiting.
        // Keeping it while held would block every other call and anyone reading the Record.
        const core::MutexLock lock(record_->mu);
        // Recorded before the outcome is decided, so held and refused calls appear here as well.
        record_->calls.push_back({name, request->Payload()});
        held = record_->hold == name;
        if (held) {
          ++record_->holding;
        }
        if (auto it = record_->refuse.find(name); it != record_->refuse.end()) {
          refused = true;
          cause = it->second;
        }
      }
      if (held) {
        // A held call stays until its own context ends, even if hold is changed meanwhile, and
        // then closes its queue without a response. Holding takes precedence over a scripted
        // refusal.
        ctx.wait();
        const core::MutexLock lock(record_->mu);
        --record_->holding;
        responses->close();
        return;
      }
      types::CallableResponse response;
      // The mutex is not held here because functions such as Walk lock it themselves.
      const Outcome outcome = refused ? Outcome{false, refusal + cause} : fn(ctx, request->Payload());
      response.Status = outcome.ok ? types::CallableStatusSuccess : types::CallableStatusFailed;
      (outcome.ok ? response.Payload : response.Msg) = outcome.text;
      response.TxID = request->TxID();
      response.Created = time::Now();
      (void)responses->send(ctx, std::move(response));
      responses->close();
    };
    AddCallableDefinition(name, types::CallableImp{std::move(definition), std::move(handler)});
  }

  // A walk request: decoded and kept; refused as the robot's service does.
  Outcome Walk(const std::string& service, const std::string& payload, const std::string& refusal) {
    if (payload.empty()) {
      return {false, "invalid request"};
    }
    const json request = json::parse(payload, nullptr, false);
    // The checks depend on their order: the const operator[] must not be used with a key that is
    // absent.
    if (!request.is_object() || !request.contains("walk") || !request["walk"].is_string()) {
      return {false, "missing \"walk\" input"};
    }
    auto bytes = strings::Base64Decode(request["walk"].get<std::string>());
    if (!bytes) {
      return {false, refusal + bytes.error().what()};
    }
    bosdyn::api::autowalk::Walk walk;
    // Checks only that the bytes parse as a Walk message; its contents are not examined.
    if (!walk.ParseFromString(*bytes)) {
      return {false, refusal + "the walk is not in wire form"};
    }
    const core::MutexLock lock(record_->mu);
    // Keeps the decoded bytes with the service name, so compile and load requests can be told
    // apart. Refused walks never get here, though their calls are recorded.
    record_->walks.push_back({service, *bytes});
    return {true, json{{"status", 1}}.dump()};
  }

  const std::shared_ptr<Record> record_;
};

}  // namespace

// Every component built from this definition gets the same Record, so recorded calls and the
// docked state carry over when a new component is built.
factory::DefinitionPtr Definition(std::shared_ptr<Record> record) {
  return factory::BaseDefinition(kKind, [record = std::move(record)](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<StandIn>(record);
  });
}

}  // namespace tarvo::kinds::spot_standin
