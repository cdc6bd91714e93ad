// The command client's platform services: power, fans, motion settings,
// motion, payload estimation and behaviour faults, and the arm services.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/commands/command_client_impl.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::commands_detail {
namespace {

using nlohmann::json;

// Callers address a service by this exact text, so changing one of these names cuts off whoever
// calls it. Each name is tied to its handler in OfferServices; the two clearBehaviorFault names
// share one handler.
constexpr std::string_view kPowerOnService = "power/motors/powerOn";
constexpr std::string_view kPowerOffService = "power/motors/powerOff";
constexpr std::string_view kCyclePowerService = "power/robot/cycleSpotPower";
constexpr std::string_view kPowerSpotOffService = "power/robot/powerSpotOff";
constexpr std::string_view kSetFanPowerService = "power/fan/setPower";
constexpr std::string_view kSetModeService = "motion/setMode";
constexpr std::string_view kGetModeService = "motion/getMode";
constexpr std::string_view kSetCushionService = "motion/setObstacleCushion";
constexpr std::string_view kGetCushionService = "motion/getObstacleCushion";
constexpr std::string_view kSetLimitsService = "motion/setVelocityLimits";
constexpr std::string_view kGetLimitsService = "motion/getVelocityLimits";
constexpr std::string_view kSetHintService = "motion/setLocomotionHint";
constexpr std::string_view kGetHintService = "motion/getLocomotionHint";
constexpr std::string_view kPauseService = "motion/pause";
constexpr std::string_view kResumeService = "motion/resume";
constexpr std::string_view kStandAndFreezeService = "motion/standAndFreeze";
constexpr std::string_view kGoToService = "motion/goTo";
constexpr std::string_view kPoseBodyService = "motion/poseBody";
constexpr std::string_view kStandService = "motion/stand";
constexpr std::string_view kSitService = "motion/sit";
constexpr std::string_view kEstimatePayloadService = "payload/estimatePayloadProperties";
constexpr std::string_view kClearFaultService = "robot_state/faults/clearBehaviorFault";
constexpr std::string_view kClearFaultHiddenService = "faults/clearBehaviorFault";

// The leaf types that the schemas below copy wherever a plain number or text member is described.
const json kNumber = {{"type", "number"}};
const json kString = {{"type", "string"}};

// Neither this shape nor VelocitySchema gives a default or a list of required members, so a caller
// may send just part of a vector.
json Vec2Schema() { return {{"type", "object"}, {"properties", {{"x", kNumber}, {"y", kNumber}}}}; }
json VelocitySchema() { return {{"type", "object"}, {"properties", {{"linear", Vec2Schema()}, {"angular", kNumber}}}}; }

// The request schema bodies of the rows with a body.
json ObjectSchema(json properties, bool hidden = false) {
  // No "required" list is written, so a schema made here doesn't say which members a caller must
  // send; the handlers check that themselves. Properties are taken by value and moved in, which
  // leaves a caller's own json (such as fault_id, used twice) unchanged.
  json body = json::object();
  if (hidden) {
    // Written just for a hidden row: an ordinary schema has no "hidden" key at all, rather than
    // one set to false.
    body["hidden"] = true;
  }
  body["type"] = "object";
  body["properties"] = std::move(properties);
  return body;
}

// A body decoded as a free JSON object: "invalid request" for an empty one,
// "failed to unmarshal request" for one that is no object; null gives no keys.
std::optional<json> FreeObject(const std::string& payload, servicehelpers::ServiceResponseHelper& helper) {
  // Tested before parsing so that a missing body gets its own message. On each failure path the
  // helper has already reported the error, so a caller that gets nullopt has to return without
  // reporting again.
  if (payload.empty()) {
    helper.ReportErrorS("invalid request");
    return std::nullopt;
  }
  json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    helper.ReportErrorS("failed to unmarshal request");
    return std::nullopt;
  }
  // Null becomes {} so that callers can use find without a type test; their own check for a
  // missing member then decides. For example, null sent to motion/setMode ends at that handler's
  // missing mode error.
  return body.is_null() ? json::object() : body;
}

// The member of an object whose key matches without regard to case, an
// exact match first.
const json* FoldedMember(const json& object, std::string_view key) {
  // With {"X": 1, "x": 2} and the key "x" this finds 2, whatever the order of the members. The
  // pointer returned here and below points into object, so it holds only while that object lives
  // unchanged.
  if (const auto it = object.find(std::string(key)); it != object.end()) {
    return &*it;
  }
  // Reached when no key matches exactly. nlohmann's json keeps its keys sorted, so of "FRAME" and
  // "Frame" the first in byte order, "FRAME", is the one taken.
  for (const auto& [k, v] : object.items()) {
    if (strings::EqualFold(k, key)) {
      return &v;
    }
  }
  // Callers treat this null pointer the same way as a member whose value is JSON null: the field
  // keeps its default.
  return nullptr;
}

// A JSON number as a whole int32; nothing for a fraction or a value out of range.
std::optional<std::int32_t> Int32Of(const json& v) {
  // True for signed and unsigned integers, and false for a number written with a fraction or
  // exponent. So 50 passes, while 50.0 is held as a floating-point value and gives nothing.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, and this test must read them that way
    // before n is trusted. 18446744073709551615 would turn into -1 as an int64 and slip through
    // the range check below; here it is seen to exceed 2147483647 and refused.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
      return std::nullopt;
    }
    // Mainly for negative numbers, which the unsigned test doesn't cover: -2147483648 passes and
    // -2147483649 gives nothing.
    if (n < INT32_MIN || n > INT32_MAX) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

// The fan body: nothing for JSON null, an error for anything that does not decode.
Result<std::optional<FanPowerParams>> DecodeFanPowerParams(const std::string& payload) {
  // Three outcomes leave this function: an error, an empty optional for JSON null, and filled
  // parameters for an object. An empty object counts as the third, with both members at the
  // defaults of FanPowerParams.
  json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    return Fail("failed to unmarshal request");
  }
  if (body.is_null()) {
    return std::optional<FanPowerParams>();
  }
  FanPowerParams params;
  // An absent or null member leaves the field as FanPowerParams initialises it. The defaults shown
  // in the service's schema are not read here, so the two have to be kept in step by hand.
  if (const json* percent = FoldedMember(body, "percent_power"); percent != nullptr && !percent->is_null()) {
    auto n = Int32Of(*percent);
    if (!n) {
      return Fail("failed to unmarshal request");
    }
    params.PercentPower = *n;
  }
  if (const json* duration = FoldedMember(body, "duration"); duration != nullptr && !duration->is_null()) {
    if (!duration->is_string()) {
      return Fail("failed to unmarshal request");
    }
    // Taken over as plain text; whether it reads as a duration is not checked at this point.
    params.Duration = duration->get<std::string>();
  }
  return std::optional<FanPowerParams>(std::move(params));
}

// The initial values stand for members the caller left out. CbGoTo refuses an empty frame or ttl,
// but a missing x, y or angle stays 0 and is used as such.
struct GoToRequest {
  std::string frame;
  double x = 0;
  double y = 0;
  double angle = 0;
  std::string ttl;
};

Result<GoToRequest> DecodeGoToRequest(const std::string& payload) {
  // Unlike FreeObject, this reports through its Result, because CbGoTo answers the call directly
  // and has no response helper. The error text is passed on to the caller behind a prefix.
  json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded()) {
    // Both cases fail to parse; the payload is looked at again only to tell a missing body from a
    // malformed one.
    return Fail(Error(payload.empty() ? "unexpected end of JSON input" : "invalid JSON text"));
  }
  GoToRequest request;
  // Null decodes to a request of defaults and is no error here. CbGoTo then turns it down because
  // its frame is empty.
  if (body.is_null()) {
    return request;
  }
  if (!body.is_object()) {
    return Fail("cannot decode a {} into the go-to request", body.type_name());
  }
  // Writes out only when the member is there and is a string. Absent and null both return Ok and
  // leave the default, so a required text has to be checked for emptiness afterwards.
  const auto text = [&](const char* key, std::string& out) -> Status {
    const json* v = FoldedMember(body, key);
    if (v == nullptr || v->is_null()) {
      return Ok();
    }
    if (!v->is_string()) {
      return Fail("cannot decode {} into the text field \"{}\"", v->type_name(), key);
    }
    out = v->get<std::string>();
    return Ok();
  };
  // The counterpart for numbers: integers and fractions are both accepted and widened to double,
  // while a number in quotes, such as "1.5", is an error.
  const auto number = [&](const char* key, double& out) -> Status {
    const json* v = FoldedMember(body, key);
    if (v == nullptr || v->is_null()) {
      return Ok();
    }
    if (!v->is_number()) {
      return Fail("cannot decode {} into the number field \"{}\"", v->type_name(), key);
    }
    out = v->get<double>();
    return Ok();
  };
  // The braces call the decoders from left to right, and all five have run before the first status
  // is looked at. With several bad members the caller is told about the first in this order, so a
  // bad frame is named before a bad x.
  for (auto s : {text("frame", request.frame), number("x", request.x), number("y", request.y),
                 number("angle", request.angle), text("ttl", request.ttl)}) {
    if (!s) {
      return Fail(std::move(s.error()));
    }
  }
  // Reached only when no member had the wrong type. Members with other names are ignored.
  return request;
}

}  // namespace

// Offers every service of the first part of this code on the given face; the arm services are
// offered separately by OfferArmServices. Each row joins a name, a request schema, a response
// schema and a member function, and the small lambdas fill in the parts that most rows share.
void DefaultCommandClient::OfferServices(integration::Face& face) {
  const auto add_service = [&](std::string_view name, std::shared_ptr<const schema::JsonType> request,
                               std::shared_ptr<const schema::JsonType> response, Callback callback) {
    // The handler is given a weak handle to the client, so an offered service doesn't keep the
    // client alive. The text is for a call that comes in after the client has gone.
    OfferService(face, this, name, std::move(request), std::move(response),
                 CallHandler(weak_.GetWeak(), callback, "command client is gone"));
  };
  // For services that take no arguments and return no body according to their schema.
  const auto empty = [&](std::string_view name, Callback callback) {
    add_service(name, EmptyRequestDocument(), EmptyResponseDocument(), callback);
  };
  // For services with arguments. The response is still described as empty, even for a row whose
  // handler reports some text on failure.
  const auto with_body = [&](std::string_view name, const json& body, Callback callback) {
    add_service(name, Document(body.dump()), EmptyResponseDocument(), callback);
  };

  empty(kPowerOnService, &DefaultCommandClient::CbPowerOn);
  empty(kPowerOffService, &DefaultCommandClient::CbPowerOff);
  empty(kCyclePowerService, &DefaultCommandClient::CbCyclePower);
  // The one row here with a described response: the first call returns a code in the same shape in
  // which the second call has to send it back. See CbPowerSpotOff for the exchange.
  add_service(kPowerSpotOffService,
              Document(ObjectSchema({{"confirmationCode", kString}}).dump()),
              Document(ObjectSchema({{"confirmationCode", kString}}).dump()),
              &DefaultCommandClient::CbPowerSpotOff);
  // The defaults are information for the caller. DecodeFanPowerParams doesn't apply them.
  with_body(kSetFanPowerService,
            ObjectSchema({{"percent_power", {{"type", "integer"}, {"default", 100}}},
                          {"duration", {{"type", "string"}, {"default", "1m"}}}}),
            &DefaultCommandClient::CbSetFanPower);
  // The three modes are listed in the description only and not as an enum, so any string gets as
  // far as SetSpotMode, which accepts or refuses it.
  with_body(kSetModeService,
            ObjectSchema({{"mode",
                           {{"type", "string"},
                            {"default", "WALK"},
                            {"description", "Spot mode. Options are: \"WALK\", \"STAND\", \"STAIRS\""}}}}),
            &DefaultCommandClient::CbSetMode);
  empty(kGetModeService, &DefaultCommandClient::CbGetMode);
  with_body(kSetCushionService, ObjectSchema({{"distance", kNumber}}), &DefaultCommandClient::CbSetObstacleCushion);
  empty(kGetCushionService, &DefaultCommandClient::CbGetObstacleCushion);
  with_body(kSetLimitsService, ObjectSchema({{"max_vel", VelocitySchema()}, {"min_vel", VelocitySchema()}}),
            &DefaultCommandClient::CbSetVelocityLimits);
  empty(kGetLimitsService, &DefaultCommandClient::CbGetVelocityLimits);
  with_body(kSetHintService, ObjectSchema({{"locomotionHint", kString}}), &DefaultCommandClient::CbSetLocomotionHint);
  empty(kGetHintService, &DefaultCommandClient::CbGetLocomotionHint);
  empty(kPauseService, &DefaultCommandClient::CbPause);
  empty(kResumeService, &DefaultCommandClient::CbResume);
  empty(kStandAndFreezeService, &DefaultCommandClient::CbStandAndFreeze);
  // The schema can't show that frame and ttl are mandatory; CbGoTo answers with an error when
  // either is missing or empty.
  with_body(kGoToService,
            ObjectSchema({{"frame", kString}, {"x", kNumber}, {"y", kNumber}, {"angle", kNumber}, {"ttl", kString}}),
            &DefaultCommandClient::CbGoTo);
  with_body(kPoseBodyService,
            ObjectSchema({{"position",
                           {{"type", "object"}, {"properties", {{"x", kNumber}, {"y", kNumber}, {"z", kNumber}}}}},
                          {"rotation",
                           {{"type", "object"},
                            {"properties",
                             {{"x", kNumber},
                              {"y", kNumber},
                              {"z", kNumber},
                              {"w", {{"type", "number"}, {"default", 1}}}}}}}}),
            &DefaultCommandClient::CbPoseBody);
  empty(kStandService, &DefaultCommandClient::CbStand);
  empty(kSitService, &DefaultCommandClient::CbSit);
  empty(kEstimatePayloadService, &DefaultCommandClient::CbEstimatePayload);
  // Built once for the two rows below, which differ only in their name and in the hidden flag of
  // the second.
  const json fault_id = {{"behaviorFaultId", {{"type", "integer"}}}};
  with_body(kClearFaultService, ObjectSchema(fault_id), &DefaultCommandClient::CbClearBehaviorFault);
  with_body(kClearFaultHiddenService, ObjectSchema(fault_id, true), &DefaultCommandClient::CbClearBehaviorFault);
}

// Style D: one final answer.

namespace {

// For handlers that answer once, with no progress in between. The prefix is joined to the error
// text without a separator, so each one passed in ends with its own "; err: ".
void AnswerStatus(const integration::ServiceCall& call, const Status& done, std::string_view prefix) {
  if (!done) {
    call.Fail(std::string(prefix) + done.error().what());
    return;
  }
  call.Answer("");
}

// Style H: the helper with its progress text, stopped when the callback
// returns (before the queue is closed).
std::unique_ptr<servicehelpers::ServiceResponseHelper> Helper(const integration::ServiceCall& call,
                                                              std::string progress) {
  // Progress starts before the body is read, so even a quick refusal comes after it. The caller
  // must keep the returned pointer in a local for the whole callback: it is what keeps the
  // progress going while a blocking command runs.
  auto helper = call.Reporter();
  helper->StartProgress().SetProgressMessage(std::move(progress));
  return helper;
}

// The operation is an argument of this call, so it has finished by the time this runs, and its
// progress was being shown throughout. On failure the progress is not stopped here but left to the
// end of the helper; on success it stops before the result goes out.
void Report(servicehelpers::ServiceResponseHelper& helper, const Status& done, std::string_view outer) {
  if (!done) {
    helper.ReportError(done.error().wrap(std::string(outer)));
    return;
  }
  helper.StopProgress().ReportResult("");
}

}  // namespace

void DefaultCommandClient::CbPowerOn(const integration::ServiceCall& call) {
  AnswerStatus(call, MotorPowerOn(call.Ctx()), "unable to power Spot on; err: ");
}

void DefaultCommandClient::CbPowerOff(const integration::ServiceCall& call) {
  AnswerStatus(call, MotorPowerOff(call.Ctx()), "unable to power Spot off; err: ");
}

void DefaultCommandClient::CbCyclePower(const integration::ServiceCall& call) {
  AnswerStatus(call, SpotPowerCycle(call.Ctx()), "unable to cycle spot power; err: ");
}

void DefaultCommandClient::SendPowerOffConfirmationCode(const integration::ServiceCall& call) {
  // Runs without the lock held. If no code can be made, the call fails and a code that was already
  // pending stays as it was.
  auto code = randomid::GenerateRandomID();
  if (!code) {
    call.Fail("error generating random code; err: " + code.error().what());
    return;
  }
  // Building the answer as json rather than by joining strings takes care of the quoting.
  const std::string body = json{{"confirmationCode", *code}}.dump();
  {
    // Stored before the answer is sent, so a caller that replies at once finds the code pending. A
    // newer code replaces the older one, which no longer matches from then on. The block ends the
    // lock before any logging or sending.
    core::WriterLock held(power_off_code_lock_);
    power_off_code_ = *code;
  }
  log_.info("sending power off confirmation code to user");
  call.Progress("confirmation required; call service again with returned confirmation code");
  call.Answer(body);
}

// Powers the robot off in two calls. A call with {} finds no code given, so a fresh one is stored
// and returned and nothing is switched off. A second call with that code matches it, uses it up
// and goes on to SpotPowerOff.
void DefaultCommandClient::CbPowerSpotOff(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  json body = canonical_json::ParseOrDiscarded(payload);
  // JSON null is let through and, like {}, carries no code, so it asks for a new one.
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    call.Fail(std::string("failed to unmarshal request; err: ") +
              (body.is_discarded() ? "invalid JSON text" : "the request is no JSON object"));
    return;
  }
  std::string given;
  if (body.is_object()) {
    // The key has to be spelled exactly like this. A code that is not a string, such as the number
    // 1234, counts as not given and leads to a new code instead of an error.
    if (const auto it = body.find("confirmationCode"); it != body.end() && it->is_string()) {
      given = it->get<std::string>();
    }
  }
  // The decision is only recorded under the lock and acted on after it.
  // SendPowerOffConfirmationCode takes the same lock itself, and the power-off may take long, so
  // neither belongs inside the block.
  bool issue = false;
  bool matched = false;
  {
    // The pending code is tested, compared and cleared in one step, so two
    // calls carrying the same code power the robot off once.
    core::WriterLock held(power_off_code_lock_);
    // A code sent while none is pending also ends here: the caller gets a fresh code to confirm
    // with, not an error.
    if (power_off_code_.empty() || given.empty()) {
      issue = true;
    } else {
      // The pending code is cleared whether or not it matched, so each code allows a single try.
      // After a wrong guess even the right code is too late: that call finds nothing pending and
      // is given a new code.
      matched = given.size() == power_off_code_.size() && given == power_off_code_;
      power_off_code_.clear();
    }
  }
  if (issue) {
    SendPowerOffConfirmationCode(call);
    return;
  }
  if (!matched) {
    log_.error("invalid confirmation code provided");
    call.Fail("invalid confirmation code");
    return;
  }
  log_.info("valid confirmation code provided; power off...");
  AnswerStatus(call, SpotPowerOff(call.Ctx()), "unable to power spot off; err: ");
}

void DefaultCommandClient::CbSetFanPower(const integration::ServiceCall& call) {
  auto helper = Helper(call, "setting fan power...");
  const std::string payload = call.Payload();
  // Tested here because DecodeFanPowerParams has no separate message for an empty body.
  if (payload.empty()) {
    helper->ReportErrorS("invalid request");
    return;
  }
  auto params = DecodeFanPowerParams(payload);
  if (!params) {
    helper->ReportErrorS("failed to unmarshal request");
    return;
  }
  // Two layers are unwrapped: params holds either an error or an optional, and the optional is
  // empty for JSON null. That case is passed on as a null pointer, which differs from {}, where a
  // FanPowerParams with its defaults is passed.
  Report(*helper, SetFanPower(call.Ctx(), params->has_value() ? &**params : nullptr), "error setting fan power");
}

void DefaultCommandClient::CbSetMode(const integration::ServiceCall& call) {
  auto helper = Helper(call, "setting spot mode...");
  auto body = FreeObject(call.Payload(), *helper);
  if (!body) {
    return;
  }
  // find compares keys exactly, unlike FoldedMember, so a body with "Mode" is answered as if the
  // member were missing. The same goes for the other handlers that use FreeObject.
  const auto it = body->find("mode");
  if (it == body->end() || !it->is_string()) {
    helper->ReportErrorS("invalid request. Missing boolean mode parameter");
    return;
  }
  auto set = SetSpotMode(it->get<std::string>());
  // Report takes a Status, so only success or the error is carried over from the setter's own
  // result type.
  Report(*helper, set ? Ok() : Status(Fail(std::move(set.error()))), "unable to set spot mode");
}

void DefaultCommandClient::CbGetMode(const integration::ServiceCall& call) {
  auto helper = Helper(call, "getting spot mode...");
  // Doubled braces are how fmt writes a literal brace, so a mode of WALK gives {"spot_mode":
  // "WALK"}. The text goes in unescaped, which relies on mode names having no quotes or
  // backslashes.
  helper->StopProgress().ReportResult(fmt::format("{{\"spot_mode\": \"{}\"}}", GetSpotMode()));
}

void DefaultCommandClient::CbSetObstacleCushion(const integration::ServiceCall& call) {
  auto helper = Helper(call, "setting obstacle cushion...");
  auto body = FreeObject(call.Payload(), *helper);
  if (!body) {
    return;
  }
  const auto it = body->find("distance");
  // Any JSON number will do, whole or fractional; its range is not checked here but left to
  // SetObstacleCushion.
  if (it == body->end() || !it->is_number()) {
    helper->ReportErrorS("invalid request. Unable to extract float64 value for obstacle cushion");
    return;
  }
  Report(*helper, SetObstacleCushion(it->get<double>()), "unable to set obstacle cushion");
}

void DefaultCommandClient::CbGetObstacleCushion(const integration::ServiceCall& call) {
  auto helper = Helper(call, "getting obstacle cushion...");
  // The distance goes out as text in quotes, while the setter accepts only a bare number. A caller
  // has to convert it before sending it back.
  helper->StopProgress().ReportResult(fmt::format("{{\"distance\": \"{}\"}}", ShortestText(GetObstacleCushion())));
}

void DefaultCommandClient::CbSetVelocityLimits(const integration::ServiceCall& call) {
  auto helper = Helper(call, "setting velocity limits...");
  const std::string payload = call.Payload();
  if (payload.empty()) {
    helper->ReportErrorS("invalid request");
    return;
  }
  bosdyn::api::SE2VelocityLimit limits;
  // Decoded straight into the protobuf message instead of through FreeObject, so the names and
  // nesting of the members are those of SE2VelocityLimit.
  if (!UnmarshalProtoJSON(payload, limits)) {
    helper->ReportErrorS("failed to unmarshal request");
    return;
  }
  // The address of a local is passed, so it is valid only for the length of this call.
  Report(*helper, SetVelocityLimits(&limits), "failed to set velocity limits");
}

void DefaultCommandClient::CbGetVelocityLimits(const integration::ServiceCall& call) {
  auto helper = Helper(call, "getting velocity limits...");
  auto limits = GetVelocityLimits();
  if (!limits) {
    helper->ReportError(limits.error().wrap("failed to get spot velocity limits"));
    return;
  }
  // The first star opens the result and the second follows the pointer it holds. The limits go out
  // as JSON of the message itself, not as quoted text like the other getters.
  auto text = MarshalJSON(**limits);
  if (!text) {
    helper->ReportErrorS("failed to marshal response into JSON.");
    return;
  }
  helper->StopProgress().ReportResult(std::move(*text));
}

void DefaultCommandClient::CbSetLocomotionHint(const integration::ServiceCall& call) {
  auto helper = Helper(call, "setting locomotion hint...");
  auto body = FreeObject(call.Payload(), *helper);
  if (!body) {
    return;
  }
  const auto it = body->find("locomotionHint");
  if (it == body->end() || !it->is_string()) {
    helper->ReportErrorS("invalid request. Missing locomotionHint number parameter");
    return;
  }
  std::string name = it->get<std::string>();
  // Both forms of a name are accepted: "HINT_AUTO" is cut to "AUTO" here and "AUTO" is left alone,
  // and the parse below puts the prefix back on either. The bare prefix "HINT_" leaves an empty
  // name, which matches no hint. Protobuf compares enum names with case, so "auto" is refused.
  if (name.size() > 4 && name.starts_with("HINT_")) {
    name = name.substr(5);
  }
  int value = 0;
  if (!bosdyn::api::spot::LocomotionHint_Parse("HINT_" + name, reinterpret_cast<bosdyn::api::spot::LocomotionHint*>(&value))) {
    helper->ReportErrorS("requested invalid locomotion hint value");
    return;
  }
  auto set = SetLocomotionHint(value);
  Report(*helper, set ? Ok() : Status(Fail(std::move(set.error()))), "requested invalid locomotion hint value");
}

void DefaultCommandClient::CbGetLocomotionHint(const integration::ServiceCall& call) {
  auto helper = Helper(call, "getting locomotion hint...");
  // The hint is returned in quotes under the key "hint", not under the "locomotionHint" that the
  // setter reads.
  helper->StopProgress().ReportResult(fmt::format("{{\"hint\": \"{}\"}}", GetLocomotionHint()));
}

void DefaultCommandClient::CbPause(const integration::ServiceCall& call) {
  AnswerStatus(call, PauseMotion(call.Ctx()), "error pausing spot motion; err: ");
}

void DefaultCommandClient::CbResume(const integration::ServiceCall& call) {
  // Resuming yields no status, so the call is answered as a success in every case.
  ResumeMotion();
  call.Answer("");
}

void DefaultCommandClient::CbStandAndFreeze(const integration::ServiceCall& call) {
  auto helper = Helper(call, "standing and freezing...");
  const Status done = StandAndFreeze(call.Ctx());
  // Report stops the progress only on success; stopping it here as well ends it before an error is
  // reported. On success StopProgress is therefore called twice.
  helper->StopProgress();
  Report(*helper, done, "error standing and freezing spot");
}

// Checks run from cheap to costly, and each failure answers the call and returns, so no motion
// starts on a request that is only partly valid.
void DefaultCommandClient::CbGoTo(const integration::ServiceCall& call) {
  auto body = DecodeGoToRequest(call.Payload());
  if (!body) {
    call.Fail("failed to unmarshal request; err: " + body.error().what());
    return;
  }
  // Covers a missing, null or empty frame alike, since the decoder leaves all three as an empty
  // string. The ttl test below works the same way.
  if (body->frame.empty()) {
    call.Fail("invalid request; err: frame is required");
    return;
  }
  if (body->ttl.empty()) {
    call.Fail("invalid request; err: ttl is required");
    return;
  }
  auto ttl = ParseDurationText(body->ttl);
  if (!ttl) {
    call.Fail("failed to parse ttl; err: " + ttl.error().what());
    return;
  }
  // Coordinates that were left out are 0 by now: a body with only frame and ttl asks for the pose
  // x 0, y 0, angle 0 in that frame.
  bosdyn::api::SE2Pose pose;
  pose.mutable_position()->set_x(body->x);
  pose.mutable_position()->set_y(body->y);
  pose.set_angle(body->angle);
  // The call is answered only when the blocking move has ended, and no progress is sent in the
  // meantime.
  AnswerStatus(call, GoTo_Blocking(call.Ctx(), body->frame, pose, *ttl), "failed to go to position; err: ");
}

void DefaultCommandClient::CbPoseBody(const integration::ServiceCall& call) {
  bosdyn::api::SE3Pose pose;
  // The decoder's own error text is passed on to the caller, whereas the handlers with a response
  // helper give a fixed message.
  if (auto decoded = UnmarshalJSON(call.Payload(), pose); !decoded) {
    call.Fail("failed to unmarshal request; err: " + decoded.error().what());
    return;
  }
  AnswerStatus(call, PoseBody_Blocking(call.Ctx(), &pose), "failed to pose body; err: ");
}

void DefaultCommandClient::CbStand(const integration::ServiceCall& call) {
  auto helper = Helper(call, "standing up...");
  Report(*helper, Stand_Blocking(call.Ctx()), "error standing up");
}

void DefaultCommandClient::CbSit(const integration::ServiceCall& call) {
  auto helper = Helper(call, "sitting down...");
  Report(*helper, Sit_Blocking(call.Ctx()), "error sitting down");
}

void DefaultCommandClient::CbEstimatePayload(const integration::ServiceCall& call) {
  auto helper = Helper(call, "estimating payload properties...");
  auto feedback = EstimatePayloadProperties(call.Ctx());
  if (!feedback) {
    helper->ReportError(feedback.error().wrap("error estimating payload properties"));
    return;
  }
  // The text form is passed through json so that its quotes and line breaks are escaped and the
  // answer is valid JSON.
  helper->StopProgress().ReportResult(json(TextForm(*feedback)).dump());
}

void DefaultCommandClient::CbClearBehaviorFault(const integration::ServiceCall& call) {
  auto helper = Helper(call, "clearing behavior fault...");
  auto body = FreeObject(call.Payload(), *helper);
  if (!body) {
    return;
  }
  const auto it = body->find("behaviorFaultId");
  // Accepts a fractional number as well, although the schema says integer; the conversion below
  // deals with it.
  if (it == body->end() || !it->is_number()) {
    helper->ReportErrorS("invalid request. Unable to extract value for behaviorFaultId");
    return;
  }
  // Truncated to the unsigned 32-bit id, as the robot's id type holds it.
  const double raw = it->get<double>();
  // The bounds are tested before the cast because converting a double that doesn't fit the target
  // type is undefined in C++. So -3 becomes 0, 7.9 becomes 7, and 5000000000 becomes 4294967295.
  const auto id = raw <= 0 ? std::uint32_t{0}
                  : raw >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(std::trunc(raw));
  Report(*helper, ClearBehaviorFault(call.Ctx(), id), "unable to clear behavior fault");
}

// The arm services.

namespace {

// As with the names above, callers use this exact text. OfferArmServices ties each name to its
// handler.
constexpr std::string_view kStowService = "arm/moveArmToStowPosition";
constexpr std::string_view kReadyService = "arm/moveArmToReadyPosition";
constexpr std::string_view kCarryService = "arm/moveArmToCarryPosition";
constexpr std::string_view kPickUpService = "arm/pickUpObjectInImage";
constexpr std::string_view kWalkToService = "arm/walkToObjectInImage";
constexpr std::string_view kCloseGripperService = "arm/closeGripper";
constexpr std::string_view kOpenGripperService = "arm/openGripper";
constexpr std::string_view kCartesianService = "arm/moveArmToCartesianPosition";
constexpr std::string_view kGazeService = "arm/gazeAtPosition";
constexpr std::string_view kStopArmService = "arm/stop";
constexpr std::string_view kSetDragModeService = "arm/setDragMode";
constexpr std::string_view kGetDragModeService = "arm/getDragMode";

// Differs from ObjectSchema in that the type is a json value: either the text "object" or the list
// ["object", "null"] for services that may be called with a null body.
json ArmRequestBody(json type, json properties) {
  json body = json::object();
  body["type"] = std::move(type);
  body["properties"] = std::move(properties);
  return body;
}

// One builder for points and rotations. A rotation adds w with default 1, which together with x, y
// and z at 0 is the quaternion for no rotation.
json XYZSchema(bool with_defaults, bool with_w) {
  const json number = with_defaults ? json{{"type", "number"}, {"default", 0}} : kNumber;
  json properties = {{"x", number}, {"y", number}, {"z", number}};
  if (with_w) {
    properties["w"] = {{"type", "number"}, {"default", 1}};
  }
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

// The operation's end: its error behind the row's outer text (or cancelled),
// else success with the body.
void ReportArm(servicehelpers::ServiceResponseHelper& helper, const Status& done, std::string_view outer,
               std::string body = "") {
  // Stops the progress before either outcome, where Report does so only on success. The body is
  // sent only on success; without one the result is empty.
  helper.StopProgress();
  if (!done) {
    helper.ReportError(done.error().wrap(std::string(outer)));
    return;
  }
  helper.ReportResult(std::move(body));
}

// Starts the progress again once the body has passed its checks.
void Resume(servicehelpers::ServiceResponseHelper& helper, std::string_view progress) {
  helper.StartProgress().SetProgressMessage(std::string(progress));
}

// Filled only by DecodeImagePoint, and only once all three members have passed their checks, so
// the zero defaults don't reach a command.
struct ImagePoint {
  double x = 0;
  double y = 0;
  std::string source;
};

// Shared by the two services that act on an object seen in an image. Each failure has already been
// reported through the helper when nullopt comes back, so the handlers just return.
std::optional<ImagePoint> DecodeImagePoint(const std::string& payload, servicehelpers::ServiceResponseHelper& helper) {
  auto body = FreeObject(payload, helper);
  if (!body) {
    return std::nullopt;
  }
  ImagePoint point;
  // The members are checked in the order pixelX, pixelY, imageSource, and the first one that is
  // absent or of the wrong type is named. An empty object is therefore reported as lacking pixelX,
  // and the others are not mentioned.
  const auto x = body->find("pixelX");
  if (x == body->end() || !x->is_number()) {
    helper.ReportErrorS("missing \"pixelX\" parameter");
    return std::nullopt;
  }
  const auto y = body->find("pixelY");
  if (y == body->end() || !y->is_number()) {
    helper.ReportErrorS("missing \"pixelY\" parameter");
    return std::nullopt;
  }
  const auto source = body->find("imageSource");
  if (source == body->end() || !source->is_string()) {
    helper.ReportErrorS("missing \"imageSource\" parameter");
    return std::nullopt;
  }
  point.x = x->get<double>();
  point.y = y->get<double>();
  point.source = source->get<std::string>();
  return point;
}

}  // namespace

void DefaultCommandClient::OfferArmServices(integration::Face& face) {
  // Wrapped in json::array so that it stays a list: nlohmann can read a nested pair of braces with
  // two strings as a key and its value.
  const json object_or_null = json::array({"object", "null"});
  // Every arm service describes its response as an object without members, so the text is built
  // once and reused for each row.
  const std::string response_body = ArmRequestBody("object", json::object()).dump();
  const auto add_service = [&](std::string_view name, const json& request_body, Callback callback) {
    OfferService(face, this, name, Document(request_body.dump()), Document(response_body),
                 CallHandler(weak_.GetWeak(), callback, "command client is gone"));
  };
  const json none = json::object();
  // The shape that DecodeImagePoint reads; a change to a key has to be made in both places.
  const json image_point = {{"pixelX", kNumber}, {"pixelY", kNumber}, {"imageSource", kString}};
  add_service(kStowService, ArmRequestBody(object_or_null, none), &DefaultCommandClient::CbMoveArmToStowPosition);
  add_service(kReadyService, ArmRequestBody(object_or_null, none), &DefaultCommandClient::CbMoveArmToReadyPosition);
  add_service(kCarryService, ArmRequestBody(object_or_null, none), &DefaultCommandClient::CbMoveArmToCarryPosition);
  add_service(kPickUpService, ArmRequestBody("object", image_point), &DefaultCommandClient::CbPickUpObjectInImage);
  add_service(kWalkToService, ArmRequestBody("object", image_point), &DefaultCommandClient::CbWalkToObjectInImage);
  add_service(kCloseGripperService, ArmRequestBody(object_or_null, {{"maximumTorque", kNumber}}),
              &DefaultCommandClient::CbCloseGripper);
  add_service(kOpenGripperService, ArmRequestBody(object_or_null, none), &DefaultCommandClient::CbOpenGripper);
  add_service(kCartesianService,
              ArmRequestBody("object", {{"position", XYZSchema(true, false)}, {"rotation", XYZSchema(true, true)}}),
              &DefaultCommandClient::CbMoveArmToCartesianPosition);
  add_service(kGazeService, ArmRequestBody(object_or_null, {{"point", XYZSchema(false, false)}, {"frameName", kString}}),
              &DefaultCommandClient::CbGazeArmAtPosition);
  add_service(kStopArmService, ArmRequestBody(object_or_null, none), &DefaultCommandClient::CbStopArm);
  // The schema allows null, but CbSetDragMode treats it as an empty object and then asks for the
  // missing dragMode.
  add_service(kSetDragModeService, ArmRequestBody(object_or_null, {{"dragMode", {{"type", "boolean"}}}}),
              &DefaultCommandClient::CbSetDragMode);
  add_service(kGetDragModeService, ArmRequestBody(object_or_null, none), &DefaultCommandClient::CbGetDragMode);
}

void DefaultCommandClient::CbMoveArmToStowPosition(const integration::ServiceCall& call) {
  auto helper = Helper(call, "moving arm to stow position...");
  // Takes no body, so the payload isn't read. The argument is evaluated first, which means the
  // move has ended before ReportArm stops the progress.
  ReportArm(*helper, MoveArmToStowPosition(call.Ctx()), "error moving arm to stow position");
}

void DefaultCommandClient::CbMoveArmToReadyPosition(const integration::ServiceCall& call) {
  auto helper = Helper(call, "moving arm to ready position...");
  ReportArm(*helper, MoveArmToReadyPosition(call.Ctx()), "error moving arm to ready position");
}

void DefaultCommandClient::CbMoveArmToCarryPosition(const integration::ServiceCall& call) {
  auto helper = Helper(call, "moving arm to carry position...");
  ReportArm(*helper, MoveArmToCarryPosition(call.Ctx()), "error moving arm to carry position");
}

void DefaultCommandClient::CbPickUpObjectInImage(const integration::ServiceCall& call) {
  // Kept in a constant because the same text is used twice: when the helper is made and again in
  // Resume after the body is accepted.
  constexpr std::string_view kProgress = "picking up object in image...";
  auto helper = Helper(call, std::string(kProgress));
  auto point = DecodeImagePoint(call.Payload(), *helper);
  if (!point) {
    return;
  }
  Resume(*helper, kProgress);
  ReportArm(*helper, PickUpObjectInImage(call.Ctx(), point->x, point->y, point->source), "error picking up object in image");
}

void DefaultCommandClient::CbWalkToObjectInImage(const integration::ServiceCall& call) {
  constexpr std::string_view kProgress = "walking to object in image...";
  auto helper = Helper(call, std::string(kProgress));
  auto point = DecodeImagePoint(call.Payload(), *helper);
  if (!point) {
    return;
  }
  Resume(*helper, kProgress);
  ReportArm(*helper, WalkToObjectInImage(call.Ctx(), point->x, point->y, point->source), "error walking to object in image");
}

void DefaultCommandClient::CbCloseGripper(const integration::ServiceCall& call) {
  constexpr std::string_view kProgress = "closing gripper...";
  auto helper = Helper(call, std::string(kProgress));
  double torque = 0;
  // The body is optional here: an empty payload skips FreeObject, which would report it as an
  // error, and leaves the torque at 0. A payload that is present still has to be a JSON object or
  // null.
  if (const std::string payload = call.Payload(); !payload.empty()) {
    auto body = FreeObject(payload, *helper);
    if (!body) {
      return;
    }
    // A torque that is no number means no limit.
    if (const auto it = body->find("maximumTorque"); it != body->end() && it->is_number()) {
      // {"maximumTorque": 5} gives 5, while {"maximumTorque": "5"} is text and leaves the torque
      // at 0.
      torque = it->get<double>();
    }
  }
  Resume(*helper, kProgress);
  ReportArm(*helper, CloseGripper(call.Ctx(), torque), "error closing gripper");
}

void DefaultCommandClient::CbOpenGripper(const integration::ServiceCall& call) {
  auto helper = Helper(call, "opening gripper...");
  ReportArm(*helper, OpenGripper(call.Ctx()), "error opening gripper");
}

void DefaultCommandClient::CbMoveArmToCartesianPosition(const integration::ServiceCall& call) {
  constexpr std::string_view kProgress = "moving arm to cartesian position...";
  auto helper = Helper(call, std::string(kProgress));
  const std::string payload = call.Payload();
  if (payload.empty()) {
    helper->ReportErrorS("invalid request");
    return;
  }
  // The typed decoder: members matched without regard to case, the
  // schema's defaults not applied (a rotation without "w" has w 0).
  bosdyn::api::SE3Pose pose;
  auto decoded = UnmarshalJSON(payload, pose);
  if (!decoded) {
    helper->ReportErrorS("failed to unmarshal request");
    return;
  }
  Resume(*helper, kProgress);
  // Decoding can succeed and still yield a false value; the command is then given a null pointer
  // in place of the pose. pose is a local, so the pointer is good only during this call.
  ReportArm(*helper, MoveArmToCartesianPosition(call.Ctx(), *decoded ? &pose : nullptr),
            "error moving arm to cartesian position");
}

void DefaultCommandClient::CbGazeArmAtPosition(const integration::ServiceCall& call) {
  constexpr std::string_view kProgress = "gazing arm at position...";
  auto helper = Helper(call, std::string(kProgress));
  auto body = FreeObject(call.Payload(), *helper);
  if (!body) {
    return;
  }
  const auto point = body->find("point");
  // The point is checked before the frame name, so a body that lacks both is answered with the
  // error for the point.
  if (point == body->end() || !point->is_object()) {
    helper->ReportErrorS("invalid request");
    return;
  }
  bosdyn::api::Vec3 target;
  // Pairs each key with the setter of the matching coordinate, so that one check serves all three.
  // Only the first entry spells out the pair type; the braced ones after it take that type.
  for (const auto& [key, set] : {std::pair<const char*, void (bosdyn::api::Vec3::*)(double)>{"x", &bosdyn::api::Vec3::set_x},
                                 {"y", &bosdyn::api::Vec3::set_y},
                                 {"z", &bosdyn::api::Vec3::set_z}}) {
    // All three coordinates are required, as none has a default here. If y is missing, x has
    // already been set, but target is a local and is dropped on return, so nothing is sent to the
    // arm.
    const auto it = point->find(key);
    if (it == point->end() || !it->is_number()) {
      helper->ReportErrorS("invalid request; position x,y, and z paramaters must be present");
      return;
    }
    (target.*set)(it->get<double>());
  }
  const auto frame = body->find("frameName");
  if (frame == body->end() || !frame->is_string()) {
    helper->ReportErrorS("invalid request; missing frameName parameter");
    return;
  }
  Resume(*helper, kProgress);
  // frame still points into body, which has to stay alive until the name has been copied out here.
  ReportArm(*helper, GazeArmAtPosition(call.Ctx(), target, frame->get<std::string>()), "error gazing arm at position");
}

void DefaultCommandClient::CbStopArm(const integration::ServiceCall& call) {
  auto helper = Helper(call, "stopping arm...");
  // Success and failure are reported in the same way as in Report: the progress is stopped here
  // only when the arm has been stopped, and an error is wrapped with the outer text.
  if (auto stopped = StopArm(call.Ctx()); !stopped) {
    helper->ReportError(stopped.error().wrap("error stopping arm"));
    return;
  }
  helper->StopProgress().ReportResult("");
}

void DefaultCommandClient::CbSetDragMode(const integration::ServiceCall& call) {
  auto helper = Helper(call, "setting drag mode...");
  auto body = FreeObject(call.Payload(), *helper);
  if (!body) {
    return;
  }
  const auto it = body->find("dragMode");
  // Only a JSON true or false is accepted; 1 or "true" is answered as a missing parameter.
  if (it == body->end() || !it->is_boolean()) {
    helper->ReportErrorS("missing \"dragMode\" parameter");
    return;
  }
  SetDragMode(it->get<bool>());
  // SetDragMode gives no status, so the result is a fixed success and the empty outer text goes
  // unused.
  ReportArm(*helper, Ok(), "");
}

void DefaultCommandClient::CbGetDragMode(const integration::ServiceCall& call) {
  auto helper = Helper(call, "getting drag mode...");
  // The mode is returned as text, so a set mode gives {"dragMode": "true"} with quotes. The setter
  // wants a bare boolean, so this answer can't be sent back unchanged.
  ReportArm(*helper, Ok(), "", fmt::format("{{\"dragMode\": \"{}\"}}", GetDragMode() ? "true" : "false"));
}

}  // namespace tarvo::spot::commands_detail
