/*
 * Plays the dock in a wayline mission: a scripted prepare service fetches the archive and records
 * the outcome, and separate calls publish progress and ask for a flight's mission file. The
 * recorder is shared between the script, which adds to it after each reply, and the test, which
 * reads copies from it. Progress data is built apart from its publishing, so a test can alter it
 * in between.
 */
#include "testing/dji/dock_double_wayline.h"

#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "testing/dji/dock_double_areas.h"

namespace tarvo::dji::testing {

namespace {

// The mutex lets the test read the list while a download's result is being added.
class Recorder final : public MissionRecorder {
 public:
  std::vector<PreparedMission> Prepared() const override {
    const core::MutexLock lock(mu_);
    return prepared_;
  }
  void Add(PreparedMission m) {
    const core::MutexLock lock(mu_);
    prepared_.push_back(std::move(m));
  }

 private:
  mutable core::Mutex mu_;
  std::vector<PreparedMission> prepared_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<MissionRecorder> ScriptMissionDownloads(DockDouble& dock) {
  auto recorder = std::make_shared<Recorder>();
  ServiceScript script;
  // The callback holds its own reference to the recorder, so downloads can still be recorded after
  // the test has dropped the returned pointer.
  script.AfterReply = [recorder](const nlohmann::json& data) {
    PreparedMission m;
    m.FlightId = data.value("flight_id", "");
    // A missing or non-object "file" leaves Url and Fingerprint empty; the download is still tried
    // and the mission is still recorded.
    if (auto file = data.find("file"); file != data.end() && file->is_object()) {
      m.Url = file->value("url", "");
      m.Fingerprint = file->value("fingerprint", "");
    }
    auto got = DownloadWithCurl(m.Url);
    if (got) {
      m.Archive = std::move(*got);
      // The hash is taken from m.Archive because the bytes have just been moved out of got. It is
      // stored beside the fingerprint, and comparing the two is left to the reader of the record.
      m.Md5 = strings::Md5Hex(m.Archive);
    } else {
      m.Error = got.error().what();
    }
    recorder->Add(std::move(m));
  };
  dock.Script("flighttask_prepare", std::move(script));
  return recorder;
}

nlohmann::json MissionProgressData(const std::string& flightId, const std::string& status, int percent,
                                   const std::optional<nlohmann::json>& breakpoint, std::optional<int> result,
                                   int mediaCount) {
  // The waypoint index is derived from the percentage by integer division: 45 percent gives 4, and
  // 100 gives 10.
  nlohmann::json ext = {{"current_waypoint_index", percent / 10},
                        {"media_count", mediaCount},
                        {"track_id", "track-" + flightId},
                        {"flight_id", flightId}};
  if (breakpoint) {
    ext["break_point"] = *breakpoint;
  }
  nlohmann::json data = {
      {"output", {{"ext", ext}, {"status", status}, {"progress", {{"current_step", 21}, {"percent", percent}}}}}};
  if (result) {
    data["result"] = *result;
  }
  return data;
}

Status PublishMissionProgress(DockDouble& dock, const nlohmann::json& data) {
  auto tid = dock.PublishEvent("flighttask_progress", data, 0);
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  return Ok();
}

Result<nlohmann::json> RequestMissionResource(DockDouble& dock, const std::string& flightId,
                                              std::chrono::milliseconds within) {
  auto tid = dock.PublishRequest("flighttask_resource_get", {{"flight_id", flightId}});
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  auto reply = dock.WaitFor("/requests_reply", [&](const Received& r) { return r.Json().value("tid", "") == *tid; },
                            within);
  if (!reply) {
    return Fail("no reply to flighttask_resource_get");
  }
  // A reply without "data" gives a JSON null as a success, which differs from the error for no
  // reply.
  return reply->Json().value("data", nlohmann::json());
}

}  // namespace tarvo::dji::testing
