// The platform test double as a program of its own, so that the agent can be
// run and registered on one machine without a cloud account: the platform's
// gRPC services and its REST API (accounts, personal access tokens, robots,
// token refresh) on 127.0.0.1, each on a port the system chooses.
//
//   tarvo-platform-double [--pat TOKEN] [--project ID] [--control-file FILE]
//   tarvo-platform-double ctl [--control-file FILE] push GROUP DOCUMENT
//   tarvo-platform-double ctl [--control-file FILE] call COMPONENT SERVICE [PAYLOAD]
//   tarvo-platform-double ctl [--control-file FILE] command ID [NAME=VALUE...]
//   tarvo-platform-double ctl [--control-file FILE] control COMPONENT TOPIC [PAYLOAD]
//   tarvo-platform-double ctl [--control-file FILE] subscribe TOPIC
//   tarvo-platform-double ctl [--control-file FILE] streams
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
// and serves until SIGINT or SIGTERM. With --control-file it also serves
// its control interface (see double_control.h) on the REST server and writes
// the interface's address and a fresh random token to FILE, readable by its
// user only, before "ready". The "ctl" form is the client of that interface:
// it reads FILE (default: $TARVO_RUN_DIR/control.json, else
// build/run/control.json), sends one request and prints the answer, which
// holds what the agent answered; its status is 0 when the request succeeded. Like the platform's portal showing a
// robot, it subscribes every telemetry sender that registers to the agent's
// heartbeat, version and process topics ("agent/telemetry/heartbeat",
// "agent/version", "agent/proc" of the component "tarvo") and prints one
// line per telemetry message it receives:
//
//   telemetry /tarvo/agent/telemetry/heartbeat at 2026-12-17T14:52:03.120Z (29 bytes): {"tim":1797519123120456789}
//
// (the source, the agent's creation time, the payload's size and the payload
// cut to one line of at most 160 characters). Besides the platform's APIs it serves
// the portal's robot pages ("/project/{project}/robots/{callsign}/dashboard"),
// the address an agent prints after registering with the double as its
// "portaladdress". Like the platform, it keeps an agent's configuration,
// service (both ways), command and control streams alive with a heartbeat
// every 2 s, and the telemetry sender's with a "noop" as often (the
// in-process double of the tests sends nothing unasked).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/diagnostics/server.h"
#include "corelib/core/task.h"
#include "corelib/platform/platform.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/double_control.h"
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

// 32 random bytes from the kernel, in hex; empty when they cannot be read.
std::string RandomToken() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::array<unsigned char, 32> bytes{};
  if (!random.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    return "";
  }
  std::string token;
  for (const unsigned char b : bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Writes the control file, readable and writable by its owner only (also
// when it existed before with wider modes).
bool WriteControlFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    ok = n > 0;
    if (ok) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return ::close(fd) == 0 && ok;
}

std::string DefaultControlFile() {
  const char* run_dir = std::getenv("TARVO_RUN_DIR");
  return std::string(run_dir != nullptr && *run_dir != '\0' ? run_dir : "build/run") + "/control.json";
}

int ControlUsage(const char* program) {
  std::cerr << "usage: " << program << " ctl [--control-file FILE] push GROUP DOCUMENT\n"
            << "       " << program << " ctl [--control-file FILE] call COMPONENT SERVICE [PAYLOAD]\n"
            << "       " << program << " ctl [--control-file FILE] command ID [NAME=VALUE...]\n"
            << "       " << program << " ctl [--control-file FILE] control COMPONENT TOPIC [PAYLOAD [KEY=VALUE...]]\n"
            << "       " << program << " ctl [--control-file FILE] subscribe TOPIC\n"
            << "       " << program << " ctl [--control-file FILE] streams\n";
  return 2;
}

// The control client: one request to the running double, its answer
// printed.
int Control(const char* program, std::vector<std::string> args) {
  std::string control_file = DefaultControlFile();
  if (args.size() >= 2 && args[0] == "--control-file") {
    control_file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    return ControlUsage(program);
  }
  std::ifstream in(control_file);
  const auto control = nlohmann::json::parse(in, nullptr, false);
  if (!control.is_object() || !control.contains("url") || !control.contains("token")) {
    std::cerr << "ctl: cannot read " << control_file
              << " (is the double running with --control-file? ./scripts/run starts it so)\n";
    return 1;
  }
  const std::string& verb = args[0];
  std::string method = "POST";
  std::string path;
  std::string body;
  if (verb == "push" && args.size() == 3) {
    std::ifstream document(args[2], std::ios::binary);
    std::ostringstream text;
    text << document.rdbuf();
    if (!document) {
      std::cerr << "ctl: cannot read " << args[2] << "\n";
      return 1;
    }
    path = "/ctl/push/" + args[1];
    body = text.str();
  } else if (verb == "call" && (args.size() == 3 || args.size() == 4)) {
    path = "/ctl/call/" + args[1] + "/" + args[2];
    body = args.size() == 4 ? args[3] : "";
  } else if (verb == "command" && args.size() >= 2) {
    nlohmann::json params = nlohmann::json::object();
    for (std::size_t i = 2; i < args.size(); ++i) {
      const auto equals = args[i].find('=');
      if (equals == std::string::npos || equals == 0) {
        return ControlUsage(program);
      }
      params[args[i].substr(0, equals)] = args[i].substr(equals + 1);
    }
    path = "/ctl/command/" + args[1];
    body = params.dump();
  } else if (verb == "control" && args.size() >= 3) {
    // control COMPONENT TOPIC [PAYLOAD [KEY=VALUE ...]]: the pairs after
    // the payload are the message's metadata.
    path = "/ctl/control/" + args[1] + "/" + args[2];
    body = args.size() >= 4 ? args[3] : "";
    std::string query;
    for (std::size_t i = 4; i < args.size(); ++i) {
      const auto equals = args[i].find('=');
      if (equals == std::string::npos || equals == 0) {
        return ControlUsage(program);
      }
      query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(args[i].substr(0, equals)) + "=" +
               httplib::detail::encode_query_param(args[i].substr(equals + 1));
    }
    path += query;
  } else if (verb == "subscribe" && args.size() == 2) {
    path = "/ctl/subscribe";
    body = args[1];
  } else if (verb == "streams" && args.size() == 1) {
    method = "GET";
    path = "/ctl/streams";
  } else {
    return ControlUsage(program);
  }
  httplib::Client client(control["url"].get<std::string>());
  client.set_bearer_token_auth(control["token"].get<std::string>());
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(tarvo::testing::DoubleControl::kAnswerWait);
  client.set_read_timeout(wait.count() + 5, 0);
  // A request that needs one of the agent's streams is refused with 409
  // while no agent has it open; right after a push that starts a receiver
  // (or right after the agent starts) the stream is seconds away, so the
  // request is sent again for a while, saying so once.
  constexpr auto kStreamWait = std::chrono::seconds(10);
  const auto give_up = std::chrono::steady_clock::now() + kStreamWait;
  auto send = [&] { return method == "GET" ? client.Get(path) : client.Post(path, body, "application/json"); };
  auto result = send();
  for (bool told = false; result && result->status == 409 && std::chrono::steady_clock::now() < give_up;) {
    if (!told) {
      const auto refusal = nlohmann::json::parse(result->body, nullptr, false);
      std::cerr << "ctl: " << (refusal.is_object() ? refusal.value("error", std::string("no stream open")) : "no stream open")
                << "; waiting up to " << kStreamWait.count() << " s for the agent to open it\n";
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    result = send();
  }
  if (!result) {
    std::cerr << "ctl: the double does not answer at " << control["url"].get<std::string>() << ": "
              << httplib::to_string(result.error()) << "\n";
    return 1;
  }
  const auto answer = nlohmann::json::parse(result->body, nullptr, false);
  std::cout << (answer.is_discarded() ? result->body : answer.dump(2) + "\n");
  return result->status == 200 && answer.is_object() && answer.value("ok", false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ctl") {
    return Control(argv[0], std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string pat = "local-pat";
  std::string project = "local-project";
  std::string control_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--pat" || arg == "--project") && i + 1 < argc) {
      (arg == "--pat" ? pat : project) = argv[++i];
    } else if (arg == "--control-file" && i + 1 < argc) {
      control_file = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--pat TOKEN] [--project ID] [--control-file FILE]\n"
                << "       " << argv[0] << " ctl ...\n";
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

  if (!control_file.empty()) {
    const std::string token = RandomToken();
    const nlohmann::json control = {{"url", (*platform)->rest().base_url()}, {"token", token}};
    if (token.empty() || !WriteControlFile(control_file, control.dump() + "\n")) {
      std::cerr << "failed to write the control file " << control_file << "\n";
      return 1;
    }
    tarvo::testing::DoubleControl::Mount(**platform, token);
  }

  std::cout << "grpc=" << (*platform)->grpc_address() << "\n"
            << "rest=" << api.robots_url() << "\n"
            << "accounts=" << api.accounts_url() << "\n"
            << "redirect=" << api.redirect_url() << "\n"
            << "ready" << std::endl;

  // Like the platform, a heartbeat every 2 s down each of the agent's
  // configuration, service, command and control streams and a "noop" down
  // its telemetry sender's, so that their watchdogs on the platform's
  // silence never strike on a healthy stream.
  if (auto kept = (*platform)->KeepAgentStreamsAlive(); !kept) {
    std::cerr << "failed to keep the agent's streams alive: " << kept.error().what() << "\n";
    return 1;
  }
  tarvo::TaskGroup heartbeats;

  // The telemetry senders: each new sender stream is subscribed to the
  // agent's status topics; what arrives is printed.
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
    std::size_t senders = 0;
    std::array<std::size_t, 2> printed{};
    while (ctx.wait_for(std::chrono::milliseconds(200))) {
      if (const std::size_t calls = (*platform)->Calls(kRegister).size(); calls > senders) {
        senders = calls;
        (void)(*platform)->Push(kRegister, subscribe);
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
