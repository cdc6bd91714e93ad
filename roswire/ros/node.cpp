/*
 * Builds a node from its arguments and the environment, and takes it down again. Build settles
 * names, directories, host and master address first, with arguments overriding the environment,
 * then sets the private parameters at the master, and only then opens the slave API. It stores the
 * XML-RPC server as nearly its last step, and Shutdown reads that pointer as the sign of a fully
 * started node. The destructor calls Shutdown, so a node given up halfway through Build takes the
 * same path, which is why Shutdown tests the members that may still be null.
 */
#include "roswire/ros/node.h"

#include <ifaddrs.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "corelib/duration/duration.h"
#include "corelib/platform/platform.h"
#include "corelib/devio/net.h"
#include "roswire/ros/node_internal.h"

namespace tarvo::ros {
namespace {

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty string); EnvOrEmpty
// folds the two together.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string EnvOrEmpty(const char* name) { return Env(name).value_or(""); }

// Gives at least one piece, even for empty text: "a:=b:=c" gives three. The pieces are views into
// text, which must outlive them, and sep must not be empty or the loop would never advance.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(sep, at);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(at));
      return pieces;
    }
    pieces.push_back(text.substr(at, found - at));
    at = found + sep.size();
  }
}

// Looks at the text only and does not know the name "localhost"; callers that accept host names
// compare that themselves.
bool LoopbackIP(std::string_view host) { return host == "::1" || host.starts_with("127."); }

// A namespace as given, with one leading slash taken off and one put back.
std::string NamespaceOf(std::string_view value) {
  // "robot" and "/robot" both end as "/robot"; an empty value and "/" both end as "/".
  if (!value.empty() && value.front() == '/') {
    value.remove_prefix(1);
  }
  // Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
  return std::string("/").append(value);
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, and the caller picks the
// fallback.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return std::nullopt;
}

// "__ll": a decimal level on the scale -1 trace ... 7 disabled.
std::optional<logging::Severity> ParseLogLevel(std::string_view text) {
  // Eleven characters hold a sign and ten digits, enough for any int, and keep the sum below far
  // from overflowing a long long.
  if (text.empty() || text.size() > 11) {
    return std::nullopt;
  }
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A sign with no digits after it is not a number.
  if (i == text.size()) {
    return std::nullopt;
  }
  long long n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    n = n * 10 + (text[i] - '0');
  }
  if (negative) {
    n = -n;
  }
  if (n < INT_MIN || n > INT_MAX) {
    return std::nullopt;
  }
  // Levels beyond the scale keep the default.
  if (n < -1 || n > 7) {
    return std::nullopt;
  }
  // The scale starts at -1 and the enumeration at 0, so "-1" becomes 0 and "4" becomes 5.
  return static_cast<logging::Severity>(n + 1);
}

// Stays at fatal both when "__ll" is absent and when its value is refused.
logging::Logger DefaultLogger(const ProcessedArguments& args) {
  logging::Severity level = logging::Severity::kFatal;
  if (auto it = args.specials.find("__ll"); it != args.specials.end()) {
    if (auto parsed = ParseLogLevel(it->second)) {
      level = *parsed;
    }
  }
  return logging::v2::Root().with_level(level);
}

}  // namespace

// An argument counts as a pair only with exactly one ":=", so "a:=b:=c" goes whole into others.
// "__" must be tested before "_", or "__name" would become a parameter called "_name". When a key
// is repeated, the last value wins.
ProcessedArguments processArguments(const std::vector<std::string>& args) {
  ProcessedArguments out;
  for (const std::string& arg : args) {
    const std::vector<std::string_view> pieces = SplitAll(arg, ":=");
    if (pieces.size() != 2) {
      out.others.push_back(arg);
      continue;
    }
    std::string key(pieces[0]);
    std::string value(pieces[1]);
    if (key.starts_with("__")) {
      out.specials.insert_or_assign(std::move(key), std::move(value));
    } else if (key.starts_with("_")) {
      out.params.insert_or_assign(key.substr(1), std::move(value));
    } else {
      out.remapping.insert_or_assign(std::move(key), std::move(value));
    }
  }
  return out;
}

// The first source that answers wins: ROS_HOSTNAME, ROS_IP, the machine's host name, the first
// non-loopback interface address, then 127.0.0.1. Build uses the flag to choose the address to
// listen on.
std::pair<std::string, bool> determineHost() {
  if (auto host = Env("ROS_HOSTNAME")) {
    return {*host, *host == "localhost"};
  }
  if (auto ip = Env("ROS_IP")) {
    return {*ip, LoopbackIP(*ip)};
  }
  // The zeroed array and the size one short keep a terminating null even if the name is cut off.
  // "localhost" is passed over because on another machine it would mean that machine.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && std::string_view(name) != "localhost" && name[0] != '\0') {
    return {name, false};
  }
  Result<std::vector<devio::Interface>> interfaces = devio::InterfaceAddresses();
  if (!interfaces) {
    return {"127.0.0.1", true};
  }
  for (const devio::Interface& interface : *interfaces) {
    for (const devio::InterfaceAddress& address : interface.addresses) {
      if (!address.ip.empty() && !LoopbackIP(address.ip)) {
        return {address.ip, false};
      }
    }
  }
  return {"127.0.0.1", true};
}

std::string SlaveURI(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("http://[{}]:{}", host, port);
  }
  return fmt::format("http://{}:{}", host, port);
}

defaultNode::~defaultNode() { Shutdown(); }

void defaultNode::dropInterrupts() {
  if (interruptChan != nullptr) {
    interruptChan->close();
    interruptChan.reset();
  }
}

void defaultNode::Shutdown() {
  // Only the first caller goes on; a later or concurrent one returns at once, without waiting for
  // the first to finish.
  if (shut_down_.exchange(true)) {
    return;
  }
  const bool started = xmlrpcServer != nullptr;
  if (started) {
    log.debug("shutting node down");
  }
  run->Stop();
  if (unregistrations != nullptr) {
    unregistrations->Closing();
  }
  if (started) {
    log.debug("shutdown subscribers");
  }
  {
    // The pointers are copied under the lock and the subscribers shut down after it is released,
    // so the map is not locked meanwhile and the copies keep each one alive. Publishers are
    // handled the same way.
    std::vector<std::shared_ptr<defaultSubscriber>> all;
    {
      core::ReaderLock lock(subscribersMutex);
      for (const auto& [topic, entry] : subscribers) {
        if (entry.subscriber != nullptr) {
          all.push_back(entry.subscriber);
        }
      }
    }
    for (const std::shared_ptr<defaultSubscriber>& sub : all) {
      sub->Shutdown();
    }
  }
  if (started) {
    log.debug("shutdown subscribers...done");
    log.debug("shutdown publishers");
  }
  {
    std::vector<std::shared_ptr<defaultPublisher>> all;
    {
      core::ReaderLock lock(publishersMutex);
      for (const auto& [topic, entry] : publishers) {
        if (entry.publisher != nullptr) {
          all.push_back(entry.publisher);
        }
      }
    }
    for (const std::shared_ptr<defaultPublisher>& pub : all) {
      pub->stop(false);
    }
  }
  if (started) {
    log.debug("shutdown publishers...done");
    log.debug("shutdown servers");
  }
  {
    // Told to stop without waiting: the loop's end below runs their stops.
    core::ReaderLock lock(serversMutex);
    for (const auto& [service, server] : servers) {
      server->Shutdown();
    }
  }
  if (started) {
    log.debug("shutdown servers...done");
    log.debug("wait for the run loops");
  }
  // The socket loop ends before the tasks that run the callbacks and jobs arising from it, so no
  // new work comes from it once they finish.
  tcpros->Stop();
  endpointCallbacks->Finish();
  jobs->Close();
  jobRunner->Finish();
  if (unregistrations != nullptr) {
    // Every endpoint's withdrawal, one master timeout at most when the
    // master is gone.
    unregistrations->Finish();
  }
  if (xmlClient != nullptr) {
    xmlClient->CloseIdleConnections();
  }
  if (started) {
    log.debug("the run loops have ended");
    log.debug("close XMLRPC listener");
    xmlrpcServer->Stop();
    log.debug("close XMLRPC done");
    log.debug("wait XMLRPC server shutdown");
    xmlrpcHandler->WaitForShutdown();
    log.debug("wait XMLRPC server shutdown...done");
  }
  // Outside the started test, because Build takes the signal channel before the steps that can
  // still fail.
  dropInterrupts();
  if (started) {
    log.debug("shutting node down completed");
  }
}

namespace {

// Builds the node; owner_log, when given, is the node's logger from before
// its slave API starts (construction itself logs on the default logger).
Result<std::unique_ptr<Node>> Build(std::string_view nodeName, const std::vector<std::string>& argv,
                                    const logging::Logger* owner_log) {
  ProcessedArguments args = processArguments(argv);
  // Returns a pointer into args.specials, so that map must stay unchanged while Build runs; only
  // args.others is moved from.
  const auto special = [&](std::string_view key) -> const std::string* {
    const auto it = args.specials.find(key);
    return it == args.specials.end() ? nullptr : &it->second;
  };

  auto node = std::make_unique<defaultNode>();
  node->homeDir = EnvOrEmpty("HOME") + "/.ros";
  if (std::string home = EnvOrEmpty("ROS_HOME"); !home.empty()) {
    node->homeDir = home;
  }
  node->defaultLog = DefaultLogger(args);
  node->log = node->defaultLog;
  const logging::Logger& log = node->defaultLog;

  // "__name" replaces the given name before it is split. A namespace inside the name is the
  // weakest source: "/robot/talker" with ROS_NAMESPACE "lab" gives "/lab" and "talker", and "__ns"
  // overrides both.
  const std::string* given_name = special("__name");
  Result<std::pair<std::string, std::string>> qualified =
      qualifyNodeName(given_name != nullptr ? std::string_view(*given_name) : nodeName);
  if (!qualified) {
    return Fail(qualified.error());
  }
  node->ns = qualified->first;
  node->name = qualified->second;
  if (std::string env_ns = EnvOrEmpty("ROS_NAMESPACE"); !env_ns.empty()) {
    node->ns = NamespaceOf(env_ns);
  }
  if (const std::string* ns = special("__ns")) {
    node->ns = NamespaceOf(*ns);
  }

  node->enableInterrupts = true;
  // An unreadable value turns interrupts off; only a missing "__si" leaves them on.
  if (const std::string* si = special("__si")) {
    node->enableInterrupts = ParseBool(*si).value_or(false);
  }

  node->logDir = node->homeDir + "/log";
  if (std::string dir = EnvOrEmpty("ROS_LOG_DIR"); !dir.empty()) {
    node->logDir = dir;
  }
  if (const std::string* dir = special("__log")) {
    node->logDir = *dir;
  }

  auto [host, loopback] = determineHost();
  // "__hostname" beats "__ip", and either one beats determineHost. The loopback flag must change
  // together with the host, as the listening address follows from it.
  if (const std::string* h = special("__hostname")) {
    host = *h;
    loopback = host == "localhost";
  } else if (const std::string* ip = special("__ip")) {
    host = *ip;
    loopback = LoopbackIP(host);
  }
  node->hostname = host;
  // A node that advertises an IPv6 address listens where peers given that
  // address reach it: on IPv6 (every address takes IPv4 peers too), and
  // on the IPv4 form when the host has no IPv6.
  const bool ipv6 = node->hostname.find(':') != std::string::npos;
  const std::string ipv4_listen = loopback ? "127.0.0.1" : "0.0.0.0";
  node->listenIP = !ipv6 ? ipv4_listen : loopback ? "::1" : "::";

  node->masterURI = EnvOrEmpty("ROS_MASTER_URI");
  if (const std::string* master = special("__master")) {
    node->masterURI = *master;
  }

  node->nameResolver = std::make_unique<NameResolver>(node->ns, node->name, args.remapping);
  node->nonRosArgs = std::move(args.others);
  // The root namespace already is the slash; joining it the general way would give "//talker".
  node->qualifiedName = node->ns == "/" ? "/" + node->name : node->ns + "/" + node->name;

  if (node->enableInterrupts) {
    node->interruptChan = platform::SetupSignals();
    // Captures the shared run state and a logger, not the node, so the handler stays valid even if
    // it runs while the node is going away.
    node->interruptChan->serve(
        [run = node->run, log](int signo) {
          if (signo == SIGINT) {
            log.info("interrupted");
            run->Stop();
          }
          return true;
        },
        [] {});
  }

  log.debug("", {{"master-uri", node->masterURI}});

  xmlrpc::ClientSettings master{.timeout = std::chrono::seconds(1)};
  if (const std::string* timeout = special("__masterapitimeout")) {
    // Unreadable values, and spans that would fail every call at once,
    // leave the default.
    if (Result<std::chrono::nanoseconds> d = duration::Parse(*timeout);
        d && std::chrono::ceil<std::chrono::milliseconds>(*d).count() > 0) {
      master.timeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
    }
  }
  node->xmlClient = std::make_unique<xmlrpc::XMLClient>(master);

  for (const auto& [key, value] : args.params) {
    if (Result<xmlrpc::Value> set =
            callRosAPI(*node->xmlClient, node->masterURI, "setParam", {node->qualifiedName, key, value});
        !set) {
      return Fail(set.error());
    }
  }

  node->xmlrpcHandler = std::make_shared<xmlrpc::Handler>(node->slaveMethods());
  auto server = std::make_unique<xmlrpc::Server>(log, node->xmlrpcHandler, xmlrpc::ServerLimits{});
  Result<int> port = server->Listen(node->listenIP);
  if (!port && ipv6) {
    node->listenIP = ipv4_listen;
    port = server->Listen(node->listenIP);
  }
  if (!port) {
    log.error("", {{logging::kErrorFieldName, port.error()}});
    return Fail(port.error());
  }
  node->xmlrpcURI = SlaveURI(node->hostname, *port);
  log.debug("listening on http address", {{"address", SlaveURI(node->listenIP, *port).substr(7)}});
  // Must come before the withdrawals are set up, since they take a copy of node->log. The local
  // log still refers to the default logger.
  if (owner_log != nullptr) {
    node->log = *owner_log;
  }
  node->unregistrations = std::make_shared<Unregistrations>(Unregistrations::Settings{
      .masterURI = node->masterURI,
      .nodeID = node->qualifiedName,
      .xmlrpcURI = node->xmlrpcURI,
      .log = node->log,
      .timeout = master.timeout});
  // From here other threads may call into the node, so the state set up above is in place first.
  server->Start();
  node->xmlrpcServer = std::move(server);
  log.debug("started", {{"name", node->qualifiedName}});
  return std::unique_ptr<Node>(std::move(node));
}

}  // namespace

Result<std::unique_ptr<Node>> newDefaultNode(std::string_view name, const std::vector<std::string>& args) {
  return Build(name, args, nullptr);
}

Result<std::unique_ptr<Node>> newDefaultNodeWithLogs(std::string_view name, logging::Logger log,
                                                     const std::vector<std::string>& args) {
  // Build copies the logger before it returns, so passing the address of a parameter is enough.
  // Build's own messages go to the default logger, which shows only fatal ones unless "__ll" says
  // otherwise, so the failure is repeated on the owner's.
  Result<std::unique_ptr<Node>> node = Build(name, args, &log);
  if (!node) {
    log.error("could not instantiate newDefaultNode", {{logging::kErrorFieldName, node.error()}});
  }
  return node;
}

}  // namespace tarvo::ros
