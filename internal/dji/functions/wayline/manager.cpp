/*
 * Runs wayline missions on a DJI dock and keeps their files in an object bucket. Configure reads
 * the settings, New builds the manager, and Start opens the bucket and then serves operations,
 * dock messages and telemetry until its context ends. StartFlight stores the KMZ and the flight
 * request before it calls the dock, because the dock can ask for the file by flight id. Progress
 * events update the status and flight id and store breakpoints and results, which GetFlightInfo
 * reads back and ContinueFlight turns into a new flight.
 */
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/weak.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/flight/flight.h"
#include "internal/dji/functions/section_settings.h"
#include "internal/dji/functions/wayline/wayline.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/shared/while_alive.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/integration/operation_json.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::wayline {

using nlohmann::json;

namespace {

constexpr const char* kStateTopic = "wayline/state";
constexpr const char* kFlightIdTopic = "wayline/flightId";
constexpr const char* kProgressTopic = "wayline/progress";
constexpr const char* kResultTopic = "wayline/result";
constexpr const char* kKmzDir = "kmz/";
constexpr const char* kTaskDir = "task/";
constexpr const char* kResultDir = "result/";
// Stored records are small; an object beyond this is not one of ours.
constexpr std::size_t kMaxRecordBytes = 4 << 20;

logging::RawJson CfgField(const Config& cfg) { return logging::RawJson{json(cfg).dump()}; }


// Gives the text in double quotes with special characters escaped, for use inside error messages.
std::string Quote(const std::string& s) { return json(s).dump(); }

// Closes the object on every way out.
struct Closer {
  objectstorage::MinioObject& object;
  // The outcome of Close is dropped on purpose: the object was only read, and a destructor has no
  // way to return an error.
  ~Closer() { (void)object.Close(); }
};

// Counts the handlers at work so that the manager's run waits for them.
class WaitGroup {
 public:
  void Add() {
    const core::MutexLock lock(mu_);
    ++n_;
  }
  void Done() {
    const core::MutexLock lock(mu_);
    // The notification is sent with the mutex still held. A waiter can therefore not return from
    // Wait, and let the group be destroyed, before Done has finished with the condition variable.
    if (--n_ == 0) {
      cv_.notify_all();
    }
  }
  void Wait() {
    core::UniqueLock lock(mu_);
    // The loop guards against wakeups without cause and against a handler that was added between
    // the notification and the waiter taking the mutex again. With no handler at work Wait returns
    // at once.
    while (n_ > 0) {
      cv_.wait(mu_);
    }
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  int n_ TARVO_GUARDED_BY(mu_) = 0;
};

struct Counted {
  WaitGroup& wg;
  explicit Counted(WaitGroup& w) : wg(w) { wg.Add(); }
  ~Counted() { wg.Done(); }
  // A copy would call Done a second time for one Add and bring the count to zero while a handler
  // is still running.
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// Describes the input of the start operation. The defaults 60, "rth" and true for
// disableAreasRefresh appear again in StartFlight, which fills them in for callers that leave them
// out, so the two places have to change together.
std::shared_ptr<const schema::JsonType> StartSchema() {
  return std::make_shared<const schema::JsonObject>(
      schema::JsonObject()
          .WithProperty("flightId", schema::JsonString().WithDefault(""))
          .WithProperty("flightParams",
                        schema::JsonObject()
                            .WithProperty("rthHeight", schema::JsonNum().WithDefault(60))
                            .WithProperty("rcLostActionType", schema::JsonString().WithDefault("rth"))
                            .WithProperty("disableRcLostAction", schema::JsonBool().WithDefault(false))
                            .WithProperty("disableRtkPrecision", schema::JsonBool().WithDefault(false))
                            .WithProperty("disableAreasRefresh", schema::JsonBool().WithDefault(true)))
          .WithProperty("wpmlFile", schema::JsonObject()
                                        .WithProperty("md5", schema::JsonString().WithDefault(""))
                                        .WithProperty("data", schema::JsonString().WithDefault("")))
          .WithProperty("videoLenses", schema::JsonArray<std::string>().WithItems(schema::JsonString()))
          .WithProperty("photoLenses", schema::JsonArray<std::string>().WithItems(schema::JsonString())));
}

std::shared_ptr<const schema::JsonType> ContinueSchema() {
  return std::make_shared<const schema::JsonObject>(
      schema::JsonObject()
          .WithProperty("flightIdNew", schema::JsonString().WithDefault(""))
          .WithProperty("flightIdPrevious", schema::JsonString().WithDefault("")));
}

std::shared_ptr<const schema::JsonType> InfoSchema() {
  return std::make_shared<const schema::JsonObject>(
      schema::JsonObject()
          .WithProperty("flightId", schema::JsonString().WithDefault(""))
          .WithProperty("includeWpmlData", schema::JsonBool().WithDefault(false)));
}

// Lens names as the cameras manager knows them, in their order; unknown
// names are dropped. None for an empty result.
std::optional<std::vector<cameras::Lens>> DecodeLensList(const std::vector<std::string>& names) {
  std::vector<cameras::Lens> out;
  for (const auto& n : names) {
    const cameras::Lens lens = cameras::properties::LensFromStr(n);
    if (lens != cameras::Lens::kUnknown) {
      out.push_back(lens);
    }
  }
  // No known name means no restriction at all, not an empty set of lenses: a list holding only
  // unknown names gives nullopt, and prepareCameraForMission then leaves that kind of lens alone.
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

class managerImp final : public Manager {
 public:
  // log_ takes its logger from cmpt before cmpt_ moves from it. That works because members are
  // initialised in the order of their declaration and log_ is declared first; moving its
  // declaration below cmpt_ would read an emptied pointer.
  managerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<objectstorage::Client> client, std::shared_ptr<simulation::Manager> simulator,
             std::shared_ptr<system::Manager> sys, std::shared_ptr<cameras::Manager> cameras,
             std::shared_ptr<areas::Manager> areas, Options options)
      : log_(cmpt->GetLogger("wayline")),
        cmpt_(std::move(cmpt)),
        router_(std::move(router)),
        client_(std::move(client)),
        simulator_(std::move(simulator)),
        system_(std::move(sys)),
        cameras_(std::move(cameras)),
        cfg_(cfg),
        areas_(std::move(areas)),
        options_(options) {}
  // A call, request or event under way ends before the manager goes.
  ~managerImp() override { weak_.Invalidate(); }
  managerImp(const managerImp&) = delete;
  managerImp& operator=(const managerImp&) = delete;

  // ---- status and flight ----

  MissionStatus Status() override {
    const core::ReaderLock lock(statusLock_);
    return status_;
  }

  std::string FlightId() override {
    const core::ReaderLock lock(flightIdLock_);
    return flightId_;
  }

  void updateStatus(const MissionStatus& status) {
    // The telemetry is sent with the lock still held, so two updates at the same time are
    // published in the order in which they were stored. Nothing called from here may ask for
    // Status(), which takes the same lock.
    const core::WriterLock lock(statusLock_);
    status_ = status;
    cmpt_->SendTelemetry(kStateTopic, json(status_));
  }

  void updateFlightId(const std::string& flightId) {
    // Works as updateStatus does, under its own lock. Status and flight id are thus two separate
    // updates, and a reader can see the new status together with the old flight id.
    const core::WriterLock lock(flightIdLock_);
    flightId_ = flightId;
    cmpt_->SendTelemetry(kFlightIdTopic, json(flightId_));
  }

  // ---- run ----

  tarvo::Status Start(const Context& ctx) override {
    // The listener name identifies this subscription when it is removed at the end. It is a fresh
    // UUID, with a fixed name as the fallback when none can be made.
    const std::string listener = randomid::NewUUID().value_or("wayline-progress");
    log_.debug("starting manager...");
    {
      // Has to be set before the dock handlers are registered below, since they derive their
      // storage timeouts from it through managerContext.
      const core::MutexLock lock(ctxLock_);
      ctx_ = ctx;
    }
    // Nothing has been registered yet at this point, so a failure can return without any cleanup.
    if (auto s = client_->OpenBucket(ctx, cfg_.BucketName, cfg_.ObjectExpiryDays); !s) {
      return Fail(std::move(s.error()), "failed to start manager");
    }
    // The router gets weak references only. A message that arrives after the manager has gone is
    // answered with an error, or ignored if it is an event, and the registration does not keep the
    // manager alive.
    const core::WeakRef<managerImp> weak = weak_.GetWeak();
    (void)router_->RegisterRequestAnswerer(types::RequestType::kFlighttaskResourceGet,
                                           [weak](const messages::RawJson& data) -> messages::RequestAnswer {
                                             auto self = weak.lock();
                                             if (!self) {
                                               return {.Data = std::nullopt, .Err = Fail("manager stopped")};
                                             }
                                             auto reply = self->handleResourceGetRequest(data);
                                             if (!reply) {
                                               return {.Data = std::nullopt, .Err = Fail(std::move(reply.error()))};
                                             }
                                             return {.Data = std::move(*reply), .Err = Ok()};
                                           });
    const auto progressEvent = types::EventTypeFromString("flighttask_progress");
    (void)router_->SubscribeDockEvent(progressEvent, listener, [weak](const messages::RawJson& data) {
      if (auto self = weak.lock()) {
        self->handleProgressEvent(data);
      }
    });
    {
      // The group ties both tasks to ctx, and tasks.wait() below holds Start here until they have
      // ended. This makes Start a blocking call that lasts as long as the manager serves.
      TaskGroup tasks(ctx);
      // Both tasks end before Start returns.
      tasks.spawn("wayline-services", [this](const Context& c) { startServices(c); });
      tasks.spawn("wayline-telemetry", [this, listener, progressEvent](const Context& c) {
        // startTelemetry returns only once the context has ended, so the lines after it are the
        // shutdown: the dock handlers are taken away here and not before.
        startTelemetry(c);
        log_.debug("stopping manager...");
        (void)router_->UnsubscribeDockEvent(progressEvent, listener);
        (void)router_->RemoveRequestAnswerer(types::RequestType::kFlighttaskResourceGet);
        log_.debug("finished stopping manager");
      });
      log_.debug("finished starting manager");
      tasks.wait();
    }
    // Removing the handlers does not stop one that is already running. Waiting for the count to
    // reach zero lets a result that is being stored finish before Start returns.
    handlers_.Wait();
    return Ok();
  }

  void startServices(const Context& ctx) {
    // Wraps a handler so that it receives the manager through a weak reference. The handlers take
    // self as a parameter and capture nothing, which keeps a raw this out of the registered
    // services.
    const auto service = [this](const char* desc, auto handler) {
      return integration::OperationService(log_, desc, shared::WhileAlive(weak_.GetWeak(), std::move(handler)));
    };
    // The order matters: the services below pick their names by index, so index 2 must remain the
    // info operation and index 4 resume.
    const std::vector<std::string> names = {"wayline/start", "wayline/continue", "wayline/info", "wayline/pause",
                                            "wayline/resume"};
    // The name list owns the services while the task runs.
    using integration::OperationCall;
    cmpt_->AddService(&names, names[0], false, StartSchema(), nullptr,
                      service("run wayline", [](managerImp& self, const OperationCall& op) {
                        auto r = op.Param(integration::DecodeJson<StartFlightRequest>);
                        if (!r) {
                          return;
                        }
                        op.Run([&](const Context& c) { return self.StartFlight(c, *r); });
                      }));
    cmpt_->AddService(&names, names[1], false, ContinueSchema(), nullptr,
                      service("continue wayline", [](managerImp& self, const OperationCall& op) {
                        auto r = op.Param(integration::DecodeJson<ContinueFlightRequest>);
                        if (!r) {
                          return;
                        }
                        op.Run([&](const Context& c) { return self.ContinueFlight(c, *r); });
                      }));
    cmpt_->AddService(
        &names, names[2], false, InfoSchema(), nullptr,
        service("get wayline info", [](managerImp& self, const OperationCall& op) {
          auto r = op.Param(integration::DecodeJson<FlightInfoRequest>);
          if (!r) {
            return;
          }
          op.Run([&](const Context& c) { return self.GetFlightInfo(c, *r); },
                 [](const std::optional<FlightInfo>& info) -> tarvo::Result<std::string> {
                   // An unknown flight is a successful answer with the JSON value null. Errors are
                   // kept for requests that could not be carried out.
                   if (!info) {
                     return std::string("null");
                   }
                   return integration::EncodeJson(*info);
                 });
        }));
    cmpt_->AddService(&names, names[3], false, nullptr, nullptr,
                      service("pause wayline", [](managerImp& self, const OperationCall& op) {
                        op.Run([&](const Context& c) { return self.Pause(c); });
                      }));
    cmpt_->AddService(&names, names[4], false, nullptr, nullptr,
                      service("resume wayline", [](managerImp& self, const OperationCall& op) {
                        op.Run([&](const Context& c) { return self.Resume(c); });
                      }));
    // Blocks until shutdown. The address of names is the key under which the services were added,
    // so the vector has to live until RemoveAll has used the same address.
    ctx.wait();
    cmpt_->RemoveAll(&names);
  }

  void startTelemetry(const Context& ctx) {
    log_.debug("starting telemetry");
    const std::array<const char*, 4> topics = {kStateTopic, kFlightIdTopic, kProgressTopic, kResultTopic};
    for (const char* t : topics) {
      cmpt_->DefineTelemetry(t, false);
    }
    const core::WeakRef<managerImp> weak = weak_.GetWeak();
    {
      // State and flight id are sent again each second even when they have not changed. The block
      // around the task ends it before the topics are removed below, so no periodic send goes to a
      // removed topic.
      const core::PeriodicTask sends(ctx, "wayline-sends", std::chrono::seconds(1), [weak](const Context&) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        self->cmpt_->SendTelemetry(kStateTopic, json(self->Status()));
        self->cmpt_->SendTelemetry(kFlightIdTopic, json(self->FlightId()));
      });
      ctx.wait();
    }
    for (const char* t : topics) {
      cmpt_->RemoveTelemetry(t);
    }
    log_.debug("telemetry stopped");
  }

  // ---- mission start ----

  tarvo::Status StartFlight(const Context& ctx, StartFlightRequest request) override {
    // All checks on the request come first, so a bad one is refused before anything is stored or
    // sent. After them come the flight areas, the KMZ file, the stored request, the camera setup
    // and finally the two dock calls. A failure part way does not undo earlier steps: if prepare
    // fails, the stored objects and the published flight id remain. Without a system manager the
    // lock check is skipped.
    if (system_ && system_->IsLockModeOn()) {
      return Fail("cannot start flight while lock mode is on");
    }
    auto flightId = flight::GenerateFlightId(request.FlightId, request.FlightIdPrefix);
    if (!flightId) {
      return Fail(std::move(flightId.error()), "empty flightId");
    }
    request.FlightId = *flightId;
    // The flight names objects of the bucket: only its one safe form.
    if (!areas::ValidFlightId(request.FlightId)) {
      return Fail("invalid flightId");
    }
    // Either a hash or the document is enough. A document that is present but empty counts as
    // given; only a missing one is refused.
    if (!request.WpmlFile || (request.WpmlFile->MD5.empty() && !request.WpmlFile->Data)) {
      return Fail("empty wpmlFile");
    }
    if (!request.WpmlFile->MD5.empty() && !areas::ValidMD5(request.WpmlFile->MD5)) {
      return Fail("invalid md5");
    }
    // Only a request without any parameters gets this whole set. If the object is there but leaves
    // single fields unset, the height and the action are filled in further down.
    if (!request.FlightParams) {
      request.FlightParams = FlightParams{.RthHeight = 60,
                                          .RcLostActionType = "rth",
                                          .DisableRcLostAction = false,
                                          .DisableRtkPrecision = false,
                                          .DisableAreasRefresh = true};
    }
    if (request.StartBreakpoint) {
      // The converted value is not used here. prepare converts the breakpoint again, but by then
      // the files are stored, so a bad state is caught early.
      if (auto s = ToDjiBreakpointState(request.StartBreakpoint->State); !s) {
        return Fail(std::move(s.error()), "breakpoint state parameter is invalid");
      }
    }
    FlightParams& params = *request.FlightParams;
    // Areas count as given when they carry a hash or a non-empty document. The two checks that
    // follow make this agree with disableAreasRefresh in both directions: refresh disabled
    // together with areas fails, and so does refresh enabled without them.
    const bool areasGiven = request.CustomFlightAreas && (!request.CustomFlightAreas->MD5.empty() ||
                                                          (request.CustomFlightAreas->Data &&
                                                           !request.CustomFlightAreas->Data->empty()));
    if (params.DisableAreasRefresh && areasGiven) {
      return Fail("custom flight area isn't supported when disableAreasRefresh is true");
    }
    if (!params.DisableAreasRefresh && !areasGiven) {
      return Fail("custom flight areas are required when disableAreasRefresh is false");
    }
    const auto log = log_.with({{"flightId", request.FlightId}});
    log.info("starting flight...");
    // Zero and negative heights both mean "not specified": a request with -5 flies with 60.
    if (params.RthHeight <= 0) {
      params.RthHeight = 60;
      log.info("rthHeight not specified, using default value", {{"rthHeight", params.RthHeight}});
    }
    if (params.RcLostActionType.empty()) {
      params.RcLostActionType = "rth";
      log.info("rcLostActionType not specified, using default value", {{"rcLostActionType", params.RcLostActionType}});
    }
    log.debug("build flight task from request", {{"rthHeight", params.RthHeight},
                                                 {"rcLostActionType", params.RcLostActionType},
                                                 {"disableRcLostAction", params.DisableRcLostAction},
                                                 {"disableRtkPrecision", params.DisableRtkPrecision},
                                                 {"disableAreasRefresh", params.DisableAreasRefresh},
                                                 {"wpmlMD5", request.WpmlFile->MD5}});
    if (const auto& b = request.StartBreakpoint) {
      log.debug("start from breakpoint",
                {{"index", b->Index}, {"state", b->State}, {"progress", b->Progress}, {"waylineId", b->WaylineId}});
    }
    if (request.CustomFlightAreas) {
      if (!areas_) {
        return Fail(Error("custom flight areas manager not available"), "failed to process and set custom flight areas");
      }
      // The areas manager gets a pointer to this file, so its hash is copied back into the request
      // afterwards. The stored request keeps the hash only, and a later continue depends on it.
      areas::File file{.MD5 = request.CustomFlightAreas->MD5, .Data = request.CustomFlightAreas->Data.value_or("")};
      if (auto s = areas_->ProcessAndSetAreas(ctx, request.FlightId, &file); !s) {
        return Fail(std::move(s.error()), "failed to process and set custom flight areas");
      }
      request.CustomFlightAreas->MD5 = file.MD5;
    }
    File& wpml = *request.WpmlFile;
    // The hash is that of the packed KMZ, not of the WPML text, and it is also the object's name.
    // With a hash given, the stored archive is used and any document sent along is not looked at,
    // unless the object is missing.
    if (!wpml.MD5.empty()) {
      auto exists = FileExists(ctx, KmzKey(wpml.MD5));
      if (!exists) {
        return Fail(std::move(exists.error()), "failed to validate kmz file existence");
      }
      if (!*exists) {
        log.warn("could not find flight plan in the object storage; falling back to wpml data");
        // The fallback stores the document under the hash computed from it and only then compares.
        // This works because packing the same document gives the same bytes. On a mismatch the
        // flight is refused, though the new object stays in the bucket. Without a document
        // StoreKmzFile fails with "nil WPML".
        auto md5 = StoreKmzFile(ctx, wpml.Data);
        if (!md5) {
          return Fail(std::move(md5.error()), "failed to store flight plan");
        }
        if (*md5 != wpml.MD5) {
          return Fail("failed to get flight plan, provided md5 value {} and provided wpml's hash {} don't match",
                      Quote(wpml.MD5), Quote(*md5));
        }
      }
    } else {
      auto md5 = StoreKmzFile(ctx, wpml.Data);
      if (!md5) {
        return Fail(std::move(md5.error()), "failed to store flight plan");
      }
      wpml.MD5 = *md5;
      log.debug("flight plan hash updated", {{"wpmlMD5", wpml.MD5}});
    }
    auto endpoint = GetKmzFileUrl(ctx, wpml.MD5);
    if (!endpoint) {
      return Fail(std::move(endpoint.error()), "failed to get stored flight plan");
    }
    // The request has to be in the bucket before the dock hears of the flight. When the dock asks
    // for the file, getResourceGetRequestReply finds the hash through this record.
    if (auto s = StoreStartFlightRequest(ctx, request); !s) {
      return Fail(std::move(s.error()), "failed to store flight request");
    }
    // Set before the dock is called, so that telemetry already names the flight during
    // preparation. Progress events set it again later.
    updateFlightId(request.FlightId);
    prepareCameraForMission(ctx, request);
    // Stays empty without a simulator manager, in which case prepare leaves simulate_mission out
    // of the payload altogether.
    std::optional<simulation::ServiceParams> sim;
    if (simulator_) {
      sim = simulator_->ServiceParams();
    }
    if (auto s = prepare(ctx, request, *endpoint, sim); !s) {
      return Fail(std::move(s.error()), "failed to prepare flight");
    }
    if (auto s = execute(ctx, request.FlightId); !s) {
      return Fail(std::move(s.error()), "failed to execute flight");
    }
    log.info("flight started");
    return Ok();
  }

  tarvo::Status prepare(const Context& ctx, const StartFlightRequest& request, const FileEndpoint& file,
                        const std::optional<simulation::ServiceParams>& sim) {
    if (!request.FlightParams) {
      return Fail("flight params are missing");
    }
    // The result has two layers: an error when the conversion fails, and inside it an optional
    // that is empty when the flight starts from the beginning. Hence the test of *bp further down.
    auto bp = ToDjiBreakpoint(request.StartBreakpoint);
    if (!bp) {
      return Fail(std::move(bp.error()), "failed to convert start breakpoint");
    }
    const FlightParams& p = *request.FlightParams;
    // The ordered form keeps the keys in the order of insertion, so the payload reads in the order
    // written here. A plain json object would sort them by name.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["flight_id"] = request.FlightId;
    o["file"] = {{"url", file.URL}, {"fingerprint", file.Fingerprint}};
    o["execute_time"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(time::Now().time_since_epoch()).count();
    o["task_type"] = 0;
    o["rth_altitude"] = p.RthHeight;
    o["rth_mode"] = 1;
    // The request says "disable" while the dock's field says "enable", so the flag is turned
    // round: true becomes 0 and false becomes 1. The precision type below is turned in the same
    // way.
    o["exit_wayline_when_rc_lost"] = p.DisableRcLostAction ? 0 : 1;
    o["out_of_control_action"] = RcLostExitActionCode(p.RcLostActionType);
    o["wayline_precision_type"] = p.DisableRtkPrecision ? 0 : 1;
    if (sim) {
      nlohmann::ordered_json s = nlohmann::ordered_json::object();
      s["is_enable"] = sim->IsEnabled;
      s["latitude"] = sim->Latitude;
      s["longitude"] = sim->Longitude;
      s["altitude"] = sim->Altitude;
      o["simulate_mission"] = std::move(s);
    }
    // The key is sent only when areas are refreshed, which StartFlight allows only together with
    // given areas.
    if (!p.DisableAreasRefresh) {
      o["flight_safety_advance_check"] = 1;
    }
    if (*bp) {
      nlohmann::ordered_json b = nlohmann::ordered_json::object();
      b["index"] = (*bp)->Index;
      b["state"] = (*bp)->State;
      b["progress"] = (*bp)->Progress;
      b["wayline_id"] = (*bp)->WaylineId;
      o["break_point"] = std::move(b);
    }
    std::string payload;
    // dump() throws when a string is not valid UTF-8. The catch turns that into an ordinary error,
    // so that no exception leaves this method.
    try {
      payload = o.dump();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to marshal service data");
    }
    if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("flighttask_prepare"), payload); !r) {
      return Fail(std::move(r.error()), "failed to prepare wayline task");
    }
    return Ok();
  }

  tarvo::Status execute(const Context& ctx, const std::string& flightId) {
    std::string payload;
    try {
      payload = json{{"flight_id", flightId}}.dump();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to marshal service data");
    }
    if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("flighttask_execute"), payload); !r) {
      return Fail(std::move(r.error()), "failed to execute wayline task");
    }
    return Ok();
  }

  void prepareCameraForMission(const Context& ctx, const StartFlightRequest& request) {
    const auto video = DecodeLensList(request.VideoLenses);
    const auto photo = DecodeLensList(request.PhotoLenses);
    // With no usable lens on either side the cameras are not touched, and payload authority is not
    // requested.
    if (!video && !photo) {
      return;
    }
    if (!cameras_) {
      log_.warn("cameras manager not available; skipping lens storage restrictions");
      return;
    }
    // From here on a failure is logged and the mission goes ahead. Authority, video lenses and
    // photo lenses are tried one after the other, and each is attempted even if the one before it
    // failed.
    if (auto s = cameras_->GrabPayloadAuthority(ctx); !s) {
      log_.warn("failed to grab payload authority for lens storage restrictions; continuing anyway",
                {{"err", s.error()}});
    }
    if (video) {
      if (auto s = cameras_->SetVideoLenses(ctx, video); !s) {
        log_.warn("failed to set video lens storage restrictions; continuing mission",
                  {{"err", s.error()}, {"videoLenses", json(request.VideoLenses).dump()}});
      }
    }
    if (photo) {
      if (auto s = cameras_->SetPhotoLenses(ctx, photo); !s) {
        log_.warn("failed to set photo lens storage restrictions; continuing mission",
                  {{"err", s.error()}, {"photoLenses", json(request.PhotoLenses).dump()}});
      }
    }
  }

  // ---- continue, info, pause, resume ----

  tarvo::Status ContinueFlight(const Context& ctx, const ContinueFlightRequest& request) override {
    // The new id is required, while the previous one is looked for in three places in turn: the
    // request, the id this manager last saw, and the newest request in the bucket. The last source
    // is what still works after a restart, when the id in memory is empty.
    if (request.FlightIdNew.empty()) {
      return Fail("empty flightIdNew");
    }
    const auto log = log_.with({{"flightId", request.FlightIdNew}});
    log.info("continuing flight...");
    std::string previous = request.FlightIdPrevious;
    if (previous.empty()) {
      // This must be read before StartFlight runs, since StartFlight replaces the remembered id
      // with the new one.
      previous = FlightId();
      if (!previous.empty()) {
        log.info("using last known flightId as the one to continue", {{"flightIdPrevious", previous}});
      }
    }
    if (previous.empty()) {
      auto latest = LookupLatestFlightId(ctx);
      if (!latest) {
        return Fail(std::move(latest.error()), "failed to lookup previous flight id");
      }
      previous = *latest;
      if (!previous.empty()) {
        log.info("using looked up latest flightId as the one to continue", {{"flightIdPrevious", previous}});
      }
    }
    if (previous.empty()) {
      return Fail("unable to recover ID for last flight; please provide flightIdPrevious");
    }
    // Neither file is asked for, so the info carries hashes without documents. StartFlight then
    // needs the KMZ to be in the bucket still, as it has no document to rebuild it from.
    auto info = GetFlightInfo(ctx, FlightInfoRequest{.FlightId = previous});
    if (!info) {
      return Fail(std::move(info.error()), "failed to get flight {} info", previous);
    }
    if (!*info) {
      return Fail("flight {} info was not found", previous);
    }
    const FlightInfo& i = **info;
    StartFlightRequest next;
    next.FlightId = request.FlightIdNew;
    next.FlightParams = i.FlightParams;
    next.WpmlFile = i.WpmlFile;
    next.CustomFlightAreas = i.CustomFlightAreas;
    next.VideoLenses = i.VideoLenses;
    next.PhotoLenses = i.PhotoLenses;
    // The place where the previous flight stopped becomes the start of the new one. If it stopped
    // at index 12 of wayline 0, the new flight asks the dock to begin there.
    if (i.StopBreakpoint) {
      next.StartBreakpoint = Breakpoint{.Index = i.StopBreakpoint->Index,
                                        .State = i.StopBreakpoint->State,
                                        .Progress = i.StopBreakpoint->Progress,
                                        .WaylineId = i.StopBreakpoint->WaylineId};
    } else {
      log.info("no breakpoint found in previous flight; starting flight from the beginning");
    }
    if (auto s = StartFlight(ctx, std::move(next)); !s) {
      return Fail(std::move(s.error()), "failed to continue flight {} as {}", previous, request.FlightIdNew);
    }
    log.info("flight continued");
    return Ok();
  }

  tarvo::Result<std::optional<FlightInfo>> GetFlightInfo(const Context& ctx,
                                                         const FlightInfoRequest& request) override {
    if (request.FlightId.empty()) {
      return Fail("empty flightId");
    }
    const auto log = log_.with({{"flightId", request.FlightId}});
    log.info("collecting flight info...");
    auto stored = GetFlightRequest(ctx, request.FlightId);
    if (!stored) {
      // A flight that was never stored is an empty answer, not an error, and ContinueFlight turns
      // it into "info was not found". The test relies on the error keeping its kind through the
      // wrapping done in ReadRecord and GetFlightRequest.
      if (stored.error().is(objectstorage::ErrObjectNotFound)) {
        log.debug("flight request not found");
        return std::optional<FlightInfo>();
      }
      return Fail(std::move(stored.error()), "failed to retrieve flight request");
    }
    FlightInfo info;
    info.FlightId = stored->FlightId;
    info.FlightParams = stored->FlightParams;
    info.WpmlFile = stored->WpmlFile;
    info.CustomFlightAreas = stored->CustomFlightAreas;
    info.StartBreakpoint = stored->StartBreakpoint;
    info.VideoLenses = stored->VideoLenses;
    info.PhotoLenses = stored->PhotoLenses;
    // The stored request holds the hash only, so the document is fetched from the KMZ when the
    // caller asks for it. If that fetch fails the whole call fails; there is no partial answer.
    if (request.IncludeWpmlData && info.WpmlFile && !info.WpmlFile->MD5.empty()) {
      auto wpml = GetWpmlFile(ctx, info.WpmlFile->MD5);
      if (!wpml) {
        return Fail(std::move(wpml.error()), "failed to retrieve wpml file");
      }
      info.WpmlFile->Data = std::move(*wpml);
    }
    if (request.IncludeCustomFlightAreas && info.CustomFlightAreas && !info.CustomFlightAreas->MD5.empty()) {
      if (!areas_) {
        return Fail(Error("custom flight areas manager not available"), "failed to retrieve custom flight areas file");
      }
      auto file = areas_->GetAreasFile(ctx, info.CustomFlightAreas->MD5);
      if (!file) {
        return Fail(std::move(file.error()), "failed to retrieve custom flight areas file");
      }
      info.CustomFlightAreas->Data = std::move(*file);
    }
    auto result = GetFlightResult(ctx, request.FlightId);
    if (!result) {
      // A flight without a stored result is normal, for example one that has neither paused nor
      // ended yet. The info is then returned with its error, media count and stop breakpoint left
      // at their defaults.
      if (result.error().is(objectstorage::ErrObjectNotFound)) {
        log.debug("flight result is not found");
        return std::optional<FlightInfo>(std::move(info));
      }
      return Fail(std::move(result.error()), "failed to retrieve flight result");
    }
    info.Error = result->Error;
    info.MediaCount = result->MediaCount;
    info.StopBreakpoint = result->StopBreakpoint;
    log.info("flight info collected");
    return std::optional<FlightInfo>(std::move(info));
  }

  tarvo::Status Pause(const Context& ctx) override {
    const auto log = log_.with({{"flightId", FlightId()}});
    log.info("pausing flight...");
    // The service takes no parameters, so the payload is the JSON literal null. The status is not
    // changed here: it becomes paused when the dock reports so in a progress event. Resume works
    // the same way.
    if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("flighttask_pause"), "null"); !r) {
      return Fail(std::move(r.error()), "failed to pause wayline task");
    }
    log.info("flight paused");
    return Ok();
  }

  tarvo::Status Resume(const Context& ctx) override {
    const auto log = log_.with({{"flightId", FlightId()}});
    log.info("resuming flight...");
    if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("flighttask_recovery"), "null"); !r) {
      return Fail(std::move(r.error()), "failed to resume wayline task");
    }
    log.info("flight resumed");
    return Ok();
  }

  // ---- dock events and requests ----

  Context managerContext() {
    const core::MutexLock lock(ctxLock_);
    return ctx_;
  }

  core::Mutex& getFlightLock(const std::string& flightId) {
    // The map lock is held only to find or create the slot, so a slow store of one flight does not
    // hold up the others. Slots are never erased, and the mutex lives behind a unique_ptr, so the
    // returned reference stays valid while the map grows.
    const core::MutexLock lock(flightLocksMapLock_);
    auto& slot = flightStorageLocks_[flightId];
    if (!slot) {
      slot = std::make_unique<core::Mutex>();
    }
    return *slot;
  }

  void handleProgressEvent(const messages::RawJson& data) {
    // Counts this call until it leaves by any path, which is what Start waits for before it
    // returns.
    const Counted counted(handlers_);
    log_.trace("handling progress event...");
    auto event = ParseEventProgressData(data);
    if (!event) {
      log_.error("failed to unmarshal progress event", {{"err", event.error()}});
      return;
    }
    const auto progress = event->GetProgress();
    if (progress) {
      const auto log =
          log_.with({{"flightId", progress->FlightId}, {"status", std::string(jobs::String(progress->Status))}});
      log.trace("progress event parsed");
      // Read before updateStatus overwrites it. storeIntermediateBreakpoint needs the old value to
      // tell a resumed flight from one that was running all along.
      const MissionStatus previous = Status();
      // Everything except paused counts as running at this point, finished states included. A
      // final event therefore publishes running first and done a few steps later.
      updateStatus(progress->Status == jobs::Status::kPaused ? kStatusPaused : kStatusRunning);
      updateFlightId(progress->FlightId);
      cmpt_->SendTelemetryObject(kProgressTopic, telemetryhelpers::NewOrderedPayload(OrderedForm(*progress)));
      storeIntermediateBreakpoint(*event, *progress, previous, log);
      log.debug("finished handling progress event");
    } else {
      log_.warn("received empty progress event", {{"data", data}});
    }
    // An event that carries progress ends here unless its status is a final one. An event without
    // progress goes on and is treated as the end of the mission.
    if (progress && !jobs::IsDone(progress->Status)) {
      return;
    }
    updateStatus(kStatusDone);
    auto result = event->GetResult(log_);
    if (!result) {
      log_.error("failed to get flight result", {{"err", result.error()}});
      return;
    }
    if (!*result) {
      log_.warn("received empty result in a progress event", {{"data", data}});
      return;
    }
    const FlightResult& r = **result;
    {
      // The timeout derives from the manager's context and covers waiting for the flight's lock as
      // well as the upload, since it starts before the lock is taken.
      auto [ctx, cancel] = WithTimeout(managerContext(), options_.StoreTimeout);
      // The final store waits for an intermediate one of the same flight, so
      // the result that stays is the final one.
      tarvo::Status stored;
      // An empty or malformed id gets no lock, so such ids add no slots to the map.
      // StoreFlightResult refuses them itself, and the refusal is logged below.
      if (r.FlightId.empty() || !areas::ValidFlightId(r.FlightId)) {
        stored = StoreFlightResult(ctx, r);
      } else {
        const core::MutexLock lock(getFlightLock(r.FlightId));
        stored = StoreFlightResult(ctx, r);
      }
      cancel();
      if (!stored) {
        log_.error("failed to store flight results file", {{"err", stored.error()}, {"flightId", r.FlightId}});
      }
    }
    // The result is published even when storing it failed, so listeners learn how the flight ended
    // in either case.
    cmpt_->SendTelemetryObject(kResultTopic, telemetryhelpers::NewOrderedPayload(OrderedForm(r)));
    if (auto e = r.Error.ToError(); !e) {
      log_.error("flight failed",
                 {{"err", e.error()}, {"flightId", r.FlightId}, {"code", r.Error.Code}, {"mediaCount", r.MediaCount}});
    } else {
      log_.info("flight succeeded", {{"flightId", r.FlightId}, {"mediaCount", r.MediaCount}});
    }
  }

  void storeIntermediateBreakpoint(const EventProgressData& event, const Progress& progress,
                                   const MissionStatus& previous, const logging::Logger& log) {
    if (!event.Output) {
      return;
    }
    const bool paused = progress.Status == jobs::Status::kPaused;
    // Only the change from paused to in progress counts as resumed. The next in-progress event
    // finds the previous status already set to running and stores nothing, so steady progress does
    // not write to the bucket.
    const bool resumed = progress.Status == jobs::Status::kInProgress && previous == kStatusPaused;
    // An empty previous status means that no progress event has set it since this manager was
    // created.
    const bool restartedWhilePaused = previous.empty() && paused;
    if (!paused && !resumed) {
      return;
    }
    std::optional<StopBreakpoint> bp;
    if (restartedWhilePaused) {
      log.debug("agent restart detected with paused status - clearing any stale breakpoint");
    } else {
      auto converted = ToBreakpoint(event.Output->Breakpoint, log);
      if (!converted) {
        log.error("failed to convert breakpoint", {{"err", converted.error()}});
        return;
      }
      bp = std::move(*converted);
    }
    FlightResult r;
    r.FlightId = progress.FlightId;
    r.MediaCount = event.Output->MediaCount;
    // The record replaces the flight's earlier result as a whole, because both go to the same key.
    // An empty breakpoint here therefore removes the one stored before.
    r.StopBreakpoint = std::move(bp);
    auto [ctx, cancel] = WithTimeout(managerContext(), options_.StoreTimeout);
    tarvo::Status stored;
    if (!r.FlightId.empty() && areas::ValidFlightId(r.FlightId)) {
      // The same lock as for the final result in handleProgressEvent, so two stores for one flight
      // do not overlap. It is released at the end of this branch, before the logging.
      const core::MutexLock lock(getFlightLock(r.FlightId));
      stored = StoreFlightResult(ctx, r);
    } else {
      stored = StoreFlightResult(ctx, r);
    }
    cancel();
    if (!stored) {
      log.error("failed to store flight result", {{"err", stored.error()}});
      return;
    }
    if (const auto& b = r.StopBreakpoint) {
      log.debug("breakpoint stored", {{"waylineId", b->WaylineId}, {"index", b->Index}, {"state", b->State}});
    } else {
      log.debug("breakpoint cleared (flight resumed)");
    }
  }

  tarvo::Result<std::string> handleResourceGetRequest(const messages::RawJson& data) {
    const Counted counted(handlers_);
    log_.trace("handling resource request...");
    std::string flightId;
    try {
      const json j = json::parse(data);
      // Without this check a JSON array or number would look like an object with no flight_id. A
      // missing or null id stays empty and is left for GetFlightRequest to judge.
      RequireObjectOrThrow(j);
      if (auto it = j.find("flight_id"); it != j.end() && !it->is_null()) {
        // Throws when flight_id is not a string. The catch below turns this, bad JSON and the
        // non-object case into the same error, with the text limited in length because it can
        // quote what was sent.
        flightId = it->get<std::string>();
      }
    } catch (const json::exception& e) {
      return Fail(Error(canonical_json::BoundedErrorText(e.what())), "failed to unmarshal resource-get request");
    }
    auto endpoint = getResourceGetRequestReply(flightId);
    if (!endpoint) {
      return Fail(std::move(endpoint.error()), "failed to get resource-get request reply");
    }
    nlohmann::ordered_json reply;
    reply["result"] = 0;
    reply["output"]["file"] = {{"url", endpoint->URL}, {"fingerprint", endpoint->Fingerprint}};
    std::string out;
    try {
      out = reply.dump();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to marshal resource-get request reply");
    }
    log_.debug("resource request handled");
    return out;
  }

  static void RequireObjectOrThrow(const json& j) {
    if (!j.is_object()) {
      // Throws the library's own exception type, so the caller's single catch handles it along
      // with parse errors.
      throw json::type_error::create(302, "the request data must be an object", &j);
    }
  }

  tarvo::Result<FileEndpoint> getResourceGetRequestReply(const std::string& flightId) {
    const auto log = log_.with({{"flightId", flightId}});
    log.debug("building resource request reply...");
    tarvo::Result<StartFlightRequest> stored = [&] {
      // The lookup and the URL each get a timeout of their own, so the whole reply can take up to
      // twice StoreTimeout.
      auto [ctx, cancel] = WithTimeout(managerContext(), options_.StoreTimeout);
      auto r = GetFlightRequest(ctx, flightId);
      cancel();
      return r;
    }();
    if (!stored) {
      return Fail(std::move(stored.error()), "failed to get flight params");
    }
    if (!stored->WpmlFile || stored->WpmlFile->MD5.empty()) {
      return Fail("flight ID does not have an associated file definition");
    }
    auto [ctx, cancel] = WithTimeout(managerContext(), options_.StoreTimeout);
    auto endpoint = GetKmzFileUrl(ctx, stored->WpmlFile->MD5);
    cancel();
    if (!endpoint) {
      return Fail(std::move(endpoint.error()), "failed to get kmz file");
    }
    log.debug("complete building resource request reply");
    return endpoint;
  }

  // ---- mission files in storage ----

  std::string Prefixed(std::string_view key) const {
    // An empty prefix adds no slash, so keys do not begin with one. For the id f1, the prefix
    // "p/c" gives "p/c/task/f1.json" and no prefix gives "task/f1.json".
    if (cfg_.ObjectPrefix.empty()) {
      return std::string(key);
    }
    return cfg_.ObjectPrefix + "/" + std::string(key);
  }
  std::string KmzKey(const std::string& md5) const { return Prefixed(std::string(kKmzDir) + md5 + ".kmz"); }
  std::string TaskKey(const std::string& id) const { return Prefixed(std::string(kTaskDir) + id + ".json"); }
  std::string ResultKey(const std::string& id) const { return Prefixed(std::string(kResultDir) + id + ".json"); }

  tarvo::Result<bool> FileExists(const Context& ctx, const std::string& objectKey) {
    const auto log = log_.with({{"objectKey", objectKey}});
    log.debug("checking if file exists...");
    auto info = client_->StatObject(ctx, cfg_.BucketName, objectKey, {});
    if (!info) {
      if (info.error().is(objectstorage::ErrObjectNotFound)) {
        return false;
      }
      return Fail(std::move(info.error()), "failed to check file existence");
    }
    // An empty object counts as missing, which makes StartFlight store the archive again instead
    // of sending the dock to a file without content.
    if (info->Size <= 0) {
      log.debug("file is empty");
      return false;
    }
    log.debug("file exists");
    return true;
  }

  tarvo::Result<std::string> StoreKmzFile(const Context& ctx, const std::optional<std::string>& wpml) override {
    log_.debug("storing KMZ file...");
    if (!wpml) {
      return Fail("nil WPML");
    }
    log_.trace("storing WPML file", {{"wpml", *wpml}});
    std::string base;
    {
      const char* env = std::getenv("TMPDIR");
      // An unset TMPDIR and an empty one both fall back to /tmp.
      base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string dir = base + "/wayline-kmz-XXXXXX";
    // mkdtemp replaces the six X characters inside the string itself, so from here on dir holds
    // the real name. It has to succeed before the Remove guard below is created with that name.
    if (::mkdtemp(dir.data()) == nullptr) {
      return Fail(Error(fmt::format("mkdtemp: {}", std::strerror(errno))), "failed to create temporary directory");
    }
    struct Remove {
      std::string dir;
      ~Remove() {
        std::error_code ec;
        // The error_code form is used because the other one can throw, and this runs in a
        // destructor. A directory that cannot be removed does not change the result of the store.
        std::filesystem::remove_all(dir, ec);
      }
    } remove{dir};
    const std::string path = dir + "/flight.kmz";
    if (auto s = PackToKmz(*wpml, path); !s) {
      return Fail(std::move(s.error()), "failed to pack WPML to KMZ");
    }
    auto md5 = ComputeFileHash(path);
    if (!md5) {
      return Fail(std::move(md5.error()), "failed to compute KMZ file hash");
    }
    // The object is named by the hash of its bytes. Storing the same document twice thus writes
    // the same content to the same key, and the MD5 returned is all that is needed to find it
    // again.
    if (auto put = client_->FPutObject(ctx, cfg_.BucketName, KmzKey(*md5), path, {}); !put) {
      return Fail(std::move(put.error()), "failed to put KMZ file in bucket");
    }
    log_.debug("KMZ file stored", {{"md5", *md5}});
    return md5;
  }

  tarvo::Result<FileEndpoint> GetKmzFileUrl(const Context& ctx, const std::string& md5) override {
    const auto log = log_.with({{"md5", md5}});
    log.debug("serving KMZ file url...");
    // The hash becomes part of an object key, so anything not in MD5 form is refused before a key
    // is built.
    if (!areas::ValidMD5(md5)) {
      return Fail("invalid md5");
    }
    auto url = client_->PresignedGetObject(ctx, cfg_.BucketName, KmzKey(md5),
                                           std::chrono::seconds(cfg_.UrlExpirySeconds), {});
    if (!url) {
      return Fail(std::move(url.error()), "failed to get presigned URL");
    }
    log.debug("KMZ file url served", {{"url", *url}});
    return FileEndpoint{.URL = std::move(*url), .Fingerprint = md5};
  }

  tarvo::Result<std::string> GetWpmlFile(const Context& ctx, const std::string& md5) override {
    const auto log = log_.with({{"md5", md5}});
    log.debug("getting WPML file...");
    if (!areas::ValidMD5(md5)) {
      return Fail("invalid md5");
    }
    auto object = client_->GetObject(ctx, cfg_.BucketName, KmzKey(md5), {});
    if (!object) {
      return Fail(std::move(object.error()), "failed to get WPML file");
    }
    // Declared right after the object is known to exist, so it is closed on each return below. The
    // reader callback uses the same object and is finished before then.
    const Closer closer{**object};
    auto info = (*object)->Stat();
    if (!info) {
      return Fail(std::move(info.error()), "failed to get WPML file size");
    }
    objectstorage::MinioObject& obj = **object;
    // The extractor gets random access through ReadAt and the object's size, so it can read just
    // the parts it needs instead of a whole archive. MaxWpmlBytes limits the size of the document
    // that comes out.
    auto wpml = ExtractWpmlFromKmz(
        [&obj](char* buf, std::size_t n, std::int64_t offset) { return obj.ReadAt(buf, n, offset); }, info->Size,
        options_.MaxWpmlBytes);
    if (!wpml) {
      return Fail(std::move(wpml.error()), "failed to extract WPML file from KMZ");
    }
    log.debug("completed getting wpml file");
    return wpml;
  }

  tarvo::Status StoreStartFlightRequest(const Context& ctx, const StartFlightRequest& request) {
    const auto log = log_.with({{"flightId", request.FlightId}});
    log.debug("storing flight request file...");
    StartFlightRequest reduced;
    reduced.FlightId = request.FlightId;
    reduced.FlightParams = request.FlightParams;
    // Only the hash is written, never the document: the content already lies under its own key,
    // and the record stays well within the size that ReadRecord accepts.
    reduced.WpmlFile = File{.MD5 = request.WpmlFile ? request.WpmlFile->MD5 : std::string(), .Data = std::nullopt};
    if (request.CustomFlightAreas) {
      reduced.CustomFlightAreas = File{.MD5 = request.CustomFlightAreas->MD5, .Data = std::nullopt};
    }
    reduced.StartBreakpoint = request.StartBreakpoint;
    std::string body;
    try {
      body = OrderedForm(reduced).dump();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to encode flight request");
    }
    if (auto put = client_->PutObject(ctx, cfg_.BucketName, TaskKey(request.FlightId), body, {}); !put) {
      return Fail(std::move(put.error()), "failed to put flight request file in bucket");
    }
    log.debug("flight request file stored");
    return Ok();
  }

  // The object's JSON; the store's not-found error as the decoder's cause.
  tarvo::Result<json> ReadRecord(const Context& ctx, const std::string& key, const char* getText,
                                 const char* decodeText) {
    auto object = client_->GetObject(ctx, cfg_.BucketName, key, {});
    if (!object) {
      // A missing object is reported with the decode text, any other failure with the get text.
      // The not-found kind stays inside, and GetFlightInfo tests for it.
      if (object.error().is(objectstorage::ErrObjectNotFound)) {
        return Fail(std::move(object.error()), "{}", decodeText);
      }
      return Fail(std::move(object.error()), "{}", getText);
    }
    const Closer closer{**object};
    std::string body;
    std::array<char, 16 * 1024> buf{};
    for (;;) {
      auto got = (*object)->Read(buf.data(), buf.size());
      if (!got) {
        return Fail(std::move(got.error()), "{}", decodeText);
      }
      // A read of 0 bytes marks the end of the object.
      if (*got == 0) {
        break;
      }
      body.append(buf.data(), *got);
      // Checked after each append, so the body can pass the 4 MiB limit by at most one 16 KiB
      // buffer before reading stops.
      if (body.size() > kMaxRecordBytes) {
        return Fail(Error("object too large"), "{}", decodeText);
      }
    }
    // The store's object: outside text.
    auto parsed = canonical_json::Parse(body);
    if (!parsed) {
      return Fail(Error("not JSON"), "{}", decodeText);
    }
    return std::move(*parsed);
  }

  tarvo::Result<StartFlightRequest> GetFlightRequest(const Context& ctx, const std::string& flightId) override {
    const auto log = log_.with({{"flightId", flightId}});
    log.info("getting flight request file...");
    // The id becomes part of the key, and it can come from the dock or from a caller. Refusing
    // other forms here keeps the lookup inside the task directory.
    if (!areas::ValidFlightId(flightId)) {
      return Fail("invalid flightId");
    }
    auto j = ReadRecord(ctx, TaskKey(flightId), "failed to get flight request file", "failed to decode flight request");
    if (!j) {
      return Fail(std::move(j.error()));
    }
    StartFlightRequest r;
    // The body is valid JSON by now, but a field of the wrong type still makes the conversion
    // throw.
    try {
      r = j->get<StartFlightRequest>();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to decode flight request");
    }
    log.debug("completed getting flight request file");
    return r;
  }

  tarvo::Status StoreFlightResult(const Context& ctx, const FlightResult& result) {
    if (result.FlightId.empty()) {
      return Fail("failed to store flight results, flight ID is unknown");
    }
    // The flight comes from the dock and names an object.
    if (!areas::ValidFlightId(result.FlightId)) {
      return Fail("invalid flightId");
    }
    const auto log = log_.with({{"flightId", result.FlightId}});
    log.debug("storing flight result file...");
    std::string body;
    try {
      body = OrderedForm(result).dump();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to encode flight result");
    }
    if (auto put = client_->PutObject(ctx, cfg_.BucketName, ResultKey(result.FlightId), body, {}); !put) {
      return Fail(std::move(put.error()), "failed to put flight result file in bucket");
    }
    log.debug("flight result file stored");
    return Ok();
  }

  tarvo::Result<FlightResult> GetFlightResult(const Context& ctx, const std::string& flightId) override {
    const auto log = log_.with({{"flightId", flightId}});
    log.info("getting flight result file...");
    if (!areas::ValidFlightId(flightId)) {
      return Fail("invalid flightId");
    }
    auto j = ReadRecord(ctx, ResultKey(flightId), "failed to get flight result file", "failed to decode flight result");
    if (!j) {
      return Fail(std::move(j.error()));
    }
    FlightResult r;
    try {
      r = j->get<FlightResult>();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to decode flight result");
    }
    log.debug("completed getting flight result file");
    return r;
  }

  tarvo::Result<std::string> LookupLatestFlightId(const Context& ctx) override {
    log_.debug("looking for latest flight ID...");
    // Both start values matter when nothing is listed: kept stays empty, and ContinueFlight takes
    // an empty id to mean that no flight is known. The starting time is the epoch, so an object
    // dated later than that replaces it.
    std::string kept;
    std::chrono::system_clock::time_point latest{};
    auto listed = client_->ListObjects(ctx, cfg_.BucketName, {.Prefix = Prefixed(kTaskDir), .StartAfter = {}, .MaxKeys = 0},
                                       [&](const objectstorage::ObjectInfo& info) {
                                         // Of equal times the first listed stays.
                                         if (info.LastModified > latest) {
                                           latest = info.LastModified;
                                           kept = info.Key;
                                         }
                                         return true;
                                       });
    if (!listed) {
      return Fail(std::move(listed.error()), "failed to list objects");
    }
    // Turns the object key back into the flight id, so it has to match the way TaskKey builds
    // keys, prefix included.
    std::string flightId = FlightIdFromFlightRequestObjectKey(kept, cfg_.ObjectPrefix);
    log_.debug("finished looking for latest flight ID", {{"flightId", flightId}});
    return flightId;
  }

 private:
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<objectstorage::Client> client_;
  const std::shared_ptr<simulation::Manager> simulator_;
  const std::shared_ptr<system::Manager> system_;
  const std::shared_ptr<cameras::Manager> cameras_;
  const Config cfg_;
  const std::shared_ptr<areas::Manager> areas_;
  const Options options_;
  core::Mutex ctxLock_;
  Context ctx_ TARVO_GUARDED_BY(ctxLock_);
  WaitGroup handlers_;
  core::SharedMutex statusLock_;
  MissionStatus status_ TARVO_GUARDED_BY(statusLock_);
  core::SharedMutex flightIdLock_;
  std::string flightId_ TARVO_GUARDED_BY(flightIdLock_);
  core::Mutex flightLocksMapLock_;
  std::map<std::string, std::unique_ptr<core::Mutex>> flightStorageLocks_ TARVO_GUARDED_BY(flightLocksMapLock_);
  core::WeakFactory<managerImp> weak_{this};  // last: invalidated first
};

}  // namespace

// For the project p and the callsign c this gives "p/c". Prefixed adds the slash that follows.
std::string DefaultObjectPrefix(shared::Component& cmpt) { return cmpt.GetProjectID() + "/" + cmpt.GetCallsign(); }

namespace {

const settings::Spec<Config>& SectionSpec() {
  // A fraction of a day reads as 0 days here.
  static const auto spec = section::BucketSection<Config>(0, static_cast<double>(kMaxUrlExpirySeconds));
  return spec;
}

}  // namespace

Config Configure(shared::Component& cmpt, const json& settings) {
  const logging::Logger log = cmpt.GetLogger("wayline");
  log.debug("starting parsing 'wayline' configuration...");
  Config cfg;
  cfg.ObjectPrefix = DefaultObjectPrefix(cmpt);
  // find is used only on an object. Settings that are not an object, lack "wayline" or hold
  // something other than an object under it all lead to the defaults: {"wayline": 5} is treated
  // like {}.
  auto section = settings.is_object() ? settings.find("wayline") : settings.end();
  if (!settings.is_object() || section == settings.end() || !section->is_object()) {
    log.info("no 'wayline' settings specified in agent settings; using defaults", {{"cfg", CfgField(cfg)}});
    return cfg;
  }
  // Decoding starts from the config that already holds the defaults, so the prefix set above stays
  // unless the section gives its own.
  auto decoded = SectionSpec().DecodeOnto(*section, std::move(cfg), log);
  cfg = std::move(decoded.value);
  if (decoded.given("objectPrefix")) {
    // Prefixed adds its own slash, so those at the ends are removed: "/a/b/" becomes "a/b", and a
    // lone "/" becomes empty, which puts the keys at the top of the bucket.
    cfg.ObjectPrefix = std::string(strings::Trim(cfg.ObjectPrefix, "/"));
  }
  log.debug("finished parsing 'wayline' configuration...");
  log.trace("parsed 'wayline' configuration", {{"cfg", CfgField(cfg)}});
  return cfg;
}

// The simulator, system, cameras and areas managers may be null, and the code checks each before
// use. The component, router and client are used without such a check and must be given.
std::unique_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, std::shared_ptr<objectstorage::Client> client,
                             std::shared_ptr<simulation::Manager> simulator, std::shared_ptr<system::Manager> sys,
                             std::shared_ptr<cameras::Manager> cameras, std::shared_ptr<areas::Manager> areas,
                             Options options) {
  return std::make_unique<managerImp>(cfg, std::move(cmpt), std::move(router), std::move(client), std::move(simulator),
                                      std::move(sys), std::move(cameras), std::move(areas), options);
}

}  // namespace tarvo::dji::wayline
