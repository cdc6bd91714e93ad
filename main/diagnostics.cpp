/*
 * Carries measured values from endpoints to publishers and shows the latest ones on an HTTP page.
 * An endpoint passes a value to its Hub either at once (Async) or for the next tick (Sync); a
 * single loop task takes both from the inbox and calls the publishers, so these are not called
 * from the measuring thread. DefaultDiagnostics is such a publisher: it keeps the last value of
 * each topic under a lock, since the loop writes while server threads read. StartDiagnostics binds
 * the port and leaves the server running in a thread of its own.
 */
#include "main/diagnostics.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/colour/colour.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

namespace tarvo::entry {
namespace {

using instrumentation::EndpointPtr;
using instrumentation::Value;

constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

std::string Json(const nlohmann::json& value, const canonical_json::Options& options = {}) {
  auto text = canonical_json::Encode(value, options);
  // A value that cannot be encoded becomes null, so the surrounding document stays valid JSON.
  return text ? *text : "null";
}

// "/" + prefix + "/" + topic as a clean slash path: no repeated slashes, "."
// and ".." resolved, no trailing slash.
std::string CleanJoin(std::string_view prefix, std::string_view topic) {
  // Both pieces feed one list, so ".." in the topic can also remove an element of the prefix; at
  // the root it does nothing. Prefix "/a/" with topic "b//../c" collects a and b, drops b, adds c
  // and gives "/a/c".
  std::vector<std::string> parts;
  for (std::string_view piece : {prefix, topic}) {
    std::size_t start = 0;
    // The test is <= so that an empty last element is visited as well; end + 1 then passes the
    // size and ends the loop, also for an empty piece.
    while (start <= piece.size()) {
      const std::size_t end = std::min(piece.find('/', start), piece.size());
      const std::string_view element = piece.substr(start, end - start);
      if (element == "..") {
        if (!parts.empty()) {
          parts.pop_back();
        }
      } else if (!element.empty() && element != ".") {
        parts.emplace_back(element);
      }
      start = end + 1;
    }
  }
  std::string path;
  for (const auto& part : parts) {
    path += "/" + part;
  }
  return path.empty() ? "/" : path;
}

std::string SchemaKind(const Value& value) {
  if (value.is_boolean()) {
    return "boolean";
  }
  if (value.is_number_integer()) {
    return "integer";
  }
  if (value.is_number_float()) {
    return "number";
  }
  if (value.is_string()) {
    return "string";
  }
  // What is left, arrays and null included, counts as an object.
  return "object";
}

class Hub;

// One topic's sending side. It must be owned by a shared_ptr, because it hands itself out with
// shared_from_this. The link to the hub is weak: the hub stores endpoints, and a strong link back
// would keep both alive for good. Once the hub is gone, sending still fixes the type but delivers
// nothing.
class HubEndpoint final : public instrumentation::Endpoint, public std::enable_shared_from_this<HubEndpoint> {
 public:
  HubEndpoint(std::string topic, std::weak_ptr<Hub> hub) : topic_(std::move(topic)), hub_(std::move(hub)) {}

  void Async(const Value& value) override;
  EndpointPtr Expect(const Value& value) override {
    Fix(value);
    return shared_from_this();
  }
  // Empty until a first value, from Expect, Async or Sync, has fixed the type.
  std::string Schema(std::string_view id_prefix) override {
    std::lock_guard lock(mu_);
    if (!kind_) {
      return "";
    }
    return Json({{"$id", CleanJoin(id_prefix, topic_)}, {"$schema", kDraft07}, {"type", *kind_}});
  }
  void Sync(const Value& value) override;
  std::string Topic() override { return topic_; }

 private:
  void Fix(const Value& value) {
    std::lock_guard lock(mu_);
    // Later values do not change the type: after a first 1 the schema stays "integer" even when
    // 1.5 follows.
    if (!kind_) {
      kind_ = SchemaKind(value);
    }
  }

  const std::string topic_;
  const std::weak_ptr<Hub> hub_;
  std::mutex mu_;
  std::optional<std::string> kind_;  // fixed by the first value
};

// Joins the senders with the publishers. Callers reach it from their own threads and touch just
// the inbox or, under its lock, syncData_. It must be owned by a shared_ptr, else the endpoints
// would get an empty weak link.
class Hub final : public instrumentation::Instrumentation, public std::enable_shared_from_this<Hub> {
 public:
  Hub(const Context& ctx, std::vector<std::shared_ptr<instrumentation::Publisher>> publishers)
      : ctx_(ctx), publishers_(std::move(publishers)), tasks_(ctx) {}
  ~Hub() override {
    // The ticker goes first, so that no callback uses the hub any more; then the loop task is
    // stopped, which works on the members through this.
    ticker_.reset();
    tasks_.stop();
  }

  void Start(std::chrono::nanoseconds period) {
    tasks_.spawn([this](const Context& loop) { Loop(loop); });
    ticker_ = std::make_unique<Ticker>(std::chrono::duration_cast<Ticker::Clock::duration>(period), [this] {
      // At most one tick waits in the inbox. If the publishers are slower than the period, further
      // ticks are dropped instead of piling up.
      if (!tick_pending_.exchange(true)) {
        (void)inbox_.try_send(Tick{});
      }
    });
  }

  EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<HubEndpoint>(std::string(topic), weak_from_this());
  }

  void Store(EndpointPtr endpoint, const Value& value) {
    const std::string topic = endpoint->Topic();
    std::lock_guard lock(syncDataLock_);
    // A newer value replaces the waiting one: three Sync calls on a topic between two flushes
    // publish just the third.
    syncData_[topic] = {std::move(endpoint), value};
  }

  void PublishNow(EndpointPtr endpoint, const Value& value) {
    (void)inbox_.try_send(Item{std::move(endpoint), value});
  }

 private:
  struct Item {
    EndpointPtr endpoint;
    Value value;
  };
  struct Tick {};
  using Event = std::variant<Item, Tick>;

  void Publish(const EndpointPtr& endpoint, const Value& value) {
    // The group is looked up anew for each value, while publishers_ stays as it was given to the
    // constructor.
    dependency::group::GetAll<instrumentation::Publisher>(ctx_)([&](const auto& member) {
      member->PublishInstrumentation(endpoint, value);
      return true;
    });
    for (const auto& publisher : publishers_) {
      publisher->PublishInstrumentation(endpoint, value);
    }
  }

  void Loop(const Context& ctx) {
    while (auto event = inbox_.receive(ctx)) {
      if (auto* item = std::get_if<Item>(&*event)) {
        Publish(item->endpoint, item->value);
        continue;
      }
      // Cleared before the swap: a tick that fires during the flush is queued again, so values
      // stored after the swap do not have to wait for a later one.
      tick_pending_ = false;
      std::map<std::string, Item> due;
      {
        std::lock_guard lock(syncDataLock_);
        // The swap keeps the lock short. Publishing runs without it, so a slow publisher does not
        // block Sync callers.
        due.swap(syncData_);
      }
      for (const auto& [topic, item] : due) {
        Publish(item.endpoint, item.value);
      }
    }
  }

  const Context ctx_;
  const std::vector<std::shared_ptr<instrumentation::Publisher>> publishers_;
  std::mutex syncDataLock_;
  std::map<std::string, Item> syncData_;  // the latest Sync value per topic since the last flush
  Channel<Event> inbox_;
  std::atomic<bool> tick_pending_{false};
  std::unique_ptr<Ticker> ticker_;
  TaskGroup tasks_;
};

void HubEndpoint::Async(const Value& value) {
  Fix(value);
  if (auto hub = hub_.lock()) {
    hub->PublishNow(shared_from_this(), value);
  }
}

void HubEndpoint::Sync(const Value& value) {
  Fix(value);
  if (auto hub = hub_.lock()) {
    hub->Store(shared_from_this(), value);
  }
}

class DefaultDiagnostics final : public Diagnostics {
 public:
  void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) override {
    std::unique_lock lock(valuesLock_);
    values_[endpoint->Topic()] = {time::Now(), value};
  }

  Answer Serve(const std::string& method, const std::string& path) override {
    if (method != "GET") {
      return {405, "application/json", "{\"error\":\"Only GET is supported.\"}\n"};
    }
    const bool raw = path == "/instrumentation/raw";
    std::string body = raw ? "[" : "[\n";
    {
      std::shared_lock lock(valuesLock_);
      // Read once, so that the ages in one answer all refer to the same moment.
      const auto now = time::Now();
      bool first = true;
      for (const auto& [topic, entry] : values_) {  // the map keeps topics in byte order
        const auto last_sent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.first).count();
        if (raw) {
          body += fmt::format("{}{{\"topic\":{},\"value\":{},\"last_sent\":{}}}", first ? "" : ",", Json(topic),
                              Json(entry.second), last_sent);
        } else {
          std::string value = Json(entry.second, canonical_json::Options::Indented("\t"));
          // Indents the nested value to its depth in the list. The search goes on at + 3, behind
          // the line end and the two inserted tabs.
          for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 3)) {
            value.insert(at + 1, "\t\t");
          }
          body += fmt::format("{}\t{{\n\t\t\"topic\": {},\n\t\t\"value\": {},\n\t\t\"last_sent\": {}\n\t}}",
                              first ? "" : ",\n", Json(topic), value, last_sent);
        }
        first = false;
      }
      if (!raw && !first) {
        body += "\n";
      }
    }
    // An empty page gives "[]" in both forms; the indented form is recognised by its untouched
    // opening text.
    body = (raw || body != "[\n") ? body + "]\n" : "[]\n";
    return {200, raw ? "application/json" : "text/plain", std::move(body)};
  }

 private:
  std::shared_mutex valuesLock_;
  std::map<std::string, std::pair<time::TimePoint, Value>> values_;
};

// The running diagnostics servers. They serve until the process ends, so
// their holder is never destroyed.
struct Servers {
  std::mutex mu;
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::jthread> threads;
};

Servers& RunningServers() {
  // Destroying the holder would join the threads, which are still serving, and block the exit; the
  // object is therefore left on the heap.
  static auto* servers = new Servers();
  return *servers;
}

}  // namespace

std::shared_ptr<Diagnostics> NewDiagnostics() { return std::make_shared<DefaultDiagnostics>(); }

std::shared_ptr<instrumentation::Instrumentation> NewInstrumentation(
    const Context& ctx, std::vector<std::shared_ptr<instrumentation::Publisher>> publishers,
    std::chrono::nanoseconds period) {
  auto hub = std::make_shared<Hub>(ctx, std::move(publishers));
  hub->Start(period);
  return hub;
}

void StartDiagnostics(const Context& ctx, const logging::Logger& log, const std::string& port,
                      std::shared_ptr<Diagnostics> page, std::ostream& out) {
  (void)ctx;  // the server is not stopped with the context
  if (port.empty()) {
    return;
  }
  int number = -1;
  // The whole text must be a number from 0 to 65535: "80x" stops before the end, and "70000" is
  // read but out of range.
  if (auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      ec != std::errc() || ptr != port.data() + port.size() || number < 0 || number > 65535) {
    log.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "invalid port"}});
    return;
  }
  auto server = std::make_unique<httplib::Server>();
  // Holds its own share of the page, which therefore lives as long as the server does.
  auto handler = [page](const httplib::Request& request, httplib::Response& response) {
    const auto answer = page->Serve(request.method, request.path);
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type);
  };
  // Every method reaches the page, which refuses all but GET.
  const std::string pattern = "/instrumentation/.*";
  server->Get(pattern, handler);
  server->Post(pattern, handler);
  server->Put(pattern, handler);
  server->Delete(pattern, handler);
  server->Patch(pattern, handler);
  // The pattern above needs the slash after the name, so the bare path is sent on to it.
  server->Get("/instrumentation", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/instrumentation/", 301);
  });
  const char* host = "0.0.0.0";
  // Port 0 lets the system choose a free port, and bound then holds the chosen one. Binding
  // happens before the thread starts, so a port in use is reported here, and the line printed at
  // the end names the real port.
  int bound = number == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, number) ? number : -1);
  if (bound <= 0) {
    log.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "could not listen"}});
    return;
  }
  Servers& servers = RunningServers();
  std::lock_guard lock(servers.mu);
  // The thread gets the plain pointer, which stays valid when the unique_ptr moves into the holder
  // below.
  httplib::Server* raw = server.get();
  servers.threads.emplace_back([raw, log] {
    if (!raw->listen_after_bind()) {
      log.error("stats server failed to serve");
    }
  });
  servers.servers.push_back(std::move(server));
  out << colour::Result(fmt::format("diagnostics on {}:{}", host, bound)) << std::endl;
}

}  // namespace tarvo::entry
