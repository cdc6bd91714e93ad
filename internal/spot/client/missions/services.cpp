// The "missions/..." services: each reads its body, runs one operation of
// the client and answers through the service response helper.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/missions/mission_impl.h"
#include "internal/spot/common/spot_json.h"
#include "internal/spot/missions/flow-converter/flow_converter.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;
using Helper = std::unique_ptr<servicehelpers::ServiceResponseHelper>;

// The play settings of a body: a JSON object (or null) whose members are
// matched without regard to case; each known one must be a boolean, a
// missing one stays false, unknown ones are ignored.
Result<PlayMissionSettings> DecodePlaySettings(const std::string& payload) {
  // Bad JSON comes back as a discarded value, not as an exception. It is tested first, since a
  // discarded value is neither null nor an object and would otherwise be reported as a wrong type.
  const json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded()) {
    return Fail("invalid character in JSON input");
  }
  PlayMissionSettings settings;
  if (body.is_null()) {
    return settings;
  }
  if (!body.is_object()) {
    return Fail("json: cannot unmarshal {} into Go value of type PlayMissionSettings", body.type_name());
  }
  // The names are in lower case because they are compared with the lowered key of the body; a
  // mixed-case entry here would never match. A new setting needs a row here and a property in
  // play_body.
  const std::pair<std::string_view, bool PlayMissionSettings::*> members[] = {
      {"disabledirectedexploration", &PlayMissionSettings::DisableDirectedExploration},
      {"disablealternateroutefinding", &PlayMissionSettings::DisableAlternateRouteFinding},
      {"followstrictpath", &PlayMissionSettings::FollowStrictPath},
      {"avoidgroundclutter", &PlayMissionSettings::AvoidGroundClutter},
  };
  // Two spellings of one setting both match, and the one visited last wins. Members come in sorted
  // key order, capitals first, so "FollowStrictPath": true together with "followStrictPath": false
  // ends as false.
  for (const auto& [key, value] : body.items()) {
    const std::string lower = strings::ToLower(key);
    for (const auto& [name, member] : members) {
      if (lower != name) {
        continue;
      }
      // Null is accepted and leaves the setting as it was; other types, such as 1 or "true", fail
      // the whole body.
      if (!value.is_boolean() && !value.is_null()) {
        return Fail("json: cannot unmarshal {} into Go struct field PlayMissionSettings.{} of type bool",
                    value.type_name(), key);
      }
      if (value.is_boolean()) {
        settings.*member = value.get<bool>();
      }
    }
  }
  return settings;
}

// A body that must be a JSON object (null counts as one without members).
std::optional<json> ObjectBody(const std::string& payload) {
  json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_null()) {
    return json::object();
  }
  if (body.is_discarded() || !body.is_object()) {
    return std::nullopt;
  }
  return body;
}

// The request's object body; without one the call is answered, "invalid
// request" for an empty payload and "failed to unmarshal request" for any
// other, and there is no value.
std::optional<json> RequestObject(servicehelpers::ServiceResponseHelper& helper, const integration::ServiceCall& call) {
  const std::string& payload = call.Payload();
  if (payload.empty()) {
    helper.ReportErrorS("invalid request");
    return std::nullopt;
  }
  auto body = ObjectBody(payload);
  // The empty payload has had its own answer above; from here on, broken JSON and a wrong type
  // such as [1] get the same text.
  if (!body) {
    helper.ReportErrorS("failed to unmarshal request");
  }
  return body;
}

// Wraps the properties into an object schema and hands its text to Document. The hidden key is
// written only when set, so other documents do not carry it at all.
std::shared_ptr<const schema::JsonType> ObjectDocument(json properties, bool hidden = false) {
  json members{{"type", "object"}, {"properties", std::move(properties)}};
  if (hidden) {
    members["hidden"] = true;
  }
  return Document(members.dump());
}

}  // namespace

// Builds the callbacks from small factories and registers them service by service. The callbacks
// can run after this method has returned, so they capture the helper lambdas by value; a reference
// to one of these locals would dangle.
void DefaultMissionClient::OfferServices(integration::Face& face) {
  using Callback = std::function<void(DefaultMissionClient&, const integration::ServiceCall&)>;
  const auto add_service = [&](std::string_view name, std::shared_ptr<const schema::JsonType> request,
                               std::shared_ptr<const schema::JsonType> response, Callback callback) {
    // The handler gets a weak reference to the client, so an offered service does not keep the
    // client alive; the text is for calls that come after it is gone.
    OfferService(face, this, name, std::move(request), std::move(response),
                 CallHandler(weak_.GetWeak(), callback, "mission client is gone"));
  };
  // Spelled out as object() because json{} would be null, not an empty object.
  const json none = json::object();
  // Called anew for each row, so that no two services share a document object from here.
  const auto empty_response = [&] { return ObjectDocument(none); };
  const json boolean_false{{"type", "boolean"}, {"default", false}};
  const json play_body{{"disableDirectedExploration", boolean_false},
                       {"disableAlternateRouteFinding", boolean_false},
                       {"followStrictPath", boolean_false},
                       {"avoidGroundClutter", {{"type", "boolean"}, {"default", true}}}};
  // The doubled braces matter: a list of pairs that start with a string becomes an object, whereas
  // {"type", "string"} alone would become an array of two strings.
  const json name_body{{"missionName", {{"type", "string"}}}};

  // Helper-first form shared by every row: the helper and its progress
  // text, then the row's work; the helper's progress stops before the
  // answer.
  const auto helper_for = [](const integration::ServiceCall& call, const char* progress, bool start = true) {
    Helper helper = call.Reporter();
    if (start) {
      helper->StartProgress();
    }
    helper->SetProgressMessage(progress);
    return helper;
  };
  // Stops the progress first, then reports the error wrapped under the outer text, so the caller
  // sees both the operation and the cause.
  const auto fail = [](servicehelpers::ServiceResponseHelper& helper, const char* outer, Error err) {
    helper.StopProgress();
    helper.ReportError(Error(outer, std::move(err)));
  };

  // Play and restart differ in the client method called and in their texts, so one factory with a
  // flag serves both.
  const auto play = [helper_for, fail](bool restart) -> Callback {
    return [helper_for, fail, restart](DefaultMissionClient& self, const integration::ServiceCall& call) {
      Helper helper = helper_for(call, restart ? "restarting mission..." : "playing mission...");
      const std::string payload = call.Payload();
      // An empty payload is refused, whereas the texts "null" and "{}" pass and run with the
      // settings' defaults.
      if (payload.empty()) {
        helper->ReportErrorS("invalid request");
        return;
      }
      auto settings = DecodePlaySettings(payload);
      if (!settings) {
        fail(*helper, "failed to unmarshal request", std::move(settings.error()));
        return;
      }
      // The settings have been decoded in full by now, so a bad member ends the call before the
      // client is asked to do anything.
      const Status done = restart ? self.RestartMission(call.Ctx(), *settings) : self.PlayMission(call.Ctx(), *settings);
      // Stopped once the operation is over and before either answer, success or error.
      helper->StopProgress();
      if (!done) {
        helper->ReportError(Error(restart ? "error restarting mission" : "error playing mission", done.error()));
        return;
      }
      helper->ReportResult("");
    };
  };
  add_service("missions/playMission", ObjectDocument(play_body),
              empty_response(), play(false));
  add_service("missions/restartMission", ObjectDocument(play_body),
              empty_response(), play(true));

  // A row that answers with the JSON text of what get returns.
  const auto marshalled = [helper_for](const char* progress, const char* outer, auto get) -> Callback {
    return [helper_for, progress, outer, get](DefaultMissionClient& self, const integration::ServiceCall& call) {
      Helper helper = helper_for(call, progress);
      auto value = get(self, call.Ctx());
      if (!value) {
        helper->ReportError(Error(outer, std::move(value.error())));
        return;
      }
      auto text = MarshalJSON(*value);
      if (!text) {
        helper->ReportErrorS("failed to marshal response into JSON");
        return;
      }
      helper->StopProgress();
      helper->ReportResult(std::move(*text));
    };
  };
  add_service("missions/getState", ObjectDocument(none),
              empty_response(),
              marshalled("getting mission state...", "error getting mission state",
                         [](DefaultMissionClient& self, const Context& ctx) { return self.GetState(ctx); }));

  // The flag picks PauseMission or StopMission. The request body is not read, so its content has
  // no effect.
  const auto control = [helper_for](const char* progress, const char* outer, bool pause) -> Callback {
    return [helper_for, progress, outer, pause](DefaultMissionClient& self, const integration::ServiceCall& call) {
      Helper helper = helper_for(call, progress);
      const Status done = pause ? self.PauseMission(call.Ctx()) : self.StopMission(call.Ctx());
      helper->StopProgress();
      if (!done) {
        helper->ReportError(Error(outer, done.error()));
        return;
      }
      helper->ReportResult("");
    };
  };
  add_service("missions/pauseMission", ObjectDocument(none),
              empty_response(), control("pausing mission...", "error pausing mission", true));
  add_service("missions/stopMission", ObjectDocument(none),
              empty_response(), control("stopping mission...", "error stopping mission", false));

  add_service("missions/getInfo", ObjectDocument(none), empty_response(),
              marshalled("getting mission info...", "error getting mission info",
                         [](DefaultMissionClient& self, const Context& ctx) { return self.GetInfo(ctx); }));

  add_service("missions/downloadMissionFromSpot", ObjectDocument(none),
              ObjectDocument(json{{"getMissionResponse", {{"type", "string"}}}}),
              [helper_for](DefaultMissionClient& self, const integration::ServiceCall& call) {
                Helper helper = helper_for(call, "downloading mission...");
                auto mission = self.DownloadMissionFromSpot(call.Ctx());
                helper->StopProgress();
                if (!mission) {
                  helper->ReportError(Error("error downloading mission", std::move(mission.error())));
                  return;
                }
                // Only the root node is sent, as base64 text; the mission's id is not part of it
                // and can be had from missions/getIDOfCurrentMission.
                auto text = MarshalRootNodeAndEncodeToBase64String(mission->root());
                if (!text) {
                  helper->ReportErrorS("failed to marshal response into JSON");
                  return;
                }
                helper->ReportResult(std::move(*text));
              });

  // Shared by the two services that take a mission name. The name is checked before the client is
  // called, so a malformed request starts no transfer and touches no stored mission.
  const auto by_name = [helper_for](const char* progress, const char* outer, bool download) -> Callback {
    return [helper_for, progress, outer, download](DefaultMissionClient& self, const integration::ServiceCall& call) {
      Helper helper = helper_for(call, progress);
      const auto body = RequestObject(*helper, call);
      // RequestObject has already answered the call, so no second answer may follow.
      if (!body) {
        return;
      }
      const auto name = body->find("missionName");
      // A name of another type, such as the number 5, is treated like a missing one; it is not
      // converted to text.
      if (name == body->end() || !name->is_string()) {
        helper->ReportErrorS("missing missionName parameter");
        return;
      }
      // name is an iterator into body, so body has to stay alive until the text has been copied
      // out here.
      const Status done = download ? self.DownloadMissionFromSpotAndWriteToDisk(call.Ctx(), name->get<std::string>())
                                   : self.ReadMissionFromDiskAndUploadToSpot(call.Ctx(), name->get<std::string>());
      helper->StopProgress();
      if (!done) {
        helper->ReportError(Error(outer, done.error()));
        return;
      }
      helper->ReportResult("");
    };
  };
  add_service("missions/downloadMissionFromSpotAndWriteToDisk",
              ObjectDocument(name_body),
              empty_response(),
              by_name("downloading mission and writing to disk...", "error downloading mission and writing to disk",
                      true));

  add_service("missions/uploadMissionToSpot",
              ObjectDocument(json{{"rootNode", {{"type", "string"}}}}),
              empty_response(),
              [helper_for](DefaultMissionClient& self, const integration::ServiceCall& call) {
                // Passing false leaves the progress unstarted, with just its message set.
                Helper helper = helper_for(call, "uploading mission...", false);
                const auto body = RequestObject(*helper, call);
                if (!body) {
                  return;
                }
                const auto text = body->find("rootNode");
                if (text == body->end() || !text->is_string()) {
                  helper->ReportErrorS("invalid request; missing rootNode input");
                  return;
                }
                // The decoded node is checked before the client is called. The cause of a decoding
                // failure is not passed on; the caller gets a fixed text.
                auto root = DecodeBase64StringAndUnmarshalToRootNode(text->get<std::string>());
                if (!root) {
                  helper->ReportErrorS(
                      "failed to unmarshal request; unable to decode and unmarshal base64 string input for root node");
                  return;
                }
                // On success the returned value is not used, and the answer is empty.
                auto loaded = self.UploadMissionToSpot(call.Ctx(), *root);
                helper->StopProgress();
                if (!loaded) {
                  helper->ReportError(Error("error uploading mission", std::move(loaded.error())));
                  return;
                }
                helper->ReportResult("");
              });

  add_service("missions/readMissionFromDiskAndUploadToSpot",
              ObjectDocument(name_body),
              empty_response(),
              by_name("reading mission from disk and uploading...", "error reading mission from disk and uploading",
                      false));

  add_service("missions/answerQuestion",
              ObjectDocument(json{{"questionID", {{"type", "integer"}}}, {"code", {{"type", "integer"}}}}),
              empty_response(),
              [helper_for, fail](DefaultMissionClient& self, const integration::ServiceCall& call) {
                Helper helper = helper_for(call, "answering mission question...");
                const std::string payload = call.Payload();
                if (payload.empty()) {
                  helper->ReportErrorS("invalid request");
                  return;
                }
                const json body = canonical_json::ParseOrDiscarded(payload);
                // Null passes here but has no members, so it fails below with the text about
                // required parameters; an array or a bare number fails here with its type name.
                if (body.is_discarded() || !(body.is_object() || body.is_null())) {
                  fail(*helper, "failed to unmarshal request",
                       Error(body.is_discarded() ? "invalid character in JSON input"
                                                 : "json: cannot unmarshal " + std::string(body.type_name()) +
                                                       " into Go value of type map[string]interface {}"));
                  return;
                }
                // Reads a member as a 64-bit integer. A missing key, another type and a value out
                // of range all give no value, so the caller has one case to handle.
                const auto number = [&](const char* key) -> std::optional<std::int64_t> {
                  if (!body.is_object()) {
                    return std::nullopt;
                  }
                  const auto it = body.find(key);
                  if (it == body.end() || !it->is_number()) {
                    return std::nullopt;
                  }
                  const double v = it->get<double>();
                  // The bounds lie just inside the 64-bit range, which ends at about 9.22e18, so
                  // the conversion below cannot overflow. Integers between the two, such as
                  // 9223372036854775807, are refused as well.
                  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) {
                    return std::nullopt;
                  }
                  // Integers are read directly because a double holds them exactly only up to
                  // 2^53: 9007199254740993 would come out as 9007199254740992. A fraction is cut
                  // towards zero, 7.9 to 7 and -7.9 to -7.
                  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(std::trunc(v));
                };
                const auto question = number("questionID");
                const auto code = number("code");
                // This tests whether the values are present, not what they are, so 0 is accepted
                // for either.
                if (!question || !code) {
                  helper->ReportErrorS("invalid request. Parameters questionID and code are required.");
                  return;
                }
                const Status done = self.AnswerQuestion(call.Ctx(), *question, *code);
                if (!done) {
                  helper->ReportError(Error("error answering misison question", done.error()));
                  return;
                }
                helper->StopProgress();
                helper->ReportResult("");
              });

  add_service("missions/getIDOfCurrentMission", ObjectDocument(none),
              empty_response(),
              [helper_for](DefaultMissionClient& self, const integration::ServiceCall& call) {
                Helper helper = helper_for(call, "getting id of current mission on spot...");
                auto id = self.GetIDOfCurrentMissionOnSpot(call.Ctx());
                if (!id) {
                  helper->ReportError(Error("error getting id of current mission on spot", std::move(id.error())));
                  return;
                }
                helper->StopProgress();
                // The id is written as JSON text, so 42 is answered as the characters 42.
                helper->ReportResult(json(*id).dump());
              });

  // The second argument puts the hidden key into the request document.
  add_service("missions/autowalk/get", ObjectDocument(none, true),
              empty_response(),
              [helper_for](DefaultMissionClient& self, const integration::ServiceCall& call) {
                Helper helper = helper_for(call, "getting mission as autowalk...");
                auto walk = self.GetMissionAsAutowalk(call.Ctx());
                helper->StopProgress();
                if (!walk) {
                  helper->ReportError(Error("error getting mission as autowalk", std::move(walk.error())));
                  return;
                }
                // The first star opens the result, the second the handle to the walk inside it.
                auto text = MarshalJSON(**walk);
                if (!text) {
                  helper->ReportError(Error("failed to marshal response into JSON", std::move(text.error())));
                  return;
                }
                helper->ReportResult(std::move(*text));
              });

  // The loaded Autowalk as a flow for the flow editor: the document as the
  // graph model writes it. Its elements travel in the wire form of this
  // agent's own Spot definitions.
  {
    const std::string name = "missions/autowalk/convertToFlowGraph";
    add_service(name, EmptyRequestDocument(), EmptyResponseDocument(),
                [helper_for](DefaultMissionClient& self, const integration::ServiceCall& call) {
                  Helper helper =
                      helper_for(call, "converting autowalk on spot to flow graph json...");
                  // Works in stages, each with its own error text: fetch the walk, convert it to a
                  // graph specification, encode that as text. The client's logger is handed to the
                  // converter.
                  auto walk = self.GetMissionAsAutowalk(call.Ctx());
                  if (!walk) {
                    helper->StopProgress();
                    helper->ReportError(Error("error getting mission as autowalk", std::move(walk.error())));
                    return;
                  }
                  auto spec = flow_converter::ConvertAutowalkToGraphJSON(**walk, self.log_);
                  // The progress covers fetching and converting; the encoding that follows runs
                  // after it has stopped.
                  helper->StopProgress();
                  if (!spec) {
                    helper->ReportError(Error("failed to convert autowalk to graph", std::move(spec.error())));
                    return;
                  }
                  auto text = flow::types::vs_graph_model::EncodeSpecification(*spec);
                  if (!text) {
                    helper->ReportError(Error("failed to marshal response into JSON", std::move(text.error())));
                    return;
                  }
                  helper->ReportResult(std::move(*text));
                });
  }
}

}  // namespace tarvo::spot
