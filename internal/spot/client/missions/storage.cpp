// Missions on the agent's disk and their transfers: the chunked download
// and upload, the stored records in the group "missions", the list of
// stored missions and its publication, and the Autowalk a mission carries.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/core/clock.h"
#include "corelib/core/periodic.h"
#include "corelib/strings/strings.h"
#include "internal/spot/client/missions/mission_impl.h"
#include "internal/spot/client/services/config_items.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;

// A transfer stream ends under this limit whatever the caller's context,
// so a stalled link cannot hold a service call for ever.
constexpr std::chrono::seconds kMissionStreamLimit{60};

// Ends a stream's call on every path; the caller's context cancels it.
class StreamCall {
 public:
  // The cancel callback is registered after PrepareCall has set up call_, and it reaches call_
  // through this object. link_ is declared below call_, so it is destroyed first and the
  // registration's handle goes before the context the callback touches.
  explicit StreamCall(const Context& ctx) {
    PrepareCall(ctx, call_, kMissionStreamLimit);
    link_ = ctx.on_cancel([this] { call_.TryCancel(); });
  }
  // Copying is ruled out because the registered callback holds this object's own address; a copy
  // would leave it pointing at the original's call.
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
  grpc::ClientContext* get() { return &call_; }

 private:
  grpc::ClientContext call_;
  CancelCallback link_;
};

// Turns the end of the upload's reply stream into an error that always has a cause. FinishCall
// judges the status together with the caller's context; should it find nothing wrong, "EOF" stands
// in. The nullptr means no redial client is told, since by this point the request has already been
// sent.
Error StreamFailure(const Context& ctx, const grpc::Status& status) {
  Status finished = FinishCall(ctx, status, nullptr);
  return finished ? Error("EOF") : std::move(finished.error());
}

// "missionID": an integer as it is, a float (its form after a reload from
// the file) truncated toward zero.
Result<std::int64_t> MissionIDFromJSON(const json& entry) {
  const auto it = entry.find("missionID");
  if (it == entry.end()) {
    return Fail("no missionID in config");
  }
  if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  // The bounds lie just inside the range of a 64-bit integer (about 9.22e18), because casting a
  // double outside that range is undefined in C++. So 42.0 gives 42 and -3.7 gives -3, while an
  // infinity, a NaN or 1e19 falls through to the error below. A number held as text, such as "42",
  // also ends there.
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v >= -9.2e18 && v <= 9.2e18) {
      return static_cast<std::int64_t>(std::trunc(v));
    }
  }
  return Fail("failed to convert interface to integer");
}

// The model is optional in a record: absent, not a string or unreadable, it yields nullptr and the
// mission is still listed. Only text that fails to parse is logged as an error. The value is a
// JSON text held inside a JSON string, as WriteMissionToDisk stores it, and so needs its own
// unmarshalling.
std::shared_ptr<const SpotModel> SpotModelFromJSON(const json& entry, const logging::Logger& log) {
  const auto it = entry.find("spotModel");
  if (it == entry.end() || !it->is_string()) {
    log.debug("no spot model info found in mission disk file; ignoring");
    return nullptr;
  }
  auto model = UnmarshalSpotModel(it->get<std::string>());
  if (!model) {
    log.error("failed to unmarshal spot model info from disk storage", {{"err", model.error()}});
    return nullptr;
  }
  return std::make_shared<const SpotModel>(std::move(*model));
}

}  // namespace

// A serialised protobuf is arbitrary bytes, which a JSON string cannot carry, so the root goes
// into the record as base64.
Result<std::string> MarshalRootNodeAndEncodeToBase64String(const mission_api::Node& root) {
  std::string bytes;
  if (!root.SerializeToString(&bytes)) {
    return Fail("failed to marshal root node");
  }
  return strings::Base64Encode(bytes);
}

// The reverse of the function above. The two steps fail separately: text that is no base64 passes
// on the decoder's error, while good base64 around bytes that are no Node reports the wire-format
// error.
Result<mission_api::Node> DecodeBase64StringAndUnmarshalToRootNode(std::string_view text) {
  auto bytes = strings::Base64Decode(text);
  if (!bytes) {
    return Fail(std::move(bytes.error()));
  }
  mission_api::Node root;
  if (!root.ParseFromString(*bytes)) {
    return Fail("failed to unmarshal root node: proto: cannot parse invalid wire-format data");
  }
  return root;
}

json StoredMissionInfoJSON(const StoredMissionInfo& info) {
  json out{{"mission_name", info.MissionName}, {"mission_id", info.MissionID}};
  // The marshalled model is parsed again so that it nests as an object under "spot_model", not as
  // a quoted string as in the disk record. Without a model, or when marshalling fails, the key is
  // left out and the name and ID are still published.
  if (info.Model != nullptr) {
    auto text = MarshalSpotModel(*info.Model);
    if (text) {
      out["spot_model"] = json::parse(*text);
    }
  }
  return out;
}

Result<json> DefaultMissionClient::GetConfigItems() { return ReadConfigItems(config_group_.get(), log_); }

Status DefaultMissionClient::SetConfigItems(const json& items) {
  return WriteConfigItems(*config_group_, items, log_, "error setting configitems");
}

// Stores one mission under its name in two stages: rewrite "configitems" under disk_write_lock_,
// then rebuild the list in memory from what was stored. A record already held under the same name
// is replaced, which is how an upload refreshes the mission's ID.
Status DefaultMissionClient::WriteMissionToDisk(const mission_api::Node& root, std::int64_t id,
                                                const std::string& name) {
  {
    // Every write reads, changes and rewrites the whole "configitems": one
    // at a time, so none loses another's mission.
    core::MutexLock writing(disk_write_lock_);
    auto items = GetConfigItems();
    if (!items) {
      log_.trace("no config items saved to disk; creating a new config items entry");
      items = json::object();
    }
    // The lambda gathers marshalling and storing into one Status, so that each way of failing
    // reaches the log line below. The items are changed only after both texts exist, and a
    // marshalling failure therefore leaves the stored group as it was.
    Status stored = [&]() -> Status {
      auto text = MarshalRootNodeAndEncodeToBase64String(root);
      if (!text) {
        log_.error("failed to marshal root node", {{"err", text.error()}});
        return Fail(std::move(text.error()));
      }
      // The model comes from the client as it is now, not from any earlier record of this mission.
      // Storing again after an upload thus also renews the record's "spotModel".
      auto model = MarshalSpotModel(GetSpotModel());
      if (!model) {
        log_.error("failed to marshal spot model info", {{"err", model.error()}});
        return Fail(std::move(model.error()));
      }
      (*items)[name] = json{{"rootNode", std::move(*text)}, {"missionID", id}, {"spotModel", std::move(*model)}};
      return SetConfigItems(*items);
    }();
    if (!stored) {
      log_.error("failed to marshal mission and set config values", {{"err", stored.error()}});
      return stored;
    }
  }
  log_.info("successfully wrote mission to disk");
  // Runs after the block above has released disk_write_lock_, so the two locks are not nested
  // here. The record is stored by now: an error returned from this step concerns the list in
  // memory.
  if (auto updated = UpdateStoredMissionInfo(); !updated) {
    log_.error("failed to update stored mission info", {{"err", updated.error()}});
    return updated;
  }
  return Ok();
}

// Fetches one record and rebuilds what an upload needs, the ID and the root node. "spotModel" is
// not looked at, so a damaged model does not stop a mission from being read.
Result<DefaultMissionClient::StoredMission> DefaultMissionClient::ReadMissionFromDisk(const std::string& name) {
  auto items = GetConfigItems();
  if (!items) {
    return Fail(std::move(items.error()));
  }
  const auto entry = items->find(name);
  // The check for an object comes before the field lookups; an entry of another type under this
  // name is reported just like a missing one.
  if (entry == items->end() || !entry->is_object()) {
    return Fail("unable to get specified mission from missions storage file: {}", name);
  }
  StoredMission stored;
  auto id = MissionIDFromJSON(*entry);
  if (!id) {
    log_.error("error getting missionID from mission config on attempting to read from disk",
               {{"err", id.error()}, {"missionName", name}});
    return Fail(std::move(id.error()));
  }
  stored.id = *id;
  const auto text = entry->find("rootNode");
  if (text == entry->end() || !text->is_string()) {
    return Fail("unable to get rootNode from missions storage file");
  }
  auto bytes = strings::Base64Decode(text->get<std::string>());
  if (!bytes) {
    log_.error("error decoding base64 encoded root node string", {{"err", bytes.error()}});
    return Fail(std::move(bytes.error()));
  }
  if (!stored.root.ParseFromString(*bytes)) {
    Error err("proto: cannot parse invalid wire-format data");
    log_.error("error unmarshalling root node", {{"err", err}});
    return Fail(std::move(err));
  }
  return stored;
}

// Rebuilds both lists from the stored items and swaps them in at the end. The first entry that
// fails stops the rebuild, and the former lists then stay in place whole. Root nodes are not
// decoded here, so a record with an unreadable "rootNode" is still listed.
Status DefaultMissionClient::UpdateStoredMissionInfo() {
  // Held from before the read until the swap, so rebuilds run one at a time. Each writer rebuilds
  // after its own write: with writers A and B, whichever rebuild comes last reads items that hold
  // both missions, and an older reading cannot overwrite a newer list.
  core::WriterLock held(mission_storage_lock_);
  auto items = GetConfigItems();
  if (!items) {
    return Fail(std::move(items.error()));
  }
  std::vector<std::string> names;
  std::vector<StoredMissionInfo> infos;
  for (const auto& [name, entry] : items->items()) {
    Status extracted = [&]() -> Status {
      if (!entry.is_object()) {
        return Fail("unable to get specified mission from missions storage file: {}", name);
      }
      StoredMissionInfo info;
      info.MissionName = name;
      info.Model = SpotModelFromJSON(entry, log_);
      auto id = MissionIDFromJSON(entry);
      if (!id) {
        return Fail(std::move(id.error()));
      }
      // Both vectors grow only once the ID has been read, so they keep the same length and order:
      // names[i] belongs to infos[i].
      info.MissionID = *id;
      names.push_back(name);
      infos.push_back(std::move(info));
      return Ok();
    }();
    if (!extracted) {
      log_.error("error extracting mission info from config", {{"err", extracted.error()}, {"missionName", name}});
      return extracted;
    }
  }
  // Nothing after this point can return an error, so the two lists change together.
  mission_names_stored_to_disk_ = std::move(names);
  mission_info_stored_to_disk_ = std::move(infos);
  return Ok();
}

// Returns a copy made under the reader lock. Callers can walk it at leisure, and a rebuild
// meanwhile does not disturb them.
std::vector<StoredMissionInfo> DefaultMissionClient::GetStoredMissionInfo() {
  core::ReaderLock held(mission_storage_lock_);
  return mission_info_stored_to_disk_;
}

// Sets up the periodic publication and then blocks until ctx ends. The task is a local object, so
// returning earlier would destroy it and end the publication.
void DefaultMissionClient::PublishStoredMissions(const Context& ctx) {
  const core::PeriodicTask publish(
      ctx, "stored-missions", timings_.publish,
      [this](const Context&) {
        // The message is built from the list in memory, not from the file, so a period costs no
        // disk read. With nothing stored, "missions" is an empty array and not null.
        json missions = json::array();
        for (const auto& info : GetStoredMissionInfo()) {
          missions.push_back(StoredMissionInfoJSON(info));
        }
        sourcer_->SendPlainValue(kMissionsSavedToDiskTopic, json{{"missions", std::move(missions)}});
      },
      core::PeriodicTask::Options{
          .due = [this] { return sourcer_ != nullptr && sourcer_->IsSubscribed({kMissionsSavedToDiskTopic}); }});
  // Keeps publish, and the lambdas in it that use this client, alive for as long as the context
  // lasts.
  ctx.wait();
}

// Reads the mission as a stream of pieces, joins them and parses the whole. The lambda covers the
// transfer, so that each of its failures is logged in one place; the check for a loaded mission
// follows, on the parsed response.
Result<mission_api::GetMissionResponse> DefaultMissionClient::DownloadMissionFromSpot(const Context& ctx) {
  auto response = [&]() -> Result<mission_api::GetMissionResponse> {
    mission_api::GetMissionRequest request;
    *request.mutable_header() = MakeHeader();
    log_.debug("downloading mission as chunks...");
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    // Declared before the reader, and so destroyed after it: gRPC requires the client context to
    // outlive the call made with it.
    StreamCall call(ctx);
    std::unique_ptr<grpc::ClientReader<bosdyn::api::DataChunk>> reader;
    {
      // The lock covers the null check and the opening of the stream. The reads below run without
      // it, so a slow transfer does not hold up others who want the lock.
      core::ReaderLock held(mission_service_client_lock_);
      if (mission_service_client_ == nullptr) {
        return Fail("spot client not dialled");
      }
      reader = mission_service_client_->GetMissionAsChunks(call.get(), request);
    }
    std::string data;
    bosdyn::api::DataChunk chunk;
    bool any = false;
    // Piece boundaries carry no meaning: a piece may end in the middle of a field, so the bytes
    // are joined in order and parsed once at the end. Read also returns false when the stream
    // breaks, so only Finish tells a complete mission from a cut one.
    while (reader->Read(&chunk)) {
      data.append(chunk.data());
      any = true;
    }
    if (const grpc::Status status = reader->Finish(); !status.ok()) {
      // Opening the stream failed when nothing came: the redial client
      // hears of it.
      Status finished = FinishCall(ctx, status, any ? nullptr : Redial().get());
      return Fail(Error("failed to receive get mission chunks", std::move(finished.error())));
    }
    mission_api::GetMissionResponse mission;
    if (!mission.ParseFromString(data)) {
      return Fail(Error("failed to unmarshal get mission response", Error("proto: cannot parse invalid wire-format data")));
    }
    log_.debug("successfully downloaded mission as chunks");
    return mission;
  }();
  if (!response) {
    log_.error("failed to download mission from spot as chunks", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  // An ID of -1 is how a response says that no mission is loaded. Zero is a valid ID and passes.
  if (response->id() == -1) {
    log_.error("failed to get mission from spot", {{"err", Error(ErrNoMissionLoadedOnSpot)}});
    return Fail(Error(ErrNoMissionLoadedOnSpot));
  }
  return response;
}

// Sends the root together with a sublease as one serialised request cut into pieces, closes the
// sending side, then joins and parses the reply. Success needs both a clean stream and STATUS_OK
// in the reply; the reply is returned because it carries the ID given to the mission.
Result<mission_api::LoadMissionResponse> DefaultMissionClient::UploadMissionToSpot(const Context& ctx,
                                                                                   const mission_api::Node& root) {
  log_.info("uploading mission to spot...");
  // Taken before the stream is opened, so that without a lease nothing is sent.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  mission_api::LoadMissionRequest request;
  *request.mutable_header() = MakeHeader();
  *request.mutable_root() = root;
  *request.add_leases() = *sublease;
  if (ctx.done()) {
    return Fail(Error("failed to create load mission as chunks client", ctx.status().error()));
  }
  StreamCall call(ctx);
  std::unique_ptr<grpc::ClientReaderWriter<bosdyn::api::DataChunk, bosdyn::api::DataChunk>> stream;
  {
    core::ReaderLock held(mission_service_client_lock_);
    if (mission_service_client_ == nullptr) {
      return Fail(Error("failed to create load mission as chunks client", Error("spot client not dialled")));
    }
    stream = mission_service_client_->LoadMissionAsChunks2(call.get());
  }
  // Held as a shared pointer for the rest of the function, because FinishCall below is given only
  // the raw pointer.
  const std::shared_ptr<RedialClient> redial = Redial();
  // Send the request in pieces.
  Status sent = [&]() -> Status {
    log_.debug("sending load mission chunks...");
    std::string bytes;
    if (!request.SerializeToString(&bytes)) {
      return Fail(Error("failed to marshal load mission request", Error("serialisation failed")));
    }
    std::size_t total = 0;
    int pieces = 0;
    // Each piece names the size of the whole request, and substr shortens the last one by itself.
    // With pieces of 204,800 bytes, a request of 204,801 bytes goes out as 204,800 and then 1,
    // both with a total_size of 204,801.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kMissionChunkBytes) {
      bosdyn::api::DataChunk chunk;
      chunk.set_total_size(bytes.size());
      chunk.set_data(bytes.substr(offset, kMissionChunkBytes));
      // A false Write says only that the stream is dead; the reason comes from Finish. The redial
      // client is told when not even the first piece went out, which counts as a failure to open
      // the stream, and not when a later piece fails.
      if (!stream->Write(chunk)) {
        Status finished = FinishCall(ctx, stream->Finish(), pieces == 0 ? redial.get() : nullptr);
        Error cause = finished ? Error("EOF") : std::move(finished.error());
        return Fail(Error("failed to chunk data", Error("failed to send chunk", std::move(cause))));
      }
      ++pieces;
      total += chunk.data().size();
      log_.trace("sent load mission chunk", {{"chunksSent", pieces},
                                             {"chunkSize", chunk.data().size()},
                                             {"totalSent", total},
                                             {"totalSize", bytes.size()}});
    }
    // Closes the sending side only. The server learns that the request is complete, and its reply
    // can still be read from the same stream.
    if (!stream->WritesDone()) {
      return Fail(Error("failed to close send", Error("EOF")));
    }
    log_.debug("successfully sent load mission chunks");
    return Ok();
  }();
  if (!sent) {
    Error err("failed to send load mission chunks", std::move(sent.error()));
    log_.error("failed to upload mission to spot", {{"err", err}});
    return Fail(std::move(err));
  }
  auto response = [&]() -> Result<mission_api::LoadMissionResponse> {
    log_.debug("receiving load mission response chunks...");
    std::string data;
    bosdyn::api::DataChunk chunk;
    while (stream->Read(&chunk)) {
      data.append(chunk.data());
    }
    // Checked before parsing, because the bytes gathered from a broken stream may be only part of
    // a reply.
    if (const grpc::Status status = stream->Finish(); !status.ok()) {
      return Fail(StreamFailure(ctx, status));
    }
    mission_api::LoadMissionResponse loaded;
    if (!loaded.ParseFromString(data)) {
      return Fail(Error("failed to unmarshal load mission response", Error("proto: cannot parse invalid wire-format data")));
    }
    log_.debug("successfully received load mission response chunks");
    return loaded;
  }();
  if (!response) {
    Error err("failed to receive load mission response chunks", std::move(response.error()));
    log_.error("failed to upload mission to spot", {{"err", err}});
    return Fail(std::move(err));
  }
  // The stream can end well and the robot still refuses the mission, so the status inside the
  // reply is checked on its own. The full reply goes to the log, while the caller's error has only
  // the status name.
  if (response->status() != mission_api::LoadMissionResponse::STATUS_OK) {
    Error err(fmt::format("status not ok from load mission request; status: {}",
                          EnumText(mission_api::LoadMissionResponse::Status_descriptor(), response->status())));
    log_.error("failed to upload mission to spot", {{"err", err}, {"response", TextForm(*response)}});
    return Fail(std::move(err));
  }
  log_.info("successfully uploaded mission to spot");
  return response;
}

// The name is checked before the robot is called, so an empty one costs no transfer. The mission
// is stored with the ID the robot reports for it.
Status DefaultMissionClient::DownloadMissionFromSpotAndWriteToDisk(const Context& ctx, const std::string& name) {
  log_.info("downloading mission and writing to disk...");
  if (name.empty()) {
    log_.error("no mission name provided");
    return Fail(Error(ErrNoMissionName));
  }
  auto mission = DownloadMissionFromSpot(ctx);
  if (!mission) {
    log_.error("error downloading mission from spot", {{"err", mission.error()}});
    return Fail(std::move(mission.error()));
  }
  if (auto written = WriteMissionToDisk(mission->root(), mission->id(), name); !written) {
    log_.error("error writing mission to disk", {{"err", written.error()}});
    return written;
  }
  return Ok();
}

// Uploads a stored mission and then stores it again under the ID the robot gave it. The write
// comes last, so a failed read or upload leaves the record with its former ID.
Status DefaultMissionClient::ReadMissionFromDiskAndUploadToSpot(const Context& ctx, const std::string& name) {
  log_.info("reading mission from disk and uploading to spot...");
  if (name.empty()) {
    log_.error("no mission name provided");
    return Fail(Error(ErrNoMissionName));
  }
  auto stored = ReadMissionFromDisk(name);
  if (!stored) {
    log_.error("error reading mission from disk", {{"err", stored.error()}});
    return Fail(std::move(stored.error()));
  }
  auto uploaded = UploadMissionToSpot(ctx, stored->root);
  if (!uploaded) {
    log_.error("error uploading mission to spot", {{"err", uploaded.error()}});
    return Fail(std::move(uploaded.error()));
  }
  // The record must follow the new ID, or it would no longer match the mission now on the robot:
  // stored with ID 5 and loaded as 9, it is rewritten with 9.
  const std::int64_t new_id = uploaded->mission_info().id();
  if (auto written = WriteMissionToDisk(stored->root, new_id, name); !written) {
    log_.error("error writing mission to disk", {{"err", written.error()}});
    return written;
  }
  log_.trace("updated stored missionID for uploaded mission",
             {{"missionName", name}, {"previousID", stored->id}, {"newID", new_id}});
  return Ok();
}

// Reading, erasing and writing happen under one hold of disk_write_lock_, so a mission stored
// meanwhile is not lost. An unknown name returns before the write and leaves the file untouched.
Status DefaultMissionClient::DeleteMissionFromDisk(const std::string& name) {
  log_.info("deleting mission from disk...", {{"missionName", name}});
  {
    core::MutexLock writing(disk_write_lock_);
    auto items = GetConfigItems();
    if (!items) {
      log_.error("error getting mission config items", {{"err", items.error()}});
      return Fail(std::move(items.error()));
    }
    if (!items->contains(name)) {
      Error err(fmt::format("no mission stored with name: {}", name));
      log_.error("error deleting mission from disk", {{"err", err}});
      return Fail(std::move(err));
    }
    items->erase(name);
    if (auto written = SetConfigItems(*items); !written) {
      return written;
    }
  }
  if (auto updated = UpdateStoredMissionInfo(); !updated) {
    log_.error("failed to update stored mission info after deleting mission from disk", {{"err", updated.error()}});
    return updated;
  }
  log_.info("successfully deleted mission from disk");
  return Ok();
}

Status DefaultMissionClient::DeleteAllMissionsFromDisk() {
  log_.info("deleting all missions from disk...");
  {
    // Needed even though nothing is read here: a writer that had already read the old items could
    // otherwise put them back after this write. The items are not read first, so deleting does not
    // depend on their being readable.
    core::MutexLock writing(disk_write_lock_);
    if (auto written = SetConfigItems(json::object()); !written) {
      return written;
    }
  }
  if (auto updated = UpdateStoredMissionInfo(); !updated) {
    log_.error("failed to update stored mission info after deleting all missions from disk",
               {{"err", updated.error()}});
    return updated;
  }
  log_.info("successfully deleted all missions from disk");
  return Ok();
}

// The ID comes with the whole mission, so each call is a full download. With no mission loaded the
// result is ErrNoMissionLoadedOnSpot, never the value -1.
Result<std::int64_t> DefaultMissionClient::GetIDOfCurrentMissionOnSpot(const Context& ctx) {
  auto mission = DownloadMissionFromSpot(ctx);
  if (!mission) {
    log_.error("failed to download mission from spot", {{"err", mission.error()}});
    return Fail(std::move(mission.error()));
  }
  return mission->id();
}

namespace {

// The walk travels in the root's user data as a packed protobuf Any. UnpackTo checks the packed
// type's name before it parses, so a source of another type is an error and not a half-filled
// walk.
Result<std::shared_ptr<bosdyn::api::autowalk::Walk>> UnpackWalk(const mission_api::GetMissionResponse& mission) {
  if (!mission.root().user_data().has_source_representation()) {
    return Fail("no source representation in mission");
  }
  auto walk = std::make_shared<bosdyn::api::autowalk::Walk>();
  if (!mission.root().user_data().source_representation().UnpackTo(walk.get())) {
    return Fail("source representation is no walk");
  }
  return walk;
}

}  // namespace

Result<std::shared_ptr<bosdyn::api::autowalk::Walk>> DefaultMissionClient::GetMissionAsAutowalk(const Context& ctx) {
  auto mission = DownloadMissionFromSpot(ctx);
  if (!mission) {
    return Fail(Error("error downloading mission from spot", std::move(mission.error())));
  }
  auto walk = UnpackWalk(*mission);
  if (!walk) {
    return Fail(Error("error unmarshalling source representation into walk", std::move(walk.error())));
  }
  return walk;
}

// Takes no lock itself, so the caller must see to it that nothing else uses mission_report_
// meanwhile. When the mission carries no walk, the report keeps the walk and names it had.
void DefaultMissionClient::DecodeAndStoreAutowalkUnsafe(const mission_api::GetMissionResponse& mission) {
  auto walk = UnpackWalk(mission);
  if (!walk) {
    log_.error("error unmarshaling source representation into walk", {{"err", walk.error()}});
    return;
  }
  // The names are gathered before the walk is moved into the report, since *walk is empty after
  // that. They keep the order of the elements, so elementNames[i] names element i of the stored
  // walk.
  std::vector<std::string> names;
  for (const auto& element : (*walk)->elements()) {
    names.push_back(element.name());
  }
  mission_report_.decodedAutowalk = std::move(*walk);
  mission_report_.elementNames = std::move(names);
}

}  // namespace tarvo::spot
