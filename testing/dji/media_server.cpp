/*
 * Runs nginx as a child process and an HTTP callback server on a thread of this process, and
 * connects the two through a generated configuration. Start brings up the callback server first,
 * because its port has to be written into that configuration, and returns once nginx accepts
 * connections. Each publish then travels from nginx to the callback, which appends it to a list
 * that the test reads or polls.
 */
#include "testing/dji/media_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "corelib/core/mutex.h"
#include "internal/shared/process/process.h"
#include "testing/support/loopback_port.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::testing {
// Members are destroyed in reverse order, so http_thread is joined while http still exists, and
// the temporary directory outlives the nginx handle.
struct MediaServer::Impl {
  tarvo::testing::TempDir dir;
  int port = 0;
  std::string app;
  httplib::Server http;
  int http_port = 0;
  std::jthread http_thread;
  std::unique_ptr<process::Process> nginx;
  mutable core::Mutex mu;
  std::vector<Publish> publishes TARVO_GUARDED_BY(mu);
};

Result<std::unique_ptr<MediaServer>> MediaServer::Start(MediaServerOptions options) {
  std::unique_ptr<MediaServer> s(new MediaServer());
  s->impl_ = std::make_unique<Impl>();
  // Impl lives on the heap, so this reference, which the handler and the thread capture, stays
  // valid when the unique_ptr to the server is moved.
  Impl& impl = *s->impl_;
  impl.app = options.App;
  impl.http.Post("/publish", [&impl](const httplib::Request& req, httplib::Response& res) {
    Publish p;
    for (const auto& [key, value] : req.params) {
      p.Fields[key] = value;
    }
    {
      const core::MutexLock lock(impl.mu);
      impl.publishes.push_back(std::move(p));
    }
    // A 2xx answer tells nginx to let the publish go ahead.
    res.status = 200;
  });
  // Binding before the thread starts makes the port known here; the thread then just serves the
  // bound socket.
  impl.http_port = impl.http.bind_to_any_port("127.0.0.1");
  if (impl.http_port <= 0) {
    return Fail("failed to bind the publish callback server");
  }
  impl.http_thread = std::jthread([&impl] { impl.http.listen_after_bind(); });

  auto port = tarvo::testing::FreeTcpPortOnLoopback();
  if (!port) {
    return Fail(std::move(port.error()));
  }
  impl.port = *port;
  const std::string dir = impl.dir.path();
  std::ostringstream conf;
  // With no daemon and no master process, the started child is the server itself, so Signal, Wait
  // and Exited act on the right process.
  conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
       << "daemon off;\n"
       << "master_process off;\n"
       << "pid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log info;\n"
       << "events { worker_connections 64; }\n"
       << "rtmp {\n  server {\n    listen 127.0.0.1:" << impl.port << ";\n"
       << "    application " << impl.app << " {\n      live on;\n"
       << "      on_publish http://127.0.0.1:" << impl.http_port << "/publish;\n    }\n  }\n}\n";
  const std::string config = dir + "/nginx.conf";
  {
    std::ofstream out(config, std::ios::trunc);
    out << conf.str();
    if (!out) {
      return Fail("failed to write {}", config);
    }
  }
  process::Options po;
  po.Argv = {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", config};
  auto p = process::Process::Start(po);
  if (!p) {
    return Fail(p.error(), "failed to start nginx");
  }
  impl.nginx = std::move(*p);
  // An early exit also ends the polling, so a bad configuration fails at once and not after ten
  // seconds. The second Exited check tells that case from a successful start.
  if (!tarvo::testing::Eventually(
          [&] { return tarvo::testing::AcceptsOnLoopback(impl.port) || impl.nginx->Exited().has_value(); },
          std::chrono::seconds(10)) ||
      impl.nginx->Exited()) {
    return Fail("nginx did not start: {}", s->Log());
  }
  return s;
}

// Also cleans up after a Start that failed halfway, when nginx may not exist yet. Stopping http
// makes the listening call return; without that, joining http_thread would block forever.
MediaServer::~MediaServer() {
  if (impl_ == nullptr) {
    return;
  }
  if (impl_->nginx && !impl_->nginx->Exited()) {
    (void)impl_->nginx->Signal(SIGTERM);
    (void)impl_->nginx->Wait();
  }
  impl_->http.stop();
}

int MediaServer::port() const { return impl_->port; }

std::string MediaServer::endpoint() const {
  return "rtmp://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->app;
}

std::vector<Publish> MediaServer::Publishes() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->publishes;
}

bool MediaServer::WaitForPublishes(std::size_t n, std::chrono::milliseconds within) const {
  // Publishes takes and releases the lock on each poll, so the callback can add entries in
  // between.
  return tarvo::testing::Eventually([&] { return Publishes().size() >= n; }, within);
}

std::string MediaServer::Log() const {
  std::ifstream in(impl_->dir.path() + "/error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvo::dji::testing
