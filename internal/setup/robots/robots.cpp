/*
 * Registers a robot in a project and stores the identity it gets. LinkRobotFlow does so in a
 * dialogue: it lists the project's robots, then links to an existing one or creates a new one.
 * RegisterRobotWithPAT and FetchTokenWithPAT ask nothing and take the project from a verified
 * token. The paths end alike: FetchRobotToken trades a user token for a robot identity, and
 * StoreIdentity writes it to the configuration. A new robot is created before its token is
 * fetched. The dialogue uses the static configuration, the other two the one from the context.
 */
#include "internal/setup/robots/robots.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "clientkit/auth/user/decode.h"
#include "clientkit/auth/user/rest.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/colour/colour.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/static/static_config.h"
#include "internal/setup/prompt/module_log.h"
#include "internal/setup/prompt/prompt.h"
#include "internal/setup/tenant/tenant.h"

namespace tarvo::robots {

namespace {

using Json = nlohmann::json;
using clientkit::user::Answer;
using clientkit::user::FindMember;
using clientkit::user::StringMember;

// What the interactive flow and the creation call carry along.
struct robotOptions {
  // The owner of the token that the calls for this project send; it is dereferenced without a
  // test, so it must be set.
  std::shared_ptr<auth::UserIdentity> user;
  std::string project;
  // Starts as the caller's wish, but callsignFlow may change it before createRobot turns it into
  // the query parameter.
  bool force = false;
  // Empty means no preference: createRobot then keeps the mode already in the Robot.
  std::string mode;
};

// Built on first use, so logging works before Initialize has run. Get hands out a copy of the
// logger, and a later Initialize does not change a logger that a running call already holds.
prompt::ModuleLog& Logs() {
  static prompt::ModuleLog logs("robots");
  return logs;
}

logging::Logger Log() { return Logs().Get(); }

// The reason phrases of the statuses the platform answers with.
std::string StatusLine(int code) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},           {201, "Created"},         {204, "No Content"},           {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"},       {404, "Not Found"},            {409, "Conflict"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [c, reason] : kReasons) {
    if (c == code) {
      return fmt::format("{} {}", code, reason);
    }
  }
  // A code outside the table is given as the bare number: 404 becomes "404 Not Found", 418 stays
  // "418".
  return std::to_string(code);
}

// The members are read into a local robot that is handed out only when the whole read succeeded,
// so a caller does not see one filled halfway.
Result<Robot> DecodeRobot(const Json& doc) {
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal {} into a robot", doc.type_name());
  }
  Robot robot;
  auto read = clientkit::user::StringMembers(doc, {{"callsign", &robot.Callsign},
                                                   {"name", &robot.Name},
                                                   {"robotDefinition", &robot.RobotDefinition},
                                                   {"mode", &robot.Mode}});
  if (!read) {
    return Fail(std::move(read.error()));
  }
  return robot;
}

Result<RobotDefinition> DecodeDefinition(const Json& doc) {
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal {} into a robot profile", doc.type_name());
  }
  RobotDefinition definition;
  auto read = clientkit::user::StringMembers(
      doc, {{"id", &definition.ID}, {"name", &definition.Name}, {"description", &definition.Description}});
  if (!read) {
    return Fail(std::move(read.error()));
  }
  return definition;
}

// A JSON array of records; null entries are skipped.
template <class T>
Result<std::vector<T>> DecodeList(const std::string& body, Result<T> (*decode)(const Json&)) {
  // decode is a plain function, such as DecodeRobot, that turns one entry into a record. The first
  // entry it refuses fails the whole list, so callers get a complete list or an error.
  auto doc = clientkit::user::ParseJSON(body);
  if (!doc) {
    return Fail(std::move(doc.error()));
  }
  std::vector<T> out;
  // A body of null counts as an empty list, just like [].
  if (doc->is_null()) {
    return out;
  }
  if (!doc->is_array()) {
    return Fail("json: cannot unmarshal {} into a list", doc->type_name());
  }
  for (const auto& entry : *doc) {
    if (entry.is_null()) {
      continue;
    }
    auto record = decode(entry);
    if (!record) {
      return Fail(std::move(record.error()));
    }
    out.push_back(std::move(*record));
  }
  return out;
}

// Whether a robot with the callsign exists in the project.
Result<bool> callsignExists(const Context& ctx, const std::string& address, const std::string& callsign,
                            const std::string& project, const std::string& token) {
  // The status alone settles the common cases: 200 and 404 are answered without looking at whether
  // the body could be read. Any other status is an error and not a "no", because "no" would let
  // callsignFlow set the force flag for a callsign that may be taken.
  const logging::Logger log = Log();
  auto answer = clientkit::user::Call(ctx, log, "GET",
                                      fmt::format("{}/projects/{}/robots/{}", address,
                                                  internal::EscapePathSegment(project),
                                                  internal::EscapePathSegment(callsign)),
                                      token, "", {"error creating get robot request", "failed to get robot"});
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  if (answer->status == 200) {
    return true;
  }
  if (answer->status == 404) {
    return false;
  }
  // A body that could not be read is only worth a warning, since the call fails either way; the
  // error below then carries whatever text there is.
  if (!answer->read) {
    log.warn("could not read body of error response", {{logging::kErrorFieldName, answer->read.error()}});
  }
  return Fail("error getting robot: {}", answer->body);
}

// Creates the robot; gives the status 201 (created), 204 (overridden) or 409
// (callsign taken).
Result<int> createRobot(const Context& ctx, const std::string& address, Robot robot, const robotOptions& options) {
  // The robot is taken by value, so putting in the mode from the options leaves the caller's copy
  // alone.
  const logging::Logger log = Log().with({{"task", "create-robot"}});
  if (!options.mode.empty()) {
    robot.Mode = options.mode;
  }
  const std::string body = internal::RobotJSON(robot);
  std::string url = fmt::format("{}/projects/{}/robots", address, internal::EscapePathSegment(options.project));
  // Without this parameter the platform may answer 409 for a taken callsign; with it, 204 stands
  // for an overridden robot.
  if (options.force) {
    url = fmt::format("{}?forceOverride=1", url);
  }
  log.trace("sending create robot request", {{"url", url}, {"body", body}});
  auto answer = clientkit::user::Call(ctx, log, "POST", url, options.user->Token(), body,
                                      {"error creating register robot request", "failed to create robot"});
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  // 409 is handed back as a value and not as an error, so callers have to test for it before they
  // go on to fetch a token.
  if (answer->status == 201 || answer->status == 204 || answer->status == 409) {
    return answer->status;
  }
  log.error("received an unexpected status code while creating the robot", {{"code", answer->status}});
  if (!answer->read) {
    log.warn("could not read body of error response", {{logging::kErrorFieldName, answer->read.error()}});
  }
  return Fail("could not create robot: {}", answer->body);
}

// An empty list is a success here; createNewRobot is the one that turns it into an error, as it
// needs a profile to offer.
Result<std::vector<RobotDefinition>> getRobotDefinitions(const Context& ctx, const std::string& address,
                                                         const robotOptions& options) {
  const logging::Logger log = Log().with({{"task", "get-robot-definitions"}});
  auto answer = clientkit::user::Call(
      ctx, log, "GET",
      fmt::format("{}/projects/{}/robot-definitions", address, internal::EscapePathSegment(options.project)),
      options.user->Token(), "",
      {"could not create get robot profiles request", "error getting robot profiles response", "could not read response"});
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  if (answer->status != 200) {
    log.error("received non-200 from robots service", {{"body", answer->body}});
    return Fail("received non-200 from robots service: {}", answer->body);
  }
  auto definitions = DecodeList<RobotDefinition>(answer->body, &DecodeDefinition);
  if (!definitions) {
    log.error("could not unmarshal robot profiles",
              {{"body", answer->body}, {logging::kErrorFieldName, definitions.error()}});
    return Fail(std::move(definitions.error()));
  }
  return definitions;
}

// A verified personal access token: its project and metadata.
struct PATInfo {
  std::string ProjectID;
  // Starts as an empty object, so find can be used on it even when the answer had no metadata.
  Json Metadata = Json::object();
};

// Asks the accounts service what the token stands for. The token is its own credential in this
// request, and the project it belongs to comes back in the answer. The result is given out only
// with a project id that is not empty, which the URLs built from it depend on.
Result<PATInfo> fetchPATInfo(const Context& ctx, types::Config& config, const std::string& pat) {
  const std::string address = config.String("accountsaddress");
  if (address.empty()) {
    return Fail("accountsaddress must be set in config");
  }
  const logging::Logger log = Log().with({{"address", address}});
  auto request = http::NewRequest("GET", fmt::format("{}/pat/verify", address), nullptr);
  if (!request) {
    return Fail(request.error(), "error creating PAT request");
  }
  request->Headers.Set("Authorization", fmt::format("Bearer {}", pat));
  request->Headers.Set("Content-Type", "application/json");
  auto answer = clientkit::user::Exchange(ctx, *request);
  if (!answer) {
    return Fail(answer.error(), "error getting PAT information");
  }
  // The body is needed for the error log as well as for decoding, so a failed read ends the call
  // before the status is looked at.
  if (!answer->read) {
    return Fail(answer->read.error(), "could not read body of PAT response");
  }
  // The whole range from 200 to 299 is accepted, unlike the other reads here, which insist on 200.
  if (answer->status < 200 || answer->status > 299) {
    log.error("error response from PAT request", {{"response", answer->body}, {"status", StatusLine(answer->status)}});
    return Fail("error response from PAT request");
  }
  log.trace("received PAT response", {{"response", answer->body}});
  PATInfo info;
  // The lambda gathers the decoding failures in one Status, so they are logged and wrapped in a
  // single place below. It fills info through the reference capture.
  auto decoded = [&]() -> Status {
    auto doc = clientkit::user::ParseJSON(answer->body);
    if (!doc) {
      return Fail(std::move(doc.error()));
    }
    if (!doc->is_object()) {
      return Fail("json: cannot unmarshal {} into a PAT record", doc->type_name());
    }
    auto project = StringMember(*doc, "projectid");
    if (!project) {
      return Fail(std::move(project.error()));
    }
    info.ProjectID = std::move(*project);
    // Absent and null metadata both leave the empty object in place; another type, such as a
    // string or a list, is an error.
    if (const Json* metadata = FindMember(*doc, "metadata"); metadata != nullptr && !metadata->is_null()) {
      if (!metadata->is_object()) {
        return Fail("json: cannot unmarshal {} into field metadata of type object", metadata->type_name());
      }
      info.Metadata = *metadata;
    }
    return Ok();
  }();
  if (!decoded) {
    log.error("PAT record was malformed", {{"raw", answer->body}});
    return Fail(decoded.error(), "could not unmarshal PAT");
  }
  // An empty project id decodes without complaint, so it is caught here before it can end up as an
  // empty segment in a robots URL.
  if (info.ProjectID.empty()) {
    log.error("PAT record was malformed", {{"raw", answer->body}});
    return Fail("PAT record was malformed");
  }
  return info;
}

// Writes the identity under "robot" and persists the group.
Status StoreIdentity(types::Config& config, const auth::RobotIdentity& id) {
  // The whole group is replaced by one record, so the callsign, project and tokens in the
  // configuration belong to the same identity. The returned status is that of writing it out.
  const Json record = {{"callsign", id.Callsign()},
                       {"projectId", id.ProjectID()},
                       {"refreshToken", id.RefreshToken()},
                       {"subsystem", id.Subsystem()},
                       {"token", id.Token()}};
  (void)config.Set("robot", record);
  return config.Persist();
}

// The static configuration, for the interactive flow.
std::shared_ptr<types::Config> Static() { return config::static_config::StaticConfig(); }

// Gives an empty string when there is no static configuration, so callers need no null test of
// their own.
std::string StaticString(std::string_view key) {
  auto config = Static();
  return config ? config->String(key) : "";
}

// Takes over a robot that is already on the platform: nothing is created, only a token is fetched
// and stored. Failures are shown here, so LinkRobotFlow returns the status as it is.
Status linkToExisting(const Context& ctx, SetupUi& ui, const robotOptions& options, const std::string& callsign) {
  ui.ShowInfo(fmt::format("Linking this robot to existing callsign {}", callsign));
  auto id = FetchRobotToken(ctx, StaticString("robotsaddress"), *options.user, callsign, options.project);
  if (!id) {
    ui.ShowError("could not register robot", id.error());
    return Fail(std::move(id.error()));
  }
  // The token has been fetched by now, so a failure from here on leaves this machine without the
  // identity although the platform has answered.
  auto config = Static();
  if (!config) {
    Error error("no static configuration");
    ui.ShowError("could not write configuration", error);
    return Fail(std::move(error));
  }
  if (auto stored = StoreIdentity(*config, **id); !stored) {
    ui.ShowError("could not write configuration", stored.error());
    return Fail(std::move(stored.error()));
  }
  return Ok();
}

std::string HostName() {
  // One byte more than the longest name, zeroed, and gethostname is told of one less than the
  // array: the last byte stays zero, so the text is terminated even if the name was cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

// Asks for callsigns until one is free or may be overridden; sets the force
// flag of the options accordingly.
// Ends with the UI's failure when the input ends.
Result<std::string> callsignFlow(const Context& ctx, SetupUi& ui, robotOptions& options) {
  // Worked out once before the loop. When the host name gives no usable callsign, safeCallsign
  // makes a random one, and a call per round would offer a different default each time.
  const std::string fallback = safeCallsign(HostName());
  while (true) {
    auto requested = ui.RequestCallsign(fallback, &safeCallsign);
    if (!requested) {
      return Fail(std::move(requested.error()));
    }
    const std::string callsign = std::move(*requested);
    auto exists = callsignExists(ctx, StaticString("robotsaddress"), callsign, options.project, options.user->Token());
    // A failed lookup does not stop the registration. The callsign is kept with the force flag as
    // it stands, and the creation request finds out whether it is taken.
    if (!exists) {
      Log().debug("error checking if callsign exists", {{logging::kErrorFieldName, exists.error()}});
      return callsign;
    }
    if (!*exists) {
      // A new record: the creation may override whatever appears meanwhile.
      options.force = true;
      return callsign;
    }
    if (options.force) {
      continue;  // forced runs never overwrite a robot someone else uses: ask again
    }
    // A "no" leaves the flag false and the loop asks for another callsign; a "yes" makes
    // createRobot send the override.
    options.force = ui.RequestForceCallsignOption();
    if (options.force) {
      return callsign;
    }
  }
}

// Runs the questions in the order they build on each other: the callsign gives the default name,
// and the profile supplies the definition id. The callsign goes back through the reference because
// LinkRobotFlow needs it to fetch the token.
Status createNewRobot(const Context& ctx, SetupUi& ui, robotOptions& options, std::string& callsign) {
  auto chosen_callsign = callsignFlow(ctx, ui, options);
  if (!chosen_callsign) {
    return Fail(std::move(chosen_callsign.error()));
  }
  callsign = std::move(*chosen_callsign);
  const std::string name = ui.RequestName(CallsignToName(callsign));
  auto definitions = getRobotDefinitions(ctx, StaticString("robotsaddress"), options);
  // An empty list is turned into an error here, so that it shares the display and return path of a
  // failed request. Otherwise the profile question would have no valid answer.
  if (definitions && definitions->empty()) {
    definitions = Fail("no robot profiles are defined in this project. create one then re-run init");
  }
  if (!definitions) {
    ui.ShowError("Error listing robot profiles", definitions.error());
    return Fail(std::move(definitions.error()));
  }
  auto chosen = ui.RequestRobotProfile(*definitions);
  if (!chosen) {
    Error error("user did not select definition");
    ui.ShowError("Definition not selected", error);
    return Fail(std::move(error));
  }
  // "physical" is the default mode; createRobot replaces it when the options name another one.
  Robot robot{callsign, name, chosen->ID, "physical"};
  ui.ShowInfo(fmt::format("Creating {}...\n", callsign));
  auto status = createRobot(ctx, StaticString("robotsaddress"), robot, options);
  if (!status) {
    ui.ShowError("error creating robot", status.error());
    return Fail(std::move(status.error()));
  }
  ui.ShowCreateStatus(*status, callsign);
  // ShowCreateStatus has already told the user about the 409, but the flow still has to fail, or a
  // token would be fetched for a robot that was not created here. This can happen when the lookup
  // in callsignFlow failed and the flag was not set.
  if (*status == 409) {
    return Fail("robot already exists");
  }
  return Ok();
}

// The end of a registration with a personal access token.
Status finishSetup(const Context& ctx, types::Config& config, const std::shared_ptr<auth::RobotIdentity>& id,
                   const std::string& address) {
  // Storing comes first, so a failed write returns before the identity is registered for the rest
  // of the process.
  if (auto stored = StoreIdentity(config, *id); !stored) {
    return Fail(stored.error(), "could not write configuration");
  }
  const logging::Logger log = Log();
  log.info("robot token acquired", {{"callsign", id->Callsign()}, {"project", id->ProjectID()}});
  registry::Register(ctx, std::make_shared<tempAuther>(id));
  // The robots address is passed in by the caller, while the other three are read from the same
  // configuration; the platform is registered only if they parse together.
  auto platform = types::NewPlatformURI(address, config.String("configaddress"), config.String("ntpaddress"),
                                        config.String("portaladdress"));
  if (!platform) {
    return Fail(platform.error(), "could not parse platform URIs");
  }
  registry::Register(ctx, *platform);
  (void)tenant::SetupTenant(ctx, log.with({{"task", "finish-setup"}}), config::static_config::IsLocal());
  return Ok();
}

}  // namespace

namespace internal {

// Gives count decimal digits, leading zeros included, and an empty string for a count of 0 or
// less.
std::string randomNumberString(int count) {
  struct Source {
    core::Mutex mu;
    std::mt19937_64 rng TARVO_GUARDED_BY(mu){std::random_device{}()};
  };
  // One generator serves the whole process and is seeded once, on the first call. Drawing from it
  // changes its state, so concurrent callers take turns under the mutex for the length of a
  // string.
  static Source source;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string out;
  core::MutexLock lock(source.mu);
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<char>('0' + digit(source.rng)));
  }
  return out;
}

// Fixes the extra characters handed to the escaper in one place, so that project ids and callsigns
// are escaped alike in the robots URLs here.
std::string EscapePathSegment(const std::string& text) { return url::PathSegmentEscape(text, "-._~:@&=+$"); }

std::string RobotJSON(const Robot& robot) {
  nlohmann::ordered_json doc;
  doc["callsign"] = robot.Callsign;
  doc["name"] = robot.Name;
  // An empty definition is left out of the body instead of being sent as an empty string. That is
  // the case for a PAT registration whose metadata names no default; the other three members are
  // written even when empty.
  if (!robot.RobotDefinition.empty()) {
    doc["robotDefinition"] = robot.RobotDefinition;
  }
  doc["mode"] = robot.Mode;
  return canonical_json::LenientDump(doc);
}

}  // namespace internal

void Initialize(const logging::Logger& root) { Logs().Initialize(root); }

// Keeps the longest usable start of the lower-cased text: letters a to z, digits and dashes,
// beginning with a letter or digit and not ending in a dash. "My-Robot.local" gives "my-robot",
// and "ab--_x" gives "ab". The text is cut at the first other character, not cleaned of it, so
// "My_Robot" gives just "my".
std::string safeCallsign(const std::string& text) {
  std::string lower = strings::ToLower(text);
  std::size_t end = 0;
  auto allowed = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // A text that is empty or starts with a dash or another character skips the scan, so end stays 0
  // and the random callsign below is used.
  if (!lower.empty() && allowed(static_cast<unsigned char>(lower[0])) && lower[0] != '-') {
    while (end < lower.size() && allowed(static_cast<unsigned char>(lower[end]))) {
      ++end;
    }
    // Dashes at the cut are dropped. This cannot empty the result, since the first character is
    // known not to be a dash.
    while (end > 0 && lower[end - 1] == '-') {
      --end;
    }
  }
  // Two calls with the same unusable text give different callsigns, so a caller that needs the
  // result twice must keep it.
  if (end == 0) {
    return "robot-" + internal::randomNumberString(10);
  }
  return lower.substr(0, end);
}

// Makes a readable default name in two passes: first each word gets a capital and the rest in
// lower case, then dots and dashes become blanks. "my-robot" gives "My Robot", and "v1.2-bot"
// gives "V1 2 Bot".
std::string CallsignToName(const std::string& callsign) {
  std::string name = callsign;
  // A word is a run of letters and digits (bytes beyond ASCII count as
  // letters); a "." or "'" between two letters, or a "." or "," between two
  // digits, does not end it.
  auto letter = [](unsigned char c) { return std::isalpha(c) || c >= 0x80; };
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  auto word = [&](unsigned char c) { return letter(c) || digit(c); };
  bool in_word = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (word(c)) {
      // The first byte of a word is raised and later ones lowered. A digit also opens a word, so
      // the b in "2bot" stays small.
      name[i] = in_word ? strings::ToLower(name[i]) : strings::ToUpper(name[i]);
      in_word = true;
      continue;
    }
    // The separator's neighbours decide whether the word goes on: in "o'neil" the n stays small,
    // while in "a-b" the b gets a capital. The bounds are tested before the bytes on either side
    // are read.
    const bool joins = in_word && i > 0 && i + 1 < name.size() &&
                       (((c == '.' || c == '\'') && letter(static_cast<unsigned char>(name[i - 1])) &&
                         letter(static_cast<unsigned char>(name[i + 1]))) ||
                        ((c == '.' || c == ',') && digit(static_cast<unsigned char>(name[i - 1])) &&
                         digit(static_cast<unsigned char>(name[i + 1]))));
    in_word = joins;
  }
  // This has to wait until the casing is done, because the loop above looks at the dots to find
  // where words end.
  std::replace(name.begin(), name.end(), '.', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
  return name;
}

// An empty project gives an empty list and no error, which LinkRobotFlow takes as a sign to create
// a robot without asking.
Result<std::vector<Robot>> List(const Context& ctx, const std::string& robots_address, const auth::UserIdentity& user,
                                const std::string& project_id) {
  const logging::Logger log = Log().with({{"task", "list"}});
  auto answer = clientkit::user::Call(
      ctx, log, "GET", fmt::format("{}/projects/{}/robots", robots_address, internal::EscapePathSegment(project_id)),
      user.Token(), "", {"could not create list robots request", "error getting response", "could not read response"});
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  if (answer->status != 200) {
    log.error("received non-200 from robots service", {{"body", answer->body}});
    return Fail("received non-200 from robots service: {}", answer->body);
  }
  auto robots = DecodeList<Robot>(answer->body, &DecodeRobot);
  if (!robots) {
    log.error("could not unmarshal robots", {{"body", answer->body}, {logging::kErrorFieldName, robots.error()}});
    return Fail(std::move(robots.error()));
  }
  // The order decides the numbers shown by SelectExistingRobot. Names are compared bytewise, and
  // robots of equal name come in no promised order.
  std::sort(robots->begin(), robots->end(), [](const Robot& a, const Robot& b) { return a.Name < b.Name; });
  return robots;
}

// Trades the user's token for a robot token. The POST has an empty body, as the path already names
// the project and the callsign. The robot has to be known to the platform, so the creating paths
// call this only after createRobot has succeeded.
Result<std::shared_ptr<auth::RobotIdentity>> FetchRobotToken(const Context& ctx, const std::string& robots_address,
                                                             const auth::UserIdentity& user,
                                                             const std::string& callsign,
                                                             const std::string& project_id) {
  const logging::Logger log = Log().with({{"task", "fetch-robot-token"}});
  auto answer = clientkit::user::Call(ctx, log, "POST",
                                      fmt::format("{}/projects/{}/robots/{}/token", robots_address,
                                                  internal::EscapePathSegment(project_id),
                                                  internal::EscapePathSegment(callsign)),
                                      user.Token(), "",
                                      {"error creating register robot request", "error getting response",
                                       "could not read response"});
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  if (answer->status != 200) {
    log.error("failed to register", {{"code", answer->status}, {"response", answer->body}});
    return Fail("failed to fetch robot token: {}", StatusLine(answer->status));
  }
  std::string token, refresh;
  // The lambda joins the ways in which the answer can be malformed into one Status, logged once
  // below; token and refresh are filled through the capture.
  auto decoded = [&]() -> Status {
    auto doc = clientkit::user::ParseJSON(answer->body);
    if (!doc) {
      return Fail(std::move(doc.error()));
    }
    if (!doc->is_object()) {
      return Fail("json: cannot unmarshal {} into a token answer", doc->type_name());
    }
    if (auto read = clientkit::user::StringMembers(*doc, {{"token", &token}, {"refreshtoken", &refresh}}); !read) {
      return Fail(std::move(read.error()));
    }
    // Only the type of this member is checked and its value is not used. Absent and null pass; a
    // text such as "3600" is refused.
    if (const Json* expires = FindMember(*doc, "expiresin"); expires && !expires->is_null() && !expires->is_number()) {
      return Fail("json: cannot unmarshal {} into field expiresin of type integer", expires->type_name());
    }
    return Ok();
  }();
  if (!decoded) {
    log.error("could not unmarshal robot token", {{"response", answer->body}, {logging::kErrorFieldName, decoded.error()}});
    return Fail(std::move(decoded.error()));
  }
  // The callsign and the project are those the caller asked for, not values read from the answer.
  return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity(callsign, project_id, "", token, refresh));
}

// The interactive registration. The list of robots comes first, because it decides whether linking
// can be offered at all. After the choice the two branches are separate: linkToExisting finishes
// on its own, while a new robot is created, then given a token, then stored.
Status LinkRobotFlow(const Context& ctx, SetupUi* ui, std::shared_ptr<auth::UserIdentity> user,
                     const std::string& project_id, bool force, const std::string& mode) {
  DefaultSetupUi terminal;
  if (ui == nullptr) {
    ui = &terminal;
  }
  // The user is moved in here, so from now on it has to be reached through options.user; the
  // parameter is empty.
  robotOptions options{std::move(user), project_id, force, mode};
  auto robots = List(ctx, StaticString("robotsaddress"), *options.user, project_id);
  if (!robots) {
    ui->ShowError("could not list robots", robots.error());
    return Fail(std::move(robots.error()));
  }
  // The question is asked only when there is a robot to link to. In an empty project the test
  // stops at its first half and a new robot is created.
  if (!robots->empty() && ui->RequestSetupType(*robots) == SetupTypeLink) {
    std::string callsign;
    // With a single robot a "link" answer already says which one, since the terminal's question
    // names its callsign.
    if (robots->size() == 1) {
      callsign = robots->front().Callsign;
    } else {
      auto chosen = ui->SelectExistingRobot(*robots);
      if (!chosen) {
        ui->ShowError("could not select existing robot", chosen.error());
        return Fail(std::move(chosen.error()));
      }
      callsign = std::move(*chosen);
    }
    return linkToExisting(ctx, *ui, options, callsign);
  }

  // Filled by createNewRobot with the callsign it settled on, and used below to fetch the token
  // for that same robot.
  std::string callsign;
  if (auto created = createNewRobot(ctx, *ui, options, callsign); !created) {
    ui->ShowError("error creating a new robot", created.error());
    return Fail(std::move(created.error()));
  }
  auto id = FetchRobotToken(ctx, StaticString("robotsaddress"), *options.user, callsign, options.project);
  if (!id) {
    ui->ShowError("could not register robot", id.error());
    return Fail(std::move(id.error()));
  }
  auto config = Static();
  if (!config) {
    Error error("no static configuration");
    ui->ShowError("failed to save config to file", error);
    return Fail(std::move(error));
  }
  if (auto stored = StoreIdentity(*config, **id); !stored) {
    ui->ShowError("failed to save config to file", stored.error());
    return Fail(std::move(stored.error()));
  }
  return Ok();
}

// The registration without questions. The order matters: the token is verified to learn the
// project, the robot is created there, its robot token is fetched, and finishSetup stores and
// registers the identity. The first failing step ends it, and a robot that was already created
// stays on the platform.
Status RegisterRobotWithPAT(const Context& ctx, const std::string& pat, const std::string& name,
                            const std::string& callsign, bool force, const std::string& mode) {
  auto config = dependency::Get<types::Config>(ctx);
  auto info = fetchPATInfo(ctx, *config, pat);
  if (!info) {
    return Fail(std::move(info.error()));
  }
  // Computed once and used for both the creation and the token request. safeCallsign may return a
  // random callsign, and a second call could then ask for the token of a robot that was not
  // created.
  const std::string fixed = safeCallsign(callsign);
  // An empty name falls back to the callsign as it was fixed, not as it was passed in.
  Robot robot{fixed, name.empty() ? fixed : name, "", "physical"};
  // A default definition that is absent or not a string is passed over without an error; the
  // definition then stays empty and is left out of the request.
  if (auto it = info->Metadata.find("defaultRobotDefinitionId"); it != info->Metadata.end() && it->is_string()) {
    robot.RobotDefinition = it->get<std::string>();
  }
  const std::string address = config->String("robotsaddress");
  // The access token itself serves as the user token for the robots service, so no login is
  // needed.
  robotOptions options{auth::NewUserIdentity(pat, ""), info->ProjectID, force, mode};
  auto status = createRobot(ctx, address, robot, options);
  if (!status) {
    return Fail(status.error(), "could not create robot");
  }
  // createRobot reports a taken callsign as a plain value, so it is turned into an error here. No
  // other callsign is tried, as there is nobody to ask.
  if (*status == 409) {
    return Fail("robot already exists");
  }
  auto id = FetchRobotToken(ctx, address, *options.user, fixed, info->ProjectID);
  if (!id) {
    return Fail(id.error(), "could not complete robot registration");
  }
  return finishSetup(ctx, *config, *id, address);
}

// Gets credentials for a robot that already exists: the same steps as RegisterRobotWithPAT without
// the creation. The callsign goes through safeCallsign here too, so the text given at registration
// leads to the same robot as long as it has a usable start.
Status FetchTokenWithPAT(const Context& ctx, const std::string& pat, const std::string& callsign) {
  auto config = dependency::Get<types::Config>(ctx);
  auto info = fetchPATInfo(ctx, *config, pat);
  if (!info) {
    return Fail(std::move(info.error()));
  }
  const std::string address = config->String("robotsaddress");
  auto id = FetchRobotToken(ctx, address, *auth::NewUserIdentity(pat, ""), safeCallsign(callsign), info->ProjectID);
  if (!id) {
    return Fail(id.error(), "could not fetch robot token");
  }
  return finishSetup(ctx, *config, *id, address);
}

// ---------------------------------------------------------------------------
// The terminal dialogue

Result<std::string> DefaultSetupUi::RequestCallsign(const std::string& default_callsign,
                                                    const std::function<std::string(const std::string&)>& fix) {
  // The long explanation is printed for the first question only. The counter belongs to the UI
  // object, so when callsignFlow asks again after a refused callsign, the short form appears.
  if (callsignRequestCount_ == 0) {
    prompt::Line(out_, colour::Action("Give your new robot a callsign"));
    prompt::Line(out_, "Note this must be unique across all robots and can't change once configured.");
    out_ << fmt::format(
        "Enter a callsign or hit enter for default '{}'. The callsign must consist of alpha-numeric characters only, "
        "as well as dots and dashes - but enter whatever you want and we'll fix it up for you.\n",
        default_callsign);
  } else {
    prompt::Line(out_);
    prompt::Line(out_, colour::Action("Enter a unique callsign"));
  }
  ++callsignRequestCount_;
  prompt::Line(out_);
  prompt::Ask(out_, colour::Prompt("Callsign: "));
  // At the end of the input nobody is left to answer: taking the default
  // here would ask again for ever once the default callsign is taken.
  const auto line = prompt::ReadLine(in_);
  if (!line) {
    prompt::Line(out_);
    return Fail("failed to capture user selection");
  }
  // An empty line takes the default as it is, since callsignFlow has already fixed it; typed text
  // goes through fix, and the line below shows the person what became of it.
  const std::string callsign = line->empty() ? default_callsign : fix(*line);
  prompt::Line(out_, colour::Result("Callsign set to " + callsign));
  prompt::Line(out_);
  return callsign;
}

// Asks until the answer is y, yes, n or no in either case. When the input ends without one the
// result is false, so an existing registration is not overwritten without a clear yes.
bool DefaultSetupUi::RequestForceCallsignOption() {
  const std::string question = "Do you want to overwrite the existing robot registration with this one? [Y/N]";
  prompt::Line(out_, colour::Error("That callsign already exists"));
  prompt::Line(out_, colour::Action(question));
  prompt::Ask(out_, colour::Prompt("You choose: "));
  bool answer = false;
  while (auto line = prompt::ReadLine(in_)) {
    const std::string text(strings::Trim(strings::ToLower(*line)));
    if (text == "y" || text == "yes" || text == "n" || text == "no") {
      // Only the four words above get here, so the first letter is enough to tell yes from no.
      answer = text[0] == 'y';
      break;
    }
    prompt::Line(out_, colour::Action(question + "\n\n"));
    prompt::Ask(out_, colour::Prompt("You choose: "));
  }
  prompt::Line(out_);
  return answer;
}

std::string DefaultSetupUi::RequestName(const std::string& default_name) {
  prompt::Line(out_);
  prompt::Line(out_, colour::Action("Give your robot a name"));
  out_ << fmt::format("Enter a name for this robot or hit enter for default '{}':\n", default_name);
  prompt::Line(out_);
  prompt::Ask(out_, colour::Prompt("Name: "));
  // The end of the input and an overlong line both read as nothing and so take the default, as an
  // empty line does. The name needs no retry, because there is no check that could refuse it.
  std::string name = prompt::ReadLine(in_).value_or("");
  if (name.empty()) {
    name = default_name;
  }
  prompt::Line(out_, colour::Result("Robot name set to " + name));
  prompt::Line(out_);
  return name;
}

// Shows the profiles numbered from 1 and asks until a listed number is typed. Nothing is returned
// when the input ends, which createNewRobot turns into an error.
std::optional<RobotDefinition> DefaultSetupUi::RequestRobotProfile(const std::vector<RobotDefinition>& profiles) {
  prompt::Line(out_, colour::Action("Select a robot profile for your robot"));
  prompt::Line(out_, "Enter the number of the profile:");
  prompt::Line(out_);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    const std::string label = p.Description.empty() ? p.Name : fmt::format("{} - {}", p.Name, p.Description);
    out_ << fmt::format("[{}] {}\n", i + 1, label);
  }
  prompt::Line(out_);
  prompt::Ask(out_, colour::Prompt("Profile: "));
  while (auto line = prompt::ReadLine(in_)) {
    auto number = prompt::ParseDecimal(*line);
    // The lower bound is tested before the cast, as a negative number would turn into a huge
    // unsigned one. With three profiles, 1 to 3 are accepted and 0, -1 and 4 are asked again.
    if (number && *number >= 1 && static_cast<unsigned long long>(*number) <= profiles.size()) {
      const auto& chosen = profiles[static_cast<std::size_t>(*number - 1)];
      out_ << fmt::format("Robot profile {} selected\n", chosen.Name);
      return chosen;
    }
    prompt::Ask(out_, colour::Prompt("Profile: "));
  }
  return std::nullopt;
}

// Both wordings of the second choice mean linking; naming the callsign when there is one robot
// matters because SelectExistingRobot is then not called.
SetupType DefaultSetupUi::RequestSetupType(const std::vector<Robot>& robots) {
  prompt::Line(out_);
  prompt::Line(out_, colour::Action("Do you want to:"));
  prompt::Line(out_, "[1] Add this as a new robot");
  if (robots.size() == 1) {
    out_ << fmt::format("[2] Link this robot to the existing robot '{}' in this project\n", robots.front().Callsign);
  } else {
    prompt::Line(out_, "[2] Link this robot to an existing robot in this project");
  }
  prompt::Line(out_);
  prompt::Ask(out_, colour::Prompt("You choose: "));
  while (auto line = prompt::ReadLine(in_)) {
    auto number = prompt::ParseDecimal(*line);
    if (number && (*number == 1 || *number == 2)) {
      prompt::Line(out_);
      return *number == 1 ? SetupTypeNew : SetupTypeLink;
    }
    prompt::Line(out_, "Please enter valid selection");
    prompt::Ask(out_, "You choose: ");
  }
  // The end of the input counts as "new". On the same terminal the callsign question that follows
  // then fails, so no robot is created from a missing answer.
  return SetupTypeNew;
}

// Returns the callsign and not the number, so the caller does not depend on the order of the list.
// The list must not be empty, or no number could be accepted; LinkRobotFlow calls this with two or
// more robots.
Result<std::string> DefaultSetupUi::SelectExistingRobot(const std::vector<Robot>& robots) {
  for (std::size_t i = 0; i < robots.size(); ++i) {
    out_ << fmt::format("[{}] {} - {}\n", i + 1, robots[i].Callsign, robots[i].Name);
  }
  prompt::Line(out_);
  while (true) {
    // The question is repeated in full after a refused answer, but the list above is printed once.
    prompt::Line(out_, colour::Action("Enter the number of the robot: "));
    prompt::Ask(out_, colour::Prompt("You choose: "));
    auto line = prompt::ReadLine(in_);
    if (!line) {
      return Fail("failed to capture user selection");
    }
    auto number = prompt::ParseDecimal(*line);
    if (number && *number >= 1 && static_cast<unsigned long long>(*number) <= robots.size()) {
      return robots[static_cast<std::size_t>(*number - 1)].Callsign;
    }
  }
}

// Covers the statuses that createRobot hands back as values: 201, 204 and 409. The default branch
// answers any other code that a caller might pass.
void DefaultSetupUi::ShowCreateStatus(int status, const std::string& callsign) {
  switch (status) {
    case 201:
      prompt::Line(out_, colour::Result("Robot created."));
      return;
    case 204:
      prompt::Line(out_, colour::Result("Robot updated."));
      return;
    case 409:
      // The taken callsign is shown as an error, followed by the two ways out. Nothing is decided
      // here; createNewRobot returns the failure.
      ShowError("callsign " + callsign, Error("robot already exists"));
      ShowInfo(
          "re-run setup with the --force flag set, or choose 'link to existing robot' if you want to update this "
          "robot's credentials");
      prompt::Line(out_);
      return;
    default:
      ShowError(fmt::format("bad code {}", status), Error("unknown status code"));
      prompt::Line(out_);
  }
}

void DefaultSetupUi::ShowError(const std::string& message, const Error& error) {
  prompt::Line(out_, colour::Error(fmt::format("{}: {}", message, error.what())));
}

void DefaultSetupUi::ShowInfo(const std::string& message) { prompt::Line(out_, colour::Result(message)); }

}  // namespace tarvo::robots
