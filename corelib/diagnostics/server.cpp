#include "corelib/diagnostics/server.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/stacks.h"

namespace tarvo::diagnostics {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}


std::string JsonLine(const nlohmann::json& value) { return canonical_json::LenientDump(value) + "\n"; }

class FuncHandler final : public HttpHandler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(Response& response, const Request& request) override { fn_(response, request); }

 private:
  HandlerFunc fn_;
};

class DefaultMux final : public Mux {
 public:
  explicit DefaultMux(logging::Logger log) : log_(std::move(log)) {}

  std::map<std::string, std::string> Descriptions() override {
    const std::shared_lock lock(mu_);
    return descriptions_;
  }
  void HandleFunc(const std::string& path, HandlerFunc handler) override {
    Register("unexpected error in mux handleFunc", path, "", std::make_shared<FuncHandler>(std::move(handler)));
  }
  void HandleFuncWithDescription(const std::string& path, const std::string& description,
                                 HandlerFunc handler) override {
    Register("unexpected error in mux handleFuncWithDescription", path, description,
             std::make_shared<FuncHandler>(std::move(handler)));
  }
  void Handler(const std::string& path, std::shared_ptr<HttpHandler> handler) override {
    Register("unexpected error in mux handler", path, "", std::move(handler));
  }
  void HandlerWithDescription(const std::string& path, const std::string& description,
                              std::shared_ptr<HttpHandler> handler) override {
    Register("unexpected error in mux handlerWithDescription", path, description, std::move(handler));
  }

  Response Serve(const Request& request) {
    Response response;
    std::shared_ptr<HttpHandler> handler;
    {
      const std::shared_lock lock(mu_);
      if (auto exact = routes_.find(request.path); exact != routes_.end()) {
        handler = exact->second;
      } else {
        std::size_t best = 0;
        for (const auto& [path, h] : routes_) {
          if (path.ends_with('/') && request.path.starts_with(path) && path.size() > best) {
            best = path.size();
            handler = h;
          }
        }
        if (handler == nullptr && routes_.contains(request.path + "/")) {
          response.status = 301;
          response.SetHeader("Location", request.path + "/");
          response.SetHeader("Content-Type", "text/html; charset=utf-8");
          response.body = "<a href=\"" + EscapeHtml(request.path + "/") + "\">Moved Permanently</a>.\n\n";
          return response;
        }
      }
    }
    if (handler == nullptr) {
      Index(response);
    } else {
      handler->ServeHTTP(response, request);
    }
    return response;
  }

 private:
  void Register(std::string_view message, const std::string& path, const std::string& description,
                std::shared_ptr<HttpHandler> handler) {
    std::string fault;
    {
      const std::unique_lock lock(mu_);
      if (path.empty() || path.front() != '/') {
        fault = "http: invalid pattern " + path;
      } else if (handler == nullptr) {
        fault = "http: nil handler";
      } else if (routes_.contains(path) || path == "/") {
        fault = "http: multiple registrations for " + path;
      } else {
        routes_[path] = std::move(handler);
        descriptions_[path] = description;
      }
    }
    if (!fault.empty()) {
      log_.error(message, {{"panic_value", fault}, {"panic_type", "string"}, {"stack", CurrentStack()}});
    }
  }

  void Index(Response& response) {
    std::string body =
        "<html>\n<head>\n<title>/debug/pprof/</title>\n<style>\n.profile-name{\n\tdisplay:inline-block;\n"
        "\twidth:6rem;\n}\n</style>\n</head>\n<body>\nThings to do:\n";
    for (const auto& [path, description] : Descriptions()) {  // the map keeps paths in byte order
      body += fmt::format("<h2><a href=\"{0}\">{0}</a></h2>\n<p>{1}</p>\n", EscapeHtml(path), description);
    }
    body += "</body>\n</html>\n";
    response.status = 200;
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.body = std::move(body);
  }

  const logging::Logger log_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<HttpHandler>> routes_;
  std::map<std::string, std::string> descriptions_;
};

// Whether httplib reads a body before the request can be answered: only
// when the request announces one.
bool AnnouncesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) {
    return Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
  }
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

class HttpServer final : public Server {
 public:
  HttpServer(logging::Logger log, std::string host) : log_(log), host_(std::move(host)), mux_(log) {
    http_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http_.set_read_timeout(2, 0);
    http_.set_write_timeout(30, 0);
    http_.set_keep_alive_timeout(2);
    // Address reuse only: the library's default also shares the port with
    // other listeners (SO_REUSEPORT), which hides a port already in use.
    http_.set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Requests without a body are answered before httplib would wait for one.
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (AnnouncesBody(req)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      Answer(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); };
    const std::string any = ".*";
    http_.Get(any, with_body);
    http_.Post(any, with_body);
    http_.Put(any, with_body);
    http_.Patch(any, with_body);
    http_.Delete(any, with_body);
    http_.Options(any, with_body);
  }

  ~HttpServer() override {
    stopping_ = true;
    if (thread_.joinable()) {
      // A stop before the serving task has begun to listen does nothing:
      // repeat it until that task has returned.
      while (!served_) {
        http_.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      thread_.join();
    }
  }

  DefaultMux& mux() { return mux_; }

  std::string Start(const Context& ctx, const std::string& port) override {
    int number = -1;
    if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
      log_.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "invalid port " + port}});
      return "";
    }
    {
      const std::lock_guard lock(ctx_mu_);
      ctx_ = ctx;
    }
    const int bound = number == 0 ? http_.bind_to_any_port(host_) : (http_.bind_to_port(host_, number) ? number : -1);
    if (bound <= 0) {
      log_.error("failed to serve port",
                 {{"port", port}, {logging::kErrorFieldName, fmt::format("cannot listen on {}:{}", host_, port)}});
      return "";
    }
    thread_ = std::thread([this] {
      if (!http_.listen_after_bind() && !stopping_) {
        log_.error("stats server failed to serve");
      }
      served_ = true;
    });
    return fmt::format("{}:{}", host_, bound);
  }

  Response Serve(const Request& request) override { return mux_.Serve(request); }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    Request request;
    request.method = req.method;
    request.path = req.path;
    request.query.insert(req.params.begin(), req.params.end());
    for (const auto& [name, value] : req.headers) {
      request.headers.emplace(Lower(name), value);
    }
    request.body = req.body;
    {
      const std::lock_guard lock(ctx_mu_);
      request.ctx = ctx_;
    }
    Response response = mux_.Serve(request);
    res.status = response.status;
    for (auto& [name, value] : response.headers) {
      res.set_header(name, value);
    }
    res.body = std::move(response.body);
  }

  const logging::Logger log_;
  const std::string host_;
  DefaultMux mux_;
  httplib::Server http_;
  std::mutex ctx_mu_;
  Context ctx_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_{false};
  std::thread thread_;
};

// The level names the selector offers, in its order.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

std::string LogLevelDescription() {
  std::string options;
  for (const auto name : kLevelNames) {
    options += fmt::format("<option id=\"{0}\" value=\"{0}\">{0}</option>", name);
  }
  return "View \\ change the global log level of the program.<br/>\n"
         "<label for=\"loglevelselector\">log level:</label>\n"
         "<select id=\"loglevelselector\">" +
         options +
         "</select>\n"
         "<button onclick=\"setLevel()\">Set Level</button>\n"
         "<script>\n"
         "fetch('/logging').then(r => r.json()).then(d => {\n"
         "  const o = document.getElementById(d.level); if (o) { o.selected = true; }\n"
         "});\n"
         "function setLevel() {\n"
         "  const level = document.getElementById('loglevelselector').value;\n"
         "  fetch('/logging', {method: 'PUT', headers: {'Content-Type': 'application/json'},\n"
         "                     body: JSON.stringify({level: level})})\n"
         "    .then(r => r.json()).then(d => { if (d.error) { throw new Error(d.error); }\n"
         "                                     alert('log level set to: ' + d.level); })\n"
         "    .catch(e => alert('error' + e.message));\n"
         "}\n"
         "</script>";
}

Result<logging::Severity> DecodePutJSON(const Request& request) {
  const std::string content_type = request.Header("Content-Type");
  if (content_type != "application/json") {
    return Fail("invalid content type: {}", content_type);
  }
  nlohmann::json body;
  try {
    std::istringstream in(request.body);
    in >> body;  // the first JSON value; what follows it is not read
  } catch (const nlohmann::json::exception& e) {
    return Fail("malformed request body: {}", e.what());
  }
  std::string level;
  if (body.is_object()) {
    if (auto it = body.find("level"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail("malformed request body: the value of \"level\" is not a string");
      }
      level = it->get<std::string>();
    }
  } else if (!body.is_null()) {
    return Fail("malformed request body: the body is not an object");
  }
  if (level.empty()) {
    return Fail("must specify logging level");
  }
  auto parsed = logging::ParseLevel(level);
  if (!parsed) {
    return Fail("failed to parse level, {}", parsed.error().what());
  }
  return *parsed;
}

void ServeLogLevel(Response& response, const Request& request) {
  if (request.method == "GET") {
    response.body = JsonLine({{"level", logging::LevelName(logging::GlobalLevel())}});
    return;
  }
  if (request.method == "PUT") {
    auto level = DecodePutJSON(request);
    if (!level) {
      response.status = 400;
      response.body = JsonLine({{"error", level.error().what()}});
      return;
    }
    logging::SetGlobalLevel(*level);
    response.body = JsonLine({{"level", logging::LevelName(logging::GlobalLevel())}});
    return;
  }
  response.status = 405;
  response.body = JsonLine({{"error", "Only GET and PUT are supported."}});
}

std::mutex& ProfilerMu() {
  static std::mutex mu;
  return mu;
}
CpuProfiler& Profiler() {
  static CpuProfiler profiler;
  return profiler;
}

void PlainText(Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
}

std::string HeapText() {
  const HeapFigures heap = ReadHeapFigures();
  return fmt::format(
      "heap profile: memory figures of the allocator ({})\n"
      "# in_use = {}\n# heap = {}\n# free = {}\n# released = {}\n",
      heap.allocator, heap.in_use, heap.heap, heap.free, heap.released);
}

void ServeProfileIndex(Response& response, const Request& request) {
  const std::string name = request.path.substr(std::string_view("/debug/pprof/").size());
  if (name == "goroutine") {
    PlainText(response, 200, AllStacks());
    return;
  }
  if (name == "heap" || name == "allocs") {
    PlainText(response, 200, HeapText());
    return;
  }
  if (name == "threadcreate") {
    PlainText(response, 200, fmt::format("threadcreate profile: total {}\n", ThreadCount()));
    return;
  }
  if (!name.empty()) {
    PlainText(response, 404, "Unknown profile\n");
    return;
  }
  std::string body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n<p>Set debug=1 as a "
      "query parameter to export in legacy text format</p>\n<br>\nTypes of profiles available:\n<table>\n"
      "<thead><td>Count</td><td>Profile</td></thead>\n";
  body += fmt::format("<tr><td>{0}</td><td><a href='goroutine?debug=1'>goroutine</a></td></tr>\n", ThreadCount());
  body += "<tr><td>0</td><td><a href='heap?debug=1'>heap</a></td></tr>\n";
  body += fmt::format("<tr><td>{0}</td><td><a href='threadcreate?debug=1'>threadcreate</a></td></tr>\n",
                      ThreadCount());
  body +=
      "<tr><td></td><td><a href='profile'>profile</a></td></tr>\n"
      "<tr><td></td><td><a href='trace'>trace</a></td></tr>\n"
      "</table>\n<a href=\"goroutine?debug=2\">full goroutine stack dump</a>\n</body>\n</html>\n";
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(body);
}

void ServeCmdline(Response& response, const Request& /*request*/) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  PlainText(response, 200, std::move(text));
}

void ServeCpuProfile(Response& response, const Request& request) {
  long seconds = 30;
  if (const std::string given = request.Param("seconds"); !given.empty()) {
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), seconds);
    if (ec != std::errc() || end != given.data() + given.size() || seconds <= 0) {
      PlainText(response, 400, "bad seconds\n");
      return;
    }
  }
  const CpuProfiler profiler = GetCpuProfiler();
  if (!profiler) {
    PlainText(response, 501, "Could not enable CPU profiling: no CPU profiler in this program\n");
    return;
  }
  auto profile = profiler(request.ctx, std::chrono::seconds(seconds));
  if (!profile) {
    PlainText(response, 500, fmt::format("Could not enable CPU profiling: {}\n", profile.error().what()));
    return;
  }
  response.SetHeader("Content-Type", "application/octet-stream");
  response.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  response.body = std::move(*profile);
}

// "num_symbols: 1" for GET; for POST, one line per address of the body
// ("0x..." words joined by "+"): the address and its symbol name.
void ServeSymbol(Response& response, const Request& request) {
  std::string body;
  if (request.method != "POST") {
    PlainText(response, 200, "num_symbols: 1\n");
    return;
  }
  std::string words = request.body;
  std::replace(words.begin(), words.end(), '+', ' ');
  std::istringstream in(words);
  for (std::string word; in >> word;) {
    std::uint64_t address = 0;
    const char* begin = word.data() + (word.starts_with("0x") ? 2 : 0);
    auto [end, ec] = std::from_chars(begin, word.data() + word.size(), address, 16);
    if (ec != std::errc() || end != word.data() + word.size()) {
      continue;
    }
    Dl_info info{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is only looked up
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
      body += fmt::format("{:#x} {}\n", address, info.dli_sname);
    }
  }
  PlainText(response, 200, std::move(body));
}

void ServeTrace(Response& response, const Request& /*request*/) {
  PlainText(response, 501, "execution traces are not available: this program has no execution tracer\n");
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Request::Param(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? "" : it->second;
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) {
      return v;
    }
  }
  return "";
}

std::unique_ptr<Server> NewServer(const logging::Logger& log, const std::vector<Handler>& handlers, std::string host) {
  auto server = std::make_unique<HttpServer>(log, std::move(host));
  for (const auto& handler : handlers) {
    handler(server->mux());
  }
  return server;
}

Handler WithLogLevel() {
  return [](Mux& mux) { mux.HandleFuncWithDescription("/logging", LogLevelDescription(), ServeLogLevel); };
}

Handler WithPprof() {
  return [](Mux& mux) {
    mux.HandleFuncWithDescription(
        "/debug/pprof/",
        "PProf related things:<br/>\n<a href=\"/debug/pprof/goroutine?debug=2\">full goroutine stack dump</a>",
        ServeProfileIndex);
    mux.HandleFunc("/debug/pprof/cmdline", ServeCmdline);
    mux.HandleFunc("/debug/pprof/profile", ServeCpuProfile);
    mux.HandleFunc("/debug/pprof/symbol", ServeSymbol);
    mux.HandleFunc("/debug/pprof/trace", ServeTrace);
  };
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void SetCpuProfiler(CpuProfiler profiler) {
  const std::lock_guard lock(ProfilerMu());
  Profiler() = std::move(profiler);
}

CpuProfiler GetCpuProfiler() {
  const std::lock_guard lock(ProfilerMu());
  return Profiler();
}

}  // namespace tarvo::diagnostics
