// The GraphNav platform services: 23 callables in a fixed order, each
// decoding its body, running one client operation and answering once,
// directly or through the service response helper with its progress.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/schemas.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using Helper = servicehelpers::ServiceResponseHelper;

// The member whose key matches exactly, else without regard to case.
const json* Member(const json& object, std::string_view key) {
  // A value that is not an object has no members, so callers get null here instead of an exception
  // from the lookup.
  if (!object.is_object()) {
    return nullptr;
  }
  // The exact spelling is tried first, so it wins over other spellings: with
  // {"TTL":"5s","ttl":"10s"} and key "ttl" the result is "10s".
  if (const auto it = object.find(std::string(key)); it != object.end()) {
    return &*it;
  }
  // Reached only without an exact match. nlohmann::json keeps its keys sorted, so among several
  // case variants the first in byte order is taken: for "ttl", "TTL" comes before "Ttl". The
  // returned pointer refers into the object and is valid only while that object lives unchanged.
  for (const auto& [k, v] : object.items()) {
    if (strings::EqualFold(k, key)) {
      return &v;
    }
  }
  return nullptr;
}

// The fields of a request record, read by the typed rules: a missing or
// null member leaves the field alone, a member of the wrong type fails.
class RecordReader {
 public:
  // Keeps a reference and no copy, so the JSON object must outlive the reader. Handlers that later
  // overwrite their body with an error must not read through the reader after that.
  explicit RecordReader(const json& object) : object_(object) {}

  // Like the other readers, returns *this so that calls can be chained. A wrong type is recorded
  // and not thrown, so the rest of the chain still runs and the caller learns of it from Done().
  RecordReader& Text(std::string_view key, std::string& out) {
    if (const json* v = Present(key)) {
      // Both branches have to be void for the conditional to compile, because Wrong returns
      // nothing; hence the cast around the assignment. On a wrong type the output keeps its
      // earlier value.
      v->is_string() ? void(out = v->get<std::string>()) : Wrong(key, "text");
    }
    return *this;
  }
  RecordReader& Bool(std::string_view key, bool& out) {
    if (const json* v = Present(key)) {
      v->is_boolean() ? void(out = v->get<bool>()) : Wrong(key, "boolean");
    }
    return *this;
  }
  // Besides a wrong type, a value outside the 32-bit range is an error too; it is not truncated
  // into the field.
  RecordReader& Int32(std::string_view key, std::int32_t& out) {
    if (const json* v = Present(key)) {
      auto n = Int32Of(*v);
      n ? void(out = *n) : Wrong(key, "32-bit integer");
    }
    return *this;
  }
  // Appends to the list without clearing it, so the caller should pass an empty one. On [1, 2,
  // "x"] the error is recorded while 1 and 2 are already in the output, so the list may be used
  // only after Done() succeeds.
  RecordReader& Int32List(std::string_view key, std::vector<std::int32_t>& out) {
    if (const json* v = Present(key)) {
      if (!v->is_array()) {
        Wrong(key, "list of integers");
        return *this;
      }
      for (const auto& e : *v) {
        // A null inside the list is not skipped the way a null member is: it is no integer, so it
        // fails the whole list.
        auto n = Int32Of(e);
        if (!n) {
          Wrong(key, "list of integers");
          return *this;
        }
        out.push_back(*n);
      }
    }
    return *this;
  }
  template <class Message>
  RecordReader& Proto(std::string_view key, std::optional<Message>& out) {
    // The member is turned back into text because UnmarshalJSON works on a string. There are three
    // outcomes: a decoding error is recorded, a success holding false leaves the output untouched,
    // and a success holding true stores the message.
    if (const json* v = Present(key)) {
      Message message;
      if (auto decoded = UnmarshalJSON(v->dump(), message); !decoded) {
        // Only the first error is kept, as in Wrong, so the reported member is the first one that
        // failed in the order of the read calls, not in the order of the request text.
        if (error_.empty()) {
          error_ = decoded.error().what();
        }
      } else if (*decoded) {
        out = std::move(message);
      }
    }
    return *this;
  }
  template <class Message>
  RecordReader& Proto(std::string_view key, Message& out) {
    // Decoding goes into a temporary first, so a field that is not optional keeps its default when
    // the member is missing, null or fails to decode.
    std::optional<Message> read;
    Proto(key, read);
    if (read) {
      out = std::move(*read);
    }
    return *this;
  }

  // Has to be checked after the last read, since this is the only place where recorded errors come
  // out. Until it succeeds, the fields may be only partly filled.
  Status Done() const { return error_.empty() ? Status(Ok()) : Status(Fail(Error(error_))); }

 private:
  static std::optional<std::int32_t> Int32Of(const json& v) {
    // Numbers held as floating point are refused even when they are whole, so 3.0 does not pass as
    // 3.
    if (!v.is_number_integer()) {
      return std::nullopt;
    }
    // Unsigned values need their own check before any signed read. 18446744073709551615 read as a
    // signed 64-bit number would become -1 and pass the range test below; compared as unsigned, it
    // exceeds 2147483647 and is refused.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                 ? std::nullopt
                 : std::optional<std::int32_t>(static_cast<std::int32_t>(u));
    }
    const auto n = v.get<std::int64_t>();
    // Values that reach this point are stored as signed, so both ends are tested: -2147483648 is
    // accepted and -2147483649 is not.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(n);
  }
  const json* Present(std::string_view key) const {
    const json* v = Member(object_, key);
    // Null counts as absent, and it does so after the lookup has chosen a member. With
    // {"ttl":null,"TTL":"5s"} the exact key "ttl" is found first, so the field is left alone and
    // "5s" is not used.
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Wrong(std::string_view key, std::string_view kind) {
    // An empty string stands for "no error yet", so later mismatches do not replace the first
    // message.
    if (error_.empty()) {
      error_ = fmt::format("member \"{}\" is not a {}", key, kind);
    }
  }
  const json& object_;
  std::string error_;
};

// The body as an object of a record: JSON null is no record (refused as
// "invalid request" by the callers), anything but an object fails.
Result<std::optional<json>> RecordBody(const std::string& payload) {
  json body = canonical_json::ParseOrDiscarded(payload);
  // The parser signals malformed text through a discarded value, which has to be tested before the
  // type checks that follow.
  if (body.is_discarded()) {
    return Fail("invalid JSON text");
  }
  if (body.is_null()) {
    // A success without a value, which keeps null apart from both a failure and an empty object
    // {}. Callers therefore have two tests to make: first the Result, then the optional inside it.
    return std::optional<json>();
  }
  if (!body.is_object()) {
    // The type name comes from nlohmann, so a body of [1] gives "cannot decode a array into the
    // request".
    return Fail("cannot decode a {} into the request", body.type_name());
  }
  return std::optional<json>(std::move(body));
}

// The dock the call's request names, else the default, else the one finder
// finds; without one the call is answered (as RequestFreeObject does, or
// with the reason no dock was found) and there is no value.
std::optional<DockId> RequestDockId(const integration::ServiceCall& call, bool with_cause, DockId default_dock_id,
                                    const DockIdFinder& finder, const logging::Logger& log) {
  // No body means that the call has already been answered. The same holds for this function's own
  // empty result, so its callers just return; a second answer would break the rule of one answer
  // per call.
  auto body = RequestFreeObject(call, with_cause);
  if (!body) {
    return std::nullopt;
  }
  // The finder is passed on as a callable and is not run here, which leaves it to ExtractDockID to
  // decide whether a search is needed.
  auto id = ExtractDockID(*body, default_dock_id, finder, log);
  if (!id) {
    call.Fail(id.error().what());
    return std::nullopt;
  }
  return *id;
}

// Maps the outcome of UnmarshalJSON to the same three states as RecordBody: an error, success
// without a value when it reports false, or the decoded message.
template <class Message>
Result<std::optional<Message>> DecodeMessage(const std::string& payload) {
  Message message;
  auto decoded = UnmarshalJSON(payload, message);
  if (!decoded) {
    return Fail(std::move(decoded.error()));
  }
  if (!*decoded) {
    return std::optional<Message>();
  }
  return std::optional<Message>(std::move(message));
}

// Reads the members that both kinds of navigation request share. Type errors stay in the reader,
// so the caller has to call Done() afterwards.
template <class Params>
void ReadNavigation(RecordReader& reader, Params& params) {
  reader.Proto("tolerance", params.Tolerance).Proto("travelParams", params.TravelParams).Text("ttl", params.TTL)
      .Bool("disableTimeout", params.DisableTimeout);
}

// Lenient on purpose of the lookup's shape: the key must match exactly, and a missing, null or
// non-boolean member counts as false. {"appendToExistingGraph":"true"} gives false, with no error.
bool AppendFlag(const json& object) {
  const json* v = object.is_object() ? &object : nullptr;
  if (v == nullptr) {
    return false;
  }
  const auto it = object.find("appendToExistingGraph");
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Unlike RecordReader, this lookup is case-sensitive and does not tell a missing name from one of
// the wrong type; both give no value, which the callers answer as a missing parameter.
std::optional<std::string> GraphName(const json& object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto it = object.find("graphName");
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Schema fragments.
ordered Pose(bool with_defaults) {
  // Defaults are stored as integers so that the schema text shows 0 and 1 and not 0.0 and 1.0. The
  // rotation defaults of x, y, z = 0 and w = 1 form the identity quaternion, that is, no rotation.
  const auto number = [&](double d) {
    return with_defaults ? ordered{{"type", "number"}, {"default", static_cast<std::int64_t>(d)}} : ordered{{"type", "number"}};
  };
  ordered position = {{"type", "object"}, {"properties", {{"x", number(0)}, {"y", number(0)}, {"z", number(0)}}}};
  ordered rotation = {{"type", "object"},
                      {"properties", {{"x", number(0)}, {"y", number(0)}, {"z", number(0)}, {"w", number(1)}}}};
  return {{"type", "object"}, {"properties", {{"position", position}, {"rotation", rotation}}}};
}

// The text must hold a map of property names to schemas, since callers wrap the result with
// ObjectOf. Malformed text makes parse throw, which would end OfferServices partway through.
ordered Props(std::string_view text) { return ordered::parse(text); }

// Wraps a property map into an object schema. The ordered JSON type keeps the properties in the
// order they were inserted.
ordered ObjectOf(ordered properties) { return {{"type", "object"}, {"properties", std::move(properties)}}; }

// Puts the goal members first and adds the shared ones after them, in a fixed order. The member
// names must stay in step with those read by ReadNavigation.
ordered NavigationProperties(ordered goal_key_and_value, bool with_disable_timeout) {
  ordered properties = std::move(goal_key_and_value);
  properties["tolerance"] = ObjectOf(Props(ToleranceSchemaString()));
  properties["travelParams"] = ObjectOf(Props(TravelParamsSchemaString()));
  // This default is only stated in the schema. ReadNavigation leaves TTL alone when the member is
  // missing, so the text "30s" is not filled in by the decoding here.
  properties["ttl"] = {{"type", "string"}, {"default", "30s"}};
  if (with_disable_timeout) {
    properties["disableTimeout"] = {{"type", "boolean"}};
  }
  return properties;
}

}  // namespace

// Registers each service by pairing a name with its request and response schemas and with a member
// function as handler. The schemas are built by hand, apart from the code that decodes the bodies,
// so a change to a handler's members has to be made here as well.
void DefaultGraphNavClient::OfferServices(integration::Face& face) {
  using Callback = std::function<void(DefaultGraphNavClient&, const integration::ServiceCall&)>;
  const auto add_service = [&](std::string_view name, std::shared_ptr<const schema::JsonType> request,
                               std::shared_ptr<const schema::JsonType> response, Callback callback) {
    // The handler gets a weak reference to the client, so that an offered service does not keep
    // the client alive; the text is the message for a call that arrives after the client has gone.
    OfferService(face, this, name, std::move(request), std::move(response),
                 CallHandler(weak_.GetWeak(), callback, "graphnav client is gone"));
  };
  const auto with_body = [&](std::string_view name, ordered properties, Callback callback) {
    // Callers pass only the property map; the enclosing object schema is added here. Passing a
    // complete schema would nest it under "properties". The response schema is the empty one even
    // for handlers that answer with JSON text.
    add_service(name, Document(ObjectOf(std::move(properties)).dump()), EmptyResponseDocument(), std::move(callback));
  };
  const auto without_body = [&](std::string_view name, Callback callback) {
    add_service(name, EmptyRequestDocument(), EmptyResponseDocument(), std::move(callback));
  };
  // These two fragments are shared by several services below, so a change to either alters the
  // schema of each service that uses it.
  const ordered integers = {{"type", "array"}, {"items", {{"type", "integer"}}}};
  const ordered dock = {{"dockingStationId", {{"type", "integer"}}}};

  with_body("graphnav/startRecordingMap", {{"requiredFiducials", integers}}, &DefaultGraphNavClient::CbStartRecordingMap);
  without_body("graphnav/stopRecordingMap", &DefaultGraphNavClient::CbStopRecordingMap);
  with_body("graphnav/dockAndFinishRecordingMap", dock, &DefaultGraphNavClient::CbDockAndFinishRecordingMap);
  without_body("graphnav/getRecordingStatus", &DefaultGraphNavClient::CbGetRecordingStatus);
  with_body("graphnav/createWaypoint", {{"waypointName", {{"type", "string"}}}, {"requiredFiducials", integers}},
            &DefaultGraphNavClient::CbCreateWaypoint);
  without_body("graphnav/downloadGraph", &DefaultGraphNavClient::CbDownloadGraph);
  with_body("graphnav/uploadGraph",
            {{"graph", {{"type", "object"}}},
             {"waypoint_snapshots", {{"type", "object"}}},
             {"edge_snapshots", {{"type", "object"}}},
             {"appendToExistingGraph", {{"type", "boolean"}, {"default", false}}}},
            &DefaultGraphNavClient::CbUploadGraph);
  without_body("graphnav/clearGraph", &DefaultGraphNavClient::CbClearGraph);
  // The blocking form advertises pose defaults and disableTimeout, while the non-blocking form
  // below advertises neither. Both bodies go through the same decoder.
  with_body("graphnav/navigateToAnchorBlocking", NavigationProperties({{"anchorGoal", Pose(true)}}, true),
            &DefaultGraphNavClient::CbNavigateToAnchorBlocking);
  with_body("graphnav/navigateToAnchorNonBlocking", NavigationProperties({{"anchorGoal", Pose(false)}}, false),
            &DefaultGraphNavClient::CbNavigateToAnchorNonBlocking);
  with_body("graphnav/navigateTo",
            NavigationProperties({{"frame", {{"type", "string"}, {"default", "seed"}}}, {"goal", Pose(true)}}, true),
            &DefaultGraphNavClient::CbNavigateTo);
  with_body("graphnav/navigateNextToDock", dock, &DefaultGraphNavClient::CbNavigateNextToDock);
  without_body("graphnav/processing/processMapTopology", &DefaultGraphNavClient::CbProcessMapTopology);
  with_body("graphnav/processing/processMapTopologyAdvanced", Props(ProcessTopologySchemaString()),
            &DefaultGraphNavClient::CbProcessMapTopologyAdvanced);
  with_body("graphnav/processing/processFullMapAnchoring", Props(AnchoringHintSchemaString()),
            &DefaultGraphNavClient::CbProcessFullMapAnchoring);
  with_body("graphnav/processing/processFullMapAnchoringAdvanced", Props(AdvancedAnchoringHintSchemaString()),
            &DefaultGraphNavClient::CbProcessFullMapAnchoringAdvanced);
  with_body("graphnav/processing/processWaypointAnchoring", Props(WaypointAnchorHintSchemaString()),
            &DefaultGraphNavClient::CbProcessWaypointAnchoring);
  with_body("graphnav/processing/processWorldObjectAnchoring", Props(WorldObjectAnchorHintSchemaString()),
            &DefaultGraphNavClient::CbProcessWorldObjectAnchoring);
  without_body("graphnav/processing/clearMapAnchoringCache", &DefaultGraphNavClient::CbClearMapAnchoringCache);
  with_body("graphnav/downloadGraphAndWriteToDisk", {{"graphName", {{"type", "string"}}}},
            &DefaultGraphNavClient::CbDownloadGraphAndWriteToDisk);
  with_body("graphnav/readGraphFromDiskAndUploadToSpot",
            {{"graphName", {{"type", "string"}}}, {"appendToExistingGraph", {{"type", "boolean"}, {"default", false}}}},
            &DefaultGraphNavClient::CbReadGraphFromDiskAndUploadToSpot);
  without_body("graphnav/localizeToNearestFiducial", &DefaultGraphNavClient::CbLocalizeToNearestFiducial);
  with_body("graphnav/localize",
            {{"waypointID", {{"type", "string"}}},
             {"waypointPose", Pose(true)},
             {"anchorPose", Pose(true)},
             {"ignoreFiducials", {{"type", "boolean"}, {"default", false}}},
             {"fiducialId", {{"type", "integer"}}}},
            &DefaultGraphNavClient::CbLocalize);
}

namespace {

// Runs op under the helper with its progress message; on failure the
// wrapped error (outer text, ": ", cause) is reported, a cancelled call
// as cancelled.
std::unique_ptr<Helper> MakeHelper(const integration::ServiceCall& call, std::string progress) {
  // Create the helper in its own statement before the operation starts. The progress text is then
  // in place while the operation runs as an argument of a Report function.
  auto helper = call.Reporter();
  helper->SetProgressMessage(std::move(progress));
  return helper;
}

// The operation has already finished when this is entered, because its Status is an argument.
// Progress is stopped before either report, so that no progress message follows the final answer.
// Success is reported as an empty text.
void ReportWrapped(Helper& helper, const Status& done, std::string_view outer) {
  helper.StopProgress();
  if (!done) {
    helper.ReportError(done.error().wrap(std::string(outer)));
    return;
  }
  helper.ReportResult("");
}

// The counterpart of ReportWrapped for operations that return a message: the success answer is the
// message as JSON. If it cannot be marshalled, a fixed text is reported without the cause.
template <class Message>
void ReportMessage(Helper& helper, const Result<Message>& done, std::string_view outer) {
  helper.StopProgress();
  if (!done) {
    helper.ReportError(done.error().wrap(std::string(outer)));
    return;
  }
  auto text = MarshalJSON(*done);
  if (!text) {
    helper.ReportErrorS("failed to marshal response into JSON");
    return;
  }
  helper.ReportResult(std::move(*text));
}

}  // namespace

// Answers the call directly, without a helper, so no progress is reported while the recording
// starts. The order of checks decides the text: empty payload, undecodable body, null body, then
// the operation.
void DefaultGraphNavClient::CbStartRecordingMap(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  auto body = RecordBody(payload);
  std::vector<std::int32_t> fiducials;
  if (body && *body) {
    RecordReader reader(**body);
    reader.Int32List("requiredFiducials", fiducials);
    if (auto read = reader.Done(); !read) {
      // A wrong member type is folded into the body result, so that one branch below answers both
      // parse and type failures. {"requiredFiducials":[1,"a"]} ends as: failed to unmarshal
      // request: err: member "requiredFiducials" is not a list of integers.
      body = Fail(std::move(read.error()));
    }
  }
  if (!body) {
    call.Fail("failed to unmarshal request: err: " + body.error().what());
    return;
  }
  // Safe to dereference only because the failed Result was handled just above. An empty object {}
  // passes this test and starts the recording with an empty fiducial list.
  if (!*body) {
    call.Fail("invalid request");
    return;
  }
  auto started = StartRecordingMap(call.Ctx(), fiducials);
  if (!started) {
    call.Fail("error starting map recording; err: " + started.error().what());
    return;
  }
  auto text = MarshalJSON(*started);
  if (!text) {
    call.Fail("failed to marshal response into JSON; err: " + text.error().what());
    return;
  }
  call.Answer(std::move(*text));
}

// The payload is not looked at, so whatever body the caller sends has no effect.
void DefaultGraphNavClient::CbStopRecordingMap(const integration::ServiceCall& call) {
  auto helper = MakeHelper(call, "stopping recording...");
  ReportMessage(*helper, StopRecordingMap(call.Ctx()), "error stopping map recording");
}

void DefaultGraphNavClient::CbDockAndFinishRecordingMap(const integration::ServiceCall& call) {
  // The dock is settled before a helper exists, because RequestDockId answers its failures on the
  // call itself. A helper created earlier would be a second party answering the same call.
  auto id = RequestDockId(call, true, default_docking_station_id_, [this] { return FindDockingStationId(); }, log_);
  if (!id) {
    return;
  }
  auto helper = MakeHelper(call, "docking and finishing recording...");
  ReportWrapped(*helper, DockAndFinishRecording(call.Ctx(), *id), "error docking and finishing recording");
}

// A single query answered directly. AnswerMessage takes over the answer, so nothing may follow it.
void DefaultGraphNavClient::CbGetRecordingStatus(const integration::ServiceCall& call) {
  auto status = GetRecordingStatus(call.Ctx());
  if (!status) {
    call.Fail("error getting recording status; err: " + status.error().what());
    return;
  }
  AnswerMessage(call, *status);
}

void DefaultGraphNavClient::CbCreateWaypoint(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  auto body = RecordBody(payload);
  CreateWaypointRequest waypoint;
  // Only a body with a record is read. A JSON null body is no error here: the operation then runs
  // with the default fields of CreateWaypointRequest, as it does for {}.
  if (body && *body) {
    RecordReader reader(**body);
    reader.Text("waypointName", waypoint.WaypointName)
        .Int32List("requiredFiducials", waypoint.RequiredFiducials)
        .Bool("disableLoopClosure", waypoint.DisableLoopClosure);
    if (auto read = reader.Done(); !read) {
      body = Fail(std::move(read.error()));
    }
  }
  if (!body) {
    call.Fail("failed to unmarshal request: err: " + body.error().what());
    return;
  }
  // Decoding failures have been answered on the call by now; from here on the helper gives the one
  // answer.
  auto helper = MakeHelper(call, "creating waypoint...");
  ReportMessage(*helper, CreateWaypoint(call.Ctx(), waypoint), "error creating waypoint");
}

// The result is a JSON record and not a message, so it is dumped directly and ReportMessage is not
// used.
void DefaultGraphNavClient::CbDownloadGraph(const integration::ServiceCall& call) {
  auto helper = MakeHelper(call, "downloading graph...");
  auto record = DownloadAndStoreFullGraph(call.Ctx());
  helper->StopProgress();
  if (!record) {
    helper->ReportError(record.error().wrap("error downloading graph"));
    return;
  }
  helper->ReportResult(record->dump());
}

// Works in two stages under one helper: the body is first turned into a graph, then the graph is
// uploaded. The stages have separate error texts, which tells a bad request from a failed upload.
void DefaultGraphNavClient::CbUploadGraph(const integration::ServiceCall& call) {
  auto body = RequestFreeObject(call);
  if (!body) {
    return;
  }
  auto helper = MakeHelper(call, "extracting graph from input...");
  auto graph = FullGraphFromRecord(*body);
  // Stopped before the result is examined, so that the error path can report at once and the
  // success path can change the message while progress is at rest.
  helper->StopProgress();
  if (!graph) {
    helper->ReportError(graph.error().wrap("invalid input to upload graph"));
    return;
  }
  helper->SetProgressMessage("uploading graph...");
  // Progress was stopped after the extraction and has to be started again for the upload;
  // ReportWrapped stops it for the second time.
  helper->StartProgress();
  ReportWrapped(*helper, UploadFullGraphToSpot(call.Ctx(), *graph, AppendFlag(*body)), "error uploading graph");
}

void DefaultGraphNavClient::CbClearGraph(const integration::ServiceCall& call) {
  if (auto cleared = ClearGraph(call.Ctx()); !cleared) {
    call.Fail("error clearing graph; err: " + cleared.error().what());
    return;
  }
  call.Answer("");
}

// The body of the navigation services; nothing for a null body.
template <class Params>
static Result<std::optional<Params>> DecodeNavigation(const std::string& payload, std::string_view goal_key,
                                                      std::string* frame) {
  // The two empty results differ: an error means the body could not be read, while success without
  // a value means it was null. The navigation handlers answer these with different texts.
  auto body = RecordBody(payload);
  if (!body) {
    return Fail(std::move(body.error()));
  }
  if (!*body) {
    return std::optional<Params>();
  }
  Params params;
  RecordReader reader(**body);
  // The choice is made at compile time, since the two parameter types have different goal fields
  // and the branch not taken would not compile for the other type. Only NavigateToParams has a
  // frame.
  if constexpr (std::is_same_v<Params, NavigateToParams>) {
    reader.Text("frame", params.Frame).Proto(goal_key, params.Goal);
  } else {
    reader.Proto(goal_key, params.AnchorGoal);
  }
  ReadNavigation(reader, params);
  // One check covers the goal as well as the shared members, because they were all read through
  // the same reader.
  if (auto read = reader.Done(); !read) {
    return Fail(std::move(read.error()));
  }
  (void)frame;
  return std::optional<Params>(std::move(params));
}

void DefaultGraphNavClient::CbNavigateToAnchorBlocking(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  // An empty payload is mapped to success without a value, so it shares the "invalid request"
  // answer with JSON null and does not fail as malformed text.
  auto params = payload.empty() ? Result<std::optional<NavigateToAnchorParams>>(std::optional<NavigateToAnchorParams>())
                                : DecodeNavigation<NavigateToAnchorParams>(payload, "anchorGoal", nullptr);
  if (!params) {
    // The cause of the decoding error is dropped here, unlike in CbStartRecordingMap, which
    // appends it.
    call.Fail("failed to unmarshal request");
    return;
  }
  if (!*params) {
    call.Fail("invalid request");
    return;
  }
  auto helper = MakeHelper(call, "navigating to anchor...");
  const Status done = NavigateToAnchor_Blocking(call.Ctx(), **params);
  helper->StopProgress();
  if (!done) {
    // The error is passed on as it is, without the outer text that ReportWrapped would put in
    // front, so ReportWrapped cannot replace these lines without changing the answer.
    helper->ReportError(done.error());
    return;
  }
  helper->ReportResult("");
}

// Decodes like the blocking form but answers directly, with no progress. The empty answer follows
// the return of the non-blocking call, so it should not be read as arrival at the goal.
void DefaultGraphNavClient::CbNavigateToAnchorNonBlocking(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  auto params = payload.empty() ? Result<std::optional<NavigateToAnchorParams>>(std::optional<NavigateToAnchorParams>())
                                : DecodeNavigation<NavigateToAnchorParams>(payload, "anchorGoal", nullptr);
  if (!params) {
    call.Fail("failed to unmarshal request");
    return;
  }
  if (!*params) {
    call.Fail("invalid request");
    return;
  }
  if (auto sent = NavigateToAnchor_NonBlocking(call.Ctx(), **params); !sent) {
    call.Fail(sent.error().what());
    return;
  }
  call.Answer("");
}

// Differs from the anchor services in its goal key and its optional frame. A missing frame keeps
// the default of NavigateToParams.
void DefaultGraphNavClient::CbNavigateTo(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  auto params = payload.empty() ? Result<std::optional<NavigateToParams>>(std::optional<NavigateToParams>())
                                : DecodeNavigation<NavigateToParams>(payload, "goal", nullptr);
  if (!params) {
    call.Fail("failed to unmarshal request");
    return;
  }
  if (!*params) {
    call.Fail("invalid request");
    return;
  }
  auto helper = MakeHelper(call, "navigating to goal...");
  ReportWrapped(*helper, NavigateTo(call.Ctx(), **params), "error navigating to goal");
}

// Passes false where docking passes true, so the answer for a bad body leaves out what with_cause
// adds; otherwise the dock is chosen in the same way.
void DefaultGraphNavClient::CbNavigateNextToDock(const integration::ServiceCall& call) {
  auto id = RequestDockId(call, false, default_docking_station_id_, [this] { return FindDockingStationId(); }, log_);
  if (!id) {
    return;
  }
  auto helper = MakeHelper(call, "navigating next to dock...");
  ReportWrapped(*helper, NavigateNextToDock(call.Ctx(), *id), "error navigating next to dock");
}

void DefaultGraphNavClient::CbProcessMapTopology(const integration::ServiceCall& call) {
  auto helper = MakeHelper(call, "processing map topology...");
  ReportWrapped(*helper, ProcessMapTopology(call.Ctx()), "error processing map topology");
}

void DefaultGraphNavClient::CbProcessMapTopologyAdvanced(const integration::ServiceCall& call) {
  // The helper comes first here and answers the decoding failures itself.
  auto helper = MakeHelper(call, "processing map topology...");
  const std::string payload = call.Payload();
  // Since the helper already exists, the early exits must stop progress and report through it;
  // using call.Fail here would go around the helper.
  if (payload.empty()) {
    helper->StopProgress();
    helper->ReportErrorS("invalid request");
    return;
  }
  auto params = DecodeMessage<graph_nav_api::ProcessTopologyRequest_Params>(payload);
  if (!params) {
    helper->StopProgress();
    helper->ReportErrorS("failed to unmarshal request");
    return;
  }
  if (!*params) {
    helper->StopProgress();
    helper->ReportErrorS("invalid request");
    return;
  }
  ReportWrapped(*helper, ProcessMapTopologyAdvanced(call.Ctx(), **params), "error processing map topology");
}

// The hint bodies: "invalid request" for an empty or null body, "failed to
// unmarshal request" for one that does not decode. Answered directly.
template <class Message>
static std::optional<Message> DecodeHint(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return std::nullopt;
  }
  auto hint = DecodeMessage<Message>(payload);
  if (!hint) {
    call.Fail("failed to unmarshal request");
    return std::nullopt;
  }
  if (!*hint) {
    call.Fail("invalid request");
    return std::nullopt;
  }
  // An empty result from this function means the call was answered, so the callers return at once.
  // A value means it is still unanswered.
  return std::move(**hint);
}

// The hint is decoded before the helper is made, the reverse of CbProcessMapTopologyAdvanced,
// because DecodeHint answers on the call.
void DefaultGraphNavClient::CbProcessFullMapAnchoring(const integration::ServiceCall& call) {
  auto hint = DecodeHint<graph_nav_api::AnchoringHint>(call);
  if (!hint) {
    return;
  }
  auto helper = MakeHelper(call, "processing full map anchoring...");
  ReportWrapped(*helper, ProcessMapAnchoring(call.Ctx(), *hint), "error processing map anchoring");
}

// Splits one flat request into two parts: the "params" member becomes the processing parameters,
// and what remains is decoded as an anchoring hint whose entries are copied into separate lists.
Result<AnchoringParams> AnchoringParamsFromAdvancedRequest(const std::string& payload) {
  json object = canonical_json::ParseOrDiscarded(payload);
  if (object.is_discarded() || !(object.is_object() || object.is_null())) {
    return Fail("failed to unmarshal request into map");
  }
  if (object.is_null()) {
    // Null is treated as {}, so it leads to no parameters and no hints, where the other anchoring
    // services refuse it.
    object = json::object();
  }
  AnchoringParams params;
  // The key must match exactly. When it is absent, params.Params stays as AnchoringParams sets it
  // up.
  if (const auto it = object.find("params"); it != object.end()) {
    auto decoded = std::make_shared<graph_nav_api::ProcessAnchoringRequest_Params>();
    if (auto read = UnmarshalJSON(it->dump(), *decoded); !read) {
      return Fail("failed to unmarshal request into params");
    }
    params.Params = std::move(decoded);
    // Taken out before the rest is decoded, as "params" does not belong to the hint. The erase has
    // to come after the dump above, because it invalidates the iterator.
    object.erase(it);
  }
  graph_nav_api::AnchoringHint hint;
  if (auto read = UnmarshalProtoJSON(object.dump(), hint); !read) {
    return Fail(std::move(read.error()));
  }
  // The entries are copied into their own shared objects, because the hint is local and ends with
  // this function.
  for (const auto& w : hint.waypoint_anchors()) {
    params.WaypointAnchors.push_back(std::make_shared<graph_nav_api::WaypointAnchorHint>(w));
  }
  for (const auto& o : hint.world_objects()) {
    params.WorldObjects.push_back(std::make_shared<graph_nav_api::WorldObjectAnchorHint>(o));
  }
  return params;
}

void DefaultGraphNavClient::CbProcessFullMapAnchoringAdvanced(const integration::ServiceCall& call) {
  auto params = AnchoringParamsFromAdvancedRequest(call.Payload());
  if (!params) {
    call.Fail("error extracting anchoring params from request; err: " + params.error().what());
    return;
  }
  auto helper = MakeHelper(call, "processing full map anchoring...");
  ReportWrapped(*helper, ProcessMapAnchoringAdvanced(call.Ctx(), *params), "error processing map anchoring");
}

void DefaultGraphNavClient::CbProcessWaypointAnchoring(const integration::ServiceCall& call) {
  auto hint = DecodeHint<graph_nav_api::WaypointAnchorHint>(call);
  if (!hint) {
    return;
  }
  // A single waypoint hint is wrapped into a full hint with one entry, so that it takes the same
  // ProcessMapAnchoring path as a full map request.
  graph_nav_api::AnchoringHint all;
  *all.add_waypoint_anchors() = std::move(*hint);
  auto helper = MakeHelper(call, "processing waypoint anchoring...");
  ReportWrapped(*helper, ProcessMapAnchoring(call.Ctx(), all), "error processing map anchoring");
}

void DefaultGraphNavClient::CbProcessWorldObjectAnchoring(const integration::ServiceCall& call) {
  auto hint = DecodeHint<graph_nav_api::WorldObjectAnchorHint>(call);
  if (!hint) {
    return;
  }
  graph_nav_api::AnchoringHint all;
  *all.add_world_objects() = std::move(*hint);
  auto helper = MakeHelper(call, "processing world object anchoring...");
  // Spelled out in place of ReportWrapped because the error is reported as a plain text, joined
  // with "; err: ", and not as a wrapped error.
  const Status done = ProcessMapAnchoring(call.Ctx(), all);
  helper->StopProgress();
  if (!done) {
    helper->ReportErrorS("error processing map anchoring; err: " + done.error().what());
    return;
  }
  helper->ReportResult("");
}

// The clearing call yields no status that is checked, so the answer is always the empty success.
void DefaultGraphNavClient::CbClearMapAnchoringCache(const integration::ServiceCall& call) {
  ClearAnchoringsStorage();
  call.Answer("");
}

void DefaultGraphNavClient::CbDownloadGraphAndWriteToDisk(const integration::ServiceCall& call) {
  auto body = RequestFreeObject(call);
  if (!body) {
    return;
  }
  // The name is checked before the helper is created, so a missing one is answered on the call and
  // no progress is shown.
  const auto name = GraphName(*body);
  if (!name) {
    call.Fail("missing graphName parameter");
    return;
  }
  auto helper = MakeHelper(call, "downloading graph from spot and writing to disk...");
  ReportWrapped(*helper, DownloadFullGraphAndWriteToDisk(call.Ctx(), *name), "error writing graph to disk");
}

void DefaultGraphNavClient::CbReadGraphFromDiskAndUploadToSpot(const integration::ServiceCall& call) {
  auto body = RequestFreeObject(call);
  if (!body) {
    return;
  }
  const auto name = GraphName(*body);
  if (!name) {
    call.Fail("missing graphName parameter");
    return;
  }
  auto helper = MakeHelper(call, "reading graph from disk and uploading to spot...");
  // The append flag falls back to false when it is missing. Failures of the upload half carry the
  // same outer text as failures of the read, so only the cause tells them apart.
  ReportWrapped(*helper, ReadGraphFromDiskAndUploadToSpot(call.Ctx(), *name, AppendFlag(*body)),
                "error reading graph from disk");
}

void DefaultGraphNavClient::CbLocalizeToNearestFiducial(const integration::ServiceCall& call) {
  auto helper = MakeHelper(call, "localizing to nearest fiducial...");
  ReportWrapped(*helper, LocalizeToNearestFiducial(call.Ctx()), "error localizing to nearest fiducial");
}

void DefaultGraphNavClient::CbLocalize(const integration::ServiceCall& call) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  auto body = RecordBody(payload);
  LocalizationParams params;
  // As in CbCreateWaypoint, a null body skips the reading and localizes with the default
  // parameters; an empty payload was refused earlier.
  if (body && *body) {
    RecordReader reader(**body);
    reader.Text("waypointID", params.WaypointID)
        .Proto("waypointPose", params.WaypointPose)
        .Proto("anchorPose", params.AnchorPose)
        .Bool("ignoreFiducials", params.IgnoreFiducials)
        .Int32("fiducialId", params.FiducialId);
    if (auto read = reader.Done(); !read) {
      body = Fail(std::move(read.error()));
    }
  }
  if (!body) {
    // Both malformed text and a member of the wrong type end here with the same fixed text; the
    // reader's message is not passed on.
    call.Fail("failed to unmarshal request");
    return;
  }
  auto helper = MakeHelper(call, "localizing...");
  ReportWrapped(*helper, Localize(call.Ctx(), params), "error localizing");
}

}  // namespace tarvo::spot
