/*
 * Runs a private NUT installation as child processes: Start writes a configuration, starts one
 * dummy-ups driver per unit and then upsd, and returns once upsd serves the units. Launch points
 * the children at the private folders through their environment. Starts, reloads and a driver's
 * stop are confirmed by asking upsd over TCP (AskOnce, repeated by WaitForAnswer), not by the
 * child's existence. The unit list is what ups.conf is generated from, and a stopped driver or
 * upsd is kept as a null pointer.
 */
#include "testing/nut/nut_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "testing/support/loopback_port.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;

// The limit of one WaitForAnswer, not of a whole operation: Start with three units waits up to
// four times, once for upsd itself and once per unit.
constexpr auto kReady = 30s;

// The daemons read these files as user nut, so the mode is set outright instead of being left to
// the umask. The stream is closed before it is tested because buffered text may be written only
// then, and a failure shows up there.
Status WriteReadable(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out || ::chmod(path.c_str(), 0644) != 0) {
    return Fail("failed to write {}", path);
  }
  return Ok();
}

// The first line upsd answers to the command on a fresh connection, or
// nothing when it does not answer within a second.
std::string AskOnce(int port, const std::string& command) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string line;
  const std::string request = command + "\n";
  // MSG_NOSIGNAL turns a connection that upsd has closed into a failed send instead of a SIGPIPE
  // that would end the test. A refused connection leaves line empty, which WaitForAnswer takes as
  // not ready yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      // Polls in slices of 100 ms, so the one-second limit is checked even when nothing arrives.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char chunk[256];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) {
        break;
      }
      line.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // "BEGIN LIST UPS\nUPS ups1" gives "BEGIN LIST UPS"; without a line feed find returns npos and
  // substr keeps all that arrived.
  return line.substr(0, line.find('\n'));
}

// Every unit starts with these same values. WaitForData asks for battery.charge, so that line must
// stay.
std::string DevFile() {
  return "battery.charge: 100\n"
         "battery.charge.low: 20\n"
         "battery.runtime: 3600\n"
         "battery.type: PbAc\n"
         "battery.voltage: 13.5\n"
         "device.mfr: Test Works\n"
         "device.model: Bench Unit 1000\n"
         "device.serial: TW-0001\n"
         "input.voltage: 230.0\n"
         "output.voltage: 230.0\n"
         "ups.load: 20\n"
         "ups.status: OL\n";
}

}  // namespace

std::string NutServer::Description(const std::string& ups) { return "Test UPS " + ups; }

// The folders and files must exist before a child starts. On a failure the half-built server is
// destroyed, and its destructor ends the children started so far.
Result<std::unique_ptr<NutServer>> NutServer::Start(std::vector<std::string> units) {
  std::unique_ptr<NutServer> server(new NutServer());
  server->conf_ = server->dir_ / "conf";
  server->state_ = server->dir_ / "state";
  const passwd* nut = ::getpwnam("nut");
  if (nut == nullptr) {
    return Fail("no user nut: is nut-server installed?");
  }
  // The daemons drop to user nut: it reads the configuration and owns the
  // state folder, where the drivers' sockets are.
  if (::chmod(server->dir_.path().c_str(), 0755) != 0 || ::mkdir(server->conf_.c_str(), 0755) != 0 ||
      ::mkdir(server->state_.c_str(), 0770) != 0 || ::chown(server->state_.c_str(), nut->pw_uid, nut->pw_gid) != 0) {
    return Fail("failed to make the NUT folders: {}", std::strerror(errno));
  }
  auto port = FreeTcpPortOnLoopback();
  if (!port) {
    return Fail(std::move(port.error()));
  }
  server->port_ = *port;
  server->units_ = std::move(units);
  if (auto written = server->WriteConfig(); !written) {
    return Fail(std::move(written.error()));
  }
  for (const auto& ups : server->units_) {
    if (auto written = WriteReadable(server->conf_ + "/" + ups + ".dev", DevFile()); !written) {
      return Fail(std::move(written.error()));
    }
    // With -F the driver stays in the foreground, so the child held here is the driver itself and
    // a later SIGTERM reaches it.
    auto driver = server->Launch({"/lib/nut/dummy-ups", "-a", ups, "-F", "-u", "nut"});
    if (!driver) {
      return Fail(std::move(driver.error()));
    }
    server->drivers_[ups] = std::move(*driver);
  }
  if (auto started = server->StartServer(); !started) {
    return Fail(std::move(started.error()));
  }
  // An upsd that answers LIST UPS may not have heard from the drivers yet, so each unit's data is
  // waited for too.
  for (const auto& ups : server->units_) {
    if (auto ready = server->WaitForData(ups); !ready) {
      return Fail(std::move(ready.error()));
    }
  }
  return server;
}

// Waits for each child after its SIGTERM, so none still uses the folders when dir_ is destroyed.
// Drivers ended by StopDriver are null and skipped.
NutServer::~NutServer() {
  (void)StopServer();
  for (auto& [ups, driver] : drivers_) {
    if (driver != nullptr) {
      (void)driver->Signal(SIGTERM);
      driver->Wait();
    }
  }
}

std::string NutServer::Target(const std::string& ups) const { return fmt::format("{}@127.0.0.1:{}", ups, port_); }

// Writes all four files anew from units_ and port_, so AddUnit can call it again. Unit ups1 gets a
// section [ups1] with port ups1.dev, the file its driver reads.
Status NutServer::WriteConfig() {
  std::string ups_conf;
  for (const auto& ups : units_) {
    ups_conf += fmt::format("[{}]\n  driver = dummy-ups\n  port = {}.dev\n  desc = \"{}\"\n", ups, ups, Description(ups));
  }
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"nut.conf", "MODE=standalone\n"},
           {"ups.conf", ups_conf},
           {"upsd.conf", fmt::format("LISTEN 127.0.0.1 {}\n", port_)},
           {"upsd.users", fmt::format("[{}]\n  password = {}\n  actions = SET\n", kAdmin, kAdminPassword)}}) {
    if (auto written = WriteReadable(conf_ + "/" + file, text); !written) {
      return written;
    }
  }
  return Ok();
}

// Drivers and upsd must get the same state folder, as they meet at the sockets in it.
Result<std::unique_ptr<process::Process>> NutServer::Launch(std::vector<std::string> argv) const {
  return process::Process::Start(
      {.Argv = std::move(argv), .Env = {"NUT_CONFPATH=" + conf_, "NUT_STATEPATH=" + state_}});
}

// Only the beginning has to match: "VAR ups1 battery.charge" accepts the line whatever value
// follows. The last answer goes into the error.
Status NutServer::WaitForAnswer(const std::string& command, const std::string& want) const {
  const auto until = std::chrono::steady_clock::now() + kReady;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    last = AskOnce(port_, command);
    if (last.starts_with(want)) {
      return Ok();
    }
    std::this_thread::sleep_for(100ms);  // an outside daemon starting: nothing to wait on but its answer
  }
  return Fail("upsd did not answer {} with {} (last: {})", command, want, last);
}

Status NutServer::WaitForData(const std::string& ups) const {
  // Until the driver has read its file upsd lists only "ups.status WAIT".
  return WaitForAnswer("GET VAR " + ups + " battery.charge", "VAR " + ups + " battery.charge");
}

// Returns only when upsd itself reports the loss, so a test can rely on that answer at once. The
// entry stays in the map as null, which makes a second stop fail.
Status NutServer::StopDriver(const std::string& ups) {
  auto found = drivers_.find(ups);
  if (found == drivers_.end() || found->second == nullptr) {
    return Fail("no driver of {} runs", ups);
  }
  (void)found->second->Signal(SIGTERM);
  found->second->Wait();
  found->second.reset();
  return WaitForAnswer("LIST VAR " + ups, "ERR DRIVER-NOT-CONNECTED");
}

Status NutServer::StartDriver(const std::string& ups) {
  auto driver = Launch({"/lib/nut/dummy-ups", "-a", ups, "-F", "-u", "nut"});
  if (!driver) {
    return Fail(std::move(driver.error()));
  }
  drivers_[ups] = std::move(*driver);
  return WaitForData(ups);
}

// Nothing to stop counts as success, so the destructor can call this after a test has.
Status NutServer::StopServer() {
  if (upsd_ == nullptr) {
    return Ok();
  }
  (void)upsd_->Signal(SIGTERM);
  upsd_->Wait();
  upsd_.reset();
  return Ok();
}

Status NutServer::StartServer() {
  auto upsd = Launch({"/lib/nut/upsd", "-FF", "-u", "nut"});
  if (!upsd) {
    return Fail(std::move(upsd.error()));
  }
  upsd_ = std::move(*upsd);
  return WaitForAnswer("LIST UPS", "BEGIN LIST UPS");
}

// The name goes into units_ first because WriteConfig generates ups.conf from it. The driver and
// the reload both need the new files, so they come last.
Status NutServer::AddUnit(const std::string& ups) {
  units_.push_back(ups);
  if (auto written = WriteReadable(conf_ + "/" + ups + ".dev", DevFile()); !written) {
    return written;
  }
  if (auto written = WriteConfig(); !written) {
    return written;
  }
  auto driver = Launch({"/lib/nut/dummy-ups", "-a", ups, "-F", "-u", "nut"});
  if (!driver) {
    return Fail(std::move(driver.error()));
  }
  drivers_[ups] = std::move(*driver);
  if (upsd_ == nullptr) {
    return Fail("upsd is not running");
  }
  if (auto hup = upsd_->Signal(SIGHUP); !hup) {
    return hup;
  }
  return WaitForData(ups);
}

// upsrw logs in with the user that WriteConfig put into upsd.users, and its exit status becomes
// the result.
Status NutServer::SetVar(const std::string& ups, const std::string& var, const std::string& value) {
  auto upsrw = Launch({"upsrw", "-s", var + "=" + value, "-u", kAdmin, "-p", kAdminPassword, Target(ups)});
  if (!upsrw) {
    return Fail(std::move(upsrw.error()));
  }
  return process::ToStatus((*upsrw)->Wait());
}

// Starts the process directly because Launch sets up no pipe for the output.
Result<std::map<std::string, std::string>> NutServer::Upsc(const std::string& ups) const {
  auto upsc = process::Process::Start({.Argv = {"upsc", Target(ups)},
                                       .Stdout = process::Stream::kPipe,
                                       .Env = {"NUT_CONFPATH=" + conf_, "NUT_STATEPATH=" + state_}});
  if (!upsc) {
    return Fail(std::move(upsc.error()));
  }
  process::Fd out = (*upsc)->TakeStdout();
  std::string text;
  char chunk[4096];
  // Reads to the end before waiting for the exit: a child blocked on a full pipe would never end.
  for (ssize_t n; (n = ::read(out.get(), chunk, sizeof(chunk))) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (auto ended = process::ToStatus((*upsc)->Wait()); !ended) {
    return Fail(std::move(ended.error()), "upsc");
  }
  std::map<std::string, std::string> vars;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    // Splits at the first ": ", so "ups.status: OL" gives ups.status and OL. Lines without it are
    // skipped, and a repeated name keeps its last value.
    if (const auto colon = line.find(": "); colon != std::string::npos) {
      vars[line.substr(0, colon)] = line.substr(colon + 2);
    }
    start = end + 1;
  }
  return vars;
}

}  // namespace tarvo::testing
