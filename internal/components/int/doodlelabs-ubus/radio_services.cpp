// The radio's service catalogue, filed in its order, and the setting
// services: the pending-changes services, the single UCI options' setters
// and getters, the RF settings and the nodes-in-network preset.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/doodlelabs/maintenance.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::doodlelabs_ubus {

namespace {

using doodlelabs::models::UCIPath;
using Request = std::shared_ptr<types::CallableRequest>;

// The distance/set schema and the check in cbSetDistance both use these bounds, so the published
// range and the enforced one change together. Both ends are accepted.
constexpr std::int64_t kMinDistance = 1;
constexpr std::int64_t kMaxDistance = 100000;

// Parses the whole text as a base-10 int64 or fails. from_chars skips no blanks and takes no
// leading plus sign, and the end check refuses trailing characters: "36" gives 36, while "36MHz"
// stops after the 6 and is refused. Empty text and figures beyond int64 fail too. The second
// argument only names the quantity in the error.
Result<std::int64_t> decimal(const std::string& text, const char* what) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Errorf("parsing {}: invalid syntax", strings::QuoteText(text)), "invalid {} {}", what,
                strings::QuoteText(text));
  }
  return n;
}

}  // namespace

// Registers each service on the face and notes its name in catalogue_, in call order, so moving a
// line here moves the service in the catalogue. The handlers capture this, so the component must
// outlive them. model_ is dereferenced while filing and must be set beforehand.
void C::bootstrapServiceDefinitions(const Context& /*ctx*/) {
  {
    // The inner scope releases the mutex before the first service is filed, because file takes the
    // same mutex for each entry. Clearing first keeps a second run from listing names twice.
    core::MutexLock lock(catalogueMu_);
    catalogue_.clear();
  }
  const auto file = [&](const std::string& name, schema::AnyJsonType request, schema::AnyJsonType response,
                        types::CallableHandler handler) {
    face_->AddService(this, name, false, request.get(), response.get(), std::move(handler));
    // Taken after AddService has returned, so the catalogue mutex is not held while the face
    // registers the service.
    core::MutexLock lock(catalogueMu_);
    catalogue_.push_back(name);
  };
  // Turns a member function of the shared handler shape into a CallableHandler. The inner lambda
  // copies the method pointer and this, so it stays usable after this function's locals are gone.
  const auto bind = [this](void (C::*method)(const Context&, const Request&, const types::CallableResponseQueue&)) {
    return [this, method](const Context& c, Request request, types::CallableResponseQueue queue) {
      (this->*method)(c, request, queue);
    };
  };
  const auto& m = *model_;
  // A single UCI option's setter: its request declared once, the document
  // filed and the handler's decoder both from it.
  const auto setter = [&](integration::Param value, const UCIPath& location, textCheck check = nullptr) {
    // Copied before value is moved into the declaration on the next line. The one name serves as
    // the service prefix, the field looked up in the decoded body and the word in the reply:
    // "txpower" gives "txpower/set", body field "txpower" and "txpower staged".
    const std::string key = value.name;
    auto declared = std::make_shared<const integration::Request>(setterDeclaration(std::move(value)));
    file(key + "/set", declared->Schema(), messageReply(), uciSetter(key, declared, location, std::move(check)));
  };
  // Any JSON value: the object and the array declare nothing of their content.
  const auto anyValue = schema::AnyOf(schema::JsonNil(), schema::JsonBool(), schema::JsonNum(), schema::JsonInt(),
                                      schema::JsonString(), schema::JsonObject(), schema::JsonArray<nlohmann::json>());

  file("pending-changes/commit", nullRequest(), messageReply(), bind(&C::cbCommitConfig));
  file("pending-changes/view", nullRequest(), anyValue, bind(&C::cbViewPendingChanges));
  file("pending-changes/clear", nullRequest(), messageReply(), bind(&C::cbClearPendingChanges));

  // Distance has its own handler instead of the generic setter because its reply carries the
  // distance as well as a message.
  file("distance/set",
       setterRequest("distance_m",
                     schema::JsonInt().WithKeywords({{"minimum", kMinDistance}, {"maximum", kMaxDistance}})),
       distanceReply(), bind(&C::cbSetDistance));
  // Channel, bandwidth and band don't go through the generic UCI setter: on commit they are
  // planned together as an RF transition and run by the band-switching script, and until then they
  // wait in slots of their own in pending_.
  file("channel/set", channelRequest().Schema(), messageReply(), bind(&C::cbSetChannel));
  file("bandwidth/set", bandwidthRequest().Schema(), messageReply(), bind(&C::cbSetBandwidth));
  file("band/set", bandRequest().Schema(), messageReply(), bind(&C::cbSetBand));
  setter(intValue("txpower", m.TXPowerMin, m.TXPowerMax), m.TXPower);
  setter(textValue("htmode"), m.HTMode);
  setter(boolValue("tpc_enabled"), m.TPCEnabled);
  setter(boolValue("tpc_aggressive"), m.TPCAggressive);
  // The two mesh options pass validateMeshString, which the handler hands to uciText before
  // anything is staged. The other setters leave the check null.
  setter(textValue("mesh_id"), m.MeshID, validateMeshString);
  setter(textValue("mesh_key"), m.MeshKey, validateMeshString);
  setter(boolValue("qdetection"), m.QDetection);
  setter(boolValue("diversity_rates"), m.DiversityRates);

  file("nodes_in_network/set",
       setterRequest("nodes_in_network", schema::AnyOf(schema::JsonString(), schema::JsonInt())), messageReply(),
       bind(&C::cbSetNodesInNetwork));

  file("board_info/get", nullRequest(), boardInfoReply(), bind(&C::cbGetBoardInfo));
  // The scan service is filed only when the settings configure a wifi device, so the length of the
  // catalogue depends on the settings.
  if (wifiDeviceConfigured(settings_)) {
    file("wifi/scan", wifiScanRequest().Schema(), wifiScanReply(),
         bind(&C::cbWifiScan));
  }
  file("traceroute/get", destRequest().Schema(),
       schema::JsonObject().WithProperty("hops", schema::JsonArray<std::string>().WithItems(schema::JsonString())),
       bind(&C::cbGetTraceroute));

  file("distance/get", nullRequest(), valueReply(), uciGetter(m.Distance));
  file("channel/get", nullRequest(), valueReply(), uciGetter(m.Channel));
  // The one RF getter that does not read a UCI option: cbGetBandwidth answers from the polled link
  // state.
  file("bandwidth/get", nullRequest(), valueReply(), bind(&C::cbGetBandwidth));
  // Band is the submodel option, the same one resolveRFTriple reads as the current band.
  file("band/get", nullRequest(), valueReply(), uciGetter(m.Submodel));
  // The table holds pointers into the model just for the loop below. uciGetter takes its path by
  // value, so each handler keeps its own copy.
  const std::pair<const char*, const UCIPath*> getters[] = {
      {"txpower/get", &m.TXPower},
      {"htmode/get", &m.HTMode},
      {"tpc_enabled/get", &m.TPCEnabled},
      {"tpc_aggressive/get", &m.TPCAggressive},
      {"mesh_id/get", &m.MeshID},
      {"mesh_key/get", &m.MeshKey},
      {"qdetection/get", &m.QDetection},
      {"diversity_rates/get", &m.DiversityRates},
      {"nodes_in_network/get", &m.NodesInNetwork},
  };
  for (const auto& [name, location] : getters) {
    file(name, nullRequest(), valueReply(), uciGetter(*location));
  }

  // Shared by the raw commands whose reply does not depend on the command's output or on the
  // config name.
  const auto ok = [](const std::string&, const std::string&) { return nlohmann::json{{"message", "ok"}}; };
  // The raw commands differ only in the fields given to rawUCIHandler. Reading is the one entry
  // with locked false; the six that change or commit configuration set it. valueRequired is true
  // just for the two list commands.
  file("uci/get", pathRequest().Schema(), valueReply(),
       rawUCIHandler({.word = "get",
                      .request = rawUCIRequest::path,
                      .valueRequired = false,
                      .locked = false,
                      .reply = [](const std::string& output, const std::string&) {
                        return nlohmann::json{{"value", output}};
                      }}));
  file("uci/set", pathValueRequest().Schema(), messageReply(),
       rawUCIHandler({.word = "set", .request = rawUCIRequest::pathValue, .valueRequired = false, .locked = true,
                      .reply = ok}));
  file("uci/delete", pathRequest().Schema(), messageReply(),
       rawUCIHandler(
           {.word = "delete", .request = rawUCIRequest::path, .valueRequired = false, .locked = true, .reply = ok}));
  file("uci/add-list", pathValueRequest().Schema(), messageReply(),
       rawUCIHandler({.word = "add_list", .request = rawUCIRequest::pathValue, .valueRequired = true, .locked = true,
                      .reply = ok}));
  file("uci/del-list", pathValueRequest().Schema(), messageReply(),
       rawUCIHandler({.word = "del_list", .request = rawUCIRequest::pathValue, .valueRequired = true, .locked = true,
                      .reply = ok}));
  file("uci/commit", configRequest().Schema(), messageReply(),
       rawUCIHandler({.word = "commit",
                      .request = rawUCIRequest::config,
                      .valueRequired = false,
                      .locked = true,
                      .reply = [](const std::string&, const std::string& config) {
                        return nlohmann::json{{"message", "committed " + config}};
                      }}));
  file("uci/revert", pathRequest().Schema(), messageReply(),
       rawUCIHandler({.word = "revert",
                      .request = rawUCIRequest::path,
                      .valueRequired = false,
                      .locked = true,
                      .reply = [](const std::string&, const std::string&) {
                        return nlohmann::json{{"message", "reverted"}};
                      }}));
  file("service/restart", serviceRestartRequest().Schema(), messageReply(), bind(&C::cbServiceRestart));
  file("factory-reset", emptyObjectRequest(), messageReply(), bind(&C::cbFactoryReset));
  file("reboot", emptyObjectRequest(), messageReply(), bind(&C::cbReboot));
}

// Builds a handler that reads one option through configurer_ on every call. pending_ is not
// consulted, so a staged value does not appear here until it has been applied, and
// radioConfigLock_ is not taken.
types::CallableHandler C::uciGetter(UCIPath location) {
  return [this, location = std::move(location)](const Context& ctx, Request request,
                                                types::CallableResponseQueue queue) {
    const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
    auto helper = call.Reporter();
    // The option's name only: never a value, the mesh key least of all.
    helper->SetProgressMessage("reading " + location.Option + "...");
    if (configurer_ == nullptr) {
      helper->ReportErrorS(kNoRadio);
      return;
    }
    auto value = configurer_->uciGet(ctx, location.Config, location.Section, location.Option);
    if (!value) {
      helper->ReportErrorS("failed to read " + location.Option + ": " + value.error().what());
      return;
    }
    helper->StopProgress().ReportResult(canonical_json::LenientDump(nlohmann::json{{"value", *value}}));
  };
}

// Builds the handler behind the generic setters: decode, check, stage, then optionally apply. The
// declaration is shared with the filed schema through the shared_ptr, so what is advertised and
// what is decoded cannot drift apart.
types::CallableHandler C::uciSetter(std::string key, std::shared_ptr<const integration::Request> declared,
                                    UCIPath location, textCheck check) {
  return [this, key = std::move(key), declared = std::move(declared), location = std::move(location),
          check = std::move(check)](const Context& ctx, Request request, types::CallableResponseQueue queue) {
    const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
    auto helper = call.Reporter();
    helper->SetProgressMessage("setting " + key + "...");
    // Held to the end of the handler, so staging and applying form one step as seen by the other
    // handlers that use pending_ under this lock. It is declared after call and therefore released
    // before the stream closes.
    core::MutexLock lock(radioConfigLock_);
    if (configurer_ == nullptr) {
      helper->ReportErrorS(kNoRadio);
      return;
    }
    auto body = declared->Decode(request->Payload(), setterRefusals());
    if (!body) {
      helper->ReportErrorS(body.error().what());
      return;
    }
    // The lookup relies on key being the parameter name in the declaration that decoded this body.
    // A refusal here returns before staging, leaving pending_ as it was.
    auto value = uciText((*body)[key], check);
    if (!value) {
      helper->ReportErrorS(value.error().what());
      return;
    }
    const bool commit = commitFlag(*body);
    // The value goes through the pending set even when commit is asked for. applyUCI receives no
    // option name, so a commit on one setting also takes along UCI values staged by earlier calls.
    pending_.stageUCI(location.Config, location.Section, location.Option, *value);
    if (commit) {
      if (auto applied = pending_.applyUCI(ctx, *configurer_); !applied) {
        helper->ReportErrorS("apply failed: " + applied.error().what());
        return;
      }
    }
    helper->StopProgress().ReportResult(messageResult(key + (commit ? " committed" : " staged")));
  };
}

// Applies what has been staged in three stages: UCI options, then the RF triple, then the preset's
// simpleconfig part. A failing stage returns at once and the later ones are not run, while work
// already done by the earlier ones is not rolled back.
void C::cbCommitConfig(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  helper->SetProgressMessage("committing config...");
  core::MutexLock lock(radioConfigLock_);
  if (configurer_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  // An empty set is reported as a success with its own message, so a repeated commit is harmless
  // to the caller.
  if (pending_.empty()) {
    log_.info("commit-config: no pending changes");
    helper->StopProgress().ReportResult(messageResult("no pending changes"));
    return;
  }
  log_.info("Committing pending config changes...", {{"pending", pending_.describe()}});
  // Skipped when just RF values are staged, for these are not kept among the UCI configs.
  if (!pending_.configs().empty()) {
    if (auto applied = pending_.applyUCI(ctx, *configurer_); !applied) {
      log_.warn("failed to commit pending UCI config", {{"error", applied.error()}});
      helper->ReportErrorS("UCI commit failed: " + applied.error().what());
      return;
    }
  }
  // One staged value of the three is enough. resolveRFTriple fills in the others from the radio's
  // state or from the band's defaults.
  if (pending_.rfBand || pending_.rfChannel || pending_.rfBandwidth) {
    if (auto rf = applyRFChanges(ctx, *helper); !rf) {
      log_.warn("failed to apply pending RF changes", {{"error", rf.error()}});
      helper->ReportErrorS("RF config failed: " + rf.error().what());
      return;
    }
  }
  // Called without a condition because it returns Ok when no preset is staged.
  if (auto simpleconfig = applyNodesInNetworkSimpleconfig(ctx); !simpleconfig) {
    log_.warn("failed to apply pending simpleconfig changes", {{"error", simpleconfig.error()}});
    helper->ReportErrorS("simpleconfig commit failed: " + simpleconfig.error().what());
    return;
  }
  log_.info("Successfully committed pending config changes");
  helper->StopProgress().ReportResult(messageResult("committed"));
}

// Stages one UCI option like the generic setter, but with its own input parsing, range message and
// reply. Every refusal comes before stageUCI, so a bad request leaves the pending set unchanged.
void C::cbSetDistance(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  helper->SetProgressMessage("setting distance...");
  core::MutexLock lock(radioConfigLock_);
  if (configurer_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  auto body = decodeRequestBody(request->Payload());
  if (!body) {
    helper->ReportErrorS("invalid request: " + body.error().what());
    return;
  }
  auto distance = distanceInput(*body);
  if (!distance) {
    helper->ReportErrorS("distance_m must be an integer: " + distance.error().what());
    return;
  }
  // A distance of 0 is answered with "distance_m must be between 1 and 100000, got 0", while 1 and
  // 100000 both pass.
  if (*distance < kMinDistance || *distance > kMaxDistance) {
    helper->ReportErrorS(
        fmt::format("distance_m must be between {} and {}, got {}", kMinDistance, kMaxDistance, *distance));
    return;
  }
  // UCI values are staged as text, and the same text goes to the log and the reply, so a request
  // for 1500 is answered with the string "1500".
  const std::string text = std::to_string(*distance);
  const bool commit = commitFlag(*body);
  pending_.stageUCI(model_->Distance.Config, model_->Distance.Section, model_->Distance.Option, text);
  if (commit) {
    if (auto applied = pending_.applyUCI(ctx, *configurer_); !applied) {
      log_.warn("failed to apply operating distance", {{"error", applied.error()}, {"distance_m", text}});
      helper->ReportErrorS("apply failed: " + applied.error().what());
      return;
    }
    log_.info("set and committed operating distance", {{"distance_m", text}});
  } else {
    log_.info("staged operating distance (pending commit)", {{"distance_m", text}});
  }
  helper->StopProgress().ReportResult(canonical_json::LenientDump(
      nlohmann::ordered_json{{"distance_m", text}, {"message", commit ? "committed" : "staged"}}));
}

// Completes a partial RF request into a full band, channel and bandwidth. The result is the pair
// target, then current; planRF unpacks it in that order, and since both halves have the same type
// a swap would still compile. An omitted argument means keep the current value, unless the band
// changes.
Result<std::pair<C::rfTriple, C::rfTriple>> C::resolveRFTriple(const Context& ctx,
                                                               const std::optional<std::string>& band,
                                                               const std::optional<std::string>& channel,
                                                               const std::optional<std::string>& bandwidth) {
  const doodlelabs::deviceState state = reader_->state();
  // The current channel and width come from the polled link state, so without an online radio
  // there is no starting point to plan from.
  if (!state.online) {
    return Fail("cannot plan RF change: radio not online (linkstatus stale)");
  }
  auto submodel = configurer_->uciGet(ctx, model_->Submodel.Config, model_->Submodel.Section, model_->Submodel.Option);
  if (!submodel) {
    return Fail(std::move(submodel.error()), "failed to read current submodel");
  }
  // The band comes from the configured submodel, the other two from the last link state. A width
  // of 0 counts as 20, the same fallback cbGetBandwidth reports.
  rfTriple current{.band = *submodel,
                   .channel = state.link.OperChan,
                   .bandwidth = state.link.ChanWidth == 0 ? 20 : state.link.ChanWidth};
  // Starting from the current triple makes every value that was not asked for stay as it is.
  rfTriple target = current;
  if (band) {
    target.band = *band;
  }
  if (channel) {
    auto n = decimal(*channel, "channel");
    if (!n) {
      return Fail(std::move(n.error()));
    }
    target.channel = *n;
  }
  if (bandwidth) {
    auto n = decimal(*bandwidth, "bandwidth");
    if (!n) {
      return Fail(std::move(n.error()));
    }
    target.bandwidth = *n;
  }
  // On a real band change the old channel and width give way to the new band's defaults, but an
  // explicit value wins. A new band with channel 36 and no bandwidth keeps 36 and takes the
  // default width. Naming the band already in use changes nothing, so channel and width stay as
  // they are.
  if (band && *band != current.band && state.bands != nullptr) {
    for (const auto& b : *state.bands) {
      if (b.Submodel == *band) {
        if (!channel) {
          target.channel = b.DefaultChannel;
        }
        if (!bandwidth) {
          target.bandwidth = b.DefaultBandwidth;
        }
        break;
      }
    }
  }
  return std::pair{target, current};
}

// Resolves the request and turns the move from current to target into script steps, without
// running them. applyRFSingle and applyRFChanges both plan here and differ in where their values
// come from and in the log line.
Result<std::vector<doodlelabs::rf::scriptCall>> C::planRF(const Context& ctx, const std::optional<std::string>& band,
                                                          const std::optional<std::string>& channel,
                                                          const std::optional<std::string>& bandwidth,
                                                          std::string_view logLine) {
  auto triples = resolveRFTriple(ctx, band, channel, bandwidth);
  if (!triples) {
    return Fail(std::move(triples.error()));
  }
  // These names refer into triples, which must stay alive for the rest of the function.
  const auto& [target, current] = *triples;
  const doodlelabs::deviceState state = reader_->state();
  // Stands in for a band list that has not been discovered, so planTransition gets an empty list
  // instead of a null dereference.
  const std::vector<doodlelabs::models::BandDefinition> none;
  auto steps = doodlelabs::rf::planTransition(state.bands != nullptr ? *state.bands : none, current.band,
                                              current.channel, current.bandwidth, target.band, target.channel,
                                              target.bandwidth);
  if (!steps) {
    return Fail(std::move(steps.error()));
  }
  // Logged before anything runs: the entry records the intended target and the number of steps,
  // not an outcome.
  log_.info(logLine, {{"band", target.band},
                      {"channel", target.channel},
                      {"bandwidth", target.bandwidth},
                      {"plan_steps", static_cast<std::int64_t>(steps->size())}});
  return steps;
}

// The immediate path for one RF setting. It neither reads nor changes pending_, so RF values
// staged earlier remain staged for a later commit.
Status C::applyRFSingle(const Context& ctx, const std::optional<std::string>& band,
                        const std::optional<std::string>& channel, const std::optional<std::string>& bandwidth) {
  auto steps = planRF(ctx, band, channel, bandwidth, "applying RF change");
  if (!steps) {
    return Fail(std::move(steps.error()));
  }
  return runBandSwitchingMultiStep(ctx, *steps);
}

// The commit path for staged RF values. The caller must hold radioConfigLock_, since the slots in
// pending_ are emptied here.
Status C::applyRFChanges(const Context& ctx, servicehelpers::ServiceResponseHelper& helper) {
  // Only the band, channel and bandwidth leave the pending set here: a
  // staged preset stays for the nodes-in-network step of the same commit.
  const std::optional<std::string> band = std::exchange(pending_.rfBand, std::nullopt);
  // All three values are taken out and planned as one transition. Planned separately, a band
  // change would first pull in its default channel and width although staged ones were waiting.
  const std::optional<std::string> channel = std::exchange(pending_.rfChannel, std::nullopt);
  const std::optional<std::string> bandwidth = std::exchange(pending_.rfBandwidth, std::nullopt);
  auto steps = planRF(ctx, band, channel, bandwidth, "RF commit: applying plan");
  if (!steps) {
    return Fail(std::move(steps.error()));
  }
  if (steps->size() > 1) {
    helper.SetProgressMessage("initiating multi-step band switch...");
  }
  return runBandSwitchingMultiStep(ctx, *steps);
}

// Hands the whole plan to the radio as one shell command instead of one call per step. Success
// means that command exited with 0; this function does not check afterwards which band the radio
// is on.
Status C::runBandSwitchingMultiStep(const Context& ctx, const std::vector<doodlelabs::rf::scriptCall>& steps) {
  // The settle time is cut to whole seconds by duration_cast, which drops any fraction: 2500 ms
  // would be passed on as 2.
  const doodlelabs::rf::bandSwitchMultiStepParams params{
      .Steps = steps,
      .Script = model_->BandSwitchingScript,
      .LogPath = model_->BandSwitchLogPath,
      .ScriptPath = model_->BandSwitchScriptPath,
      .SettleSeconds = std::chrono::duration_cast<std::chrono::seconds>(model_->BandSwitchSettleTime).count()};
  auto ran = executor_->fileExec(ctx, "/bin/sh", {"-c", doodlelabs::rf::bandSwitchCommand(params)});
  // Two kinds of failure are kept apart: no result from the call itself, and a command that ran
  // but returned a non-zero code, whose own message is then passed on.
  if (!ran) {
    return Fail(std::move(ran.error()), "failed to initiate band switch");
  }
  if (ran->code != 0) {
    return Fail("failed to initiate band switch: {}", doodlelabs::commandMessage(*ran));
  }
  return Ok();
}

void C::cbSetChannel(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  setRFNumber(ctx, request, queue, "channel", "channel must be a positive integer");
}

void C::cbSetBandwidth(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  setRFNumber(ctx, request, queue, "bandwidth", "bandwidth must be in MHz; use 20 for HT20 default");
}

// Shared by channel and bandwidth. The key picks the request declaration, the body field, the
// pending slot and the wording; anything other than "channel" is treated as bandwidth, so a third
// setting would need its own branches.
void C::setRFNumber(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue,
                    const std::string& key, const char* zeroText) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  helper->SetProgressMessage("setting " + key + "...");
  core::MutexLock lock(radioConfigLock_);
  if (configurer_ == nullptr || executor_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  const bool isChannel = key == "channel";
  auto body = (isChannel ? channelRequest() : bandwidthRequest()).Decode(request->Payload(), textsRefusals());
  if (!body) {
    helper->ReportErrorS(body.error().what());
    return;
  }
  const auto value = (*body)[key].get<std::uint64_t>();
  // Zero is refused before staging or applying, with the text supplied by the caller. For
  // bandwidth that text points to 20 as the value to send for the default.
  if (value == 0) {
    helper->ReportErrorS(zeroText);
    return;
  }
  // The pending slots and the planning functions take text; decimal turns it back into a number
  // when the triple is resolved.
  const std::string text = std::to_string(value);
  const bool commit = commitFlag(*body);
  if (commit) {
    // Unlike the UCI setters, a committed RF value goes straight to planning without passing
    // through pending_. Only the staging branch writes the slot, and a second staged value
    // replaces the first.
    auto applied = isChannel ? applyRFSingle(ctx, std::nullopt, text, std::nullopt)
                             : applyRFSingle(ctx, std::nullopt, std::nullopt, text);
    if (!applied) {
      helper->ReportErrorS(applied.error().what());
      return;
    }
    log_.info(key + " set successfully", {{key, text}});
  } else {
    (isChannel ? pending_.rfChannel : pending_.rfBandwidth) = text;
    log_.info("staged " + key + " (pending commit)", {{key, text}});
  }
  helper->StopProgress().ReportResult(messageResult(key + (commit ? " committed" : " staged")));
}

// Resolves the given name against the discovered bands before staging or switching, so the pending
// set and the planner see the resolved name and an unknown band is refused at once, not at commit.
void C::cbSetBand(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  helper->SetProgressMessage("switching band...");
  core::MutexLock lock(radioConfigLock_);
  if (executor_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  auto body = bandRequest().Decode(request->Payload(), textsRefusals());
  if (!body) {
    helper->ReportErrorS(body.error().what());
    return;
  }
  const std::string given = (*body)["band"].get<std::string>();
  if (given.empty()) {
    helper->ReportErrorS("band is required");
    return;
  }
  const doodlelabs::deviceState state = reader_->state();
  // Aliases are resolved against the bands the radio has reported, so even staging a band needs
  // that list to be there.
  if (state.bands == nullptr || state.bands->empty()) {
    helper->ReportErrorS("radio bands not yet discovered (radio may be offline)");
    return;
  }
  auto band = doodlelabs::models::ResolveBandAlias(*state.bands, given);
  if (!band) {
    helper->ReportErrorS(band.error().what());
    return;
  }
  const bool commit = commitFlag(*body);
  if (commit) {
    log_.info("switching band with defaults", {{"band", *band}});
    // With channel and bandwidth left out, a change to a different band takes that band's defaults
    // in resolveRFTriple.
    if (auto applied = applyRFSingle(ctx, *band, std::nullopt, std::nullopt); !applied) {
      helper->ReportErrorS(applied.error().what());
      return;
    }
    log_.info("band switched successfully", {{"band", *band}});
  } else {
    pending_.rfBand = *band;
    log_.info("staged band (pending commit)", {{"band", *band}});
  }
  helper->StopProgress().ReportResult(messageResult(std::string("band ") + (commit ? "committed" : "staged")));
}

// One preset sets several options kept in two places. The RTS and sounding interval values are
// staged as ordinary UCI changes, while the preset name is remembered for
// applyNodesInNetworkSimpleconfig, which writes the rest through the command line.
void C::cbSetNodesInNetwork(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  helper->SetProgressMessage("setting nodes_in_network...");
  core::MutexLock lock(radioConfigLock_);
  if (configurer_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  auto body = decodeRequestBody(request->Payload());
  if (!body) {
    helper->ReportErrorS("invalid request: " + body.error().what());
    return;
  }
  auto input = nodesInNetworkInput(*body);
  if (!input) {
    helper->ReportErrorS(input.error().what());
    return;
  }
  // Resolving before any staging means an unknown preset leaves neither half of the change behind.
  auto preset = model_->ResolveNodesInNetwork(*input);
  if (!preset) {
    helper->ReportErrorS(preset.error().what());
    return;
  }
  const bool commit = commitFlag(*body);
  pending_.stageUCI(model_->RTS.Config, model_->RTS.Section, model_->RTS.Option, preset->Bucket.RTS);
  pending_.stageUCI(model_->SoundingInterval.Config, model_->SoundingInterval.Section,
                    model_->SoundingInterval.Option, preset->Bucket.SoundingInterval);
  // The resolved preset's name is kept, not the caller's input, and the simpleconfig step looks
  // the preset up again by this name.
  pending_.nodesInNetwork = preset->Name;
  if (commit) {
    // Same order as in cbCommitConfig: the UCI half first, and the simpleconfig half only once
    // that has succeeded.
    if (auto applied = pending_.applyUCI(ctx, *configurer_); !applied) {
      helper->ReportErrorS("apply failed: " + applied.error().what());
      return;
    }
    if (auto simpleconfig = applyNodesInNetworkSimpleconfig(ctx); !simpleconfig) {
      helper->ReportErrorS("simpleconfig commit failed: " + simpleconfig.error().what());
      return;
    }
  }
  helper->StopProgress().ReportResult(messageResult(std::string("nodes_in_network ") +
                                                    (commit ? "committed" : "staged")));
}

// Writes the simpleconfig half of a staged preset: its name and the TPC and OGM intervals. With no
// preset staged it does nothing and returns Ok, which lets cbCommitConfig call it every time. It
// changes pending_, so the caller holds radioConfigLock_.
Status C::applyNodesInNetworkSimpleconfig(const Context& ctx) {
  if (!pending_.nodesInNetwork || executor_ == nullptr) {
    return Ok();
  }
  const std::string name = std::move(*pending_.nodesInNetwork);
  // Needed after the move: a moved-from optional still counts as holding a value, and the next
  // commit would otherwise find a preset with an unspecified name.
  pending_.nodesInNetwork.reset();
  auto preset = model_->ResolveNodesInNetwork(name);
  if (!preset) {
    return Fail("unknown nodes_in_network value {}", strings::QuoteText(name));
  }
  // Builds the dotted path the uci command expects: config a, section b and option c give a.b.c.
  const auto key = [](const UCIPath& p) { return p.Config + "." + p.Section + "." + p.Option; };
  return commitSimpleconfigViaCLI(ctx, {{key(model_->NodesInNetwork), preset->Name},
                                        {key(model_->TPCIntervalMs), preset->Bucket.TPCInterval},
                                        {key(model_->OGMIntervalMs), preset->Bucket.OGMInterval}});
}

// Joins all settings into one shell line, so they take a single call to the radio. A map with
// a.b.c set to 1 becomes "uci set a.b.c=1 && uci commit simpleconfig". Only the simpleconfig
// package is committed, so the keys have to belong to it.
Status C::commitSimpleconfigViaCLI(const Context& ctx, const std::map<std::string, std::string>& values) {
  std::string line;
  for (const auto& [key, value] : values) {
    // The && makes the shell stop at the first set that fails, so the commit at the end runs only
    // when all of them succeeded.
    line += "uci set " + key + "=" + value + " && ";
  }
  line += "uci commit simpleconfig";
  auto ran = executor_->fileExec(ctx, "/bin/sh", {"-c", line});
  if (!ran) {
    return Fail(std::move(ran.error()), "file.exec simpleconfig commit");
  }
  if (ran->code != 0) {
    return Fail("simpleconfig commit exited with code {}: {}", ran->code, ran->stderr_);
  }
  return Ok();
}

// Reads the board info afresh through readers_ on each call. It touches no pending state and so
// takes no radioConfigLock_.
void C::cbGetBoardInfo(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  if (readers_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  auto info = readers_->readBoardInfo(ctx);
  if (!info) {
    helper->ReportErrorS("failed to read board info: " + info.error().what());
    return;
  }
  helper->StopProgress().ReportResult(canonical_json::LenientDump(boardInfoPayload(*info)));
}

void C::cbGetBandwidth(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  helper->SetProgressMessage("reading bandwidth...");
  // The answer comes from the poller's state, so reader_ is the one dependency to check. A width
  // that is staged, or has just been committed, shows up here only after a poll has seen it.
  if (reader_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  // The width the last good poll saw; 20 MHz, the radio's default, before
  // the first one.
  const std::int64_t width = reader_->state().link.ChanWidth;
  helper->StopProgress().ReportResult(
      canonical_json::LenientDump(nlohmann::json{{"value", std::to_string(width == 0 ? 20 : width)}}));
}

// Shows what is staged, not what the radio holds, so it works without a radio and has no
// configurer_ check. The lock keeps the snapshot from catching another handler halfway through
// staging a preset.
void C::cbViewPendingChanges(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  core::MutexLock lock(radioConfigLock_);
  auto text = canonical_json::Encode(pending_.snapshot());
  if (!text) {
    helper->ReportErrorS("failed to marshal pending changes: " + text.error().what());
    return;
  }
  helper->StopProgress().ReportResult(std::move(*text));
}

// Drops the staged changes, RF values and preset included, without contacting the radio. Settings
// that were already applied stay in force.
void C::cbClearPendingChanges(const Context& ctx, const Request& request, const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  core::MutexLock lock(radioConfigLock_);
  pending_.clear();
  log_.info("cleared all pending changes");
  helper->StopProgress().ReportResult(messageResult("cleared"));
}

}  // namespace tarvo::kinds::doodlelabs_ubus
