// The platform test double as a program of its own, so that the agent can be
// run and registered on one machine without a cloud account: the platform's
// gRPC services and its REST API (accounts, personal access tokens, robots,
// token refresh) on 127.0.0.1, each on a port the system chooses.
//
//   tarvo-platform-double [--pat TOKEN] [--project ID]
//
// The double accepts the personal access token TOKEN (default "local-pat")
// for the project ID (default "local-project"). Once both servers listen it
// prints one line per address and then "ready":
//
//   grpc=127.0.0.1:40123
//   rest=http://127.0.0.1:40124
//   accounts=http://127.0.0.1:40124/users
//   redirect=http://127.0.0.1:40124/agent-login
//   ready
//
// and serves until SIGINT or SIGTERM. Like the platform's portal showing a
// robot, it subscribes every telemetry sender that registers to the agent's
// heartbeat, version and process topics ("agent/telemetry/heartbeat",
// "agent/version", "agent/proc" of the component "tarvo"), keeps the
// sender's stream alive with a "noop" every 2 s, and prints one line per
// telemetry message it receives:
//
//   telemetry /tarvo/agent/telemetry/heartbeat at 2026-12-17T14:52:03.120Z (29 bytes): {"tim":1797519123120456789}
//
// (the source, the agent's creation time, the payload's size and the payload
// cut to one line of at most 160 characters). Besides the platform's APIs it serves
// the portal's robot pages ("/project/{project}/robots/{callsign}/dashboard"),
// the address an agent prints after registering with the double as its
// "portaladdress". Like the platform, it keeps an agent's configuration
// stream alive with a heartbeat every 2 s (the in-process double of the
// tests sends nothing unasked).
#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/diagnostics/server.h"
#include "corelib/core/task.h"
#include "corelib/platform/platform.h"
#include "edmund/v2/edmund.pb.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/platform_double.h"
#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"

namespace {

using tarvo::diagnostics::EscapeHtml;


// "/project/{project}/robots/{callsign}/dashboard": a page that names the
// robot as the double knows it; 404 for other paths and unknown robots.
tarvo::testing::HttpResponse RobotPage(const tarvo::testing::PlatformRestApi& api, std::string_view path) {
  tarvo::testing::HttpResponse answer;
  answer.status = 404;
  answer.content_type = "text/plain";
  answer.body = "not found\n";
  constexpr std::string_view kPrefix = "/project/";
  constexpr std::string_view kSuffix = "/dashboard";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) {
    return answer;
  }
  const std::string_view middle = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  const auto robots = middle.find("/robots/");
  if (robots == std::string_view::npos) {
    return answer;
  }
  const std::string project(middle.substr(0, robots));
  const std::string callsign(middle.substr(robots + 8));
  for (const auto& robot : api.Robots(project)) {
    if (robot.callsign == callsign) {
      answer.status = 200;
      answer.content_type = "text/html; charset=utf-8";
      answer.body = "<!doctype html>\n<title>" + EscapeHtml(robot.name) + "</title>\n<h1>" + EscapeHtml(robot.name) +
                    "</h1>\n<p>Callsign " + EscapeHtml(callsign) + " in project " + EscapeHtml(project) +
                    ", registered with the local platform double.</p>\n";
      return answer;
    }
  }
  return answer;
}

// Nanoseconds since the epoch as UTC RFC 3339 with milliseconds.
std::string AgentTime(std::int64_t nanos) {
  const std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>((nanos / 1000000) % 1000));
  return std::string(text) + millis;
}

// The payload on one line: control characters become blanks, the rest is
// cut at 160 characters.
std::string OneLine(const std::string& payload) {
  constexpr std::size_t kMax = 160;
  std::string line;
  for (const char c : payload) {
    if (line.size() == kMax) {
      line += "...";
      break;
    }
    line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  return line;
}

void PrintTelemetry(const marmalade::v1::TelemetryMessage& message) {
  std::cout << "telemetry " << message.source() << " at " << AgentTime(message.created()) << " ("
            << message.payload().size() << " bytes): " << OneLine(message.payload()) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pat = "local-pat";
  std::string project = "local-project";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--pat" || arg == "--project") && i + 1 < argc) {
      (arg == "--pat" ? pat : project) = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--pat TOKEN] [--project ID]\n";
      return 2;
    }
  }
  // Taken over before the servers start, so that a stop signal never finds
  // them half made.
  auto signals = tarvo::platform::SetupSignals();

  auto platform = tarvo::testing::PlatformDouble::Start();
  if (!platform) {
    std::cerr << "failed to start the platform double: " << platform.error().what() << "\n";
    return 1;
  }
  tarvo::testing::PlatformRestApi api((*platform)->rest());
  api.AddPAT(pat, project);
  // The robot pages of the portal, whose addresses the agent prints after a
  // registration when "portaladdress" names the double.
  (*platform)->rest().Handle("GET", "/project/*", [&api](const tarvo::testing::HttpRequest& request) {
    return RobotPage(api, request.path);
  });

  std::cout << "grpc=" << (*platform)->grpc_address() << "\n"
            << "rest=" << api.robots_url() << "\n"
            << "accounts=" << api.accounts_url() << "\n"
            << "redirect=" << api.redirect_url() << "\n"
            << "ready" << std::endl;

  // A heartbeat only while an agent has its stream open: pushes made with
  // no stream open would wait for the next one and arrive as a burst.
  tarvo::TaskGroup heartbeats;
  heartbeats.spawn([&platform](const tarvo::Context& ctx) {
    constexpr char kConfigStream[] = "/edmund.v2.ConfigReceiver/RegisterReceiver";
    edmund::v2::ConfigStreamResponse heartbeat;
    heartbeat.mutable_heartbeat();
    while (ctx.wait_for(std::chrono::seconds(2))) {
      if ((*platform)->OpenStreams(kConfigStream) > 0) {
        (void)(*platform)->Push(kConfigStream, heartbeat);
      }
    }
  });

  // The telemetry senders: each new sender stream is subscribed to the
  // agent's status topics and kept alive; what arrives is printed.
  heartbeats.spawn([&platform](const tarvo::Context& ctx) {
    constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
    constexpr std::array<const char*, 2> kTelemetry = {"/marmalade.v1.TelemetryGateway/SendTelemetry",
                                                       "/marmalade.v1.TelemetryGateway/SendTelemetryMessage"};
    marmalade::v1::ConfigMessage subscribe;
    auto* action = subscribe.add_requestedactions();
    action->set_operation("subscribe");
    for (const char* source : {"/tarvo/agent/telemetry/heartbeat", "/tarvo/agent/version", "/tarvo/agent/proc"}) {
      action->add_sources(source);
    }
    marmalade::v1::ConfigMessage noop;
    noop.add_requestedactions()->set_operation("noop");
    std::size_t senders = 0;
    std::array<std::size_t, 2> printed{};
    int beat = 0;
    while (ctx.wait_for(std::chrono::milliseconds(200))) {
      if (const std::size_t calls = (*platform)->Calls(kRegister).size(); calls > senders) {
        senders = calls;
        (void)(*platform)->Push(kRegister, subscribe);
      }
      if (++beat % 10 == 0 && (*platform)->OpenStreams(kRegister) > 0) {
        (void)(*platform)->Push(kRegister, noop);
      }
      for (std::size_t i = 0; i < kTelemetry.size(); ++i) {
        const auto received = (*platform)->ReceivedMessages(kTelemetry[i]);
        for (; printed[i] < received.size(); ++printed[i]) {
          const auto* message = dynamic_cast<const marmalade::v1::TelemetryMessage*>(received[printed[i]].get());
          if (message != nullptr && message->source() != "noop") {
            PrintTelemetry(*message);
          }
        }
      }
    }
  });

  (void)signals->receive();
  heartbeats.stop();
  (*platform)->Stop();
  return 0;
}
