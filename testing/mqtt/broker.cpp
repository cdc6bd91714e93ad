/*
 * Runs a mosquitto process for tests from files generated in a temporary directory. Start picks
 * the ports, writes the access files and then the configuration that names them, and hands over to
 * Launch, which spawns the process and polls until its listeners accept. Ports and configuration
 * path outlive the process, so Stop followed by Launch, which is what Restart does, brings the
 * broker back at the same url.
 */
#include "testing/mqtt/broker.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/shared/process/process.h"
#include "testing/support/loopback_port.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing::mqtt {
namespace {

// The stream is closed before it is tested, so a write that fails only at the final flush is
// reported too.
Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    return Fail("failed to write {}", path);
  }
  return Ok();
}

}  // namespace

// Members are destroyed in reverse order, so proc goes before dir, which holds the files it uses.
// A null proc means nothing was launched or Stop has run.
struct Broker::Impl {
  tarvo::testing::TempDir dir;
  std::string config;
  std::string log;
  std::unique_ptr<process::Process> proc;
};

Result<std::unique_ptr<Broker>> Broker::Start(BrokerOptions options) {
  std::unique_ptr<Broker> b(new Broker());
  b->impl_ = std::make_unique<Impl>();
  const std::string dir = b->impl_->dir.path();
  auto port = FreeTcpPortOnLoopback();
  if (!port) {
    return Fail(std::move(port.error()));
  }
  b->port_ = *port;
  // The certificate alone switches TLS on. Without it no TLS port is assigned, and Launch reads a
  // tls_port_ of 0 as no second listener to wait for.
  const bool tls = !options.TlsCertPem.empty();
  if (tls) {
    auto tls_port = FreeTcpPortOnLoopback();
    if (!tls_port) {
      return Fail(std::move(tls_port.error()));
    }
    b->tls_port_ = *tls_port;
  }
  b->impl_->log = dir + "/mosquitto.log";
  std::ostringstream conf;
  // With per_listener_settings false, the access rules written below hold for the plain and the
  // TLS listener alike. With persistence false, retained messages and sessions do not survive a
  // Restart.
  conf << "per_listener_settings false\n"
       << "persistence false\n"
       << "log_dest file " << b->impl_->log << "\n"
       << (options.QuietLog ? "log_type error\nlog_type warning\n" : "log_type all\n")
       << "connection_messages true\n"
       // Small packets go out at once, not after the peer's delayed ack.
       << "set_tcp_nodelay true\n";
  if (options.MaxQueuedMessages > 0) {
    conf << "max_queued_messages " << options.MaxQueuedMessages << "\n";
  }
  if (::geteuid() == 0) {
    // Root would switch to the "mosquitto" user, who cannot read our files.
    conf << "user root\n";
  }
  if (options.MaxPacketSize > 0) {
    conf << "max_packet_size " << options.MaxPacketSize << "\n";
  }
  // Waits for the tool to exit, so the file it makes is complete before the next step reads or
  // extends it.
  const auto run = [](std::vector<std::string> argv) -> Status {
    process::Options po;
    po.Argv = std::move(argv);
    auto p = process::Process::Start(po);
    if (!p) {
      return Fail(p.error(), "failed to run {}", po.Argv.front());
    }
    if (auto st = (*p)->Wait(); !st.Success()) {
      return Fail("{} failed: {}", po.Argv.front(), st.String());
    }
    return Ok();
  };
  // LiteralOnly wins over Users: when both are set, Users is not read.
  if (options.LiteralOnly) {
    const auto& lit = *options.LiteralOnly;
    const std::string file = dir + "/dynsec.json";
    // The plug-in's own tool makes the file with the user's salted hash;
    // the user's role then gets exactly the listed subscriptions.
    if (auto s = run({"mosquitto_ctrl", "dynsec", "init", file, lit.Name, lit.Password}); !s) {
      return Fail(std::move(s.error()));
    }
    std::ifstream in(file);
    nlohmann::json cfg = nlohmann::json::parse(in, nullptr, false);
    if (cfg.is_discarded() || !cfg.contains("roles")) {
      return Fail("unreadable dynamic-security file");
    }
    nlohmann::json acls = nlohmann::json::array();
    // Publishing and delivery are opened with "#", which leaves subscribing as the restricted
    // step. subscribeLiteral compares the filter's text: with "a/+" listed, subscribing to "a/+"
    // is allowed but "a/b" is not covered by it.
    acls.push_back({{"acltype", "publishClientSend"}, {"topic", "#"}, {"allow", true}});
    acls.push_back({{"acltype", "publishClientReceive"}, {"topic", "#"}, {"allow", true}});
    for (const auto& t : lit.Topics) {
      acls.push_back({{"acltype", "subscribeLiteral"}, {"topic", t}, {"allow", true}});
    }
    // Assigning the array, not appending to it, drops the rights that init wrote.
    for (auto& role : cfg["roles"]) {
      role["acls"] = acls;
    }
    if (auto s = WriteFile(file, cfg.dump(2)); !s) {
      return Fail(std::move(s.error()));
    }
    conf << "allow_anonymous false\n"
         << "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
         << "plugin_opt_config_file " << file << "\n";
  } else if (options.Users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n";
    const std::string file = dir + "/passwd";
    for (const auto& u : options.Users) {
      std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
      // -c creates the file afresh, so only the first user gets it; repeating it would discard the
      // users before. The address comparison needs u to be a reference into the vector.
      if (&u == &options.Users.front()) {
        argv.push_back("-c");
      }
      argv.insert(argv.end(), {file, u.Name, u.Password});
      if (auto s = run(std::move(argv)); !s) {
        return Fail(std::move(s.error()));
      }
    }
    conf << "password_file " << file << "\n";
  }
  conf << "listener " << b->port_ << " 127.0.0.1\n";
  if (tls) {
    if (auto s = WriteFile(dir + "/cert.pem", options.TlsCertPem); !s) {
      return Fail(std::move(s.error()));
    }
    if (auto s = WriteFile(dir + "/key.pem", options.TlsKeyPem); !s) {
      return Fail(std::move(s.error()));
    }
    // certfile and keyfile apply to the listener line before them, so they must follow the TLS
    // one.
    conf << "listener " << b->tls_port_ << " 127.0.0.1\n"
         << "certfile " << dir << "/cert.pem\n"
         << "keyfile " << dir << "/key.pem\n";
  }
  b->impl_->config = dir + "/mosquitto.conf";
  if (auto s = WriteFile(b->impl_->config, conf.str()); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = b->Launch(); !s) {
    return Fail(std::move(s.error()));
  }
  return b;
}

Status Broker::Launch() {
  process::Options po;
  po.Argv = {"mosquitto", "-c", impl_->config};
  auto p = process::Process::Start(po);
  if (!p) {
    return Fail(p.error(), "failed to start mosquitto");
  }
  // Stored before the polling, so that Stop and the destructor can end the process even when
  // Launch fails.
  impl_->proc = std::move(*p);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // A process that ends early, say over a rejected configuration, is reported at once with its
    // log instead of after the full 10 s.
    if (impl_->proc->Exited()) {
      return Fail("mosquitto exited: {}; log: {}", impl_->proc->Exited()->String(), Log());
    }
    if (AcceptsOnLoopback(port_) && (tls_port_ == 0 || AcceptsOnLoopback(tls_port_))) {
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("mosquitto did not listen within 10 s; log: {}", Log());
}

Broker::~Broker() { (void)Stop(); }

std::string Broker::url() const { return fmt::format("mqtt://127.0.0.1:{}", port_); }

// Can be called repeatedly: once proc is reset, further calls return Ok. The exit status is not
// passed on.
Status Broker::Stop() {
  if (!impl_ || !impl_->proc) {
    return Ok();
  }
  (void)impl_->proc->Signal(SIGTERM);
  // Waiting for the exit frees the ports before Restart launches on them again.
  impl_->proc->Wait();
  impl_->proc.reset();
  return Ok();
}

Status Broker::Restart() {
  if (auto s = Stop(); !s) {
    return s;
  }
  return Launch();
}

bool Broker::running() const { return impl_ && impl_->proc && !impl_->proc->Exited(); }

// Gives "" when the log file cannot be opened, for instance if mosquitto exited before creating
// it.
std::string Broker::Log() const {
  std::ifstream in(impl_->log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvo::testing::mqtt
