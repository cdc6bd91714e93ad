/*
 * Lets a test drive a component from outside: one service reports the current subscribers and how
 * often Subscribe was called, the other publishes a message the caller describes. Run only
 * installs the two services and waits, so the work happens in their handlers, which reach the
 * component through a captured this.
 */
#include "testing/kinds/feed/component.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "testing/kinds/json_service.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"

namespace tarvo::kinds::feed {
namespace {

using nlohmann::json;
using testkinds::JsonService;

}  // namespace

Feed::Feed(std::vector<std::string> topics) {
  for (const auto& topic : topics) {
    AddSourceDefinition(topic, R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  }
}

Status Feed::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  AddCallableDefinition("subscribers", JsonService([this](const std::string&) {
                          auto sources = GetSubscribers();
                          // Sorted so that the answer does not depend on the order in which the
                          // part returns the topics.
                          std::sort(sources.begin(), sources.end());
                          return json{{"subscribers", sources}, {"subscribes", subscribes_.load()}}.dump();
                        }));
  AddCallableDefinition("publish", JsonService([this](const std::string& payload) {
                          // With exceptions off, broken JSON gives a discarded value, which is not
                          // an object; it gets the same error answer as a valid array would.
                          const json request = json::parse(payload, nullptr, /*allow_exceptions=*/false);
                          if (!request.is_object()) {
                            return json{{"error", "not an object"}}.dump();
                          }
                          // "payload" (any JSON) is published as given, {"n"}
                          // without it; "metadata" (strings) goes with it.
                          const auto given = request.find("payload");
                          types::Metadata meta;
                          if (const auto m = request.find("metadata"); m != request.end() && m->is_object()) {
                            for (const auto& [key, value] : m->items()) {
                              // Values that are not strings are left out without an error.
                              if (value.is_string()) {
                                meta[key] = value.get<std::string>();
                              }
                            }
                          }
                          // {"topic":"data","n":3} publishes {"n":3}, and without "n" the number
                          // is 0. A "payload" that is present wins even when it is null, since
                          // only its presence is tested.
                          auto message = types::NewTelemetryMessage(
                              types::NewValuePayload(given != request.end() ? *given
                                                                              : json{{"n", request.value("n", 0)}}),
                              std::move(meta));
                          // The message is kept in a variable so that its endpoints can be read
                          // after the send and returned to the caller.
                          SendTelemetryMessage(request.value("topic", ""), message);
                          return json{{"endpoints", message->Endpoints()}}.dump();
                        }));
  ctx.wait();
  return ctx.status();
}

Status Feed::Subscribe(const std::string& source) {
  // Counts calls, not topics: subscribing twice and unsubscribing once still leaves 2. It is
  // atomic because the "subscribers" handler may read it on another thread.
  subscribes_.fetch_add(1);
  AddSubscriber(source);
  return Ok();
}

void Feed::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

}  // namespace tarvo::kinds::feed
