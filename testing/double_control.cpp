/*
 * Turns authorised HTTP requests into messages pushed down the platform double's gRPC streams, and
 * what the agent sends back into JSON answers. Mount wraps the handlers in the token check and
 * binds them to their routes. A handler that sends checks its input first (400), then that a
 * stream is open (409), then pushes (500 if that fails). Push, Call, Command and Control go on to
 * poll the double's received messages until the agent's answer shows up or the wait runs out
 * (504); Subscribe answers as soon as its message is sent.
 */
#include "testing/double_control.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protoshelf/edmund/v2/edmund.pb.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "quoits/quoits.pb.h"
#include "tusker/tusker.v1.pb.h"
#include "testing/rest_double.h"

namespace tarvo::testing {

namespace {

using Json = nlohmann::json;

// These full gRPC method paths are the keys under which the double finds open streams, calls and
// received messages, so each must match the method the agent calls to the letter.
constexpr char kConfigStream[] = "/edmund.v2.ConfigReceiver/RegisterReceiver";
constexpr char kServiceStream[] = "/placemat.v1.ServiceReceiver/RegisterReceiver";
constexpr char kCommandStream[] = "/tusker.v1.CommandReceiver/RegisterReceiver";
constexpr char kControlStream[] = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
constexpr char kTelemetryStream[] = "/marmalade.v1.TelemetryGateway/RegisterSender";

HttpResponse Answer(int status, Json body) {
  HttpResponse response;
  response.status = status;
  response.body = body.dump() + "\n";
  return response;
}

HttpResponse Failure(int status, std::string_view error) {
  // The nested braces become a JSON object, not an array, because nlohmann reads a list of
  // two-element lists that each start with a string as key and value pairs.
  return Answer(status, {{"ok", false}, {"error", error}});
}

Json AsJson(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  // Without this, fields at their default would drop out of the answer: an acknowledgement with
  // success false would show no "success" at all.
  options.always_print_primitive_fields = true;
  // A message that cannot be printed becomes null instead of an error. Callers may still add
  // "payload_text" to it, since nlohmann turns null into an object on the first keyed write.
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) {
    return nullptr;
  }
  return Json::parse(text, nullptr, false);
}

// Compares the bearer token in constant time, so that its length is the
// only thing a wrong guess can learn.
bool Authorised(const HttpRequest& request, const std::string& token) {
  const std::string expected = "Bearer " + token;
  // A missing header reads as empty and cannot match, because the expected value holds at least
  // the seven characters of "Bearer ".
  const std::string given = request.Header("authorization").value_or("");
  if (given.size() != expected.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // A bit once set in diff stays set, so the loop needs no early exit and takes as many steps
    // for a wrong first character as for a wrong last one.
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

// Polls until found gives a value or the answer wait has passed.
template <class F>
auto WaitFor(F found) -> decltype(found()) {
  const auto end = std::chrono::steady_clock::now() + DoubleControl::kAnswerWait;
  for (;;) {
    // The value is also the condition, so found returns an optional or a bool. It is tried before
    // the deadline is looked at, hence at least once, and a timeout gives the empty value: nullopt
    // or false.
    if (auto value = found()) {
      return value;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Wall clock time since the epoch, for values that go to the agent; WaitFor uses the steady clock
// instead, so setting the host's time does not stretch or cut a wait.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse Push(PlatformDouble& platform, const std::string& group, const std::string& body) {
  const Json doc = Json::parse(body, nullptr, false);
  if (group.empty() || !doc.is_object()) {
    return Failure(400, "the body must be a JSON object: a group document or its items");
  }
  // Both body forms end up as one object of items: {"configitems": {"a": {"x": 1}}, "version":
  // "7"} pushes item a at version 7, while {"a": {"x": 1}} pushes the same item with the defaults,
  // version "1" and profile "local".
  const Json& items = doc.contains("configitems") ? doc["configitems"] : doc;
  if (!items.is_object()) {
    return Failure(400, "\"configitems\" must be an object");
  }
  if (platform.OpenStreams(kConfigStream) == 0) {
    return Failure(409, "no agent has its configuration stream open");
  }
  edmund::v2::ConfigStreamResponse push;
  auto* settings = push.mutable_settings();
  settings->set_configgroup(group);
  settings->set_profile(doc.value("profile", std::string("local")));
  settings->set_version(doc.value("version", std::string("1")));
  settings->set_username("double");
  settings->set_dateupdated(NowMillis());
  // Each item travels as JSON text, so a string item keeps its quotes.
  for (const auto& [key, item] : items.items()) {
    (*settings->mutable_items())[key] = item.dump();
  }
  // Counted before the push: an older acknowledgement of the same group lies below this index and
  // is skipped, and one that arrives right after the push is not missed.
  const std::size_t before = platform.Received<edmund::v2::ConfigRequest>(kConfigStream).size();
  if (!platform.Push(kConfigStream, push).has_value()) {
    return Failure(500, "the push failed");
  }
  const auto ack = WaitFor([&]() -> std::optional<edmund::v2::ConfigGroupAck> {
    const auto received = platform.Received<edmund::v2::ConfigRequest>(kConfigStream);
    for (std::size_t i = before; i < received.size(); ++i) {
      if (received[i].has_ack() && received[i].ack().configgroup() == group) {
        return received[i].ack();
      }
    }
    return std::nullopt;
  });
  if (!ack) {
    return Failure(504, "pushed; the agent has not acknowledged it");
  }
  // An acknowledgement with another status than SUCCESS is still an answer: HTTP 200 with "ok"
  // false and the agent's reply in "ack".
  return Answer(200, {{"ok", ack->status() == edmund::v2::SUCCESS}, {"ack", AsJson(*ack)}});
}

HttpResponse Call(PlatformDouble& platform, std::string_view rest, const std::string& payload) {
  const auto slash = rest.find('/');
  // Splits at the first slash, and both sides must be non-empty: "echo/echo" gives component and
  // service, "echo", "/echo" and "echo/" are refused, and "a/b/c" gives component "a" and service
  // "b/c".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return Failure(400, "the path is /ctl/call/{component}/{service}");
  }
  // Kept in a local for the whole function, since the reference to its last entry below points
  // into it.
  const auto calls = platform.Calls(kServiceStream);
  if (platform.OpenStreams(kServiceStream) == 0 || calls.empty()) {
    return Failure(409, "no agent has its service stream open (is its service receiver enabled?)");
  }
  // The robot's identity as its stream announced it.
  const auto& call = calls.back();
  // Atomic because handlers run on the server's threads. The counter tells apart two calls made in
  // the same millisecond, and the id it goes into is what picks out this call's responses.
  static std::atomic<std::uint64_t> next{1};
  const std::string tx = "ctl-" + std::to_string(NowMillis()) + "-" + std::to_string(next++);
  placemat::v1::RequestChannelMessage message;
  auto* request = message.mutable_requests()->add_requests();
  request->mutable_uid()->set_hash(tx);
  auto* path = request->mutable_header()->mutable_source()->mutable_path();
  path->set_project(call.Metadata("r-p").value_or(""));
  path->set_callsign(call.Metadata("r-cs").value_or(""));
  path->set_component(std::string(rest.substr(0, slash)));
  path->set_topic(std::string(rest.substr(slash + 1)));
  request->mutable_header()->set_responselevel(placemat::v1::ALL);
  request->set_payload(payload);
  if (!platform.Push(kServiceStream, message).has_value()) {
    return Failure(500, "the call could not be sent");
  }
  Json responses = Json::array();
  bool ended = false;
  (void)WaitFor([&]() -> bool {
    // Every poll reads the full list of received messages again, so the array starts afresh;
    // otherwise earlier responses would be listed once per poll.
    responses = Json::array();
    for (const auto& m : platform.Received<placemat::v1::ResponseChannelMessage>(kServiceStream)) {
      for (const auto& r : m.responses().responses()) {
        if (r.uid().hash() != tx) {
          continue;
        }
        Json entry = AsJson(r);
        if (r.has_return_()) {
          entry["payload_text"] = r.return_().payload();
        }
        responses.push_back(std::move(entry));
        // A result marks the end, but the pass goes on, so other responses of this call already
        // received are still collected.
        ended = ended || r.has_result();
      }
    }
    return ended;
  });
  // "ok" means that the call ended, not that it succeeded: a failure reported by the agent is in
  // the result of its response. On a timeout the responses gathered so far go out with the 504.
  return Answer(ended ? 200 : 504, {{"ok", ended}, {"responses", responses}});
}

HttpResponse Command(PlatformDouble& platform, const std::string& id, const std::string& body) {
  // An empty body stands for no parameters. Text that is not JSON parses to a discarded value,
  // which is not an object and so gets the 400 below.
  const Json params = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
  if (id.empty() || id.find('/') != std::string::npos || !params.is_object()) {
    return Failure(400, "the path is /ctl/command/{command id}; the body a JSON object of parameters");
  }
  const auto calls = platform.Calls(kCommandStream);
  if (platform.OpenStreams(kCommandStream) == 0 || calls.empty()) {
    return Failure(409, "no agent has its command stream open (is its command receiver enabled?)");
  }
  const auto& call = calls.back();
  static std::atomic<std::uint64_t> next{1};
  const std::string tx = "ctl-cmd-" + std::to_string(NowMillis()) + "-" + std::to_string(next++);
  tusker::v1::RequestChannelMessage message;
  auto* request = message.mutable_commandrequest();
  request->set_txid(tx);
  auto* path = request->mutable_uri()->mutable_path();
  path->set_project(call.Metadata("r-p").value_or(""));
  path->set_callsign(call.Metadata("r-cs").value_or(""));
  path->set_component("command-executor");
  path->set_topic(id);
  request->set_reslevel(tusker::v1::ALL);
  // An absolute time 60 s ahead, well past kAnswerWait, so a 504 from this route does not mean
  // that the command's deadline has passed.
  request->set_deadlinems(static_cast<std::uint64_t>(NowMillis() + 60000));
  // Strings go over bare and other values as JSON text: {"text": "hello", "n": 3} becomes
  // text=hello and n=3.
  for (const auto& [key, value] : params.items()) {
    (*request->mutable_parameters())[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  if (!platform.Push(kCommandStream, message).has_value()) {
    return Failure(500, "the command could not be sent");
  }
  Json responses = Json::array();
  bool ended = false;
  (void)WaitFor([&]() -> bool {
    responses = Json::array();
    for (const auto& m : platform.Received<tusker::v1::ResponseChannelMessage>(kCommandStream)) {
      if (!m.has_commandresponse() || m.commandresponse().txid() != tx) {
        continue;
      }
      const auto& r = m.commandresponse();
      Json entry = AsJson(r);
      if (r.has_return_()) {
        entry["payload_text"] = r.return_().payload();
      }
      responses.push_back(std::move(entry));
      ended = ended || r.has_result();
    }
    return ended;
  });
  return Answer(ended ? 200 : 504, {{"ok", ended}, {"responses", responses}});
}

HttpResponse Control(PlatformDouble& platform, std::string_view destination, const std::string& payload,
                     const std::multimap<std::string, std::string>& meta) {
  const auto slash = destination.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == destination.size()) {
    return Failure(400, "the path is /ctl/control/{component}/{topic}");
  }
  const auto calls = platform.Calls(kControlStream);
  if (platform.OpenStreams(kControlStream) == 0 || calls.empty()) {
    return Failure(409, "no agent has its control stream open (is its control receiver enabled?)");
  }
  const auto& call = calls.back();
  static std::atomic<std::uint64_t> next{1};
  const std::string tx = "ctl-control-" + std::to_string(NowMillis()) + "-" + std::to_string(next++);
  quoits::v1::ControlMessage message;
  // For callsign "r1" and project "p1", "arm/move" becomes "r1.p1/arm/move".
  message.set_destination(call.Metadata("r-cs").value_or("") + "." + call.Metadata("r-p").value_or("") + "/" +
                          std::string(destination));
  message.set_txid(tx);
  message.set_payload(payload);
  // The query may repeat a key but the message's map may not: the value visited last stays.
  for (const auto& [key, value] : meta) {
    (*message.mutable_meta())[key] = value;
  }
  if (!platform.Push(kControlStream, message).has_value()) {
    return Failure(500, "the control message could not be sent");
  }
  Json acks = Json::array();
  bool ended = false;
  (void)WaitFor([&]() -> bool {
    acks = Json::array();
    for (const auto& ack : platform.Received<quoits::v1::ControlAck>(kControlStream)) {
      if (ack.txid() == tx) {
        acks.push_back(AsJson(ack));
        // Acknowledgements of earlier stages are collected too, but only the "final" one ends the
        // wait, whether it reports success or not.
        ended = ended || ack.stage() == "final";
      }
    }
    return ended;
  });
  return Answer(ended ? 200 : 504, {{"ok", ended}, {"acks", acks}});
}

HttpResponse Subscribe(PlatformDouble& platform, const std::string& topic) {
  // The body is taken as it is, without trimming, so even a trailing newline is refused.
  if (topic.empty() || topic.find_first_of(" \t\r\n") != std::string::npos) {
    return Failure(400, "the body is one topic, for example /tarvo/agent/proc");
  }
  if (platform.OpenStreams(kTelemetryStream) == 0) {
    return Failure(409, "no telemetry sender is registered");
  }
  marmalade::v1::ConfigMessage subscribe;
  auto* action = subscribe.add_requestedactions();
  action->set_operation("subscribe");
  action->add_sources(topic);
  if (!platform.Push(kTelemetryStream, subscribe).has_value()) {
    return Failure(500, "the subscription could not be sent");
  }
  return Answer(200, {{"ok", true}, {"subscribed", topic}});
}

HttpResponse Streams(PlatformDouble& platform) {
  Json open = Json::object();
  for (const auto& method : platform.Methods()) {
    // Methods without an open stream are left out, so an idle double answers with an empty object.
    if (const std::size_t n = platform.OpenStreams(method); n > 0) {
      open[method] = n;
    }
  }
  return Answer(200, {{"ok", true}, {"streams", open}});
}

}  // namespace

void DoubleControl::Mount(PlatformDouble& platform, std::string token) {
  // The handlers outlive this call, so they share ownership of one constant copy of the token.
  auto shared_token = std::make_shared<const std::string>(std::move(token));
  const auto guarded = [shared_token](auto handler) {
    return [shared_token, handler](const HttpRequest& request) {
      // An empty token shuts the routes altogether; without this test a bare "Bearer " header
      // would match it.
      if (shared_token->empty() || !Authorised(request, *shared_token)) {
        return Failure(401, "unauthorised");
      }
      return handler(request);
    };
  };
  // Captured by value in the handlers, which do not own the double.
  PlatformDouble* p = &platform;
  constexpr std::string_view kPush = "/ctl/push/";
  constexpr std::string_view kCall = "/ctl/call/";
  platform.rest().Handle("POST", std::string(kPush) + "*", guarded([p, kPush](const HttpRequest& request) {
                           return Push(*p, request.path.substr(kPush.size()), request.body);
                         }));
  // The view points into the request's own path, which outlives the call.
  platform.rest().Handle("POST", std::string(kCall) + "*", guarded([p, kCall](const HttpRequest& request) {
                           return Call(*p, std::string_view(request.path).substr(kCall.size()), request.body);
                         }));
  constexpr std::string_view kCommand = "/ctl/command/";
  platform.rest().Handle("POST", std::string(kCommand) + "*", guarded([p, kCommand](const HttpRequest& request) {
                           return Command(*p, request.path.substr(kCommand.size()), request.body);
                         }));
  constexpr std::string_view kControl = "/ctl/control/";
  platform.rest().Handle("POST", std::string(kControl) + "*", guarded([p, kControl](const HttpRequest& request) {
                           return Control(*p, std::string_view(request.path).substr(kControl.size()), request.body,
                                          request.query);
                         }));
  platform.rest().Handle("POST", "/ctl/subscribe",
                         guarded([p](const HttpRequest& request) { return Subscribe(*p, request.body); }));
  platform.rest().Handle("GET", "/ctl/streams", guarded([p](const HttpRequest&) { return Streams(*p); }));
}

}  // namespace tarvo::testing
