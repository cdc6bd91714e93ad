// A cloud object store on loopback for the transfer tests and benchmarks:
// the requests behind pre-signed URLs as the component sends them, served by
// cpp-httplib on 127.0.0.1 and a port the system chooses.
//
//   POST /resumable/<object>  with "x-goog-resumable: start": opens a session,
//                             "Location" /session/<n>; "x-goog-meta-*" kept
//   PUT  /session/<n>         the chunks in order, "Content-Range" when more
//                             than one; 308 with "Range" until the last byte,
//                             then 200 and the object is stored; a test can
//                             make the session keep only part of a chunk
//   PUT  /part/<upload>/<i>   one part; 200 with a quoted "ETag"
//   POST /complete/<upload>/<object>  the XML list of parts and tags; stores the
//                             object from the parts it names, in order
//   POST /form/<object>       a "multipart/related" body: metadata parts and
//                             the "file" part
//   PUT  /raw/<object>        the whole object in one request (`curl -T`)
//   GET  /content/<object>    the object's bytes; GET /meta/<object> its
//                             metadata document (or a body the test gives)
//
// Every URL carries a query ("?X-Goog-Signature=..."), as signed URLs do.
// Every request is recorded; a test can make chosen ones fail (a status, a
// cut body, no "Location") or hold them until it releases them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/strings/strings.h"

namespace tarvo::kinds::files_transfer_gcs::testing {

class StorageDouble {
 public:
  struct Recorded {
    std::string method;
    std::string path;
    std::string query;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::size_t bodySize = 0;
    std::string body;  // the first 64 KiB
    int remotePort = 0;  // the client's end of the connection it came over
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  };

  struct Object {
    std::string bytes;
    std::map<std::string, std::string> meta;  // "x-goog-meta-*" names, lower-case, to values
    std::string contentType;
  };

  // kKeepPart: a session chunk of which the session keeps only the first
  // `keep` bytes, and says so in its answer.
  enum class Action { kStatus, kCutBody, kNoLocation, kNoETag, kHold, kNoContentLength, kKeepPart };
  struct Rule {
    std::string method;
    std::string pathPrefix;
    int nth = 0;  // the nth matching request (counting from 0); -1 every one
    Action action = Action::kStatus;
    int status = 500;
    std::size_t keep = 0;
  };

  StorageDouble() {
    server_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    Routes();
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~StorageDouble() {
    Release();
    server_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  StorageDouble(const StorageDouble&) = delete;
  StorageDouble& operator=(const StorageDouble&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A signed URL of the path.
  std::string URL(const std::string& path) const {
    return Base() + path + "?X-Goog-Signature=s3cr3t-" + std::to_string(++signatures_);
  }
  std::vector<std::string> PartURLs(const std::string& upload, std::size_t n) const {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < n; ++i) {
      urls.push_back(URL("/part/" + upload + "/" + std::to_string(i)));
    }
    return urls;
  }

  void AddRule(Rule rule) {
    const core::MutexLock lock(mu_);
    rules_.push_back({std::move(rule), 0});
  }
  // Lets every held request go on.
  void Release() {
    const core::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Held() const { return held_.load(); }

  void PutObject(const std::string& name, std::string bytes) {
    const core::MutexLock lock(mu_);
    objects_[name].bytes = std::move(bytes);
  }
  // Forgets the object and the recorded requests (a benchmark's loop).
  void Drop(const std::string& name) {
    const core::MutexLock lock(mu_);
    objects_.erase(name);
    requests_.clear();
  }
  // The stored object's size, without copying it.
  std::size_t Size(const std::string& name) const {
    const core::MutexLock lock(mu_);
    auto it = objects_.find(name);
    return it == objects_.end() ? 0 : it->second.bytes.size();
  }
  void SetMetadataBody(const std::string& name, std::string body) {
    const core::MutexLock lock(mu_);
    metaBodies_[name] = std::move(body);
  }

  std::optional<Object> Get(const std::string& name) const {
    const core::MutexLock lock(mu_);
    auto it = objects_.find(name);
    return it == objects_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<Recorded> Requests() const {
    const core::MutexLock lock(mu_);
    return requests_;
  }
  // The recorded requests of a method whose path begins with the prefix.
  std::vector<Recorded> Requests(const std::string& method, const std::string& prefix) const {
    std::vector<Recorded> out;
    for (auto& r : Requests()) {
      if (r.method == method && r.path.starts_with(prefix)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  // The largest number of part PUTs that were in progress at once.
  int MaxConcurrentParts() const { return maxParts_.load(); }

 private:
  struct ArmedRule {
    Rule rule;
    int seen;
  };

  // Records the request and gives the action of the first rule it meets.
  std::optional<Rule> Arrive(const httplib::Request& req) {
    core::UniqueLock lock(mu_);
    Recorded r{req.method, req.path, "", {}, req.body.size(), req.body.substr(0, 65536), req.remote_port};
    for (const auto& [k, v] : req.params) {
      r.query += (r.query.empty() ? "" : "&") + k + "=" + v;
    }
    for (const auto& [k, v] : req.headers) {
      r.headers.emplace(k, v);
    }
    requests_.push_back(std::move(r));
    std::optional<Rule> hit;
    for (auto& armed : rules_) {
      if (armed.rule.method != req.method || !req.path.starts_with(armed.rule.pathPrefix)) {
        continue;
      }
      const int n = armed.seen++;
      if (!hit && (armed.rule.nth < 0 || armed.rule.nth == n)) {
        hit = armed.rule;
      }
    }
    if (hit && hit->action == Action::kHold) {
      ++held_;
      lock.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return released_; });
      --held_;
    }
    return hit;
  }

  static bool Fails(const std::optional<Rule>& rule, httplib::Response& res) {
    if (rule && rule->action == Action::kStatus) {
      res.status = rule->status;
      res.set_content("injected failure " + std::to_string(rule->status), "text/plain");
      return true;
    }
    return false;
  }

  static std::map<std::string, std::string> MetaHeaders(const httplib::Request& req) {
    std::map<std::string, std::string> meta;
    for (const auto& [k, v] : req.headers) {
      const std::string key = strings::ToLower(k);
      if (key.starts_with("x-goog-meta-")) {
        meta[key] = v;
      }
    }
    return meta;
  }

  void Routes() {
    server_.Post(R"(/resumable/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto rule = Arrive(req);
      if (Fails(rule, res)) return;
      if (req.get_header_value("x-goog-resumable") != "start") {
        res.status = 400;
        res.set_content("not a session start", "text/plain");
        return;
      }
      std::string id;
      {
        const core::MutexLock lock(mu_);
        id = std::to_string(++nextSession_);
        sessions_[id] = {req.matches[1], {}, MetaHeaders(req), req.get_header_value("Content-Type")};
      }
      res.status = 200;
      if (!rule || rule->action != Action::kNoLocation) {
        res.set_header("Location", Base() + "/session/" + id + "?upload_id=" + id);
      }
      res.set_content("session body", "text/plain");
    });
    server_.Put(R"(/session/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto rule = Arrive(req);
      if (Fails(rule, res)) return;
      const core::MutexLock lock(mu_);
      auto it = sessions_.find(req.matches[1]);
      if (it == sessions_.end()) {
        res.status = 404;
        return;
      }
      Session& s = it->second;
      const std::string range = req.get_header_value("Content-Range");
      std::uint64_t total = req.body.size();
      if (!range.empty()) {
        std::smatch m;
        static const std::regex kRange(R"(bytes (\d+)-(\d+)/(\d+))");
        if (!std::regex_match(range, m, kRange) || std::stoull(m[1]) != s.received.size() ||
            std::stoull(m[2]) + 1 - std::stoull(m[1]) != req.body.size()) {
          res.status = 400;
          res.set_content("bad range " + range, "text/plain");
          return;
        }
        total = std::stoull(m[3]);
      }
      // The object's whole size is known from the first chunk: held in one
      // buffer from then on, as the one-request upload holds it, instead of
      // moving every byte again each time the buffer grows.
      if (s.received.empty() && total <= kMaxReserve) {
        s.received.reserve(total);
      }
      if (rule && rule->action == Action::kKeepPart) {
        s.received.append(req.body, 0, rule->keep);
      } else {
        s.received += req.body;
      }
      if (s.received.size() < total) {
        res.status = 308;
        if (!s.received.empty()) {  // a session that holds nothing gives no range
          res.set_header("Range", "bytes=0-" + std::to_string(s.received.size() - 1));
        }
        return;
      }
      objects_[s.object] = {std::move(s.received), s.meta, s.contentType};
      sessions_.erase(it);
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    server_.Put(R"(/part/([^/]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int now = ++activeParts_;
      for (int seen = maxParts_.load(); now > seen && !maxParts_.compare_exchange_weak(seen, now);) {
      }
      auto rule = Arrive(req);
      // Held a moment, so that parts sent together are seen together.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --activeParts_;
      if (Fails(rule, res)) return;
      const std::string tag = "\"" + strings::Md5Hex(req.body) + "\"";
      {
        const core::MutexLock lock(mu_);
        parts_[req.matches[1]][std::stoi(req.matches[2])] = {tag, req.body};
      }
      if (!rule || rule->action != Action::kNoETag) {
        res.set_header("ETag", tag);
      }
      res.status = 200;
    });
    server_.Post(R"(/complete/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Fails(Arrive(req), res)) return;
      static const std::regex kPart(R"(<Part><PartNumber>(\d+)</PartNumber><ETag>([^<]*)</ETag></Part>)");
      const core::MutexLock lock(mu_);
      auto& stored = parts_[req.matches[1]];
      std::string bytes;
      int expected = 1;
      for (std::sregex_iterator it(req.body.begin(), req.body.end(), kPart), end; it != end; ++it, ++expected) {
        const int number = std::stoi((*it)[1]);
        std::string tag = (*it)[2];
        tag = std::regex_replace(tag, std::regex("&#34;"), "\"");
        auto part = stored.find(number - 1);
        if (number != expected || part == stored.end() || (!tag.empty() && tag != part->second.first)) {
          res.status = 400;
          res.set_content("part " + std::to_string(number) + " does not match", "text/plain");
          return;
        }
        bytes += part->second.second;
      }
      objects_[req.matches[2]] = {std::move(bytes), {}, ""};
      parts_.erase(req.matches[1]);
      res.status = 200;
      res.set_content("<CompleteMultipartUploadResult/>", "application/xml");
    });
    server_.Post(R"(/form/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Fails(Arrive(req), res)) return;
      const std::string type = req.get_header_value("Content-Type");
      const std::string prefix = "multipart/related; boundary=";
      if (!type.starts_with(prefix)) {
        res.status = 400;
        return;
      }
      Object object;
      std::vector<std::string> heads;
      const std::string delimiter = "--" + type.substr(prefix.size());
      std::size_t pos = req.body.find(delimiter);
      while (pos != std::string::npos) {
        pos += delimiter.size();
        if (req.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const std::size_t head_end = req.body.find("\r\n\r\n", pos);
        const std::size_t next = req.body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) {
          res.status = 400;
          return;
        }
        const std::string head = req.body.substr(pos, head_end - pos);
        const std::string content = req.body.substr(head_end + 4, next - head_end - 4);
        std::smatch m;
        static const std::regex kName(R"xx(name="((?:[^"\\]|\\.)*)")xx");
        std::regex_search(head, m, kName);
        const std::string name = m.size() > 1 ? m[1].str() : "";
        heads.push_back(head);
        if (name == "file") {
          object.bytes = content;
          static const std::regex kType(R"(Content-Type: ([^\r]*))");
          if (std::smatch t; std::regex_search(head, t, kType)) object.contentType = t[1];
        } else {
          object.meta[name] = content;
        }
        pos = next + 2;
      }
      const core::MutexLock lock(mu_);
      objects_[req.matches[1]] = std::move(object);
      formParts_ = std::move(heads);
      res.status = 200;
    });
    // A whole object in one PUT, as `curl -T` sends it.
    server_.Put(R"(/raw/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Fails(Arrive(req), res)) return;
      const core::MutexLock lock(mu_);
      objects_[req.matches[1]] = {req.body, {}, req.get_header_value("Content-Type")};
      res.status = 200;
    });
    server_.Get(R"(/content/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto rule = Arrive(req);
      if (Fails(rule, res)) return;
      auto object = Get(req.matches[1]);
      if (!object) {
        res.status = 404;
        return;
      }
      auto bytes = std::make_shared<std::string>(object->bytes);
      if (rule && rule->action == Action::kCutBody) {
        // Announces the whole length and ends the connection halfway.
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= bytes->size() / 2) return false;
                                   sink.write(bytes->data(), bytes->size() / 2);
                                   return true;
                                 });
      } else if (rule && rule->action == Action::kNoContentLength) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [bytes, sent = false](std::size_t, httplib::DataSink& sink) mutable {
                                           if (!sent && !bytes->empty()) sink.write(bytes->data(), bytes->size());
                                           sent = true;
                                           sink.done();
                                           return true;
                                         });
      } else {
        res.set_content(*bytes, "application/octet-stream");
      }
    });
    server_.Get(R"(/meta/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Fails(Arrive(req), res)) return;
      const core::MutexLock lock(mu_);
      auto body = metaBodies_.find(req.matches[1]);
      res.set_content(body != metaBodies_.end() ? body->second : "{}", "application/json");
    });
  }

  static constexpr std::uint64_t kMaxReserve = 1ull << 30;

  struct Session {
    std::string object;
    std::string received;
    std::map<std::string, std::string> meta;
    std::string contentType;
  };

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::atomic<int> signatures_{0};

  mutable core::Mutex mu_;
  std::condition_variable cv_;
  bool released_ TARVO_GUARDED_BY(mu_) = false;
  std::atomic<int> held_{0};
  std::atomic<int> activeParts_{0};
  std::atomic<int> maxParts_{0};
  std::vector<ArmedRule> rules_ TARVO_GUARDED_BY(mu_);
  std::vector<Recorded> requests_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, Object> objects_;
  std::map<std::string, std::string> metaBodies_;
  std::map<std::string, Session> sessions_;
  int nextSession_ = 0;
  std::map<std::string, std::map<int, std::pair<std::string, std::string>>> parts_;
  std::vector<std::string> formParts_;

 public:
  // The header blocks of the last form upload's parts, in order.
  std::vector<std::string> FormPartHeads() const {
    const core::MutexLock lock(mu_);
    return formParts_;
  }
};

}  // namespace tarvo::kinds::files_transfer_gcs::testing
