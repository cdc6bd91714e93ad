// What the provisioner makes of a script's standard output (log entries,
// markers, telemetry), its subscriptions and the service "apply".
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/provisioner/provisioner.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::provisioner {

using nlohmann::json;

namespace {

constexpr std::string_view kMarker = "BM_CONFIG_STEP_";

bool Contains(const std::string& line, std::string_view text) { return line.find(text) != std::string::npos; }

Result<std::string> OptionalString(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("json: cannot unmarshal {} into field {:?} of type string", it->type_name(), key);
  }
  return it->get<std::string>();
}

}  // namespace

std::string determineScriptOutputLogLevel(const std::string& line) {
  if (!Contains(line, kMarker)) {
    return "debug";
  }
  if (Contains(line, "CHECKING...") || Contains(line, "UNCHANGED")) {
    return "info";
  }
  if (Contains(line, "FAILED")) {
    return "error";
  }
  return "warn";
}

std::string trimRecipeFilePath(const std::string& identifier) {
  std::string_view r = identifier;
  if (r.starts_with('/')) {
    r.remove_prefix(1);
  }
  if (r.ends_with('/')) {
    r.remove_suffix(1);
  }
  return std::string(r);
}

std::string FormatEntryTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t tt = seconds.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.ends_with('0')) {
      fraction.pop_back();
    }
  }
  char zone[64];
  std::strftime(zone, sizeof(zone), "%z %Z", &tm);
  return std::string(date) + fraction + " " + zone;
}

std::pair<std::string, std::string> ApplySchemas(const std::string& instance) {
  const json request = {
      {"$id", "/" + instance + "/apply"},
      {"$schema", std::string(schema::kDraft07)},
      {"type", {"object", "null"}},
      {"properties",
       {{"recipe", {{"type", "string"}}},
        {"params", {{"type", "object"}}},
        {"credentials",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"system", {{"type", "string"}}}, {"idParam", {{"type", "string"}}}, {"keyParam", {{"type", "string"}}}}},
            {"required", {"system"}}}}}},
        {"dryRun", {{"type", "boolean"}}}}},
  };
  auto empty = servicehelpers::EmptyRequestAndResponseServiceSchema("apply", [instance] { return instance; });
  return {request.dump(), empty.second};
}

std::string ScriptOutputSchema(const std::string& instance, const std::string& topic) {
  const json schema = {
      {"$id", "/" + instance + "/" + topic},
      {"$schema", std::string(schema::kDraft07)},
      {"type", "object"},
      {"contentMediaType", "application/x.tarvo.logs+json"},
      {"properties",
       {{"entries",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"time", {{"type", "number"}}},
              {"level", {{"type", "string"}}},
              {"message", {{"type", "string"}}},
              {"fields", {{"type", "object"}}}}}}}}}}},
  };
  return schema.dump();
}

Result<std::optional<provisioningTarget>> decodeTarget(const std::string& payload) {
  // The request comes from the platform: a tree nested deeper than any writer
  // of ours accepts is refused before parsing, since copying its parameters
  // below recurses once per level.
  if (canonical_json::NestingDepth(payload, canonical_json::kMaxDepth) > canonical_json::kMaxDepth) {
    return Fail("json: nested deeper than {} levels", canonical_json::kMaxDepth);
  }
  const json doc = canonical_json::ParseOrDiscarded(payload);
  if (doc.is_discarded()) {
    return Fail("unexpected end of JSON input");
  }
  if (doc.is_null()) {
    return std::optional<provisioningTarget>();
  }
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal {} into a target", doc.type_name());
  }
  provisioningTarget target;
  auto recipe = OptionalString(doc, "recipe");
  if (!recipe) {
    return Fail(std::move(recipe).error());
  }
  target.TargetRecipeFilePath = std::move(*recipe);
  if (const auto it = doc.find("params"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("json: cannot unmarshal {} into field \"params\"", it->type_name());
    }
    target.TargetRecipeParams = *it;
  }
  if (const auto it = doc.find("dryRun"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Fail("json: cannot unmarshal {} into field \"dryRun\"", it->type_name());
    }
    target.DryRun = it->get<bool>();
  }
  if (const auto it = doc.find("credentials"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail("json: cannot unmarshal {} into field \"credentials\"", it->type_name());
    }
    for (const auto& item : *it) {
      if (!item.is_object()) {
        return Fail("json: cannot unmarshal {} into a credential reference", item.type_name());
      }
      credentialRef ref;
      for (auto [key, field] : {std::pair{"system", &credentialRef::System},
                                std::pair{"idParam", &credentialRef::IDParam},
                                std::pair{"keyParam", &credentialRef::KeyParam}}) {
        auto value = OptionalString(item, key);
        if (!value) {
          return Fail(std::move(value).error());
        }
        ref.*field = std::move(*value);
      }
      target.Credentials.push_back(std::move(ref));
    }
  }
  // "retry" is decoded (durations as integers of nanoseconds) but a call
  // makes one attempt.
  if (const auto it = doc.find("retry"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("json: cannot unmarshal {} into field \"retry\"", it->type_name());
    }
    for (const char* key : {"maxAttempts", "initialDelay", "maxDelay"}) {
      if (const auto v = it->find(key); v != it->end() && !v->is_null() && !v->is_number_integer()) {
        return Fail("json: cannot unmarshal {} into field \"retry.{}\"", v->type_name(), key);
      }
    }
  }
  return std::optional<provisioningTarget>(std::move(target));
}

void C::declareSources(const std::string& recipe) {
  const std::string r = trimRecipeFilePath(recipe);
  const std::string instance = InstanceName();
  for (const std::string& topic : {"status/targets/" + r + "/raw", "status/targets/" + r + "/filtered",
                                   std::string("status/agg/raw"), std::string("status/agg/filtered")}) {
    AddSourceDefinition(topic, ScriptOutputSchema(instance, topic));
  }
}

void C::resetOutput(const std::string& recipe) {
  const core::WriterLock lock(allRecipesScriptOutputLock_);
  allRecipesScriptOutput_[recipe] = scriptOutput{};
}

void C::sendEntries(const std::string& topic, const std::vector<std::shared_ptr<logEntry>>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    list.push_back({{"time", entry->time},
                    {"level", entry->level},
                    {"message", entry->message},
                    {"fields", nlohmann::ordered_json::object()}});
  }
  nlohmann::ordered_json value = {{"entries", std::move(list)}};
  SendTelemetryMessage(
      topic, types::NewTelemetryMessage(types::NewValuePayload(json::parse(canonical_json::LenientDump(value)))));
}

Status C::handleStdOutLine(const Context& ctx, const std::string& line, const std::string& recipe,
                           const MessageChannel& messages) {
  Log.trace("script executing...", {{"stdout", line}});
  auto entry = std::make_shared<logEntry>();
  entry->time = FormatEntryTime(time::Now());
  entry->level = determineScriptOutputLogLevel(line);
  entry->message = line;

  const core::WriterLock lock(allRecipesScriptOutputLock_);
  auto& output = allRecipesScriptOutput_[recipe];
  output.raw.push_back(entry);
  if (const auto at = line.find(kMarker); at != std::string::npos) {
    // updateFilteredOutputUnsafe: text before the marker goes, in both lists.
    entry->message = line.substr(at);
    output.filtered.push_back(entry);
    nlohmann::ordered_json j = {{"time", entry->time},
                                {"level", entry->level},
                                {"message", entry->message},
                                {"fields", nlohmann::ordered_json::object()}};
    // The script's bytes need not be UTF-8: each stray byte goes out as U+FFFD.
    if (messages != nullptr) {
      messages->send(ctx, canonical_json::LenientDump(j));
    }
  }
  // sendAggOutputUnsafe
  if (CheckSubscriber("status/agg/raw")) {
    sendEntries("status/agg/raw", output.raw);
  }
  if (CheckSubscriber("status/agg/filtered")) {
    sendEntries("status/agg/filtered", output.filtered);
  }
  if (entry->level == "error") {
    return Fail("error encountered in script execution: {}", line);
  }
  return Ok();
}

void C::sendScriptOutputAsTelemetry() {
  const core::ReaderLock lock(allRecipesScriptOutputLock_);
  for (const auto& [recipe, output] : allRecipesScriptOutput_) {
    const std::string r = trimRecipeFilePath(recipe);
    const std::string raw = "status/targets/" + r + "/raw";
    const std::string filtered = "status/targets/" + r + "/filtered";
    if (CheckSubscriber(raw)) {
      sendEntries(raw, output.raw);
    }
    if (CheckSubscriber(filtered)) {
      sendEntries(filtered, output.filtered);
    }
  }
}

void C::cbApplyTarget(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& responses) {
  struct CloseOnReturn {
    const types::CallableResponseQueue& q;
    ~CloseOnReturn() { q->close(); }
  } closeOnReturn{responses};
  const std::string payload = request->Payload();
  if (payload.empty()) {
    servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), "invalid request", responses);
    return;
  }
  auto decoded = decodeTarget(payload);
  if (!decoded) {
    // A tree nested too deep is named as such; other failures keep the
    // plain answer.
    const bool tooDeep =
        canonical_json::NestingDepth(payload, canonical_json::kMaxDepth) > canonical_json::kMaxDepth;
    servicehelpers::SendServiceResponseFailed(
        ctx, request->TxID(),
        tooDeep ? "failed to unmarshal request; err: " + decoded.error().what() : "failed to unmarshal request",
        responses);
    return;
  }
  if (auto valid = validate(*decoded ? &**decoded : nullptr); !valid) {
    servicehelpers::SendServiceResponseFailed(
        ctx, request->TxID(), "invalid target created from request; err: " + valid.error().what(), responses);
    return;
  }
  provisioningTarget target = std::move(**decoded);
  std::vector<std::string> keys;
  if (target.TargetRecipeParams.is_object()) {
    for (const auto& [key, value] : target.TargetRecipeParams.items()) {
      keys.push_back(key);
    }
  }
  const std::string paramKeys = fmt::format("{}", fmt::join(keys, ","));
  if (!target.Credentials.empty()) {
    Log.trace("applying target (credentials redacted)", {{"dryRun", target.DryRun},
                                                          {"recipe", target.TargetRecipeFilePath},
                                                          {"paramKeys", paramKeys},
                                                          {"credentials", target.Credentials.size()}});
  } else {
    Log.trace("applying target",
              {{"dryRun", target.DryRun}, {"recipe", target.TargetRecipeFilePath}, {"paramKeys", paramKeys}});
  }
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("applying...");
  auto messages = std::make_shared<Channel<std::string>>(0);
  Task forward(Context::Background(), "provisioner", [&](const Context&) {
    while (auto text = messages->receive(ctx)) {
      helper->ReportResult(std::move(*text));
    }
  });
  // Without the task that forwards the script's messages the target is not
  // applied: the refusal is the call's error.
  auto applied = forward.status() ? applyTarget(ctx, target, messages) : Status(Fail(forward.status().error()));
  forward.wait();
  helper->StopProgress();
  if (!applied) {
    helper->ReportError(applied.error().wrap("error executing script"));
    return;
  }
  helper->ReportResult("");
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log,
                                "can't subscribe; no such topic");
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::provisioner
