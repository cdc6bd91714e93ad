// The peers of the OpenAPI device tests: the Node device server of
// device_server.js (started on 127.0.0.1 with port 0, its port read back
// from its first line), and Debian's nginx on a private configuration
// serving API documents over HTTPS with basic authentication.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/shared/process/process.h"
#include "testing/support/loopback_port.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing::http_devices {

// The line the child writes first, within the time; nothing when none comes.
inline std::optional<std::string> FirstLine(int fd, std::chrono::milliseconds within) {
  // Bytes that arrive after the newline in the same read are dropped with the buffer, so the
  // caller gets the first line and cannot read on from exactly behind it.
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Looked for before the time is checked, so a line completed by the last read is still
    // returned when the deadline has just passed.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      return buffer.substr(0, nl);
    }
    // Worked out afresh on each turn, so partial lines and interrupted polls do not extend the
    // total wait. The cast cuts to whole milliseconds: less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // 0 is the timeout, a negative value an error other than an interruption.
    if (r <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A child that exits or closes its output ends the wait here at once; an unfinished line is
    // given up.
    if (n <= 0) {
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// One request the device received.
struct Received {
  std::string method;
  std::string path;     // decoded
  std::string rawPath;  // as sent
  std::map<std::string, std::string> query;  // first values
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Owns the Node process and asks it over HTTP what it has received. The process lives as long as
// the object, so the requests and connections must be asked for before it is destroyed.
class DeviceServer {
 public:
  // script: the path of device_server.js; fmp4: a file /video serves.
  static Result<std::unique_ptr<DeviceServer>> Start(const std::string& script, const std::string& fmp4 = "") {
    std::vector<std::string> argv = {"node", script};
    if (!fmp4.empty()) {
      argv.push_back(fmp4);
    }
    auto child = process::Process::Start({.Argv = argv,
                                          .Stdin = process::Stream::kPipe,
                                          .Stdout = process::Stream::kPipe,
                                          .Stderr = process::Stream::kInherit});
    if (!child) {
      return Fail(child.error(), "failed to start the device server");
    }
    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<DeviceServer> s(new DeviceServer());
    // The child is handed over before its first line is judged, so that a failed start returns
    // through the destructor, which kills and reaps it.
    s->child_ = std::move(*child);
    s->in_ = s->child_->TakeStdin();
    s->out_ = s->child_->TakeStdout();
    const auto line = FirstLine(s->out_.get(), std::chrono::seconds(30));
    // With exceptions off, text that is not JSON gives a discarded value; that and the null used
    // for a missing line both fail the is_object() test below.
    const auto ready = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    if (!ready.is_object() || !ready.contains("port")) {
      return Fail("the device server did not start");
    }
    s->port_ = ready["port"].get<int>();
    return s;
  }
  ~DeviceServer() {
    // Closed first, then the child is killed without waiting for it to end by itself; Wait() reaps
    // it so that no zombie is left.
    in_.reset();  // the script ends with its input
    if (child_) {
      (void)child_->Signal(SIGKILL);
      (void)child_->Wait();
    }
  }
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Fetches the whole list anew on each call. A fetch that fails gives an empty list, the same as
  // a server that received nothing.
  std::vector<Received> Requests() const {
    std::vector<Received> out;
    const auto listed = Get("/__requests");
    if (!listed.is_array()) {
      return out;
    }
    for (const auto& r : listed) {
      Received one{r.value("method", ""), r.value("path", ""), r.value("rawPath", ""), {}, {}, r.value("body", "")};
      // Unlike the fields read with value(), query and headers must be present: operator[] on a
      // const json does not add a missing key.
      for (const auto& [k, v] : r["query"].items()) {
        one.query[k] = v.get<std::string>();
      }
      for (const auto& [k, v] : r["headers"].items()) {
        // A header value that is not a string is kept as its JSON text, for example ["a","b"] for
        // a list of two.
        one.headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
      out.push_back(std::move(one));
    }
    return out;
  }
  std::size_t Count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : Requests()) {
      // Compares the decoded path without its query: a request sent as /a%20b counts for "/a b",
      // not for "/a%20b".
      n += r.path == path ? 1 : 0;
    }
    return n;
  }
  // The connections open on the server besides the one that asks.
  int OpenConnections() const {
    const auto got = Get("/__connections");
    // The asking connection is taken off: 3 open gives 2. -1 means the server gave no usable
    // answer, which keeps a failure apart from 0 connections.
    return got.is_object() ? got.value("open", 1) - 1 : -1;
  }

 private:
  DeviceServer() = default;
  nlohmann::json Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    // Each question uses a connection of its own that closes afterwards; one kept alive would show
    // up in later counts of open connections.
    client.set_keep_alive(false);
    auto res = client.Get(path);
    return res && res->status == 200 ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }

  std::unique_ptr<process::Process> child_;
  process::Fd in_;
  // Kept open although one line is read from it: with the read end closed, a later write by the
  // child would fail.
  process::Fd out_;
  int port_ = 0;
};

// nginx serving the files given (name to content) from one directory over
// HTTPS with the test certificate, each behind basic authentication for the
// one user; a name it does not hold answers 404.
class DocumentServer {
 public:
  static Result<std::unique_ptr<DocumentServer>> Start(const std::map<std::string, std::string>& files,
                                                       const std::string& user, const std::string& password) {
    std::unique_ptr<DocumentServer> s(new DocumentServer());
    const std::string dir = s->dir_.path();
    const TestCert cert = MakeTestCert();
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before nginx reads it.
    std::ofstream(dir + "/cert.pem") << cert.cert_pem;
    std::ofstream(dir + "/key.pem") << cert.key_pem;
    ::mkdir((dir + "/docs").c_str(), 0755);
    // Names go straight into docs, the one directory made here, so a name may not hold a
    // subdirectory.
    for (const auto& [name, content] : files) {
      std::ofstream(dir + "/docs/" + name) << content;
    }
    // The password's entry, made by openssl as htpasswd files hold it.
    FILE* hash = ::popen(("openssl passwd -apr1 '" + password + "'").c_str(), "r");
    if (hash == nullptr) {
      return Fail("openssl passwd did not run");
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, hash) != nullptr;
    ::pclose(hash);
    if (!read) {
      return Fail("openssl passwd gave nothing");
    }
    // fgets keeps the newline openssl printed, and that ends the entry.
    std::ofstream(dir + "/htpasswd") << user << ":" << line;
    auto port = FreeTcpPortOnLoopback();
    if (!port) {
      return Fail(std::move(port.error()));
    }
    s->port_ = *port;
    std::ofstream conf(dir + "/nginx.conf");
    // With daemon and master process off, nginx stays the very process started here, so Exited(),
    // Signal() and Wait() act on the server itself. The pid, log and temporary paths all lie in
    // the private directory, so the system's own nginx directories are not needed.
    conf << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << s->port_ << " ssl;\n"
         << "    ssl_certificate " << dir << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n"
         << "    root " << dir << "/docs;\n    default_type application/json;\n"
         << "    auth_basic \"documents\";\n    auth_basic_user_file " << dir << "/htpasswd;\n  }\n}\n";
    // conf is still in scope when nginx starts; without the close the text could sit unwritten in
    // its buffer.
    conf.close();
    auto child = process::Process::Start(
        {.Argv = {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}});
    if (!child) {
      return Fail(child.error(), "failed to start nginx");
    }
    s->nginx_ = std::move(*child);
    const bool up = Eventually(
        [&] {
          // An early exit also ends the wait, for instance after a configuration error, instead of
          // using up the ten seconds; the test after the wait tells it from success.
          if (s->nginx_->Exited()) {
            return true;
          }
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<std::uint16_t>(s->port_));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // A TCP connection that is accepted is enough to show nginx listening; no TLS handshake
          // is made.
          const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          ::close(fd);
          return ok;
        },
        std::chrono::seconds(10));
    if (!up || s->nginx_->Exited()) {
      return Fail("nginx did not start");
    }
    return s;
  }
  // nginx is stopped and reaped in the body, before the members are destroyed, so its directory
  // outlives it.
  ~DocumentServer() {
    if (nginx_ && !nginx_->Exited()) {
      (void)nginx_->Signal(SIGTERM);
      (void)nginx_->Wait();
    }
  }
  DocumentServer(const DocumentServer&) = delete;
  DocumentServer& operator=(const DocumentServer&) = delete;

  // The docs directory is the root, so a file's name alone is its path.
  std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  DocumentServer() = default;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<process::Process> nginx_;
};

}  // namespace tarvo::testing::http_devices
