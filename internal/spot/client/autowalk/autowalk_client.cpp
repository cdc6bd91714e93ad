/*
 * Keeps a map and a mission of the same name together by driving two other clients, one for graphs
 * and one for missions. A service request enters through the handler built in OfferServices, which
 * checks the body and calls the operation of its table row; that operation works on the map first
 * and the mission second, and returns the first failure it meets. Which names count as saved is
 * worked out afresh from both stores at each use, and that one answer feeds both the published
 * list and the check made before an upload or a delete by name.
 */
#include "internal/spot/client/autowalk/autowalk_client.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/periodic.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;

// Keeps no record of autowalks: the fields are the collaborators and settings fixed at
// construction, plus the weak handle factory for the service handlers.
class DefaultAutowalkClient final : public AutowalkClient {
 public:
  DefaultAutowalkClient(MissionClient* missions, GraphNavClient* graphnav,
                        std::shared_ptr<SpotSourcer> sourcer, std::chrono::nanoseconds period, logging::Logger log)
      : missions_(std::move(missions)),
        graphnav_(std::move(graphnav)),
        sourcer_(std::move(sourcer)),
        publish_period_(period),
        log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultAutowalkClient() override { weak_.Invalidate(); }

  // Succeeds whatever the collaborators are; a null sourcer is dealt with by the due condition in
  // PublishListOfSavedAutowalks instead.
  Status VerifyCallbacks() override { return Ok(); }

  // Does not ask EnsureSaved, since the name may be new to the disk. A failed map ends the call
  // before the mission is requested.
  Status DownloadAutowalkAndWriteToDisk(const Context& ctx, const std::string& name) override {
    log_.info("downloading autowalk and writing to disk...", {{"autowalkName", name}});
    if (auto map = graphnav_->DownloadFullGraphAndWriteToDisk(ctx, name); !map) {
      log_.error("error downloading full graph and writing to disk", {{"err", map.error()}});
      return map;
    }
    // When this fails the map is already on disk, but SavedAutowalks leaves the name out unless a
    // mission of that name was stored earlier.
    if (auto mission = missions_->DownloadMissionFromSpotAndWriteToDisk(ctx, name); !mission) {
      log_.error("error downloading mission from spot and writing to disk", {{"err", mission.error()}});
      return mission;
    }
    log_.info("successfully downloaded autowalk and wrote to disk", {{"autowalkName", name}});
    return Ok();
  }

  Status ReadAutowalkFromDiskAndUpload(const Context& ctx, const std::string& name) override {
    log_.info("reading autowalk from disk and uploading...", {{"autowalkName", name}});
    // Checked before the robot is touched, so a name with only one half stored leaves the robot's
    // map and mission as they were.
    if (auto saved = EnsureSaved(name); !saved) {
      return saved;
    }
    if (auto map = graphnav_->ReadGraphFromDiskAndUploadToSpot(ctx, name, false); !map) {
      log_.error("error reading graph from disk and uploading to spot", {{"err", map.error()}});
      return map;
    }
    // Sent only once the map is on the robot; a failed map upload returns above and the mission is
    // not sent.
    if (auto mission = missions_->ReadMissionFromDiskAndUploadToSpot(ctx, name); !mission) {
      log_.error("error reading mission from disk and uploading to spot", {{"err", mission.error()}});
      return mission;
    }
    log_.info("successfully read autowalk from disk and uploaded", {{"autowalkName", name}});
    return Ok();
  }

  Status DeleteAutowalkFromDisk(const std::string& name) override {
    log_.info("deleting autowalk from disk...", {{"autowalkName", name}});
    // A name that lacks either half is refused here, so this method does not remove a lone map or
    // a lone mission; DeleteAllAutowalksFromDisk does.
    if (auto saved = EnsureSaved(name); !saved) {
      return saved;
    }
    if (auto map = graphnav_->DeleteGraphFromDisk(name); !map) {
      log_.error("error deleting graph from disk", {{"err", map.error()}, {"autowalkName", name}});
      return map;
    }
    if (auto mission = missions_->DeleteMissionFromDisk(name); !mission) {
      log_.error("error deleting mission from disk", {{"err", mission.error()}, {"autowalkName", name}});
      return mission;
    }
    log_.info("successfully deleted autowalk from disk", {{"autowalkName", name}});
    return Ok();
  }

  // Makes no pairing check, so it empties both stores whatever they hold. If deleting the maps
  // fails, the missions are left alone.
  Status DeleteAllAutowalksFromDisk() override {
    log_.info("deleting all autowalks from disk...");
    if (auto maps = graphnav_->DeleteAllGraphsFromDisk(); !maps) {
      log_.error("error deleting all graphs from disk", {{"err", maps.error()}});
      return maps;
    }
    if (auto missions = missions_->DeleteAllMissionsFromDisk(); !missions) {
      log_.error("error deleting all missions from disk", {{"err", missions.error()}});
      return missions;
    }
    log_.info("successfully deleted all autowalks from disk");
    return Ok();
  }

  // These four forward to the mission client. The services do not pass through them: their table
  // rows in OfferServices call missions_ directly, so a change of behaviour here must be made
  // there too.
  Status PlayAutowalk(const Context& ctx) override { return missions_->PlayMission(ctx, std::nullopt); }
  Status RestartAutowalk(const Context& ctx) override { return missions_->RestartMission(ctx, std::nullopt); }
  Status StopAutowalk(const Context& ctx) override { return missions_->StopMission(ctx); }
  Status PauseAutowalk(const Context& ctx) override { return missions_->PauseMission(ctx); }

  // Blocks its caller until ctx ends, so it needs a task of its own.
  void PublishListOfSavedAutowalks(const Context& ctx) override {
    const core::PeriodicTask publish(
        ctx, "autowalk-list", publish_period_,
        [this](const Context&) {
          // Starts as an array because a default json value is null; with nothing saved the
          // message is then {"autowalks": []}.
          json list = json::array();
          for (const auto& [name, id] : SavedAutowalks()) {
            list.push_back(json{{"name", name}, {"id", id}});
          }
          // The pointer is not checked here because the due condition below holds the task back
          // when there is no sourcer.
          sourcer_->SendPlainValue(kSavedAutowalksTopic, json{{"autowalks", std::move(list)}});
        },
        core::PeriodicTask::Options{.due = [this] { return sourcer_ != nullptr; }});
    // Keeps the periodic task in scope; returning at once would destroy it.
    ctx.wait();
  }

  void OfferServices(integration::Face& face) override;

 private:
  // The stored missions, in their list's order, whose name is also a
  // stored map's.
  std::vector<std::pair<std::string, std::int64_t>> SavedAutowalks() const {
    // Read once before the loop, so that every mission is compared with the same list of maps.
    // With maps "both" and "map-only" and missions "both" and "mission-only", the result is "both"
    // alone, with the id of its mission.
    const auto maps = graphnav_->GetStoredGraphNames();
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& mission : missions_->GetStoredMissionInfo()) {
      if (std::find(maps.begin(), maps.end(), mission.MissionName) != maps.end()) {
        out.emplace_back(mission.MissionName, mission.MissionID);
      }
    }
    return out;
  }

  // Matches the whole name exactly and logs the refusal itself, so callers return the status
  // without logging it again.
  Status EnsureSaved(const std::string& name) const {
    const auto saved = SavedAutowalks();
    const bool found =
        std::any_of(saved.begin(), saved.end(), [&](const auto& entry) { return entry.first == name; });
    if (!found) {
      Error err(fmt::format("specified autowalk is not saved to disk: {}", name));
      // Must come before the return, which moves err away.
      log_.error(err.what(), {{"autowalkName", name}});
      return Fail(std::move(err));
    }
    return Ok();
  }

  // Borrowed, as is graphnav_: this class does not delete them, so both must outlive it.
  MissionClient* const missions_;
  GraphNavClient* const graphnav_;
  // May be null, in which case no list is published.
  const std::shared_ptr<SpotSourcer> sourcer_;
  const std::chrono::nanoseconds publish_period_;
  const logging::Logger log_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultAutowalkClient> weak_{this};
};

// Describes the services as a table and gives them all one handler body, so request checks,
// progress and error wrapping are the same for each.
void DefaultAutowalkClient::OfferServices(integration::Face& face) {
  using Op = std::function<Status(DefaultAutowalkClient&, const Context&, const std::string&)>;
  struct Row {
    const char* name;
    // True when the body must carry autowalkName. When false the body is not read, so any payload
    // is accepted.
    bool named;
    const char* progress;
    const char* outer;
    // Gets the client as an argument rather than capturing it, so that it runs on the object the
    // weak handle yielded for this call.
    Op op;
  };
  // The order of the rows is the order in which the services are offered, and the tests compare
  // it.
  const Row rows[] = {
      {"autowalk/downloadAutowalkAndWriteToDisk", true, "downloading autowalk and writing to disk...",
       "error downloading autowalk and writing to disk",
       [](DefaultAutowalkClient& self, const Context& ctx, const std::string& name) {
         return self.DownloadAutowalkAndWriteToDisk(ctx, name);
       }},
      {"autowalk/readAutowalkFromDiskAndUpload", true, "reading autowalk from disk and uploading...",
       "error reading autowalk from disk and uploading",
       [](DefaultAutowalkClient& self, const Context& ctx, const std::string& name) {
         return self.ReadAutowalkFromDiskAndUpload(ctx, name);
       }},
      {"autowalk/startAutowalk", false, "playing autowalk...", "error playing autowalk",
       [](DefaultAutowalkClient& self, const Context& ctx, const std::string&) {
         return self.missions_->PlayMission(ctx, std::nullopt);
       }},
      {"autowalk/restartAutowalk", false, "restarting autowalk...", "error restarting autowalk",
       [](DefaultAutowalkClient& self, const Context& ctx, const std::string&) {
         return self.missions_->RestartMission(ctx, std::nullopt);
       }},
      {"autowalk/stopAutowalk", false, "stopping autowalk...", "error stopping autowalk",
       [](DefaultAutowalkClient& self, const Context& ctx, const std::string&) {
         return self.missions_->StopMission(ctx);
       }},
      {"autowalk/pauseAutowalk", false, "pausing autowalk...", "error pausing autowalk",
       [](DefaultAutowalkClient& self, const Context& ctx, const std::string&) {
         return self.missions_->PauseMission(ctx);
       }},
      {"autowalk/deleteAutowalkFromDisk", true, "deleting autowalk from disk...", "error deleting autowalk from disk",
       [](DefaultAutowalkClient& self, const Context&, const std::string& name) {
         return self.DeleteAutowalkFromDisk(name);
       }},
      {"autowalk/deleteAllAutowalksFromDisk", false, "deleting all autowalks from disk...",
       "error deleting all autowalks from disk",
       [](DefaultAutowalkClient& self, const Context&, const std::string&) {
         return self.DeleteAllAutowalksFromDisk();
       }},
  };
  // Each handler captures a copy of its row, because the table is gone once this function returns.
  // The text pointers in the copy stay valid, as they point to string literals.
  for (const Row& row : rows) {
    // The schema names the parameter but does not mark it as required; the handler enforces that.
    const json properties = row.named ? json{{"autowalkName", {{"type", "string"}}}} : json::object();
    OfferService(face, this, row.name, Document(json{{"type", "object"}, {"properties", properties}}.dump()),
                 Document(json{{"type", "object"}, {"properties", json::object()}}.dump()),
                 CallHandler(
                     weak_.GetWeak(),
                     [row](DefaultAutowalkClient& self, const integration::ServiceCall& call) {
                       auto helper = call.Reporter();
                       helper->StartProgress();
                       helper->SetProgressMessage(row.progress);
                       std::string name;
                       if (row.named) {
                         const std::string payload = call.Payload();
                         if (payload.empty()) {
                           helper->ReportErrorS("invalid request");
                           return;
                         }
                         json body = canonical_json::ParseOrDiscarded(payload);
                         // A JSON null counts as an empty object, so the body "null" is answered
                         // with the missing parameter message and not with the unmarshal one.
                         if (body.is_null()) {
                           body = json::object();
                         }
                         // Catches text that does not parse, such as "[", and valid JSON of
                         // another kind, such as an array or a number.
                         if (body.is_discarded() || !body.is_object()) {
                           helper->ReportErrorS("failed to unmarshal request");
                           return;
                         }
                         const auto it = body.find("autowalkName");
                         // The type is tested before get, which throws for a value that is not a
                         // string. An empty string passes and is left to the operation to refuse.
                         if (it == body.end() || !it->is_string()) {
                           helper->ReportErrorS("missing autowalkName parameter");
                           return;
                         }
                         name = it->get<std::string>();
                       }
                       const Status done = row.op(self, call.Ctx(), name);
                       // Progress ends before the final answer, on success and failure alike.
                       helper->StopProgress();
                       if (!done) {
                         // Puts the row's text in front of the cause, for example "error deleting
                         // autowalk from disk: specified autowalk is not saved to disk: x".
                         helper->ReportError(Error(row.outer, done.error()));
                         return;
                       }
                       helper->ReportResult("");
                     },
                     "autowalk client is gone"));
  }
}

}  // namespace

// The caller keeps ownership of missions and graphnav and must destroy the returned client before
// them.
std::unique_ptr<AutowalkClient> NewAutowalkClient(MissionClient* missions,
                                                  GraphNavClient* graphnav,
                                                  std::shared_ptr<SpotSourcer> sourcer,
                                                  std::chrono::nanoseconds publish_period, logging::Logger log) {
  return std::make_unique<DefaultAutowalkClient>(std::move(missions), std::move(graphnav), std::move(sourcer),
                                                 publish_period, std::move(log));
}

TopicSchemas AutowalkTopics() {
  using namespace schema_parts;
  // Mirrors the message built in PublishListOfSavedAutowalks; a field changed in one has to change
  // in the other.
  return {{std::string(kSavedAutowalksTopic),
           Object({{"autowalks", ArrayOf(Object({{"name", Type("string")}, {"id", Type("integer")}}))}})}};
}

}  // namespace tarvo::spot
