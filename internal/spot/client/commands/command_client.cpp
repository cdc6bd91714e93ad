/*
 * Drives a Spot robot over gRPC: it completes and sends motion commands, polls feedback until
 * blocking ones finish, and issues power, fan, fault and payload requests. The setters store mode,
 * hint, cushion, velocity limits and drag mode, which are read again when a command is built. A
 * motion command passes the pause check and drag insertion, then on many paths a motor power-on,
 * and then SendChecked, which adds the lease and clock identifier. Stop and the freeze request
 * bypass the pause check, which lets PauseMotion send a stop while it holds the pause lock.
 * NewCommandClient applies the defaults and dials before it hands the client out; the robot-state
 * callbacks are set separately and must be in place before motor power or body-frame goals can
 * work.
 */
#include "internal/spot/client/commands/command_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <fmt/core.h>
#include <grpcpp/channel.h>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "corelib/transform/tree.h"
#include "internal/spot/client/commands/command_client_impl.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

// Both kinds let a caller tell a deliberate refusal from a failed call: the first means that the
// pause stopped the command, the second that there was nothing to switch off.
const ErrorKind ErrMotionPaused("spot motion is paused");
const ErrorKind ErrAlreadyPoweredOff("power off called before power had been switched on");

namespace commands_detail {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::MobilityCommand_Request;
using bosdyn::api::PowerCommandRequest;
using bosdyn::api::RobotCommand;
using bosdyn::api::RobotCommandFeedbackResponse;
using bosdyn::api::RobotCommandResponse;
using bosdyn::api::SE2TrajectoryCommand_Feedback;
using bosdyn::api::spot::MobilityParams;

// Shared by the methods that need robot state, so a client whose state callback was not set
// reports the same reason whichever of them is called.
constexpr std::string_view kNoRobotStateFunc = "no get robot state function provided to client";

// Takes the plain integer held in spot_mode_, so a value that matches no named mode, such as
// kUnset before the defaults are applied, still gives a printable word.
std::string ModeName(int mode) {
  switch (static_cast<SpotMode>(mode)) {
    case SpotMode::kWalk:
      return "WALK";
    case SpotMode::kStairs:
      return "STAIRS";
    case SpotMode::kStand:
      return "STAND";
    default:
      return "INVALID";
  }
}

// The upper bound is inclusive and the lower one is open or closed by choice. NaN is refused,
// because each comparison with it is false. With low 0 and low_open true, 0 fails and 0.1 passes
// if high is at least 0.1.
bool InRange(double v, double low, bool low_open, double high) { return (low_open ? v > low : v >= low) && v <= high; }

// The default maxima double as ceilings: a caller can lower a limit but not raise it above the
// default. Each maximum must be above 0, so a message that leaves one axis of max_vel unset reads
// it as 0 and is refused. Minima may be 0, so leaving min_vel out altogether is accepted.
bool ValidVelocityLimits(const bosdyn::api::SE2VelocityLimit& limits) {
  const auto& max = limits.max_vel();
  const auto& min = limits.min_vel();
  return InRange(max.linear().x(), 0, true, kDefaultMaxLinearVelocity) &&
         InRange(max.linear().y(), 0, true, kDefaultMaxLinearVelocity) &&
         InRange(max.angular(), 0, true, kDefaultMaxAngularVelocity) &&
         InRange(min.linear().x(), 0, false, kDefaultMaxLinearVelocity) &&
         InRange(min.linear().y(), 0, false, kDefaultMaxLinearVelocity) &&
         InRange(min.angular(), 0, false, kDefaultMaxAngularVelocity);
}

// Spares callers the cast from a typed protobuf enum to the integer that EnumText takes.
template <class E>
std::string Name(const google::protobuf::EnumDescriptor* descriptor, E value) {
  return EnumText(descriptor, static_cast<int>(value));
}

// Takes a plain function pointer, so only a lambda without captures fits. The callback picks which
// full-body request is set; the result has no synchronized part, which means that drag mode never
// adds an arm command to it.
RobotCommand FullBody(void (*set)(bosdyn::api::FullBodyCommand_Request&)) {
  RobotCommand command;
  set(*command.mutable_full_body_command());
  return command;
}

}  // namespace

// Reads an optional sign and then number-unit pairs, adding each pair in nanoseconds. "1h30m"
// gives 3600e9 + 30 * 60e9 = 5.4e12 ns. The sign covers the whole text, so "-1h30m" is minus 5400
// seconds and not minus one hour plus thirty minutes.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The test runs after the sign is removed, so
  // "-0" and "+0" are accepted too.
  if (s == "0") {
    return std::chrono::nanoseconds{0};
  }
  // Catches both an empty text and a lone sign; without this the loop below would not run and the
  // result would be a silent zero.
  if (s.empty()) {
    return Fail("time: invalid duration {}", quoted);
  }
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    // The cast matters: isdigit has undefined behaviour for a negative char, and the bytes of a
    // non-ASCII unit can be negative where char is signed.
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) != 0 || s[i] == '.')) {
      ++i;
    }
    const std::string_view number = s.substr(0, i);
    // The scan above accepts any mix of digits and dots, so malformed numbers are refused here,
    // before stold sees them. ".5" and "1." pass, while "." and "1.2.3" fail.
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
      return Fail("time: invalid duration {}", quoted);
    }
    s.remove_prefix(i);
    std::size_t u = 0;
    // A unit runs up to the next digit or dot, so "1ms" yields "ms" and not "m" with a stray "s",
    // and "1h.5m" splits into "1h" and ".5m". A space is taken as part of the unit, which makes
    // "1h 30m" fail with an unknown unit.
    while (u < s.size() && s[u] != '.' && std::isdigit(static_cast<unsigned char>(s[u])) == 0) {
      ++u;
    }
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale = 0;
    if (unit.empty()) {
      return Fail("time: missing unit in duration {}", quoted);
    } else if (unit == "ns") {
      // The scales are nanoseconds per unit; the total is therefore already in the unit of the
      // returned type.
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The two escaped spellings are the UTF-8 forms of the micro sign and of the Greek letter
      // mu. They look alike on screen but differ in bytes, so both have to be listed beside the
      // ASCII "us".
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return Fail("time: unknown unit \"{}\" in duration {}", unit, quoted);
    }
    total += std::stold(std::string(number)) * scale;
    // Tested after each pair and before the cast below, because converting a floating-point value
    // that does not fit into an integer is undefined behaviour in C++.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("time: invalid duration {}", quoted);
    }
  }
  // The cast drops any fraction of a nanosecond. The sign is applied afterwards, so rounding goes
  // towards zero both ways: "1.5ns" gives 1 and "-1.5ns" gives -1.
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string ShortestText(double value) {
  // A value that is not finite keeps the library's lower-case word ("inf").
  return std::isfinite(value) ? strings::ShortestNumberText(value) : fmt::format("{}", value);
}

DefaultCommandClient::DefaultCommandClient(TimeClient* time, LeaseClient* lease,
                                           ImageClient* images, DialFunc dial, logging::Logger log)
    : ClientBase(std::move(dial)),
      time_(std::move(time)),
      lease_(std::move(lease)),
      images_(std::move(images)),
      log_(std::move(log)) {}

// Goes through the public setters, so the defaults meet the same checks as a caller's values. It
// stops at the first failure and leaves the settings made before it in place. No connection is
// needed, which is why it can run before Dial.
Status DefaultCommandClient::SetDefaultValues() {
  if (auto set = SetLocomotionHint(bosdyn::api::spot::HINT_AUTO); !set) {
    log_.error("error setting spot locomotion hint", {{"err", set.error()}});
    return Fail(std::move(set.error()));
  }
  // min_vel is left unset and reads as 0, which the range check accepts. The maxima equal the
  // ceilings of that check, and its upper bound is inclusive.
  bosdyn::api::SE2VelocityLimit limits;
  limits.mutable_max_vel()->mutable_linear()->set_x(kDefaultMaxLinearVelocity);
  limits.mutable_max_vel()->mutable_linear()->set_y(kDefaultMaxLinearVelocity);
  limits.mutable_max_vel()->set_angular(kDefaultMaxAngularVelocity);
  if (auto set = SetVelocityLimits(&limits); !set) {
    log_.error("error setting default velocity limits", {{"err", set.error()}});
    return set;
  }
  if (auto set = SetObstacleCushion(kDefaultObstacleCushion); !set) {
    log_.error("unable to set obstacle cushion to default value",
               {{"err", set.error()}, {"default_cushion", kDefaultObstacleCushion}});
    return set;
  }
  if (auto set = SetSpotMode("WALK"); !set) {
    log_.error("error setting spot mode", {{"err", set.error()}});
    return Fail(std::move(set.error()));
  }
  return Ok();
}

// Obtains the three connections first and swaps the stubs in afterwards. If one connection fails,
// the method returns before it touches a stub, so a client that was dialled before keeps its
// earlier set.
Status DefaultCommandClient::Dial() {
  log_.debug("dialing spot command service clients...");
  if (!HasDial()) {
    return Fail("nil dialFunc");
  }
  auto command = Connection(spotapi::AuthorityOf("bosdyn.api.RobotCommandService"));
  if (!command) {
    return Fail(std::move(command.error()));
  }
  auto power = Connection(spotapi::AuthorityOf("bosdyn.api.PowerService"));
  if (!power) {
    return Fail(std::move(power.error()));
  }
  auto manipulation = Connection(spotapi::AuthorityOf("bosdyn.api.ManipulationApiService"));
  if (!manipulation) {
    return Fail(std::move(manipulation.error()));
  }
  {
    // The calls below hand this same lock to CallUnary together with the stub. Replacing all three
    // stubs under one writer lock keeps a reader that holds it from seeing a half-replaced set.
    core::WriterLock held(service_clients_lock_);
    command_stub_ = bosdyn::api::RobotCommandService::NewStub(*command);
    power_stub_ = bosdyn::api::PowerService::NewStub(*power);
    manipulation_stub_ = bosdyn::api::ManipulationApiService::NewStub(*manipulation);
  }
  log_.debug("successfully dialed spot command service clients...");
  return Ok();
}

// Returns a copy, so the callbacks run without wiring_mu_ held. A callback may take long or call
// one of the setters below without deadlock, and a method that keeps the copy works with one set
// of callbacks even if they are replaced meanwhile.
DefaultCommandClient::Wiring DefaultCommandClient::Wired() const {
  core::MutexLock held(wiring_mu_);
  return wiring_;
}

void DefaultCommandClient::SetRobotStateFunc(GetRobotStateFunc f) {
  core::MutexLock held(wiring_mu_);
  wiring_.get_robot_state = std::move(f);
}
void DefaultCommandClient::SetIsIdleFunc(IsIdleFunc f) {
  core::MutexLock held(wiring_mu_);
  wiring_.is_idle = std::move(f);
}
void DefaultCommandClient::SetIsMotorPowerOnFunc(IsMotorPowerOnFunc f) {
  core::MutexLock held(wiring_mu_);
  wiring_.is_motor_power_on = std::move(f);
}

// Reports the first missing callback by name and then whether the client has been dialled. It only
// looks and calls none of the callbacks.
Status DefaultCommandClient::VerifyCallbacks() const {
  const Wiring w = Wired();
  if (!w.is_idle) {
    return Fail("nil isIdleFunc");
  }
  if (!w.get_robot_state) {
    return Fail("nil getRobotStateFunc");
  }
  if (!w.is_motor_power_on) {
    return Fail("nil isMotorPowerOnFunc");
  }
  return VerifyDialled();
}

// Settings.

Result<std::string> DefaultCommandClient::SetSpotMode(std::string_view mode) {
  // Upper-casing first makes the match independent of case: "stairs" and "Stairs" both select
  // kStairs. An unknown word returns before the store, so the previous mode stays in force.
  const std::string upper = strings::ToUpper(mode);
  SpotMode code = SpotMode::kUnset;
  if (upper == "WALK") {
    code = SpotMode::kWalk;
  } else if (upper == "STAIRS") {
    code = SpotMode::kStairs;
  } else if (upper == "STAND") {
    code = SpotMode::kStand;
  } else {
    return Fail("unknown spot mode requested");
  }
  spot_mode_.store(static_cast<int>(code));
  // Named from the stored code and not from the input, so the caller gets back the same spelling
  // that GetSpotMode gives.
  std::string name = ModeName(static_cast<int>(code));
  log_.debug("spot mode set", {{"mode", name}});
  return name;
}

std::string DefaultCommandClient::GetSpotMode() const { return ModeName(spot_mode_.load()); }

Status DefaultCommandClient::SetObstacleCushion(double metres) {
  // Written as a negated comparison so that NaN is refused as well; "metres <= 0" would let it
  // through.
  if (!(metres > 0)) {
    return Fail("obstacle cushion must be greater than 0 m");
  }
  obstacle_cushion_.store(metres);
  log_.debug("spot obstacle cushion set", {{"cushion", ShortestText(metres)}});
  return Ok();
}

Result<std::string> DefaultCommandClient::SetLocomotionHint(int hint) {
  // Refused before the store, so the earlier hint remains.
  if (hint == bosdyn::api::spot::HINT_UNKNOWN) {
    return Fail("unknown locomotion hint");
  }
  locomotion_hint_.store(hint);
  const std::string* name = &bosdyn::api::spot::LocomotionHint_Name(static_cast<bosdyn::api::spot::LocomotionHint>(hint));
  log_.debug("spot locomotion hint set", {{"hint", *name}});
  return *name;
}

std::string DefaultCommandClient::GetLocomotionHint() const {
  const google::protobuf::EnumValueDescriptor* value =
      bosdyn::api::spot::LocomotionHint_descriptor()->FindValueByNumber(locomotion_hint_.load());
  // A number without a name in the enum has no descriptor entry; it gives an empty string instead
  // of a null dereference.
  return value == nullptr ? std::string() : value->name();
}

Status DefaultCommandClient::SetVelocityLimits(const bosdyn::api::SE2VelocityLimit* limits) {
  if (limits == nullptr) {
    return Fail("received nil pointer to velocity limits");
  }
  if (!ValidVelocityLimits(*limits)) {
    return Fail("velocity limits given are outside of the valid range");
  }
  // A new snapshot: commands that hold the old one keep it whole.
  auto snapshot = std::make_shared<const bosdyn::api::SE2VelocityLimit>(*limits);
  // The pointer is swapped as a whole, so a command being built reads x, y and angular from one
  // set of limits and never from a mix of old and new ones. The message behind it is const and
  // must not be edited in place.
  velocity_limits_.store(snapshot);
  log_.debug("spot velocity limits set", {{"limits", TextForm(*snapshot)}});
  return Ok();
}

Result<std::shared_ptr<const bosdyn::api::SE2VelocityLimit>> DefaultCommandClient::GetVelocityLimits() const {
  auto limits = velocity_limits_.load();
  // The pointer is null until a first successful SetVelocityLimits. The command builders test for
  // the same null and then send no limit, or a slew rate of zero, instead of failing.
  if (limits == nullptr) {
    return Fail("velocity limits not yet set");
  }
  return limits;
}

void DefaultCommandClient::SetDragMode(bool on) {
  // Takes effect on the next command that passes CheckPauseAndInsertDrag; one already sent is not
  // changed.
  core::WriterLock held(drag_mode_lock_);
  drag_mode_ = on;
}

bool DefaultCommandClient::GetDragMode() const {
  core::ReaderLock held(drag_mode_lock_);
  return drag_mode_;
}

// The motion pause.

Status DefaultCommandClient::PauseMotion(const Context& ctx) {
  log_.info("pause motion called: calling robot stop and declining subsequent motion commands");
  // The writer lock is held across the whole stop call. Commands that reach their pause check
  // meanwhile wait for the outcome and then see the new flag, so none can pass the check between
  // the stop and the flag being set.
  core::WriterLock held(motion_paused_lock_);
  // Stop must stay on the path that does not read the pause flag. IsMotionPaused takes this same
  // lock, so a check inside Stop would block on the lock its own thread holds.
  if (auto stopped = Stop(ctx); !stopped) {
    log_.error("failed to send stop command on pause motion request", {{"err", stopped.error()}});
    return stopped;
  }
  // Set only after the stop has been accepted. If the stop fails, the flag keeps its earlier value
  // and the caller gets the error.
  motion_paused_ = true;
  log_.info("spot motion paused successfully");
  return Ok();
}

// Sends nothing to the robot: a command refused during the pause is not replayed, and the caller
// has to issue it again.
void DefaultCommandClient::ResumeMotion() {
  log_.info("resume motion called: subsequent motion commands will be accepted");
  core::WriterLock held(motion_paused_lock_);
  motion_paused_ = false;
}

bool DefaultCommandClient::IsMotionPaused() const {
  core::ReaderLock held(motion_paused_lock_);
  return motion_paused_;
}

// Waiting.

DefaultCommandClient::Wake DefaultCommandClient::WaitForTick(const Context& ctx,
                                                             std::optional<Clock::time_point> deadline) const {
  // Waits for whichever comes first: the next poll, the deadline or the end of the context. With a
  // period of 100 ms and 250 ms left, two ticks are returned and the third wait ends at the
  // deadline. A deadline that falls exactly on the next tick counts as the deadline.
  const Clock::time_point next = Clock::now() + poll_period_;
  if (deadline && *deadline <= next) {
    return ctx.wait_until(*deadline) ? Wake::kDeadline : Wake::kDone;
  }
  return ctx.wait_until(next) ? Wake::kTick : Wake::kDone;
}

// Waits first and steps afterwards, so the first step runs one poll period after the call. A step
// returns nullopt to go on, or a Status, good or bad, to finish. There is no last step at the
// deadline: a state reached after the final tick is reported as a timeout.
Status DefaultCommandClient::PollUntil(const Context& ctx, Clock::time_point deadline, std::string_view timed_out,
                                       const std::function<std::optional<Status>()>& step,
                                       const std::function<void(bool deadline)>& ended) const {
  for (;;) {
    switch (WaitForTick(ctx, deadline)) {
      case Wake::kDeadline:
        // The hook is optional, and an empty std::function would throw if called. Its argument
        // tells a timeout (true) from a context that ended (false).
        if (ended) {
          ended(true);
        }
        return Fail(Error(std::string(timed_out)));
      case Wake::kDone:
        if (ended) {
          ended(false);
        }
        // Returns the context's own status and not timed_out, so a caller can tell its own
        // cancellation from a robot that was too slow.
        return ctx.status();
      case Wake::kTick:
        // This leaves the switch and not the loop; control goes on to the step below.
        break;
    }
    if (auto outcome = step()) {
      return std::move(*outcome);
    }
  }
}

// RPCs.

Result<RobotCommandResponse> DefaultCommandClient::RobotCommandRPC(const Context& ctx,
                                                                   const bosdyn::api::RobotCommandRequest& request) {
  // The shared pointer is kept in a local because CallUnary receives only the raw pointer. The
  // local keeps the redial client alive until the call returns, even if the member is replaced
  // meanwhile.
  const std::shared_ptr<RedialClient> redial = Redial();
  return CallUnary(ctx, service_clients_lock_, command_stub_, &bosdyn::api::RobotCommandService::Stub::RobotCommand,
                   request, redial.get());
}

Result<RobotCommandFeedbackResponse> DefaultCommandClient::RobotCommandFeedbackRPC(const Context& ctx,
                                                                                   std::uint32_t command_id) {
  bosdyn::api::RobotCommandFeedbackRequest request;
  // The identifier comes from the response to the command, so feedback is asked for that one
  // command and not for whatever the robot is doing now.
  request.set_robot_command_id(command_id);
  const std::shared_ptr<RedialClient> redial = Redial();
  return CallUnary(ctx, service_clients_lock_, command_stub_,
                   &bosdyn::api::RobotCommandService::Stub::RobotCommandFeedback, std::move(request), redial.get());
}

Result<bosdyn::api::PowerCommandResponse> DefaultCommandClient::PowerCommandRPC(
    const Context& ctx, const bosdyn::api::PowerCommandRequest& request) {
  const std::shared_ptr<RedialClient> redial = Redial();
  return CallUnary(ctx, service_clients_lock_, power_stub_, &bosdyn::api::PowerService::Stub::PowerCommand, request,
                   redial.get());
}

// Parameter completion.

Status DefaultCommandClient::CompileMobilityParams(MobilityParams* params, google::protobuf::Any& packed) const {
  // Adds the stored settings to what the caller has already put into params, then packs the
  // result. Fields set by the caller, such as vel_limit or body_control, survive, but they must be
  // set before this call: packing serialises the message, so later edits do not reach the command.
  if (params == nullptr) {
    return Fail("mobility params input is a nil pointer");
  }
  // The cushion is written only when it is positive; otherwise the field stays unset in the
  // message.
  if (const double cushion = obstacle_cushion_.load(); cushion > 0) {
    params->mutable_obstacle_params()->set_obstacle_avoidance_padding(cushion);
  }
  // The mode is read once so that the two stair fields agree even if SetSpotMode runs in between.
  // STAIRS gives hint true and STAIRS_MODE_ON; WALK and STAND give hint false and
  // STAIRS_MODE_AUTO.
  const bool stairs = static_cast<SpotMode>(spot_mode_.load()) == SpotMode::kStairs;
  params->set_stair_hint(stairs);
  params->set_stairs_mode(stairs ? bosdyn::api::spot::STAIRS_MODE_ON : bosdyn::api::spot::STAIRS_MODE_AUTO);
  params->set_locomotion_hint(static_cast<bosdyn::api::spot::LocomotionHint>(locomotion_hint_.load()));
  if (!packed.PackFrom(*params)) {
    return Fail("unable to create parameters for mobility command, err: {}", "packing failed");
  }
  return Ok();
}

// Completes a velocity command with an end time and slew limits. In stand mode it goes further and
// turns the command into a stand request whose body rotation is derived from the velocities, so
// the same input tilts the body instead of moving the robot.
void DefaultCommandClient::FillVelocityRequestParameters(MobilityCommand_Request& mobility, MobilityParams& params,
                                                         std::chrono::nanoseconds ttl) {
  auto* velocity = mobility.mutable_se2_velocity_request();
  *velocity->mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(ttl);
  // One snapshot serves all three axes. The maximum velocities are reused as the slew-rate limits,
  // and without stored limits each of them is 0.
  const auto limits = velocity_limits_.load();
  auto* slew = velocity->mutable_slew_rate_limit();
  slew->mutable_linear()->set_x(limits ? limits->max_vel().linear().x() : 0);
  slew->mutable_linear()->set_y(limits ? limits->max_vel().linear().y() : 0);
  slew->set_angular(limits ? limits->max_vel().angular() : 0);
  if (static_cast<SpotMode>(spot_mode_.load()) != SpotMode::kStand) {
    return;
  }
  const auto& v = velocity->velocity();
  // Half angles for a roll, pitch, yaw to quaternion conversion, with the velocity numbers taken
  // as radians: angular drives roll, linear x pitch and linear y yaw. For x = 0.2 and the rest 0,
  // b is -0.1 and q is (0, -0.0998, 0, 0.9950), a pitch of -0.2 rad.
  const double a = -v.angular() / 2;
  const double b = -v.linear().x() / 2;
  const double c = v.linear().y() / 2;
  bosdyn::api::Quaternion q;
  q.set_x(std::sin(a) * std::cos(b) * std::cos(c) - std::cos(a) * std::sin(b) * std::sin(c));
  q.set_y(std::cos(a) * std::sin(b) * std::cos(c) + std::sin(a) * std::cos(b) * std::sin(c));
  q.set_z(std::cos(a) * std::cos(b) * std::sin(c) - std::sin(a) * std::sin(b) * std::cos(c));
  q.set_w(std::cos(a) * std::cos(b) * std::cos(c) + std::sin(a) * std::sin(b) * std::sin(c));
  // The requests share one oneof, so this call discards the velocity request. The velocity pointer
  // and v must not be used after it, which is why the quaternion is worked out first.
  mobility.mutable_stand_request();
  auto* body = params.mutable_body_control();
  *body->mutable_base_offset_rt_footprint()->add_points()->mutable_pose()->mutable_rotation() = q;
  body->set_rotation_setting(bosdyn::api::spot::BodyControlParams::ROTATION_SETTING_OFFSET);
  log_.trace("spot body control params set", {{"params", TextForm(params)}});
}

Status DefaultCommandClient::FillMobilityCommandParameters(MobilityCommand_Request& mobility,
                                                           std::chrono::nanoseconds ttl) {
  // Starts from an empty message, and the packed result replaces any params the caller had put
  // into the command. A command with its own body parameters must therefore not come through here;
  // PoseBody_Blocking compiles its own and sends by another path.
  MobilityParams params;
  switch (mobility.command_case()) {
    case MobilityCommand_Request::kSe2TrajectoryRequest:
      *mobility.mutable_se2_trajectory_request()->mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(ttl);
      if (const auto limits = velocity_limits_.load()) {
        *params.mutable_vel_limit() = *limits;
      }
      break;
    // Neither request gets an end time or a velocity limit here, but both still receive the common
    // settings from the compile step below.
    case MobilityCommand_Request::kStandRequest:
    case MobilityCommand_Request::kSitRequest:
      break;
    case MobilityCommand_Request::kSe2VelocityRequest:
      FillVelocityRequestParameters(mobility, params, ttl);
      break;
    // Also reached when the mobility command is present but holds no request, since its case then
    // matches none of those above.
    default:
      return Fail("unexpected type of mobility command");
  }
  if (auto compiled = CompileMobilityParams(&params, *mobility.mutable_params()); !compiled) {
    return Fail(std::move(compiled.error()), "failed to generate mobility parameters");
  }
  return Ok();
}

Status DefaultCommandClient::FillSynchronizedCommandParameters(RobotCommand& command, std::chrono::nanoseconds ttl) {
  if (!command.has_synchronized_command()) {
    return Fail("nil synchronized command");
  }
  auto* sync = command.mutable_synchronized_command();
  // The two parts are independent: a command may hold either, both or neither, and a missing part
  // is not an error. Changes are made in place, so a failure in the arm part leaves the mobility
  // part already filled in.
  if (sync->has_mobility_command()) {
    if (auto filled = FillMobilityCommandParameters(*sync->mutable_mobility_command(), ttl); !filled) {
      log_.error("failed to fill synchronized command mobility parameters", {{"err", filled.error()}});
      return filled;
    }
  }
  if (sync->has_arm_command()) {
    auto* arm = sync->mutable_arm_command();
    switch (arm->command_case()) {
      case bosdyn::api::ArmCommand_Request::kArmVelocityCommand:
        *arm->mutable_arm_velocity_command()->mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(ttl);
        break;
      // These kinds are let through as the caller built them. They are listed by name so that a
      // kind not in the list, or an arm command with nothing set, ends in the error below.
      case bosdyn::api::ArmCommand_Request::kArmCartesianCommand:
      case bosdyn::api::ArmCommand_Request::kNamedArmPositionCommand:
      case bosdyn::api::ArmCommand_Request::kArmDragCommand:
      case bosdyn::api::ArmCommand_Request::kArmJointMoveCommand:
      case bosdyn::api::ArmCommand_Request::kArmStopCommand:
      case bosdyn::api::ArmCommand_Request::kArmGazeCommand:
        break;
      default: {
        Error err("unexpected type of arm command");
        log_.error("failed to fill synchronized command arm parameters", {{"err", err}});
        return Fail(std::move(err));
      }
    }
  }
  return Ok();
}

// Decides whether a command can go out without switching the motors on. An empty command and a
// velocity request of exactly zero on all three axes count as zero; stand, sit, trajectory and
// full-body commands do not. The comparison is exact, so 0.001 on one axis already counts as
// motion.
bool DefaultCommandClient::IsZeroVelocityCommand(const RobotCommand& command) {
  if (command.command_case() == RobotCommand::COMMAND_NOT_SET) {
    return true;
  }
  if (!command.has_synchronized_command() || !command.synchronized_command().has_mobility_command() ||
      !command.synchronized_command().mobility_command().has_se2_velocity_request()) {
    return false;
  }
  const auto& v = command.synchronized_command().mobility_command().se2_velocity_request().velocity();
  return v.linear().x() == 0 && v.linear().y() == 0 && v.angular() == 0;
}

// Sending.

Status DefaultCommandClient::SendCommand(const Context& ctx, bosdyn::api::RobotCommandRequest* request,
                                         std::chrono::nanoseconds ttl) {
  // Comes before the fill step, which uses time_ without a further test to turn the ttl into an
  // end time in robot time.
  if (time_ == nullptr || !time_->ValidClockSync()) {
    return Fail("cannot execute command; no time sync");
  }
  if (request == nullptr || !request->has_command() ||
      request->command().command_case() == RobotCommand::COMMAND_NOT_SET) {
    return Fail("invalid robot command request; nil pointer to command");
  }
  // The fill step edits the caller's request in place, so after the call it holds the end time and
  // packed parameters. The send step receives a copy, and an inserted drag command therefore does
  // not show up in the request.
  RobotCommand* command = request->mutable_command();
  if (command->has_synchronized_command()) {
    if (auto filled = FillSynchronizedCommandParameters(*command, ttl); !filled) {
      return filled;
    }
  }
  // The ttl bounds the call as well as the command, and a motor power-on inside the send step uses
  // up part of it.
  auto [limited, cancel] = WithTimeout(ctx, ttl);
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(limited, *command);
  cancel();
  if (!sent) {
    return Fail(std::move(sent.error()));
  }
  return Ok();
}

// Must run once for each command on its way to SendChecked. It changes the command: a second pass
// in drag mode would find the arm command put in by the first and refuse it as a conflict.
Status DefaultCommandClient::CheckPauseAndInsertDrag(RobotCommand& command) {
  if (IsMotionPaused()) {
    log_.error("ignoring spot command request; spot motion is paused", {{"err", Error(ErrMotionPaused)}});
    return Fail(Error(ErrMotionPaused));
  }
  // Full-body commands are left alone: they have no arm part, and asking for a mutable
  // synchronized command would replace the full-body one in the oneof.
  if (GetDragMode() && command.has_synchronized_command()) {
    auto* sync = command.mutable_synchronized_command();
    if (sync->has_arm_command()) {
      Error err("unable to insert arm drag command; can't overwrite existing arm command");
      log_.error("error inserting arm drag command", {{"err", err}});
      return Fail(std::move(err));
    }
    sync->mutable_arm_command()->mutable_arm_drag_command();
    log_.debug("added arm drag command to synchronized command");
  }
  return Ok();
}

Result<RobotCommandResponse> DefaultCommandClient::BuildAndSendRobotCommandRequestWithPowerOn(const Context& ctx,
                                                                                            RobotCommand command) {
  // The pause and the drag conflict refuse a command before its power-on:
  // a refused command must not switch the motors on.
  if (auto checked = CheckPauseAndInsertDrag(command); !checked) {
    return Fail(std::move(checked.error()));
  }
  if (!IsZeroVelocityCommand(command)) {
    // The power-on gets its own bound inside the caller's context, so it ends at the earlier of
    // the two.
    auto [power_ctx, cancel] = WithTimeout(ctx, kMotorPowerTimeout);
    auto powered = MotorPowerOn(power_ctx);
    cancel();
    if (!powered) {
      log_.error("error powering motors on before sending robot command", {{"err", powered.error()}});
      return Fail(std::move(powered.error()));
    }
  }
  // A pause that began during the power-on still refuses the command.
  if (IsMotionPaused()) {
    log_.error("ignoring spot command request; spot motion is paused", {{"err", Error(ErrMotionPaused)}});
    return Fail(Error(ErrMotionPaused));
  }
  return SendChecked(ctx, std::move(command));
}

// The variant without a power-on, for sitting and for powering the motors off: neither should
// switch the motors on as a side effect. The pause still applies, so both are refused while motion
// is paused.
Result<RobotCommandResponse> DefaultCommandClient::BuildAndSendRobotCommandRequest(const Context& ctx,
                                                                                 RobotCommand command) {
  if (auto checked = CheckPauseAndInsertDrag(command); !checked) {
    return Fail(std::move(checked.error()));
  }
  return SendChecked(ctx, std::move(command));
}

// Does not look at the pause or drag mode itself; a caller has to run CheckPauseAndInsertDrag
// first. A transport failure and a response other than STATUS_OK both come back as errors, so a
// returned response carries an accepted command.
Result<RobotCommandResponse> DefaultCommandClient::SendChecked(const Context& ctx, RobotCommand command) {
  auto lease = lease_->GetLease();
  if (!lease) {
    return Fail(std::move(lease.error()));
  }
  bosdyn::api::RobotCommandRequest request;
  *request.mutable_lease() = std::move(*lease);
  *request.mutable_command() = std::move(command);
  request.set_clock_identifier(time_ != nullptr ? time_->TimeClockID() : std::string());
  // Guarded because building the JSON of a whole request costs time on each command, even when the
  // log would drop the line.
  if (log_.enabled(logging::Severity::kDebug)) {
    auto json = MarshalProtoJSON(request);
    log_.debug("about to send command", {{"cmd", json ? *json : std::string()}});
  }
  auto response = RobotCommandRPC(ctx, request);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  if (response->status() == RobotCommandResponse::STATUS_OK) {
    return response;
  }
  const std::string status = Name(RobotCommandResponse::Status_descriptor(), response->status());
  const std::string lease_use = TextForm(response->lease_use_result());
  auto json = MarshalProtoJSON(*response);
  log_.warn("command response received",
            {{"response", json ? *json : std::string()}, {"lease_use_result", lease_use}, {"command_status", status}});
  // End times are expressed in robot time, so the skew helps in judging whether a refusal came
  // from the clocks. It may be absent, which is logged as "<nil>".
  const auto skew = time_ != nullptr ? time_->ClockSkew() : std::nullopt;
  log_.warn("clock skew", {{"skew", skew ? std::to_string(skew->count()) + "ns" : std::string("<nil>")}});
  return Fail("command response status not ok; command status: {}, lease_use_result: {}", status, lease_use);
}

// The direct path: no pause check, no drag insertion and no power-on. It serves the stop and
// freeze requests; sending ordinary motion this way would get round the pause.
Status DefaultCommandClient::SendRobotCommandRequest(const Context& ctx, RobotCommand command) {
  auto lease = lease_->GetLease();
  if (!lease) {
    return Fail(std::move(lease.error()));
  }
  bosdyn::api::RobotCommandRequest request;
  *request.mutable_lease() = std::move(*lease);
  *request.mutable_command() = std::move(command);
  request.set_clock_identifier(time_ != nullptr ? time_->TimeClockID() : std::string());
  auto response = RobotCommandRPC(ctx, request);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  log_.debug("robot command response received", {{"response", TextForm(*response)}});
  if (response->status() != RobotCommandResponse::STATUS_OK) {
    const std::string status = Name(RobotCommandResponse::Status_descriptor(), response->status());
    log_.error("received not ok status for robot command", {{"response", TextForm(*response)}, {"status", status}});
    return Fail("received not ok status for robot command; status: {}", status);
  }
  return Ok();
}

// Returns once the robot has accepted the request and does not wait until it stands still.
Status DefaultCommandClient::Stop(const Context& ctx) {
  log_.info("sending stop command...");
  if (auto sent = SendRobotCommandRequest(
          ctx, FullBody([](bosdyn::api::FullBodyCommand_Request& full) { full.mutable_stop_request(); }));
      !sent) {
    return Fail(std::move(sent.error()), "failed to send stop command");
  }
  log_.info("successfully sent stop command");
  return Ok();
}

// Blocking motion.

Status DefaultCommandClient::StandBlocking(const Context& ctx, RobotCommand command) {
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(ctx, std::move(command));
  if (!sent) {
    return Fail(std::move(sent.error()));
  }
  // The time limit starts after the command has been accepted, so a slow motor power-on does not
  // shorten the wait for standing.
  return PollUntil(ctx, Clock::now() + kStandSitTimeout, "timed out waiting for stand status",
                   [&]() -> std::optional<Status> {
                     auto feedback = RobotCommandFeedbackRPC(ctx, sent->robot_command_id());
                     if (!feedback) {
                       return Fail("error retrieving stand command feedback: {}", feedback.error().what());
                     }
                     const auto& mobility = feedback->feedback().synchronized_feedback().mobility_command_feedback();
                     if (mobility.stand_feedback().status() ==
                         bosdyn::api::StandCommand_Feedback::STATUS_IS_STANDING) {
                       log_.debug("spot is standing");
                       return Ok();
                     }
                     // Any status other than standing means "ask again", so a stand that never
                     // succeeds ends in the timeout.
                     return std::nullopt;
                   });
}

Status DefaultCommandClient::Stand_Blocking(const Context& ctx) {
  RobotCommand command;
  command.mutable_synchronized_command()->mutable_mobility_command()->mutable_stand_request();
  return StandBlocking(ctx, std::move(command));
}

Status DefaultCommandClient::PoseBody_Blocking(const Context& ctx, const bosdyn::api::SE3Pose* pose) {
  // An all-zero quaternion is what a message with an empty rotation reads as, and it describes no
  // rotation at all. The values are not normalised here; another length is passed on as given.
  if (pose == nullptr || !pose->has_rotation() ||
      (pose->rotation().x() == 0 && pose->rotation().y() == 0 && pose->rotation().z() == 0 &&
       pose->rotation().w() == 0)) {
    return Fail("invalid quaternion");
  }
  MobilityParams params;
  // The body control goes in before the compile step, which packs it together with the stored
  // settings. Sending through StandBlocking afterwards keeps these parameters, whereas SendCommand
  // would write fresh ones over them.
  auto* body = params.mutable_body_control();
  *body->mutable_base_offset_rt_footprint()->add_points()->mutable_pose() = *pose;
  body->set_rotation_setting(bosdyn::api::spot::BodyControlParams::ROTATION_SETTING_OFFSET);
  RobotCommand command;
  auto* mobility = command.mutable_synchronized_command()->mutable_mobility_command();
  mobility->mutable_stand_request();
  if (auto compiled = CompileMobilityParams(&params, *mobility->mutable_params()); !compiled) {
    return compiled;
  }
  log_.debug("posing body...", {{"cmd", TextForm(command)}});
  return StandBlocking(ctx, std::move(command));
}

Status DefaultCommandClient::Sit_Blocking(const Context& ctx) {
  RobotCommand command;
  command.mutable_synchronized_command()->mutable_mobility_command()->mutable_sit_request();
  auto sent = BuildAndSendRobotCommandRequest(ctx, std::move(command));
  if (!sent) {
    return Fail(std::move(sent.error()));
  }
  return PollUntil(ctx, Clock::now() + kStandSitTimeout, "timed out waiting for sit status",
                   [&]() -> std::optional<Status> {
                     auto feedback = RobotCommandFeedbackRPC(ctx, sent->robot_command_id());
                     if (!feedback) {
                       return Fail(std::move(feedback.error()), "error retrieving sit command feedback");
                     }
                     const auto& mobility = feedback->feedback().synchronized_feedback().mobility_command_feedback();
                     // Sitting is confirmed through feedback for this command's identifier, so the
                     // acceptance of the command alone does not count as success.
                     if (mobility.sit_feedback().status() == bosdyn::api::SitCommand_Feedback::STATUS_IS_SITTING) {
                       log_.debug("spot is sitting");
                       return Ok();
                     }
                     return std::nullopt;
                   });
}

Status DefaultCommandClient::StandAndFreeze(const Context& ctx) {
  log_.info("standing and freezing...");
  // The freeze is sent only once feedback has confirmed that the robot stands; a stand that fails
  // or times out ends the method before it.
  if (auto stood = Stand_Blocking(ctx); !stood) {
    log_.error("failed to stand to freeze", {{"err", stood.error()}});
    return stood;
  }
  log_.debug("sending freeze command...");
  if (auto frozen = SendRobotCommandRequest(
          ctx, FullBody([](bosdyn::api::FullBodyCommand_Request& full) { full.mutable_freeze_request(); }));
      !frozen) {
    Error err = frozen.error().wrap("failed to send freeze command");
    log_.error("failed to send freeze command", {{"err", err}});
    return Fail(std::move(err));
  }
  log_.debug("successfully sent freeze command");
  // Acceptance of the freeze is not followed by feedback polling; a fixed wait stands in for it.
  // If the context ends during the wait, its status is returned although the freeze has already
  // been sent.
  if (!ctx.wait_for(freeze_wait_time_)) {
    return ctx.status();
  }
  log_.info("successfully stood and froze");
  return Ok();
}

namespace {

// Done (true), not done (false), or the error that ends the go-to.
Result<bool> IsGoToCommandComplete(const RobotCommandFeedbackResponse& response) {
  // Three statuses are read in turn, and a later one counts only if the earlier ones did not
  // decide. The goal must no longer be approached, the final goal must be neither unknown, in
  // progress nor blocked, and the body must have settled. A robot at its goal with
  // BODY_STATUS_MOVING thus gives false, and the next poll asks again.
  const auto& mobility = response.feedback().synchronized_feedback().mobility_command_feedback();
  if (mobility.status() != bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING) {
    return Fail("mobility command error status: {}",
                EnumText(bosdyn::api::RobotCommandFeedbackStatus::Status_descriptor(), mobility.status()));
  }
  const auto& trajectory = mobility.se2_trajectory_feedback();
  switch (trajectory.status()) {
    case SE2TrajectoryCommand_Feedback::STATUS_UNKNOWN:
      return Fail("unknown status");
    case SE2TrajectoryCommand_Feedback::STATUS_GOING_TO_GOAL:
    // Near the goal is still under way; treating it as done would end the go-to early.
    case SE2TrajectoryCommand_Feedback::STATUS_NEAR_GOAL:
      return false;
    default:
      break;
  }
  switch (trajectory.final_goal_status()) {
    case SE2TrajectoryCommand_Feedback::FINAL_GOAL_STATUS_UNKNOWN:
      return Fail("unknown final goal status");
    case SE2TrajectoryCommand_Feedback::FINAL_GOAL_STATUS_IN_PROGRESS:
      return false;
    case SE2TrajectoryCommand_Feedback::FINAL_GOAL_STATUS_BLOCKED:
      return Fail("final goal blocked");
    default:
      break;
  }
  switch (trajectory.body_movement_status()) {
    case SE2TrajectoryCommand_Feedback::BODY_STATUS_MOVING:
      return false;
    case SE2TrajectoryCommand_Feedback::BODY_STATUS_SETTLED:
      return true;
    default:
      return Fail("unknown body movement status");
  }
}

}  // namespace

Result<bosdyn::api::SE2Pose> DefaultCommandClient::ConvertFromBodyToVisionFrame(const Context& ctx,
                                                                                const bosdyn::api::SE2Pose& pose) {
  if (!pose.has_position()) {
    return Fail("nil pose");
  }
  // Only the one callback is copied out, so the lock is already released when the robot is asked
  // for its state.
  const GetRobotStateFunc get_state = Wired().get_robot_state;
  if (!get_state) {
    return Fail(Error(std::string(kNoRobotStateFunc)), "failed to get robot state");
  }
  auto state = get_state(ctx);
  if (!state) {
    return Fail(std::move(state.error()), "failed to get robot state");
  }
  // The tree is built from the state just fetched, so the result reflects where the body is at the
  // time of this call.
  auto tree = BuildTransformTree(state->kinematic_state().transforms_snapshot().child_to_parent_edge_map());
  if (!tree) {
    return Fail(std::move(tree.error()), "error building transform tree");
  }
  auto vision_tform_body = (*tree)->LookupTransform("vision", "body", time::Now());
  if (!vision_tform_body) {
    return Fail(std::move(vision_tform_body.error()), "error looking up body to vision transform");
  }
  return Transform2DPose(pose, vision_tform_body->Matrix4());
}

// A body-frame goal is turned into a vision-frame goal once, at the start. The body frame moves
// with the robot, so "1 m ahead" would otherwise have no fixed place to arrive at. Goals in other
// frames are passed on with the frame name as given.
Status DefaultCommandClient::GoTo_Blocking(const Context& ctx, const std::string& frame,
                                           const bosdyn::api::SE2Pose& pose, std::chrono::nanoseconds ttl) {
  bosdyn::api::SE2Pose target = pose;
  std::string frame_name = frame;
  if (frame == "body") {
    auto converted = ConvertFromBodyToVisionFrame(ctx, pose);
    if (!converted) {
      return Fail(std::move(converted.error()), "error converting trajectory to vision frame");
    }
    target = std::move(*converted);
    frame_name = "vision";
  }
  RobotCommand command;
  auto* mobility = command.mutable_synchronized_command()->mutable_mobility_command();
  auto* trajectory = mobility->mutable_se2_trajectory_request();
  *trajectory->mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(ttl);
  trajectory->set_se2_frame_name(frame_name);
  auto* point = trajectory->mutable_trajectory()->add_points()->mutable_pose();
  *point->mutable_position() = target.position();
  point->set_angle(target.angle());

  // One ttl covers the power-on, the send and the wait for arrival. The end time above was set
  // from the same ttl before the power-on: with a ttl of 10 s and 4 s spent on the motors, about 6
  // s are left for driving. Each return below must call cancel first.
  auto [limited, cancel] = WithTimeout(ctx, ttl);
  MobilityParams params;
  // This method fills in the limits itself because it does not pass through SendCommand, whose
  // fill step adds them to trajectory commands.
  if (const auto limits = velocity_limits_.load()) {
    *params.mutable_vel_limit() = *limits;
  }
  if (auto compiled = CompileMobilityParams(&params, *mobility->mutable_params()); !compiled) {
    cancel();
    return Fail(std::move(compiled.error()), "failed to generate mobility parameters");
  }
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(limited, std::move(command));
  if (!sent) {
    cancel();
    return Fail(std::move(sent.error()));
  }
  for (;;) {
    // No separate deadline is passed, since the context already carries the ttl; anything but a
    // tick therefore means that the context has ended.
    if (WaitForTick(limited, std::nullopt) != Wake::kTick) {
      // Read before cancel, so the status shows why the wait ended and not the cancellation made
      // here.
      Status err = limited.status();
      log_.error("context error waiting for go to command completion", {{"err", err.error()}});
      cancel();
      return err;
    }
    auto feedback = RobotCommandFeedbackRPC(limited, sent->robot_command_id());
    if (!feedback) {
      cancel();
      return Fail("error retrieving stand command feedback: {}", feedback.error().what());
    }
    log_.debug("go to command feedback received", {{"response", TextForm(*feedback)}});
    auto complete = IsGoToCommandComplete(*feedback);
    if (!complete) {
      log_.error("error checking go to command completion",
                 {{"err", complete.error()}, {"response", TextForm(*feedback)}});
      cancel();
      return Fail(std::move(complete.error()));
    }
    if (*complete) {
      log_.debug("go to command complete");
      cancel();
      return Ok();
    }
  }
}

// Power, fans, faults and payload estimation.

Status DefaultCommandClient::MotorPowerOn(const Context& ctx) {
  const Wiring w = Wired();
  // Motors that are known to be on need neither a lease nor a call, which keeps this cheap for a
  // stream of motion commands. Without the callback the request is sent regardless.
  if (w.is_motor_power_on && w.is_motor_power_on()) {
    return Ok();
  }
  log_.info("powering motors on...");
  if (!w.get_robot_state) {
    return Fail(Error(std::string(kNoRobotStateFunc)));
  }
  auto lease = lease_->GetLease();
  if (!lease) {
    return Fail(std::move(lease.error()));
  }
  PowerCommandRequest request;
  *request.mutable_lease() = std::move(*lease);
  request.set_request(PowerCommandRequest::REQUEST_ON_MOTORS);
  // One absolute deadline bounds both the request and the polling after it, so the two together
  // stay within kMotorPowerTimeout.
  const auto deadline = Clock::now() + kMotorPowerTimeout;
  auto [limited, cancel] = WithDeadline(ctx, deadline);
  auto response = PowerCommandRPC(limited, request);
  if (!response) {
    log_.error("error sending power motors on command", {{"err", response.error()}});
    cancel();
    return Fail(std::move(response.error()));
  }
  log_.debug("spot motor power on response received", {{"response", TextForm(*response)}});
  if (response->status() == bosdyn::api::STATUS_ESTOPPED) {
    log_.debug("spot power on failed", {{"err", "could not power motors on as spot was estopped"}});
  }
  // STATUS_IN_PROGRESS is accepted because the polling below waits for the motors to report on. An
  // emergency stop has been logged above and fails here like any other status.
  if (response->status() != bosdyn::api::STATUS_SUCCESS && response->status() != bosdyn::api::STATUS_IN_PROGRESS) {
    cancel();
    return Fail("received not ok status from power motors on, status: {}",
                EnumText(bosdyn::api::PowerCommandStatus_descriptor(), response->status()));
  }
  // Waits on ctx and not on limited, which expires at the same deadline: the caller's cancellation
  // gives the caller's status, while running out of time gives the message here. The state calls
  // use limited so that one slow answer cannot outlast the deadline.
  Status on = PollUntil(ctx, deadline, "timed out waiting for motor power on", [&]() -> std::optional<Status> {
    auto state = w.get_robot_state(limited);
    if (!state) {
      return Fail(std::move(state.error()));
    }
    if (state->power_state().motor_power_state() == bosdyn::api::PowerState::STATE_ON) {
      log_.info("motor power is on");
      return Ok();
    }
    return std::nullopt;
  });
  cancel();
  return on;
}

Status DefaultCommandClient::MotorPowerOff(const Context& ctx) {
  log_.info("powering motors off...");
  const Wiring w = Wired();
  if (!w.get_robot_state) {
    return Fail(Error(std::string(kNoRobotStateFunc)));
  }
  // Motors that are off already need no power-off: the component's stop
  // recognises this error and sends nothing.
  if (w.is_motor_power_on && !w.is_motor_power_on()) {
    return Fail(Error(ErrAlreadyPoweredOff));
  }
  // Sent as a robot command and not through the power service, and therefore subject to the pause.
  // Drag mode leaves it unchanged because it is a full-body command.
  auto sent = BuildAndSendRobotCommandRequest(ctx, FullBody([](bosdyn::api::FullBodyCommand_Request& full) {
                                                full.mutable_safe_power_off_request();
                                              }));
  if (!sent) {
    return Fail(std::move(sent.error()));
  }
  return PollUntil(ctx, Clock::now() + kMotorPowerTimeout,
                   "timed out waiting for success command for motor power off", [&]() -> std::optional<Status> {
                     auto state = w.get_robot_state(ctx);
                     if (!state) {
                       return Fail(std::move(state.error()));
                     }
                     // Success rests on the reported motor state and not on command feedback, so
                     // the method returns only after the robot has said that the motors are off.
                     if (state->power_state().motor_power_state() == bosdyn::api::PowerState::STATE_OFF) {
                       log_.info("spot motors powered off");
                       return Ok();
                     }
                     return std::nullopt;
                   });
}

// Shared by power-off and power-cycle, which differ only in the request and the texts. It goes
// through the power service and does not look at the motion pause. Success means that the robot
// accepted the request: there is no polling, since a robot that is shutting down may no longer
// answer.
Status DefaultCommandClient::RobotPowerRequest(const Context& ctx, PowerCommandRequest::Request which) {
  const bool off = which == PowerCommandRequest::REQUEST_OFF_ROBOT;
  if (!Wired().get_robot_state) {
    return Fail(Error(std::string(kNoRobotStateFunc)));
  }
  auto lease = lease_->GetLease();
  if (!lease) {
    return Fail(std::move(lease.error()));
  }
  PowerCommandRequest request;
  *request.mutable_lease() = std::move(*lease);
  request.set_request(which);
  auto [limited, cancel] = WithTimeout(ctx, kMotorPowerTimeout);
  log_.info(off ? "sending power spot off command..." : "sending cycle spot power command...");
  auto response = PowerCommandRPC(limited, request);
  cancel();
  if (!response) {
    log_.error(off ? "error sending power spot off command" : "error sending cycle spot power command",
               {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  if (response->status() == bosdyn::api::STATUS_SUCCESS || response->status() == bosdyn::api::STATUS_IN_PROGRESS) {
    log_.info(off ? "successfully sent power spot off command" : "successfully sent cycle spot power command",
              {{"response", TextForm(*response)}});
    return Ok();
  }
  const std::string status = EnumText(bosdyn::api::PowerCommandStatus_descriptor(), response->status());
  if (off) {
    return Fail("received not ok status from power spot off, status: {}", status);
  }
  return Fail("received not ok from cycle spot power, status: {}", status);
}

Status DefaultCommandClient::SpotPowerOff(const Context& ctx) {
  return RobotPowerRequest(ctx, PowerCommandRequest::REQUEST_OFF_ROBOT);
}

Status DefaultCommandClient::SpotPowerCycle(const Context& ctx) {
  return RobotPowerRequest(ctx, PowerCommandRequest::REQUEST_CYCLE_ROBOT);
}

Status DefaultCommandClient::SetFanPower(const Context& ctx, const FanPowerParams* params) {
  if (params == nullptr) {
    Error err("nil fan power params");
    log_.error("error parsing fan power params", {{"err", err}});
    return Fail(std::move(err));
  }
  // The text is parsed before a lease is taken or a call is made, so a bad duration costs no
  // traffic.
  auto duration = ParseDurationText(params->Duration);
  if (!duration) {
    log_.error("error parsing fan power params", {{"err", duration.error()}});
    return Fail(std::move(duration.error()));
  }
  // Splits the count into whole seconds and a remainder: "1.5s" is 1500000000 ns and gives 1 and
  // 500000000. C++ division truncates towards zero, so both parts share a sign, as a protobuf
  // Duration requires. The remainder is below 1e9 in size and fits an int32.
  const std::int64_t seconds = duration->count() / 1'000'000'000;
  const auto nanos = static_cast<std::int32_t>(duration->count() % 1'000'000'000);
  log_.info("setting fan power...", {{"percentPower", params->PercentPower}, {"duration", params->Duration}});
  auto lease = lease_->GetLease();
  if (!lease) {
    return Fail(std::move(lease.error()));
  }
  bosdyn::api::FanPowerCommandRequest request;
  *request.mutable_lease() = std::move(*lease);
  request.set_percent_power(params->PercentPower);
  request.mutable_duration()->set_seconds(seconds);
  request.mutable_duration()->set_nanos(nanos);
  const std::shared_ptr<RedialClient> redial = Redial();
  auto response = CallUnary(ctx, service_clients_lock_, power_stub_, &bosdyn::api::PowerService::Stub::FanPowerCommand,
                            std::move(request), redial.get());
  if (!response) {
    log_.error("error sending fan power command request", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  if (response->status() != bosdyn::api::FanPowerCommandResponse::STATUS_OK) {
    log_.error("not ok status received in fan power command response", {{"response", TextForm(*response)}});
    return Fail("not ok status received in fan power command response; status: {}",
                EnumText(bosdyn::api::FanPowerCommandResponse::Status_descriptor(), response->status()));
  }
  log_.info("successfully set fan power", {{"percentPower", params->PercentPower}, {"duration", params->Duration}});
  return Ok();
}

// A fault counts as cleared only on STATUS_CLEARED; any other answer, even from a call that went
// through, becomes an error that names the status.
Status DefaultCommandClient::ClearBehaviorFault(const Context& ctx, std::uint32_t fault_id) {
  log_.info("clearing behavior fault...", {{"id", static_cast<std::int64_t>(fault_id)}});
  auto lease = lease_->GetLease();
  if (!lease) {
    log_.error("error getting lease", {{"err", lease.error()}});
    return Fail(std::move(lease.error()));
  }
  bosdyn::api::ClearBehaviorFaultRequest request;
  *request.mutable_lease() = std::move(*lease);
  request.set_behavior_fault_id(fault_id);
  const std::shared_ptr<RedialClient> redial = Redial();
  auto response = CallUnary(ctx, service_clients_lock_, command_stub_,
                            &bosdyn::api::RobotCommandService::Stub::ClearBehaviorFault, std::move(request),
                            redial.get());
  if (!response) {
    log_.error("error clearing behavior fault", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  if (response->status() != bosdyn::api::ClearBehaviorFaultResponse::STATUS_CLEARED) {
    Error err(fmt::format("behavior fault not cleared; status received: {}",
                          EnumText(bosdyn::api::ClearBehaviorFaultResponse::Status_descriptor(), response->status())));
    log_.error(err.what(), {{"response", TextForm(*response)}});
    return Fail(std::move(err));
  }
  log_.info("successfully cleared behavior fault", {{"id", static_cast<std::int64_t>(fault_id)}});
  return Ok();
}

Result<bosdyn::api::PayloadEstimationCommand_Feedback> DefaultCommandClient::EstimatePayloadProperties(
    const Context& ctx) {
  using Feedback = bosdyn::api::PayloadEstimationCommand_Feedback;
  log_.info("estimating payload properties...");
  // Tested up front so that a paused client gets ErrMotionPaused and not the message about being
  // idle. The send step checks again, as a pause may begin in between.
  if (IsMotionPaused()) {
    return Fail(Error(ErrMotionPaused));
  }
  const IsIdleFunc is_idle = Wired().is_idle;
  // A missing callback counts as not idle: without proof that the robot is idle, the estimation
  // does not start.
  if (!is_idle || !is_idle()) {
    return Fail("can't estimate payload properties while spot is not idle");
  }
  // A full-body request is not a zero-velocity command, so the motors are powered on first if
  // needed.
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(ctx, FullBody([](bosdyn::api::FullBodyCommand_Request& f) {
                                                           f.mutable_payload_estimation_request();
                                                         }));
  if (!sent) {
    return Fail(std::move(sent.error()));
  }
  Feedback result;
  Status estimated = PollUntil(
      ctx, Clock::now() + kPayloadEstimationTimeout, "timed out waiting for payload estimation result",
      [&]() -> std::optional<Status> {
        auto feedback = RobotCommandFeedbackRPC(ctx, sent->robot_command_id());
        if (!feedback) {
          return Fail("error retrieving payload estimation feedback: {}", feedback.error().what());
        }
        const Feedback& estimate = feedback->feedback().full_body_feedback().payload_estimation_feedback();
        switch (estimate.status()) {
          case Feedback::STATUS_COMPLETED:
          // A small mass is a valid outcome and not a failure; the caller can tell it from
          // STATUS_COMPLETED by the status in the returned feedback.
          case Feedback::STATUS_SMALL_MASS:
            log_.info("successfully estimated payload properties", {{"feedback", TextForm(estimate)}});
            // Copied out because estimate refers into the feedback message of this one poll, which
            // is gone once the step returns.
            result = estimate;
            return Ok();
          case Feedback::STATUS_IN_PROGRESS:
            log_.trace("payload estimation in progress");
            return std::nullopt;
          default: {
            const std::string status = EnumText(Feedback::Status_descriptor(), estimate.status());
            log_.error("error estimating payload properties", {{"status", status}});
            return Fail("error estimating payload properties; status: {}", status);
          }
        }
      });
  if (!estimated) {
    return Fail(std::move(estimated.error()));
  }
  return result;
}

}  // namespace commands_detail

// Either returns a client with defaults applied and stubs created, or an error; on failure the
// unique_ptr destroys the partly set-up client. The state callbacks are not set here, so the
// caller still has to supply them.
Result<std::unique_ptr<CommandClient>> NewCommandClient(TimeClient* time,
                                                        LeaseClient* lease,
                                                        ImageClient* images, DialFunc dial,
                                                        logging::Logger log) {
  // The log is passed as a copy and not moved, because the error line below still uses it.
  auto client = std::make_unique<commands_detail::DefaultCommandClient>(std::move(time), std::move(lease),
                                                                        std::move(images), std::move(dial), log);
  if (auto defaults = client->SetDefaultValues(); !defaults) {
    log.error("error setting command client default values", {{"err", defaults.error()}});
    return Fail(std::move(defaults.error()));
  }
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<CommandClient>(std::move(client));
}

}  // namespace tarvo::spot
