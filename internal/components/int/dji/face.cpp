/*
 * Forwards definitions, subscriber questions and telemetry to `c_`, and puts a gate in front of
 * incoming calls. A control or service handler first asks `admitCall` for a run. Without one it
 * answers "component not started" and leaves the callback alone; with one, a `CallDone` reports
 * the return through `callDone`. Outgoing telemetry is dropped early when its topic has no
 * subscriber, and its trace line goes through `LoggedValue` first. The registered handlers capture
 * `this`, so this object must outlive them.
 */
#include "internal/components/int/dji/face.h"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/dji/shared/payload_log.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::dji {

// Tells the component that an admitted call has returned.
struct C::FaceImp::CallDone {
  C& c;
  // Done in the destructor so that a callback which throws is reported too. Create one only after
  // `admitCall` has given a run: a refused call has no return to report.
  ~CallDone() { c.callDone(); }
};

namespace {

// The value of a telemetry message as its trace line shows it: the dock's
// credentials masked inside it, and the whole value masked on a topic that
// is named for one ("system/info/dock/secret").
std::string LoggedValue(std::string_view topic, const std::string& text) {
  const auto slash = topic.rfind('/');
  // Only the last segment is tested, here "secret"; a topic without a slash is tested whole.
  if (layer::shared::IsSecretKey(slash == std::string_view::npos ? topic : topic.substr(slash + 1))) {
    // The quotes belong to the result: the caller logs it as raw JSON, so each return here has to
    // be a JSON value.
    return R"("***")";
  }
  if (auto redacted = layer::shared::RedactForLog(text)) {
    return *std::move(redacted);
  }
  // Without a redacted form only the size is shown: a text of 42 bytes is logged as "42 bytes", in
  // quotes.
  return fmt::format("\"{} bytes\"", text.size());
}

}  // namespace

// For the instance "dji" and the name "system/info" this gives "/dji/system/info".
std::string C::FaceImp::schemaID(const std::string& name) { return fmt::format("/{}/{}", c_.InstanceName(), name); }

bool C::FaceImp::CheckForTopicSubscribers(std::string_view topic) {
  return c_.CheckForTopicSubscribers(std::string(topic));
}

bool C::FaceImp::CheckSubscriber(std::string_view source) { return c_.CheckSubscriber(std::string(source)); }

void C::FaceImp::DefineControl(const std::string& topic, layer::shared::ControlCallback callback) {
  c_.SetControlHandler(topic, [this, callback = std::move(callback)](std::shared_ptr<types::ControlMessage> message) {
    embedded_types::ControllableResult result;
    auto run = c_.admitCall();
    if (!run) {
      const std::string text = fmt::format("component not started: {}", kKind);
      result.ack = std::make_shared<types::ControlAck>(
          types::ControlAck{message->TxID(), text, false, std::string(types::kControlAckStageFinal)});
      result.error = Error(text);
      return result;
    }
    // The inner lambda bounds the life of `done`: `callDone` runs as soon as the callback has
    // returned, before the acknowledgement is built.
    const Status s = [&] {
      const CallDone done{c_};
      return callback(message);
    }();
    if (!s) {
      // A failure is told twice, as the text of the final acknowledgement and as the result's
      // error.
      result.ack = std::make_shared<types::ControlAck>(
          types::ControlAck{message->TxID(), s.error().what(), false, std::string(types::kControlAckStageFinal)});
      result.error = s.error();
      return result;
    }
    result.ack = std::make_shared<types::ControlAck>(
        types::ControlAck{message->TxID(), "control message sent", true, std::string(types::kControlAckStageFinal)});
    return result;
  });
}

void C::FaceImp::DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                               std::shared_ptr<const schema::JsonType> response,
                               layer::shared::ServiceCallback callback) {
  const std::string id = schemaID(name);
  const schema::JsonNil nil;
  auto definition = std::make_shared<types::CallableDefinition>();
  // A null request or response type is described by `JsonNil`, so the definition has both schemas
  // either way.
  definition->Schema = {(request ? *request : static_cast<const schema::JsonType&>(nil)).GenerateSchema(id, hidden),
                        (response ? *response : static_cast<const schema::JsonType&>(nil)).GenerateSchema(id, hidden)};
  auto imp = [this, callback = std::move(callback)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                                    types::CallableResponseQueue responses) {
    auto run = c_.admitCall();
    if (!run) {
      // What a stopped run built is gone: the call is answered here.
      servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), fmt::format("component not started: {}", kKind),
                                                responses);
      // The callback will not get the queue on this path, so it is closed here after the one
      // failed response.
      responses->close();
      return;
    }
    // Declared before the context and `stop`, hence destroyed after them: `callDone` comes last,
    // once `cancel` below has run.
    const CallDone done{c_};
    auto [call, cancel] = WithCancel(ctx);
    {
      // Ties the call to its run: cancelling the run cancels the context the callback works with.
      // `stop` lives only as long as this block.
      const CancelCallback stop = run->on_cancel(cancel);
      // The queue moves to the callback, and nothing here closes it afterwards.
      callback(call, std::move(request), std::move(responses));
    }
    cancel();
  };
  c_.AddCallableDefinition(name, types::CallableImp{std::move(definition), std::move(imp)});
}

void C::FaceImp::DefineTelemetry(const std::string& topic, bool hidden) {
  // The schema is a bare object that names no fields of the topic's values.
  c_.AddSourceDefinition(topic, schema::JsonObject().GenerateSchema(schemaID(topic), hidden));
}

logging::Logger C::FaceImp::GetLogger(std::string_view name) {
  if (name.empty()) {
    return c_.Log;
  }
  return c_.Log.with({{"sub-component", name}});
}

std::vector<std::string> C::FaceImp::GetSubscribers() { return c_.GetSubscribers(); }

std::optional<types::QueryMap> C::FaceImp::QueryFromSource(std::string_view source) {
  return c_.QueryFromSource(std::string(source));
}

void C::FaceImp::RegisterSubscribersCallback(const std::string& key, layer::shared::SubscriberCallback callback) {
  c_.subscriberCBs_.Register(key, std::move(callback));
}

// Removal sets an empty handler under the same topic.
void C::FaceImp::RemoveControl(const std::string& topic) { c_.SetControlHandler(topic, nullptr); }

void C::FaceImp::RemoveService(const std::string& name) { c_.RemoveCallableDefinition(name); }

void C::FaceImp::RemoveTelemetry(const std::string& topic) { c_.RemoveSourceDefinition(topic); }

void C::FaceImp::SendTelemetry(const std::string& topic, const nlohmann::json& value) {
  // Managers send at every state update: nothing is built for nobody.
  if (!CheckForTopicSubscribers(topic)) {
    return;
  }
  // A JSON null is a value here: managers send it on purpose ("no records"),
  // and the platform receives it as null.
  auto payload = types::NewValuePayload(value);
  // Dumping and masking the value serves the log alone, so the level is checked first.
  if (c_.Log.enabled(logging::Severity::kTrace)) {
    c_.Log.trace("sending telemetry message to topic",
                 {{"topic", topic}, {"data", logging::RawJson{LoggedValue(topic, value.dump())}}});
  }
  c_.SendTelemetryMessage(topic, types::NewTelemetryMessage(std::move(payload)));
}

void C::FaceImp::SendTelemetryObject(const std::string& topic, std::shared_ptr<const types::PayloadObject> value) {
  // A null pointer sends nothing, unlike a JSON null given to `SendTelemetry`.
  if (!value || !CheckForTopicSubscribers(topic)) {
    return;
  }
  // The object is encoded only for the codec a subscriber asks for, and for
  // the trace line only when trace lines are written.
  if (c_.Log.enabled(logging::Severity::kTrace)) {
    auto tree = value->ToJSONValue();
    // An object without a JSON form is logged as null and still sent.
    c_.Log.trace("sending telemetry message to topic",
                 {{"topic", topic},
                  {"data", logging::RawJson{LoggedValue(topic, tree ? tree->dump() : std::string("null"))}}});
  }
  // `value` is moved away here, so the trace above has to come first.
  c_.SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(std::move(value))));
}

std::optional<std::string> C::FaceImp::TopicFromSource(std::string_view source) {
  return c_.TopicFromSource(std::string(source));
}

}  // namespace tarvo::kinds::dji
