#include "testing/doodlelabs/radio_double.h"

#include <iterator>
#include <utility>

#include <fmt/core.h>

#include "corelib/strings/strings.h"

namespace tarvo::testing {

namespace {

using nlohmann::ordered_json;

HttpResponse Answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The user name and password of an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> BasicLogin(const HttpRequest& request) {
  const std::string header = request.Header("authorization").value_or("");
  constexpr std::string_view kBasic = "Basic ";
  if (!header.starts_with(kBasic)) {
    return std::nullopt;
  }
  auto decoded = strings::Base64Decode(std::string_view(header).substr(kBasic.size()));
  if (!decoded) {
    return std::nullopt;
  }
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace

std::string RadioDouble::Envelope(std::int64_t id, const UbusReply& reply) {
  nlohmann::json result = nlohmann::json::array({reply.code});
  if (reply.data) {
    result.push_back(*reply.data);
  }
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result.dump());
}

Result<std::unique_ptr<RadioDouble>> RadioDouble::Start() {
  std::unique_ptr<RadioDouble> radio(new RadioDouble());
  radio->cert_ = MakeTestCert();
  auto rest = RestDouble::Start(RestTls{.cert = radio->cert_.cert.get(), .key = radio->cert_.key.get()});
  if (!rest) {
    return Fail(std::move(rest.error()));
  }
  radio->rest_ = std::move(*rest);
  RadioDouble* raw = radio.get();
  radio->rest_->Handle("POST", "/ubus", [raw](const HttpRequest& r) { return raw->Serve(r); });
  return radio;
}

RadioDouble::~RadioDouble() {
  Release();
  if (rest_ != nullptr) {
    rest_->Stop();
  }
}

std::string RadioDouble::address() const { return fmt::format("127.0.0.1:{}", rest_->port()); }

void RadioDouble::SetLogin(std::string username, std::string password) {
  core::MutexLock lock(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}

void RadioDouble::ExpireSessions() {
  core::MutexLock lock(mu_);
  sessions_.clear();
}

void RadioDouble::Handle(const std::string& object, const std::string& method, UbusMethod handler) {
  core::MutexLock lock(mu_);
  methods_[{object, method}] = std::move(handler);
}

void RadioDouble::SetFile(const std::string& path, std::string text) {
  core::MutexLock lock(mu_);
  files_[path] = std::move(text);
}

void RadioDouble::Script(const std::string& object, const std::string& method, std::vector<UbusAnswer> answers) {
  core::MutexLock lock(mu_);
  auto& queue = scripts_[{object, method}];
  for (auto& a : answers) {
    queue.push_back(std::move(a));
  }
}

void RadioDouble::Release() {
  core::MutexLock lock(mu_);
  released_ = true;
  changed_.notify_all();
}

std::vector<UbusCall> RadioDouble::Calls() const {
  core::MutexLock lock(mu_);
  return calls_;
}

std::vector<UbusCall> RadioDouble::Calls(const std::string& object, const std::string& method) const {
  core::MutexLock lock(mu_);
  std::vector<UbusCall> out;
  for (const auto& c : calls_) {
    if (c.object == object && c.method == method) {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t RadioDouble::RequestCount() const {
  core::MutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> RadioDouble::Violations() const {
  core::MutexLock lock(mu_);
  return violations_;
}

bool RadioDouble::WaitForCalls(const std::string& object, const std::string& method, std::size_t n,
                               std::chrono::milliseconds within) const {
  core::UniqueLock lock(mu_);
  return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) {
    std::size_t seen = 0;
    for (const auto& c : calls_) {
      seen += c.object == object && c.method == method ? 1 : 0;
    }
    return seen >= n;
  });
}

void RadioDouble::Violation(std::string what) {
  violations_.push_back(std::move(what));
  changed_.notify_all();
}

UbusReply RadioDouble::Login(const nlohmann::json& args) {
  if (args.value("username", "") != username_ || args.value("password", "") != password_) {
    return UbusReply{.code = 6, .data = std::nullopt};  // permission denied
  }
  const std::string session = fmt::format("{:032x}", ++issued_);
  sessions_.push_back(session);
  return UbusReply{.code = 0, .data = nlohmann::json{{"ubus_rpc_session", session}, {"timeout", 300}}};
}

HttpResponse RadioDouble::Serve(const HttpRequest& request) {
  core::UniqueLock lock(mu_);
  ++requests_;
  changed_.notify_all();
  const auto basic = BasicLogin(request);
  if (!basic) {
    Violation("request without basic authentication");
    return Answer(401, "");
  }
  if (basic->first != username_ || basic->second != password_) {
    return Answer(401, "");
  }
  if (request.Header("content-type") != "application/json") {
    Violation("Content-Type is not application/json: " + request.Header("content-type").value_or(""));
  }
  // The envelope exactly: "jsonrpc" "2.0", an integer "id", "method" "call"
  // and "params" [session, object, method, arguments], in that order.
  const auto body = ordered_json::parse(request.body, nullptr, false);
  const bool keys = body.is_object() && body.size() == 4 && body.begin().key() == "jsonrpc" &&
                    std::next(body.begin(), 1).key() == "id" && std::next(body.begin(), 2).key() == "method" &&
                    std::next(body.begin(), 3).key() == "params";
  if (!keys || body["jsonrpc"] != "2.0" || !body["id"].is_number_integer() || body["method"] != "call" ||
      !body["params"].is_array() || body["params"].size() != 4 || !body["params"][0].is_string() ||
      !body["params"][1].is_string() || !body["params"][2].is_string() || !body["params"][3].is_object()) {
    Violation("malformed envelope: " + request.body);
    return Answer(400, "");
  }
  UbusCall call{.id = body["id"].get<std::int64_t>(),
                .session = body["params"][0].get<std::string>(),
                .object = body["params"][1].get<std::string>(),
                .method = body["params"][2].get<std::string>(),
                .args = nlohmann::json::parse(body["params"][3].dump()),
                .basicUser = basic->first,
                .basicPassword = basic->second};
  calls_.push_back(call);
  changed_.notify_all();
  const std::pair<std::string, std::string> key{call.object, call.method};
  std::optional<UbusAnswer> answer;
  if (auto& queue = scripts_[key]; !queue.empty()) {
    answer = std::move(queue.front());
    queue.pop_front();
  }
  if (answer && answer->hold) {
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return released_; });
  }
  const bool login = key == std::pair<std::string, std::string>{"session", "login"};
  if (login && call.session != kNullSession) {
    Violation("login with the session " + call.session);
  }
  bool valid = login;
  for (const auto& s : sessions_) {
    valid = valid || s == call.session;
  }
  if (!valid && !(answer && answer->anySession)) {
    return Answer(200, fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"Access denied"}}}})",
                                   call.id, kAccessDenied));
  }
  if (answer) {
    return Answer(answer->status, answer->body ? *answer->body : Envelope(call.id, answer->reply));
  }
  if (login) {
    return Answer(200, Envelope(call.id, Login(call.args)));
  }
  const auto it = methods_.find(key);
  if (it == methods_.end() && key == std::pair<std::string, std::string>{"file", "read"}) {
    const auto path = call.args.find("path");
    const auto file = path != call.args.end() && path->is_string() ? files_.find(path->get<std::string>()) : files_.end();
    if (!call.args.contains("base64") || !call.args["base64"].is_number_integer() || call.args["base64"] != 0) {
      Violation("file read without \"base64\" 0: " + call.args.dump());
    }
    if (file == files_.end()) {
      return Answer(200, Envelope(call.id, UbusReply{.code = 4, .data = std::nullopt}));
    }
    return Answer(200, Envelope(call.id, UbusReply{.code = 0, .data = nlohmann::json{{"data", file->second}}}));
  }
  if (it == methods_.end()) {
    return Answer(200, Envelope(call.id, UbusReply{.code = 3, .data = std::nullopt}));  // not found
  }
  UbusMethod method = it->second;
  const nlohmann::json args = call.args;
  lock.Unlock();
  return Answer(200, Envelope(call.id, method(args)));
}

}  // namespace tarvo::testing
