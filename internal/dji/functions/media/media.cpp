/*
 * Turns the agent's "media" settings into an uploader configuration and runs the manager that
 * serves the dock with it. Configure reads the mode and the download switch, ConfigureMode builds
 * the configuration of that mode, and New wraps the result in a ManagerImp. Start makes the
 * uploader, registers two callbacks with the router and then blocks until its context ends. The
 * storage callback answers directly, while the event callback queues the raw text for one worker
 * task, which parses it, uploads the file and records the progress. Callbacks, worker and ticker
 * meet in one Shared state, so stopping has a fixed order: callbacks off, queue closed, worker
 * awaited, ticker stopped.
 */
#include "internal/dji/functions/media/media.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/functions/media/filesync/filesync.h"
#include "internal/dji/functions/media/thirdparty/thirdparty.h"
#include "internal/dji/shared/payload_log.h"
#include "internal/dji/shared/whole_number.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::media {

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgressTopic = "media/progress";
constexpr auto kProgressPeriod = 1s;

// The dock event that reports each uploaded file.
types::EventType FileUploadCallback() { return types::EventTypeFromString("file_upload_callback"); }

// Reads a member into out when present and not null; a member of another
// type fails.
Status Member(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Missing and null are the same case: out keeps the value it came with, which is how defaults of
  // the caller survive.
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Fail("'{}' is not a string", key);
  }
  out = it->get<std::string>();
  return Ok();
}
Status Member(const nlohmann::json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_number()) {
    return Fail("'{}' is not a number", key);
  }
  out = it->get<double>();
  return Ok();
}
Status Member(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  // A number written with a fraction is refused here, even 3.0, because the parser stores it as
  // floating point.
  if (!it->is_number_integer()) {
    return Fail("'{}' is not an integer", key);
  }
  // The parser holds large positive numbers as unsigned 64-bit, so a plain conversion could wrap:
  // 18446744073709551615 would come out as -1. The checked conversion turns that into an error
  // naming the key.
  auto whole = shared::WholeNumber<std::int64_t>(*it);
  if (!whole) {
    return Fail(whole.error(), "'{}'", key);
  }
  out = *whole;
  return Ok();
}
Status Member(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_boolean()) {
    return Fail("'{}' is not a boolean", key);
  }
  out = it->get<bool>();
  return Ok();
}
// The object member, or an empty object when missing or null.
Result<nlohmann::json> Object(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nlohmann::json::object();
  }
  if (!it->is_object()) {
    return Fail("'{}' is not an object", key);
  }
  // The member is copied out, so the result stays valid after obj is gone.
  return *it;
}

struct Progress {
  std::string FlightId;
  std::int64_t Total = 0;
  std::int64_t Uploaded = 0;
};

// The detour through text turns the ordered object into a plain json value. Plain json sorts its
// keys, and flightId, total, uploaded are already in alphabetical order, so the published text
// keeps this order.
nlohmann::json ProgressJSON(const Progress& p) {
  nlohmann::ordered_json j = {{"flightId", p.FlightId}, {"total", p.Total}, {"uploaded", p.Uploaded}};
  return nlohmann::json::parse(j.dump());
}

// What the callbacks and the worker share; it outlives the manager's run
// while the router may still call a callback.
struct Shared {
  Shared(logging::Logger l, std::shared_ptr<shared::Component> c) : log(std::move(l)), cmpt(std::move(c)) {}
  const logging::Logger log;
  const std::shared_ptr<shared::Component> cmpt;
  Channel<std::string> events;  // the data of each reported file, in arrival order
  core::Mutex mu;
  // Until a first report has been handled, ticks publish this initial value: an empty flight id
  // and two zeros.
  Progress last TARVO_GUARDED_BY(mu);

  // The last event wins; it goes out at once, under the lock, so that a
  // tick never sends an older value after it.
  void Update(const EventFileUpload& ev) {
    const core::MutexLock lock(mu);
    // Both counts are the dock's own figures, nothing is added up here. A report that was skipped
    // therefore does not distort the next one: after 1 of 3 the value may go straight to 3 of 3.
    last = {ev.FlightId, ev.ExpectedFileCount, ev.UploadedFileCount};
    cmpt->SendTelemetry(kProgressTopic, ProgressJSON(last));
  }
  void Publish() {
    // The lock covers the send as well as the read. Releasing it earlier would let Update send a
    // newer value in between, and this older one would follow it.
    const core::MutexLock lock(mu);
    cmpt->SendTelemetry(kProgressTopic, ProgressJSON(last));
  }
};

Result<messages::RawJson> StorageConfigReply(const logging::Logger& log, const base::Uploader& up,
                                             const messages::RawJson& data) {
  log.trace("received storage config request", {{"data", data}});
  // With exceptions turned off, malformed text gives a discarded value, which is tested next,
  // instead of throwing into the router's callback.
  const auto req = nlohmann::json::parse(data, nullptr, false);
  if (req.is_discarded()) {
    return Fail("failed to parse storage config request");
  }
  std::int64_t module = 0;
  // A body of null counts as an empty request and, like {}, leaves module at 0. An array, a text
  // or a bare number is refused.
  if (req.is_object()) {
    if (auto s = Member(req, "module", module); !s) {
      return Fail(std::move(s.error()));
    }
  } else if (!req.is_null()) {
    return Fail("storage config request is not an object");
  }
  log.trace("storage config request parsed", {{"module", module}});
  if (module != 0) {
    return Fail("module not supported");
  }
  // Without a store the dock is handed no credentials and no place to use them.
  if (up.Endpoint().empty()) {
    return Fail(objectstorage::ErrNoEndpoint);
  }
  // The ordered type keeps the members as written here, so the encoded reply has a fixed key
  // order. Values are asked of the uploader for each request rather than remembered from the
  // start.
  const nlohmann::ordered_json reply = {
      {"result", 0},
      {"output",
       {{"bucket", up.BucketName()},
        {"credentials",
         {{"access_key_id", up.KeyID()},
          {"access_key_secret", up.KeySecret()},
          {"security_token", up.SessionToken()},
          {"expire", up.KeyExpireTime()}}},
        {"endpoint", up.Endpoint()},
        {"provider", up.Provider()},
        {"region", up.Region()},
        {"object_key_prefix", up.ObjectPrefix()}}}};
  std::string encoded = reply.dump();
  // The secret and the token go to the dock only, never into the log.
  const std::string shown = shared::RedactForLog(encoded).value_or("{}");
  // If the redaction yields nothing, the log shows {} in place of the reply; the unredacted text
  // is no fallback.
  log.trace("storage config reply created", {{"reply", logging::RawJson{shown}}});
  log.debug("sending storage config reply", {{"replyData", shown}});
  return encoded;
}

// The members are const: what changes during a run lives in locals of Start and in Shared.
class ManagerImp final : public Manager {
 public:
  // Members are initialized in the order of their declaration, so log_ must stay declared before
  // cmpt_: it reads the parameter cmpt, which is null once cmpt_ has moved from it.
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<objectstorage::Client> client, base::DockPosition position, Config cfg)
      : log_(cmpt->GetLogger("media")), cmpt_(std::move(cmpt)), router_(std::move(router)),
        client_(std::move(client)), position_(std::move(position)), cfg_(std::move(cfg)) {}

  Status Start(const Context& ctx) override {
    log_.debug("starting manager...");
    // The uploader comes first, so that a failure returns before anything is registered and there
    // is nothing to undo.
    auto made = cfg_.Uploader->NewUploader(ctx, log_, client_, position_);
    if (!made) {
      return Fail(std::move(made.error()), "cannot create media uploader");
    }
    std::shared_ptr<base::Uploader> uploader = std::move(*made);
    auto state = std::make_shared<Shared>(log_, cmpt_);
    // Identifies this subscription; the same key must be passed when unsubscribing below. The
    // fixed text is used when no UUID can be made.
    const std::string key = randomid::NewUUID().value_or("media-file-upload");

    (void)router_->RegisterRequestAnswerer(
        types::RequestType::kStorageConfigGet, [log = log_, uploader](const messages::RawJson& data) {
          auto reply = StorageConfigReply(log, *uploader, data);
          if (!reply) {
            return messages::RequestAnswer{.Data = std::nullopt, .Err = Fail(std::move(reply.error()))};
          }
          return messages::RequestAnswer{.Data = std::move(*reply), .Err = Ok()};
        });
    (void)router_->SubscribeDockEvent(FileUploadCallback(), key,
                                      [state](const messages::RawJson& data) {
                                        // The callback does not parse or download, so a slow
                                        // transfer holds up the worker and not the router. Sending
                                        // fails once the queue is closed.
                                        if (!state->events.try_send(data)) {
                                          state->log.warn("file upload event after the manager stopped; dropped");
                                        }
                                      });

    log_.debug("starting telemetry");
    // The topic is defined before the ticker and the worker exist, since both publish on it.
    cmpt_->DefineTelemetry(kProgressTopic, false);
    Ticker ticker(kProgressPeriod, [state] { state->Publish(); });

    TaskGroup tasks(ctx);
    // The task uses this for Handle, so Start must not return before tasks.wait() has seen it end.
    tasks.spawn("dji-media", [this, state, uploader, run = ctx](const Context& c) {
      // Takes reports until the queue closes; once the run has ended no new
      // upload begins, and what is left is dropped. The run's own context is
      // asked too: a download on it ends the moment the run does, possibly
      // before this task's context has heard of the end.
      while (auto data = state->events.receive(Context::Background())) {
        // The receive above waits on the background context, so ending the run does not wake an
        // idle worker; closing the queue does.
        if (c.done() || run.done()) {
          break;
        }
        Handle(*state, *uploader, *data);
      }
    });
    log_.debug("manager started");
    ctx.wait();

    log_.debug("stopping manager...");
    (void)router_->UnsubscribeDockEvent(FileUploadCallback(), key);
    (void)router_->RemoveRequestAnswerer(types::RequestType::kStorageConfigGet);
    // Closing comes after both callbacks are withdrawn and before the wait. Without it an idle
    // worker would stay in receive and tasks.wait() would not return.
    state->events.close_discarding();
    tasks.wait();
    // Worker and ticker both publish, so both have ended before the topic is removed; otherwise a
    // value could be sent on a removed topic.
    ticker.stop();
    cmpt_->RemoveTelemetry(kProgressTopic);
    log_.debug("telemetry stopped");
    log_.debug("manager stopped");
    return Ok();
  }

 private:
  // Runs on the worker for one queued report. A report that cannot be parsed or uploaded is logged
  // and left at that: it returns before Update, so the published progress stays where it was and
  // the worker goes on with the next one.
  void Handle(Shared& state, base::Uploader& uploader, const std::string& data) {
    log_.trace("received file upload event", {{"data", data}});
    auto ev = ParseEventFileUpload(data);
    if (!ev) {
      log_.error("failed to unmarshal file upload event", {{"err", ev.error()}});
      return;
    }
    const logging::Logger log = log_.with({{"bucket", uploader.BucketName()}, {"object", ev->ObjectKey}});
    log.trace("parsed file upload event");
    // With downloads off the report still reaches Update below, so progress is published in either
    // case.
    if (cfg_.DownloadEnabled) {
      if (auto up = uploader.Upload(ev->GetFileInfo()); !up) {
        log.error("failed to start file upload", {{"err", up.error()}});
        return;
      }
      log.trace("started file upload");
    } else {
      log.trace("media download disabled; leaving file in the bucket");
    }
    state.Update(*ev);
    log.trace("updated upload progress");
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<objectstorage::Client> client_;
  const base::DockPosition position_;
  const Config cfg_;
};

}  // namespace

// The altitude handed on is the absolute one; the relative altitude stays in the event.
base::FileInfo EventFileUpload::GetFileInfo() const {
  return {.Name = Name,
          .ObjectKey = ObjectKey,
          .FlightId = FlightId,
          .ExpectedFileCount = ExpectedFileCount,
          .Position = {.Latitude = ShootPosition.Latitude,
                       .Longitude = ShootPosition.Longitude,
                       .Altitude = AbsoluteAltitude}};
}

Result<EventFileUpload> ParseEventFileUpload(const std::string& data) {
  const auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) {
    return Fail("event data is not JSON");
  }
  if (!j.is_object()) {
    return Fail("event data is not an object");
  }
  EventFileUpload ev;
  // Each step passes on the error of the step before, so testing the last result covers the whole
  // chain. Once task is good, file is good too and may be dereferenced; the same holds for ext and
  // meta below.
  auto file = Object(j, "file");
  auto task = file ? Object(j, "flight_task") : file;
  if (!task) {
    return Fail(std::move(task.error()));
  }
  auto ext = Object(*file, "ext");
  auto meta = ext ? Object(*file, "metadata") : ext;
  auto shoot = meta ? Object(*meta, "shoot_position") : meta;
  if (!shoot) {
    return Fail(std::move(shoot.error()));
  }
  // The braced list is evaluated from left to right before the loop starts, so all members are
  // read first and the error returned is the first in this order. One member of a wrong type, such
  // as a number under "name", rejects the whole report.
  for (Status s : {Member(*file, "object_key", ev.ObjectKey), Member(*file, "path", ev.Path),
                   Member(*file, "name", ev.Name), Member(*ext, "flight_id", ev.FlightId),
                   Member(*ext, "drone_model_key", ev.DroneModelKey),
                   Member(*ext, "payload_model_key", ev.PayloadModelKey), Member(*ext, "is_original", ev.IsOriginal),
                   Member(*shoot, "lat", ev.ShootPosition.Latitude), Member(*shoot, "lng", ev.ShootPosition.Longitude),
                   Member(*meta, "gimbal_yaw_degree", ev.YawDegree),
                   Member(*meta, "absolute_altitude", ev.AbsoluteAltitude),
                   Member(*meta, "relative_altitude", ev.RelativeAltitude),
                   Member(*meta, "created_time", ev.CreatedTime), Member(*task, "flight_type", ev.FlightType),
                   Member(*task, "expected_file_count", ev.ExpectedFileCount),
                   Member(*task, "uploaded_file_count", ev.UploadedFileCount), Member(j, "progress", ev.Progress),
                   Member(j, "result", ev.Result)}) {
    if (!s) {
      return Fail(std::move(s.error()));
    }
  }
  return ev;
}

Result<Config> ConfigureMode(const UploadMode& mode, const Context& ctx, const logging::Logger& log,
                             shared::Component& component, const nlohmann::json& section) {
  Config cfg;
  // The comparison is exact, so "FileSync" falls through to the error at the end.
  if (mode == "filesync") {
    auto up = filesync::Configure(ctx, log, component, section);
    if (!up) {
      return Fail(std::move(up.error()));
    }
    cfg.Uploader = std::move(*up);
    return cfg;
  }
  if (mode == "thirdparty") {
    auto up = thirdparty::Configure(log, component, section);
    if (!up) {
      return Fail(std::move(up.error()));
    }
    cfg.Uploader = std::move(*up);
    return cfg;
  }
  return Fail("invalid upload mode");
}

namespace {

// The upload mode and the download switch of the "media" section.
struct Choice {
  // These initial values are also the defaults that the two specs below register, so a default is
  // changed here alone.
  UploadMode mode = "filesync";
  bool download = true;
};

const settings::Spec<Choice>& ModeSpec() {
  // An empty mode fails the minimum length and is replaced by the default with a log line. An
  // unknown but non-empty one passes here and is refused later by ConfigureMode.
  static const settings::Spec<Choice> spec{
      settings::String("uploadMode", &Choice::mode)
          .Default(Choice{}.mode)
          .MinLength(1)
          .Describe("How media files are uploaded: \"filesync\" or \"thirdparty\".")
          .LogRejected({logging::Severity::kInfo,
                       "invalid/missing 'uploadMode' specified in agent settings; using default upload mode", ""})
          .LogKept("uploadMode"),
  };
  return spec;
}

// Read from an empty section where there is none.
const settings::Spec<Choice>& DownloadSpec() {
  // The value must be a JSON boolean: the text "false" is rejected and downloads stay on.
  static const settings::Spec<Choice> spec{
      settings::Bool("downloadEnabled", &Choice::download)
          .Default(Choice{}.download)
          .Describe("Whether media files are downloaded from the dock.")
          .LogRejected({logging::Severity::kInfo, "invalid/missing 'downloadEnabled' specified in agent settings; using default",
                       ""})
          .LogKept("downloadEnabled"),
  };
  return spec;
}

}  // namespace

Result<Config> Configure(const Context& ctx, shared::Component& component, const nlohmann::json& settings) {
  const logging::Logger log = component.GetLogger("media");
  log.debug("parsing media configuration...");
  nlohmann::json section = nlohmann::json::object();
  Choice choice;
  auto it = settings.is_object() ? settings.find("media") : settings.end();
  // If "media" is missing or no object, section stays an empty object and one log line covers the
  // mode. The remaining keys are then read from that empty section and report their own defaults.
  if (settings.is_object() && it != settings.end() && it->is_object()) {
    section = *it;
    choice = ModeSpec().DecodeOnto(section, std::move(choice), log).value;
  } else {
    log.info("invalid/missing 'media' specified in agent settings; using default upload mode",
             {{"uploadMode", choice.mode}});
  }
  choice = DownloadSpec().DecodeOnto(section, std::move(choice), log).value;
  const UploadMode mode = choice.mode;
  const bool download = choice.download;
  auto cfg = ConfigureMode(mode, ctx, log.with({{"uploadMode", mode}}), component, section);
  if (!cfg) {
    return Fail(std::move(cfg.error()));
  }
  // ConfigureMode leaves this switch at its default of true, so the setting has to be applied
  // afterwards.
  cfg->DownloadEnabled = download;
  if (!download && mode == "filesync") {
    log.info("media download disabled; files will be left in the staging bucket for cloud-side processing");
  }
  return cfg;
}

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<objectstorage::Client> client, std::shared_ptr<system::Manager> system,
                             Config cfg) {
  // Without a system manager the function stays empty, and it is passed on like that. Otherwise it
  // keeps the system manager alive and asks it for the position at the time of each call.
  base::DockPosition position;
  if (system) {
    position = [system] { return system->Position(); };
  }
  return NewWithPosition(std::move(cmpt), std::move(router), std::move(client), std::move(position), std::move(cfg));
}

std::shared_ptr<Manager> NewWithPosition(std::shared_ptr<shared::Component> cmpt,
                                         std::shared_ptr<router::Router> router,
                                         std::shared_ptr<objectstorage::Client> client,
                                         base::DockPosition position, Config cfg) {
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router), std::move(client), std::move(position),
                                      std::move(cfg));
}

}  // namespace tarvo::dji::media
