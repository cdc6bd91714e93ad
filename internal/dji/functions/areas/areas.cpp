/*
 * Keeps custom flight areas as files in an object store, records which flight uses which file, and
 * answers the dock's request for the current one. A file is stored under the MD5 of its bytes and
 * a mapping object per flight names that MD5, so a lookup goes from flight to mapping to file. The
 * current flight is held in memory and, when empty, recovered from the newest mapping. Start opens
 * the bucket, then runs two tasks until its context ends: one turns dock events into telemetry,
 * the other answers area requests.
 */
#include "internal/dji/functions/areas/areas.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/section_settings.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/whole_number.h"
#include "internal/shared/settings/settings.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::areas {

namespace {

using nlohmann::json;

constexpr const char* kProgressTopic = "areas/deploy/progress";
constexpr const char* kAlarmsTopic = "areas/alarms";
constexpr const char* kFilesDir = "areas/";
// Does not begin with "areas/", as an "M" follows "areas", so listing the mappings by prefix
// cannot return area files.
constexpr const char* kMappingsDir = "areasMappings/";
// Files smaller than this hold no area at all; the dock is given none.
constexpr std::int64_t kMinAreasFileSize = 43;

// The flight and the file that setting areas needs, checked before anything
// else.
Status CheckFlightAndFile(const std::string& flightId, const File* file) {
  // ProcessAndSetAreas runs these checks before it stores a file, and SetAreas runs them again
  // because it can be called directly.
  if (flightId.empty()) {
    return Fail("flightId cannot be empty");
  }
  // The flight names an object: refuse it before anything is stored.
  if (!ValidFlightId(flightId)) {
    return Fail("invalid flightId");
  }
  if (file == nullptr) {
    return Fail("custom flight areas cannot be nil");
  }
  return Ok();
}

// Matches the dock's words exactly. An absent status reaches this as an empty string and becomes
// "unknown".
std::string_view DeployStatusText(std::string_view status) {
  if (status == "wait_sync") return "delayed";
  if (status == "synchronizing") return "in progress";
  if (status == "synchronized") return "completed";
  if (status == "fail") return "deploy failed";
  if (status == "switch_fail") return "switch failed";
  return "unknown";
}

// The dock's reason code is the index, so the order of the entries is part of the meaning: 0 is
// "no reason" and 13 is "transfer timed out".
constexpr std::array<std::string_view, 14> kReasonTexts = {
    "no reason",
    "failed to parse file information returned from the cloud",
    "failed to get file information on the aircraft side",
    "failed to download file from the cloud",
    "link flip failed",
    "file transfer failed",
    "disable failed",
    "failed to delete custom flight area",
    "failed to load job area data on the aircraft side",
    "enable failed",
    "dock enhanced image transmission cannot be turned off, job area data synchronization failed",
    "aircraft startup failed, unable to synchronize job area data",
    "checksum verification failed",
    "transfer timed out",
};

std::string_view DeployReasonText(std::int64_t reason) {
  // The sign is tested before the cast, since -1 as std::size_t would be a huge index. Code 14 is
  // one past the last entry and gives "unknown".
  if (reason < 0 || reason >= static_cast<std::int64_t>(kReasonTexts.size())) {
    return "unknown";
  }
  return kReasonTexts[static_cast<std::size_t>(reason)];
}


// SHA-256 of a stream, as lower-case hexadecimal, with the bytes counted.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // The class owns a raw OpenSSL context; a copy would free the same one twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finishes the digest, so it is called once, after the last Update. Each byte gives two digits,
  // 10 becoming "0a", so the 32 bytes of SHA-256 make 64 characters.
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md.data(), &len);
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out += fmt::format("{:02x}", md[i]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Closes the object on every way out.
struct Closer {
  // Only a reference: the Closer must be declared after the result that holds the object, so that
  // it is destroyed first.
  objectstorage::MinioObject& object;
  ~Closer() { (void)object.Close(); }
};

// The decoded mapping object. Keys absent from the stored JSON leave their field empty.
struct FlightAreasMapping {
  std::string FlightId;
  std::string AreasMD5;
};

class ManagerImp final : public Manager {
 public:
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<objectstorage::Client> client, Config cfg, Options options)
      : log_(cmpt->GetLogger("areas")),
        cmpt_(std::move(cmpt)),
        router_(std::move(router)),
        client_(std::move(client)),
        cfg_(std::move(cfg)),
        options_(options) {}

  // Separates an absent object, which is a plain false, from a store that could not be asked,
  // which is an error.
  Result<bool> FileExists(const Context& ctx, const std::string& objectKey) override {
    const auto log = log_.with({{"objectKey", objectKey}});
    log.debug("checking if file exists...");
    auto info = client_->StatObject(ctx, cfg_.BucketName, objectKey, {});
    if (!info) {
      if (info.error().is(objectstorage::ErrObjectNotFound)) {
        return false;
      }
      return Fail(std::move(info.error()), "failed to check file existence");
    }
    log.debug("file exists");
    return true;
  }

  // Resolves the flight in two steps, mapping first and then the file it names. The id is checked
  // beforehand because it becomes part of an object key.
  Result<Areas> GetAreas(const Context& ctx, const std::string& flightId) override {
    const auto log = log_.with({{"flightId", flightId}});
    log.info("getting custom flight areas...");
    if (flightId.empty()) {
      return Fail("flightId cannot be empty");
    }
    if (!ValidFlightId(flightId)) {
      return Fail("invalid flightId");
    }
    auto mapping = GetFlightAreasMapping(ctx, flightId);
    if (!mapping) {
      return Fail(std::move(mapping.error()), "failed to get flight areas mapping");
    }
    // A mapping without "customFlightAreasMD5" decodes to an empty MD5, reported here as a flight
    // without areas rather than as an invalid md5.
    if (mapping->AreasMD5.empty()) {
      return Fail("no custom flight areas found for flightId");
    }
    auto areas = GetAreasUrl(ctx, mapping->AreasMD5);
    if (!areas) {
      return Fail(std::move(areas.error()), "failed to get custom flight areas URL");
    }
    log.info("got custom flight areas");
    return areas;
  }

  // Returns the file's whole content in memory, whereas GetAreasUrl keeps just the digest and the
  // size.
  Result<std::string> GetAreasFile(const Context& ctx, const std::string& md5) override {
    const auto log = log_.with({{"md5", md5}});
    log.info("getting custom flight areas file...");
    if (!ValidMD5(md5)) {
      return Fail("invalid md5");
    }
    auto object = client_->GetObject(ctx, cfg_.BucketName, FileKey(md5), {});
    if (!object) {
      return Fail(std::move(object.error()), "failed to get custom flight areas file");
    }
    const Closer closer{**object};
    log.debug("completed getting custom flight areas file");
    std::string out;
    std::array<char, 32 * 1024> buf{};
    for (;;) {
      auto got = (*object)->Read(buf.data(), buf.size());
      if (!got) {
        return Fail(std::move(got.error()));
      }
      // A read of 0 bytes marks the end. A file of 70000 bytes takes at least three reads that
      // bring data, as two full buffers hold 65536, and then the empty one.
      if (*got == 0) {
        return out;
      }
      out.append(buf.data(), *got);
    }
  }

  // Builds the description of a file from its bytes: the object is read to the end to compute its
  // SHA-256 and size, at the cost of one full read per call.
  Result<Areas> GetAreasUrl(const Context& ctx, const std::string& md5) override {
    const auto log = log_.with({{"md5", md5}});
    log.info("getting custom flight areas...");
    // The md5 may come from a stored mapping: it names an object only in
    // its one form.
    if (!ValidMD5(md5)) {
      return Fail("invalid md5");
    }
    const std::string key = FileKey(md5);
    auto object = client_->GetObject(ctx, cfg_.BucketName, key, {});
    if (!object) {
      return Fail(std::move(object.error()), "failed to get custom flight areas file");
    }
    const Closer closer{**object};
    Sha256 digest;
    std::int64_t size = 0;
    std::array<char, 32 * 1024> buf{};
    for (;;) {
      auto got = (*object)->Read(buf.data(), buf.size());
      if (!got) {
        return Fail(std::move(got.error()), "failed to read custom flight areas file");
      }
      if (*got == 0) {
        break;
      }
      digest.Update(buf.data(), *got);
      size += static_cast<std::int64_t>(*got);
    }
    // The link is made after the whole file has been read, so an absent or unreadable file gives
    // an error instead of a link.
    auto url = client_->PresignedGetObject(ctx, cfg_.BucketName, key, std::chrono::seconds(cfg_.UrlExpirySeconds), {});
    if (!url) {
      return Fail(std::move(url.error()), "failed to get presigned URL");
    }
    log.debug("completed getting custom flight areas");
    return Areas{.MD5 = md5, .SHA256 = digest.Hex(), .Url = std::move(*url), .Size = size};
  }

  // Uses the flight held in memory and searches the store only when there is none, as after a
  // restart. The search result is remembered, so later calls skip it.
  Result<Areas> GetCurrentAreas(const Context& ctx) override {
    log_.info("getting current custom flight areas...");
    std::string flightId = GetCurrentFlightId();
    if (flightId.empty()) {
      log_.debug("current flightId not in memory; looking up latest flightId with areas...");
      auto latest = LookupLatestFlightIdWithAreas(ctx);
      if (!latest) {
        return Fail(std::move(latest.error()), "failed to lookup latest flightId with areas");
      }
      if (latest->empty()) {
        return Fail("no flightId with custom flight areas found");
      }
      {
        // A flight set meanwhile is newer than anything read back.
        const core::WriterLock lock(currentFlightIdLock_);
        // Tested again because the lock was not held during the search. If SetAreas stored flight
        // B while the search found A, B stays and is the one served.
        if (currentFlightId_.empty()) {
          currentFlightId_ = *latest;
        }
        flightId = currentFlightId_;
      }
      log_.debug("recovered current flightId from storage", {{"flightId", flightId}});
    }
    return GetAreas(ctx, flightId);
  }

  // Returns a copy made under the lock, so the caller may use it while another thread sets a new
  // flight.
  std::string GetCurrentFlightId() override {
    const core::ReaderLock lock(currentFlightIdLock_);
    return currentFlightId_;
  }

  // Picks the mapping object with the latest modification time and takes the flight from its key,
  // without reading the object. No mapping at all gives an empty string, not an error.
  Result<std::string> LookupLatestFlightIdWithAreas(const Context& ctx) override {
    log_.debug("looking for latest flight ID with areas...");
    std::optional<objectstorage::ObjectInfo> latest;
    auto listed = client_->ListObjects(ctx, cfg_.BucketName, {.Prefix = Prefixed(kMappingsDir), .StartAfter = {}, .MaxKeys = 0},
                                       [&](const objectstorage::ObjectInfo& info) {
                                         // Of equal times the first listed stays.
                                         if (!latest || info.LastModified > latest->LastModified) {
                                           // With times 10, 20 and 20 the second object is kept,
                                           // since the third is not later than it.
                                           latest = info;
                                         }
                                         return true;
                                       });
    if (!listed) {
      return Fail(std::move(listed.error()), "failed to list objects");
    }
    if (!latest) {
      return std::string();
    }
    std::string flightId = FlightIdFromMappingObjectKey(latest->Key, cfg_.ObjectPrefix);
    log_.debug("finished looking for latest flight ID with areas", {{"flightId", flightId}});
    return flightId;
  }

  // Accepts either the data, with an optional md5 to check it against, or an md5 alone. When the
  // data comes without an md5, the computed one is written back into the caller's file.
  Status ProcessAndSetAreas(const Context& ctx, const std::string& flightId, File* file) override {
    const auto log = log_.with({{"flightId", flightId}});
    log.debug("processing custom flight areas...");
    if (auto s = CheckFlightAndFile(flightId, file); !s) {
      return s;
    }
    // An md5 alone points the flight at a file by name, so nothing is uploaded and only the
    // mapping is written.
    if (!file->MD5.empty() && file->Data.empty()) {
      log.debug("custom flight areas md5 provided without data", {{"customFlightAreaMD5", file->MD5}});
      return SetAreas(ctx, flightId, file);
    }
    if (file->Data.empty()) {
      return Fail("custom flight areas must have either MD5 or data");
    }
    auto hash = StoreAreas(ctx, file->Data);
    if (!hash) {
      return Fail(std::move(hash.error()), "failed to store custom flight areas");
    }
    if (!file->MD5.empty()) {
      // A mismatch returns before SetAreas, so the flight's mapping and the current flight stay as
      // they were. The data is by then stored under its own hash.
      if (file->MD5 != *hash) {
        return Fail("provided md5 value {} and custom flight areas' hash {} don't match", Quote(file->MD5),
                    Quote(*hash));
      }
      log.debug("custom flight areas md5 verified", {{"customFlightAreaMD5", file->MD5}});
    } else {
      log.debug("custom flight areas' hash computed", {{"customFlightAreaMD5", *hash}});
      // SetAreas refuses an empty MD5, so the hash has to be filled in first.
      file->MD5 = *hash;
    }
    if (auto s = SetAreas(ctx, flightId, file); !s) {
      return Fail(std::move(s.error()), "failed to set custom flight areas");
    }
    log.info("custom flight areas processed and stored", {{"flightId", flightId}, {"areasMD5", file->MD5}});
    return Ok();
  }

  // Records the file for the flight and makes that flight the current one, which GetCurrentAreas
  // then serves. The file itself is not looked up here.
  Status SetAreas(const Context& ctx, const std::string& flightId, const File* file) override {
    const auto log = log_.with({{"flightId", flightId}});
    log.info("setting custom flight areas...");
    if (auto s = CheckFlightAndFile(flightId, file); !s) {
      return s;
    }
    if (file->MD5.empty()) {
      return Fail("custom flight areas MD5 cannot be empty");
    }
    // The mapped md5 names the file the dock will be sent.
    if (!ValidMD5(file->MD5)) {
      return Fail("invalid md5");
    }
    // The mapping goes first: if it cannot be stored, the current flight does not move to one
    // whose mapping was not written.
    if (auto s = StoreFlightAreasMapping(ctx, flightId, file->MD5); !s) {
      return Fail(std::move(s.error()), "failed to store flight areas mapping");
    }
    {
      const core::WriterLock lock(currentFlightIdLock_);
      currentFlightId_ = flightId;
    }
    log.info("custom flight areas set");
    return Ok();
  }

  // Blocks until ctx ends and both tasks have cleaned up. The callbacks registered by the tasks
  // use this object, so returning earlier could leave them behind.
  Status Start(const Context& ctx) override {
    log_.debug("starting manager...");
    // Declared before the task group and so destroyed after it; it logs on the failure return as
    // well.
    struct Stopped {
      const logging::Logger& log;
      ~Stopped() { log.debug("manager stopped"); }
    } stopped{log_};
    {
      // The braces release the lock at once. Held during the wait below, it would block each area
      // request. The context is set before the tasks start, so the request handler finds it in
      // place.
      const core::MutexLock lock(ctxLock_);
      ctx_ = ctx;
    }
    // Opened before the tasks are spawned, so that no request is answered from a bucket that could
    // not be opened.
    if (auto s = client_->OpenBucket(ctx, cfg_.BucketName, cfg_.ObjectExpiryDays); !s) {
      return Fail(std::move(s.error()), "failed to start manager");
    }
    TaskGroup tasks(ctx);
    tasks.spawn("areas-telemetry", [this](const Context& c) { StartTelemetry(c); });
    tasks.spawn("areas-request", [this](const Context& c) { StartRequest(c); });
    log_.debug("manager started");
    ctx.wait();
    tasks.wait();
    log_.debug("stopping manager...");
    return Ok();
  }

  // The key comes from the content, so storing the same data again writes to the same object, and
  // two flights with equal areas share one file.
  Result<std::string> StoreAreas(const Context& ctx, const std::string& data) override {
    log_.debug("storing custom flight areas file...");
    std::string md5 = strings::Md5Hex(data);
    if (auto put = client_->PutObject(ctx, cfg_.BucketName, FileKey(md5), data, {}); !put) {
      return Fail(std::move(put.error()), "failed to put custom flight areas file into a bucket");
    }
    log_.debug("custom flight areas file stored", {{"md5", md5}});
    return md5;
  }

 private:
  static std::string Quote(const std::string& s) { return json(s).dump(); }

  // With the prefix "p/d" the key "areas/x.json" becomes "p/d/areas/x.json". An empty prefix adds
  // nothing, which avoids a key that starts with a slash.
  std::string Prefixed(std::string_view key) const {
    if (cfg_.ObjectPrefix.empty()) {
      return std::string(key);
    }
    return cfg_.ObjectPrefix + "/" + std::string(key);
  }
  std::string FileKey(const std::string& md5) const { return Prefixed(std::string(kFilesDir) + md5 + ".json"); }
  std::string MappingKey(const std::string& flightId) const {
    return Prefixed(std::string(kMappingsDir) + flightId + ".json");
  }

  // Writes the object that GetFlightAreasMapping reads; the two must agree on the key names.
  Status StoreFlightAreasMapping(const Context& ctx, const std::string& flightId, const std::string& areasMD5) {
    const auto log = log_.with({{"flightId", flightId}, {"areasMD5", areasMD5}});
    log.debug("storing flight areas mapping...");
    nlohmann::ordered_json mapping;
    mapping["flightId"] = flightId;
    mapping["customFlightAreasMD5"] = areasMD5;
    std::string body;
    try {
      // dump throws on text that is not valid UTF-8. ValidFlightId lets bytes above 0x7f pass
      // without checking their encoding, so this can happen.
      body = mapping.dump();
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to encode flight areas mapping");
    }
    if (auto put = client_->PutObject(ctx, cfg_.BucketName, MappingKey(flightId), body, {}); !put) {
      return Fail(std::move(put.error()), "failed to put flight areas mapping in bucket");
    }
    log.debug("flight areas mapping stored");
    return Ok();
  }

  // Reads and decodes the mapping of one flight. Failures of the store and of the decoding both
  // come back as errors.
  Result<FlightAreasMapping> GetFlightAreasMapping(const Context& ctx, const std::string& flightId) {
    const auto log = log_.with({{"flightId", flightId}});
    log.debug("getting flight areas mapping...");
    auto object = client_->GetObject(ctx, cfg_.BucketName, MappingKey(flightId), {});
    if (!object) {
      return Fail(std::move(object.error()), "failed to get flight areas mapping");
    }
    const Closer closer{**object};
    std::string body;
    std::array<char, 4096> buf{};
    for (;;) {
      auto got = (*object)->Read(buf.data(), buf.size());
      if (!got) {
        return Fail(std::move(got.error()), "failed to decode flight areas mapping");
      }
      if (*got == 0) {
        break;
      }
      body.append(buf.data(), *got);
    }
    // The store's object: outside text.
    const auto parsed = canonical_json::Parse(body);
    if (!parsed || !parsed->is_object()) {
      return Fail(Error("the mapping is not a JSON object"), "failed to decode flight areas mapping");
    }
    const json& j = *parsed;
    FlightAreasMapping mapping;
    try {
      mapping.FlightId = j.value("flightId", "");
      // value gives the default only for an absent key; a null or a number throws and is reported
      // as a decoding failure.
      mapping.AreasMD5 = j.value("customFlightAreasMD5", "");
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to decode flight areas mapping");
    }
    log.debug("completed getting flight areas mapping");
    return mapping;
  }

  // Builds the file list for the dock's reply, with at most one entry. Its name carries the MD5,
  // while the checksum is the SHA-256.
  Result<std::vector<FileInfo>> ServeFiles(const Context& ctx) {
    auto areas = GetCurrentAreas(ctx);
    if (!areas) {
      return Fail(std::move(areas.error()), "failed to get current custom flight areas");
    }
    std::vector<FileInfo> files;
    // A file of 42 bytes gives an empty list and so a successful reply without files; one of 43
    // bytes is listed.
    if (areas->Size >= kMinAreasFileSize) {
      files.push_back(FileInfo{.Name = "geofence_" + areas->MD5 + ".json",
                               .Url = areas->Url,
                               .Checksum = areas->SHA256,
                               .Size = areas->Size});
    }
    return files;
  }

  // Answers on the router's call, which brings no context of its own. A failure is returned in Err
  // with no Data.
  messages::RequestAnswer OnAreasGetRequest() {
    log_.debug("handling areas get request...");
    struct Handled {
      const logging::Logger& log;
      ~Handled() { log.debug("area get request handled"); }
    } handled{log_};
    Context base;
    {
      const core::MutexLock lock(ctxLock_);
      // Copied under the lock and used after its release, so slow store reads do not hold up
      // Start.
      base = ctx_;
    }
    // The manager's context, bounded so that a hung store does not hold the
    // request answerer.
    auto [ctx, cancel] = WithTimeout(base, options_.RequestTimeout);
    auto files = ServeFiles(ctx);
    // The files are plain values by now and no longer need the context, so its timeout can be
    // released before the reply is built.
    cancel();
    if (!files) {
      return {.Data = std::nullopt, .Err = Fail(std::move(files.error()), "failed to serve file")};
    }
    auto reply = ParseFlightAreasReply(*files);
    if (!reply) {
      return {.Data = std::nullopt, .Err = Fail(std::move(reply.error()), "failed to build reply")};
    }
    return {.Data = std::move(*reply), .Err = Ok()};
  }

  // An event that cannot be parsed is logged and sends nothing. The ordered payload keeps "status"
  // ahead of "reason" on the wire.
  void OnDeployProgress(const messages::RawJson& data) {
    log_.debug("handling area deploy progress event");
    auto progress = ParseDeployProgress(data);
    if (!progress) {
      log_.error("failed to parse deploy progress", {{"err", progress.error()}});
    } else {
      cmpt_->SendTelemetryObject(kProgressTopic, telemetryhelpers::NewOrderedPayload(OrderedForm(*progress)));
    }
    log_.debug("area deploy progress event handled");
  }

  void OnAreaAlarms(const messages::RawJson& data) {
    log_.debug("handling area alarms event");
    auto alarms = ParseAreaAlarms(data);
    if (!alarms) {
      log_.error("failed to parse area alarms", {{"err", alarms.error()}});
    } else {
      // Begins as an array so that an event without locations is sent as "[]" and not as null,
      // which tells receivers that there are no alarms.
      json list = json::array();
      for (const auto& a : *alarms) {
        list.push_back(json(a));
      }
      cmpt_->SendTelemetry(kAlarmsTopic, list);
    }
    log_.debug("area alarms event handled");
  }

  // Holds both topics and their subscriptions for as long as ctx lasts.
  void StartTelemetry(const Context& ctx) {
    log_.debug("starting telemetry");
    const auto progressEvent = types::EventTypeFromString("flight_areas_sync_progress");
    const auto alarmsEvent = types::EventTypeFromString("flight_areas_drone_location");
    // Each topic is defined before its event is subscribed to, so an event that arrives at once
    // already has a topic to be sent on.
    cmpt_->DefineTelemetry(kProgressTopic, false);
    const std::string id1 = randomid::NewUUID().value_or("areas-progress");
    (void)router_->SubscribeDockEvent(progressEvent, id1, [this](const messages::RawJson& d) { OnDeployProgress(d); });
    cmpt_->DefineTelemetry(kAlarmsTopic, false);
    const std::string id2 = randomid::NewUUID().value_or("areas-alarms");
    (void)router_->SubscribeDockEvent(alarmsEvent, id2, [this](const messages::RawJson& d) { OnAreaAlarms(d); });
    // The ending runs in reverse: each subscription is dropped before its topic is removed, so no
    // new event is routed to a topic already gone.
    ctx.wait();
    (void)router_->UnsubscribeDockEvent(alarmsEvent, id2);
    cmpt_->RemoveTelemetry(kAlarmsTopic);
    (void)router_->UnsubscribeDockEvent(progressEvent, id1);
    cmpt_->RemoveTelemetry(kProgressTopic);
    log_.debug("telemetry stopped");
  }

  // Registers the answerer and keeps it until ctx ends. Start has stored the manager's context
  // before this task runs.
  void StartRequest(const Context& ctx) {
    log_.debug("starting request handler");
    (void)router_->RegisterRequestAnswerer(types::RequestType::kFlightAreasGet,
                                           [this](const messages::RawJson&) { return OnAreasGetRequest(); });
    ctx.wait();
    (void)router_->RemoveRequestAnswerer(types::RequestType::kFlightAreasGet);
    log_.debug("request handler stopped");
  }

  // Must stay declared ahead of cmpt_: members are initialised in this order, and the logger is
  // taken from the constructor argument before that is moved from.
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<objectstorage::Client> client_;
  const Config cfg_;
  const Options options_;
  core::Mutex ctxLock_;
  // The context given to Start, from which each area request derives its own bounded one.
  Context ctx_ TARVO_GUARDED_BY(ctxLock_);
  core::SharedMutex currentFlightIdLock_;
  // Empty until SetAreas succeeds or GetCurrentAreas recovers a flight from the store.
  std::string currentFlightId_ TARVO_GUARDED_BY(currentFlightIdLock_);
};

}  // namespace

void to_json(json& j, const Config& c) {
  j = json{{"bucketName", c.BucketName},
           {"objectPrefix", c.ObjectPrefix},
           {"objectExpiryDays", c.ObjectExpiryDays},
           {"urlExpirySeconds", c.UrlExpirySeconds}};
}

void to_json(json& j, const File& f) {
  j = json::object();
  j["md5"] = f.MD5;
  // Without data the key is left out altogether, so a file known by its md5 alone has just "md5".
  if (!f.Data.empty()) {
    j["data"] = f.Data;
  }
}

void from_json(const json& j, File& f) {
  // Reset first, so a key that is absent or null leaves an empty field and not the value f held
  // before. A value of another type makes get throw.
  f = File{};
  if (auto it = j.find("md5"); it != j.end() && !it->is_null()) {
    f.MD5 = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    f.Data = it->get<std::string>();
  }
}

// The SHA-256 goes out as "checksum", the same value the dock receives in its file list.
void to_json(json& j, const Areas& a) {
  j = json{{"md5", a.MD5}, {"checksum", a.SHA256}, {"url", a.Url}, {"size", a.Size}};
}

// Plain json sorts its keys and would put "reason" first; the ordered type keeps them as written
// here.
nlohmann::ordered_json OrderedForm(const DeployProgress& p) {
  return nlohmann::ordered_json{{"status", p.Status}, {"reason", p.Reason}};
}

void to_json(json& j, const DeployProgress& p) { j = json(OrderedForm(p)); }

void to_json(json& j, const AreaAlarm& a) {
  j = json{{"areaId", a.AreaID}, {"distance", a.Distance}, {"isInside", a.IsInside}};
}

// Project "p" and callsign "d" give "p/d". Configure trims the slash that an empty part would
// leave at an end.
std::string DefaultObjectPrefix(shared::Component& cmpt) { return cmpt.GetProjectID() + "/" + cmpt.GetCallsign(); }

namespace {

const settings::Spec<Config>& SectionSpec() {
  // A function-local static: built on first use, once even with concurrent callers, and shared by
  // later calls.
  static const auto spec = section::BucketSection<Config>(1, static_cast<double>(kMaxUrlExpirySeconds));
  return spec;
}

}  // namespace

// Starts from the defaults and decodes the "areas" section over them. Settings that are no object,
// or a section that is absent or no object, leave the defaults in force.
Config Configure(shared::Component& cmpt, const json& settings) {
  const logging::Logger log = cmpt.GetLogger("areas");
  log.debug("starting parsing 'areas' configuration...");
  Config cfg;
  // Set before decoding, so the default prefix stays when the section does not name one.
  cfg.ObjectPrefix = std::string(strings::Trim(DefaultObjectPrefix(cmpt), "/"));
  auto section = settings.is_object() ? settings.find("areas") : settings.end();
  if (!settings.is_object() || section == settings.end() || !section->is_object()) {
    log.info("no 'areas' settings specified in agent settings; using defaults",
             {{"cfg", logging::RawJson{json(cfg).dump()}}});
    log.debug("finished parsing 'areas' configuration...");
    return cfg;
  }
  auto decoded = SectionSpec().DecodeOnto(*section, std::move(cfg), log);
  cfg = std::move(decoded.value);
  // A given prefix is trimmed like the default: "/a/b/" becomes "a/b", and "/" becomes empty,
  // which puts the keys at the bucket's root.
  if (decoded.given("objectPrefix")) {
    cfg.ObjectPrefix = std::string(strings::Trim(cfg.ObjectPrefix, "/"));
  }
  log.debug("finished parsing 'areas' configuration...");
  log.trace("parsed 'areas' configuration", {{"cfg", logging::RawJson{json(cfg).dump()}}});
  return cfg;
}

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<objectstorage::Client> client, const json& settings, Options options) {
  // Read while cmpt still holds the component; the next statement moves it away.
  Config cfg = Configure(*cmpt, settings);
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router), std::move(client), std::move(cfg), options);
}

// Accepts exactly 32 lower-case hexadecimal digits. Object keys are built from the value, so a
// slash, a dot or a second spelling in upper case must not pass.
bool ValidMD5(std::string_view md5) {
  if (md5.size() != 32) {
    return false;
  }
  for (const char c : md5) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Accepts 1 to 128 bytes without a slash, a space or an ASCII control character. The limit counts
// bytes, so a name in accented letters reaches it sooner.
bool ValidFlightId(std::string_view flightId) {
  if (flightId.empty() || flightId.size() > 128) {
    return false;
  }
  for (const char ch : flightId) {
    // Where char is signed, a byte such as 0xC3 is negative and would be refused by the test
    // against 0x20; as unsigned it is 195 and passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// Builds the reply text in a fixed key order. No files give {"result":0,"output":{"files":[]}},
// since the list starts as an array.
Result<std::string> ParseFlightAreasReply(const std::vector<FileInfo>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json item;
    item["name"] = f.Name;
    item["url"] = f.Url;
    item["checksum"] = f.Checksum;
    item["size"] = f.Size;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json reply;
  reply["result"] = 0;
  reply["output"]["files"] = std::move(list);
  try {
    return reply.dump();
  } catch (const json::exception& e) {
    return Fail("json: {}", e.what());
  }
}

// Turns the dock's codes into readable text. An absent or null status becomes "unknown", while an
// absent or null reason counts as 0 and becomes "no reason".
Result<DeployProgress> ParseDeployProgress(std::string_view data) {
  const json j = json::parse(data, nullptr, false);
  // Parsing without exceptions yields a discarded value for malformed text. That is not an object
  // either, so this one test covers both cases.
  if (!j.is_object()) {
    return Fail(Error("the event data is not a JSON object"), "failed to unmarshal deploy progress event");
  }
  std::string status;
  std::int64_t reason = 0;
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Error("\"status\" is not a string"), "failed to unmarshal deploy progress event");
    }
    status = it->get<std::string>();
  }
  if (auto it = j.find("reason"); it != j.end() && !it->is_null()) {
    // 5.0 is refused although it is whole, because JSON written with a fraction is held as a
    // floating-point number. The conversion can fail too, so its result is checked below.
    auto whole = it->is_number_integer() ? shared::WholeNumber<std::int64_t>(*it) : Result<std::int64_t>(Fail("no integer"));
    if (!whole) {
      return Fail(Error("\"reason\" is not an integer"), "failed to unmarshal deploy progress event");
    }
    reason = *whole;
  }
  return DeployProgress{.Status = std::string(DeployStatusText(status)), .Reason = std::string(DeployReasonText(reason))};
}

// Reads the alarms in the order the dock lists them. An absent or null "drone_locations" means no
// alarms, whereas any other type than an array is an error.
Result<std::vector<AreaAlarm>> ParseAreaAlarms(std::string_view data) {
  const json j = json::parse(data, nullptr, false);
  if (!j.is_object()) {
    return Fail("the event data is not a JSON object");
  }
  std::vector<AreaAlarm> out;
  auto it = j.find("drone_locations");
  if (it == j.end() || it->is_null()) {
    return out;
  }
  if (!it->is_array()) {
    return Fail("\"drone_locations\" is not an array");
  }
  try {
    // Absent keys give an empty id, distance 0 and outside. An element that is no object, or a
    // value of the wrong type, throws, and the whole event is refused instead of being sent in
    // part.
    for (const auto& item : *it) {
      AreaAlarm a;
      a.AreaID = item.value("area_id", "");
      a.Distance = item.value("area_distance", 0.0);
      a.IsInside = item.value("is_in_area", false);
      out.push_back(std::move(a));
    }
  } catch (const json::exception& e) {
    return Fail("json: {}", e.what());
  }
  return out;
}

// The counterpart of MappingKey: both rest on the same prefix and directory, so a change to the
// key's form has to be made on both sides.
std::string FlightIdFromMappingObjectKey(std::string_view key, std::string_view prefix) {
  return objectstorage::JsonObjectName(key, prefix, kMappingsDir);
}

}  // namespace tarvo::dji::areas
