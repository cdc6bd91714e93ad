/*
 * Launches a plug-in executable, reads its handshake from standard output, connects to it over
 * gRPC and ends it again. Client::Start runs Launch, which starts a reader thread and waits on the
 * shared State for the handshake that thread finds. The same thread forwards standard error to the
 * log and accepts connections for brokered services. AcceptAndServe adds such a service by putting
 * a listener into State, waking the reader through an eventfd and announcing the address on the
 * broker stream. Kill undoes all of it in a fixed order and also cleans up after a launch that
 * failed halfway.
 */
#include "agentkit/common/host/host.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/platform/platform.h"
#include "corelib/strings/strings.h"
#include "internal/shared/process/process.h"
#include "pluginpb/plugin_host.grpc.pb.h"
#include "pluginpb/plugin_host.pb.h"

// The process environment as a null-terminated array; POSIX leaves its declaration to the program.
// Launch copies it for the plug-in.
extern char** environ;

namespace tarvo::pluginhost {
namespace {

// How long the plug-in is given to exit after Shutdown, and its call.
constexpr auto kGracePeriod = std::chrono::seconds(2);

// Turns a remaining time into a moment on the wall clock, which is what gRPC deadlines take here,
// while the code itself measures on the steady clock. A negative duration gives a moment already
// past.
std::chrono::system_clock::time_point Deadline(std::chrono::steady_clock::duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Set by a reactor's OnDone; Wait returns once gRPC is done with it.
class DoneLatch {
 public:
  // Notifies while still holding the mutex: a waiter cannot return, and then destroy the latch,
  // before Set is through with the condition variable.
  void Set() {
    const std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The broker stream: the agent's announcements written one at a time, the
// plug-in's read and dropped (the agent dials nothing the plug-in brokers).
class BrokerStream final : public grpc::ClientBidiReactor<plugin::ConnInfo, plugin::ConnInfo> {
 public:
  explicit BrokerStream(plugin::GRPCBroker::Stub* stub) {
    stub->async()->StartStream(&ctx_, this);
    // gRPC may finish a reactor once no operation is outstanding. Send starts writes from other
    // threads, outside the reactor's callbacks, and the hold keeps the stream open for them. It
    // has to be taken before StartCall and given back exactly once.
    AddHold();  // held until Close, so that a write can always be started
    StartRead(&in_);
    StartCall();
  }

  // May be called from any thread. gRPC allows one write at a time, so while one is under way the
  // message only queues, and OnWriteDone sends it later. After Close it is dropped.
  void Send(plugin::ConnInfo info) {
    const std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    pending_.push_back(std::move(info));
    if (!writing_) {
      writing_ = true;
      // The message stays at the front of the queue until its write is done. gRPC reads from out_
      // in the meantime, so out_ must not change before OnWriteDone.
      out_ = pending_.front();
      StartWrite(&out_);
    }
  }

  // Ends the stream and waits until gRPC is done with the reactor.
  void Close() {
    {
      const std::lock_guard lock(mu_);
      if (closed_) {
        return;
      }
      // Set under the mutex that also covers each StartWrite, so no write can begin after the hold
      // is given up below.
      closed_ = true;
    }
    // The cancel makes the pending read and write fail, removing the hold lets gRPC call OnDone,
    // and only then can Wait return. With the hold kept, the wait would never end.
    ctx_.TryCancel();
    RemoveHold();
    done_.Wait();
  }

  // Keeps one read outstanding, which also lets the plug-in's messages drain. A failed read means
  // the stream is over, and none follows it.
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&in_);
    }
  }
  void OnWriteDone(bool ok) override {
    const std::lock_guard lock(mu_);
    // Removes the message just written, the one at the front. With A and B queued, A's completion
    // leaves B in front, and B is copied to out_ and written next.
    pending_.erase(pending_.begin());
    if (ok && !closed_ && !pending_.empty()) {
      out_ = pending_.front();
      StartWrite(&out_);
    } else {
      writing_ = false;
    }
  }
  void OnDone(const grpc::Status&) override { done_.Set(); }

 private:
  grpc::ClientContext ctx_;
  plugin::ConnInfo in_;
  plugin::ConnInfo out_;
  std::mutex mu_;
  std::vector<plugin::ConnInfo> pending_;
  bool writing_ = false;
  bool closed_ = false;
  DoneLatch done_;
};

// The standard-stream service, read and dropped; a plug-in without it ends
// the call at once, which is as good.
class StdioStream final : public grpc::ClientReadReactor<plugin::StdioData> {
 public:
  // Takes no hold, unlike the broker stream: after the start, each further operation is begun
  // inside OnReadDone.
  explicit StdioStream(plugin::GRPCStdio::Stub* stub) {
    stub->async()->StreamStdio(&ctx_, &request_, this);
    StartRead(&in_);
    StartCall();
  }
  // The object must outlive the call, since gRPC uses its context and buffers until OnDone. Kill
  // closes it before the State that owns it goes away.
  void Close() {
    ctx_.TryCancel();
    done_.Wait();
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&in_);
    }
  }
  void OnDone(const grpc::Status&) override { done_.Set(); }

 private:
  grpc::ClientContext ctx_;
  plugin::Empty request_;
  plugin::StdioData in_;
  DoneLatch done_;
};

// Waits until the process has been reaped or the moment has come, in real
// time whatever clock the agent reads: the process does not follow a test's
// manual clock.
bool WaitExit(process::Process& process, std::chrono::steady_clock::time_point until) {
  // The exit is checked before the time, so a moment already past still gets one look: true if the
  // process is gone, false without sleeping if not.
  while (!process.Exited()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads errno when called, so it belongs directly after the failed system call, before anything
// else can change it.
std::string ErrnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// "2024-01-02T03:04:05.000006Z" or with "+05:30": the time, or nothing when
// the text is not one.
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest accepted text, such as "2024-01-02T03:04:05Z", has 20 characters. Checking the
  // length first keeps the fixed positions below within the text.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // Reads exactly len characters; a number that stops early is refused, so "1x" does not pass as
  // 1.
  const auto number = [&](std::size_t at, std::size_t len, int& out) {
    const auto* begin = text.data() + at;
    const auto [end, ec] = std::from_chars(begin, begin + len, out);
    return ec == std::errc() && end == begin + len;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    // Weight of the first fraction digit in nanoseconds, divided by ten per digit: in ".000006"
    // the 6 counts 1,000 each, giving 6,000 ns. After nine digits the weight is zero and further
    // ones add nothing.
    std::int64_t scale = 100'000'000;
    ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
    }
  }
  std::chrono::seconds offset{0};
  const std::string_view zone = text.substr(at);
  if (zone != "Z") {
    int zh = 0, zm = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !number(at + 1, 2, zh) || !number(at + 4, 2, zm)) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 03:04 with
    // "+05:30" is 21:34 UTC on the day before.
    offset = std::chrono::hours(zh) + std::chrono::minutes(zm);
    if (zone[0] == '-') {
      offset = -offset;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days such as February 30. Second 60 is let through for leap seconds and
  // rolls into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const auto t = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                 std::chrono::seconds(second) - offset;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t + fraction);
}

// The level of a prefixed line, or nothing.
std::optional<std::string_view> PrefixLevel(std::string_view line) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"[TRACE]", "trace"}, {"[DEBUG]", "debug"}, {"[INFO]", "info"}, {"[WARN]", "warn"}, {"[ERROR]", "error"}};
  for (const auto& [prefix, level] : kPrefixes) {
    if (line.starts_with(prefix)) {
      return level;
    }
  }
  return std::nullopt;
}

// A brokered service's listener and the server it feeds.
struct Listener {
  int fd = -1;
  std::string path;
  std::shared_ptr<grpc::Server> server;
};

}  // namespace

// Splits the line at each bar, as in "CORE|APP|unix|/tmp/p.sock|grpc", keeping empty fields. The
// checks run from left to right, so a line with several problems reports the leftmost. Fields
// after the fifth are ignored.
Result<Address> ParseHandshake(std::string_view line) {
  line = strings::Trim(line);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto bar = line.find('|', start);
    parts.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) {
      break;
    }
    start = bar + 1;
  }
  if (parts.size() < 4) {
    return Fail(Error("Unrecognized remote plugin message: " + std::string(line)));
  }
  int core = 0;
  // The whole field has to be a number: an empty field or trailing characters are an error of
  // their own, distinct from a version that parses but does not match.
  if (const auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), core);
      ec != std::errc() || end != parts[0].data() + parts[0].size()) {
    return Fail(Error("Error parsing core protocol version: parsing \"" + std::string(parts[0]) +
                      "\": invalid syntax"));
  }
  if (core != kCoreProtocolVersion) {
    return Fail(Error("Incompatible core API version with plugin. Plugin version: " + std::string(parts[0]) +
                      ", Core version: " + std::to_string(kCoreProtocolVersion)));
  }
  if (parts[1] != std::to_string(kAppProtocolVersion)) {
    return Fail(Error("Incompatible API version with plugin. Plugin version: " + std::string(parts[1]) +
                      ", Client versions: [" + std::to_string(kAppProtocolVersion) + "]"));
  }
  if (parts[2] != "unix" && parts[2] != "tcp") {
    return Fail(Error("Unknown address type: " + std::string(parts[2])));
  }
  // A line without the protocol field speaks the older RPC form.
  const std::string protocol = parts.size() > 4 ? std::string(parts[4]) : "netrpc";
  if (protocol != "grpc") {
    return Fail(Error("Unsupported plugin protocol \"" + protocol + "\". Supported: [grpc]"));
  }
  return Address{.Network = std::string(parts[2]), .Address = std::string(parts[3])};
}

// Takes one line without its newline. A JSON object in the expected form becomes a structured
// entry; one that is malformed or has unusable fields is logged as plain text at debug level, so
// no line is lost.
void LogStderrLine(const pluginlogger::HostLogger& log, std::string_view line) {
  if (line.starts_with('{')) {
    auto parsed = canonical_json::Parse(line);
    if (parsed && parsed->is_object()) {
      nlohmann::json fields = std::move(*parsed);
      // Three outcomes: the text, an empty string when the key is missing, and nothing when the
      // value is not a string. A missing message or time is thus accepted, while one of the wrong
      // type sends the line to the plain form. It returns copies, because the keys are erased
      // below.
      const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = fields.find(key);
        if (it == fields.end()) {
          return std::string();
        }
        if (!it->is_string()) {
          return std::nullopt;
        }
        return it->get<std::string>();
      };
      const auto message = text("@message");
      const auto level = text("@level");
      const auto timestamp = text("@timestamp");
      const bool known = level && (*level == "trace" || *level == "debug" || *level == "info" || *level == "warn" ||
                                   *level == "error");
      std::optional<std::chrono::system_clock::time_point> time;
      if (timestamp && !timestamp->empty()) {
        time = ParseTimestamp(*timestamp);
      }
      // A missing level comes back as an empty string, which is not a known level, so such an
      // object is logged plainly. A timestamp may be missing, but one that is there has to parse.
      if (known && message && (timestamp && (timestamp->empty() || time))) {
        // These three have been taken out as level, text and time; what remains in the object is
        // logged as the entry's fields.
        fields.erase("@message");
        fields.erase("@level");
        fields.erase("@timestamp");
        if (time) {
          fields["timestamp"] = logging::FormatTimestamp(*time);
        }
        log.Log(*level, *message, fields);
        return;
      }
    }
    log.Debug(line);
    return;
  }
  log.Log(PrefixLevel(line).value_or("debug"), line, nlohmann::json::object());
}

// Everything shared between the caller's threads, the reader thread and Kill. Launch fills it step
// by step, so a member that is still null or empty tells Kill how far the launch got.
struct Client::State {
  ClientConfig config;
  pluginlogger::HostLogger stderr_log;
  std::unique_ptr<process::Process> process;
  process::Fd stdout_fd;
  process::Fd stderr_fd;
  // An eventfd that gets the reader out of poll when a listener was added or it has to stop.
  process::Fd wake;
  std::string socket_dir;

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<plugin::GRPCBroker::Stub> broker_stub;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio_stub;
  // Set only after the channel has connected, which is why Kill takes a non-null value to mean
  // that the plug-in can be asked to shut down.
  std::unique_ptr<plugin::GRPCController::Stub> controller_stub;
  std::unique_ptr<BrokerStream> broker;
  std::unique_ptr<StdioStream> stdio;
  std::thread reader;

  core::Mutex mu;
  std::condition_variable_any cv;
  // What the reader has seen of the handshake.
  std::optional<std::string> handshake TARVO_GUARDED_BY(mu);
  // Lets Launch stop waiting as soon as the output ends, without sitting out the whole start
  // timeout.
  bool stdout_ended TARVO_GUARDED_BY(mu) = false;
  bool stopping TARVO_GUARDED_BY(mu) = false;
  bool killed TARVO_GUARDED_BY(mu) = false;
  std::vector<Listener> listeners TARVO_GUARDED_BY(mu);
  // Number of the next socket file. It only grows, so a path is not used twice during the client's
  // life.
  std::size_t sockets TARVO_GUARDED_BY(mu) = 0;

  std::mutex kill_mu;  // one Kill at a time; the later ones find it done
  bool kill_done = false;
};

Client::Client(ClientConfig config) : s_(std::make_unique<State>()) {
  s_->config = std::move(config);
  // Names the log after the executable's file name: a path of "/opt/p/cam" gives "cam".
  s_->stderr_log = s_->config.Logger.Named(std::filesystem::path(s_->config.Path).filename().string());
}

// Harmless after an explicit Kill, which marks itself done and returns at once the second time.
Client::~Client() { Kill(); }

Result<std::shared_ptr<Client>> Client::Start(ClientConfig config) {
  std::shared_ptr<Client> client(new Client(std::move(config)));
  if (auto launched = client->Launch(); !launched) {
    // A failed launch may leave a running process, a reader thread and a directory behind; Kill
    // removes whichever of them exist.
    client->Kill();
    return Fail(launched.error());
  }
  return client;
}

Status Client::Launch() {
  auto& s = *s_;
  // One deadline for the handshake, the wait for an early exit and the connection together, so a
  // slow handshake leaves less time to connect.
  const auto deadline = std::chrono::steady_clock::now() + s.config.StartTimeout;
  std::string dir = (s.config.TempDir.empty() ? platform::GetTmpPath() : s.config.TempDir) + "/plugin-XXXXXX";
  // mkdtemp replaces the X characters in dir itself. The name is stored in socket_dir only after
  // success, so after a failure Kill has no directory to remove.
  if (mkdtemp(dir.data()) == nullptr) {  // mode 0700
    return Fail(Error(ErrnoText("could not make the plugin's socket directory")));
  }
  s.socket_dir = dir;
  s.wake = process::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake.valid()) {
    return Fail(Error(ErrnoText("eventfd")));
  }

  // The environment: the entries, then the agent's own again, then the
  // handshake. The process layer starts from the agent's environment and
  // lets the last occurrence of a name count.
  std::vector<std::string> env = s.config.Env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.push_back(std::string(kCookieKey) + "=" + std::string(kCookieValue));
  env.push_back("PLUGIN_MIN_PORT=" + std::to_string(kMinPort));
  env.push_back("PLUGIN_MAX_PORT=" + std::to_string(kMaxPort));
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + std::to_string(kAppProtocolVersion));
  auto started = process::Process::Start({.Argv = {s.config.Path},
                                          .Stdin = process::Stream::kInherit,
                                          .Stdout = process::Stream::kPipe,
                                          .Stderr = process::Stream::kPipe,
                                          .ParentDeathSignal = SIGTERM,
                                          .Env = std::move(env)});
  if (!started) {
    return Fail(started.error());
  }
  s.process = std::move(*started);
  s.stdout_fd = s.process->TakeStdout();
  s.stderr_fd = s.process->TakeStderr();
  s.config.Logger.Debug("plugin started", {{"path", s.config.Path}, {"pid", s.process->Pid()}});
  // Started once the process and both pipes are in State, because the reader uses them without the
  // lock. It also empties standard error during the launch, so a talkative plug-in does not block
  // on a full pipe before its handshake.
  s.reader = std::thread([this] { RunReader(); });

  std::optional<std::string> line;
  {
    core::UniqueLock lock(s.mu);
    // If a handshake came and the output then ended, both conditions are true; line is set in that
    // case, and the launch goes on.
    const bool seen = lock.WaitUntil(s.cv, deadline, [&]() TARVO_REQUIRES(s.mu) {
      return s.handshake.has_value() || s.stdout_ended;
    });
    if (!seen) {
      return Fail(Error("timeout while waiting for plugin to start"));
    }
    line = s.handshake;
  }
  if (!line) {
    // The output ended without a line: most often the process is gone.
    if (WaitExit(*s.process, deadline)) {
      return Fail(Error("plugin exited before we could connect"));
    }
    return Fail(Error("Unrecognized remote plugin message: \nFailed to read any lines from plugin's stdout"));
  }
  auto address = ParseHandshake(*line);
  if (!address) {
    return Fail(address.error());
  }
  s.config.Logger.Debug("using plugin", {{"version", kAppProtocolVersion}});
  s.config.Logger.Debug("plugin address", {{"address", address->Address}, {"network", address->Network}});
  // gRPC needs the "unix:" scheme to tell a socket path from a host: "/tmp/p.sock" becomes
  // "unix:/tmp/p.sock", while a TCP address is used as it stands.
  const std::string target = address->Network == "unix" ? "unix:" + address->Address : address->Address;
  s.channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // Creating a channel does not connect yet; this call starts the attempt and waits for it with
  // what is left of the start timeout.
  if (!s.channel->WaitForConnected(Deadline(deadline - std::chrono::steady_clock::now()))) {
    if (s.process->Exited()) {
      return Fail(Error("plugin exited before we could connect"));
    }
    return Fail(Error("timeout while waiting for plugin to start"));
  }
  s.broker_stub = plugin::GRPCBroker::NewStub(s.channel);
  s.stdio_stub = plugin::GRPCStdio::NewStub(s.channel);
  s.controller_stub = plugin::GRPCController::NewStub(s.channel);
  // The streams start their calls in their constructors, so the stubs have to exist first.
  s.broker = std::make_unique<BrokerStream>(s.broker_stub.get());
  s.stdio = std::make_unique<StdioStream>(s.stdio_stub.get());
  return Ok();
}

std::shared_ptr<grpc::Channel> Client::Channel() { return s_->channel; }
// Gives -1 when no process was started.
pid_t Client::Pid() const { return s_->process != nullptr ? s_->process->Pid() : -1; }
std::string Client::SocketDir() const { return s_->socket_dir; }

// A client whose process never started counts as exited, so callers do not wait for it.
bool Client::Exited() { return s_->process == nullptr || s_->process->Exited().has_value(); }

std::uint32_t Client::NextId() { return next_id_++; }

// Offers a service to the plug-in under the given id. The order matters: the socket listens and is
// on the reader's list before its address is announced, so the plug-in can dial as soon as it
// hears of it. When a step fails, nothing is announced.
void Client::AcceptAndServe(std::uint32_t id, std::shared_ptr<grpc::Server> server) {
  auto& s = *s_;
  std::string path;
  {
    const core::MutexLock lock(s.mu);
    if (s.killed || s.broker == nullptr) {
      return;
    }
    path = s.socket_dir + "/s" + std::to_string(s.sockets++);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for a closing zero. On Linux it has 108 bytes, so 107 characters are the
  // most that fit. The structure was zeroed above, so the copy needs no terminator.
  if (path.size() >= sizeof addr.sun_path) {
    s.config.Logger.Error("plugin socket path too long", {{"path", path}});
    return;
  }
  path.copy(addr.sun_path, path.size());
  process::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 8) != 0) {
    s.config.Logger.Error("could not listen for a brokered connection", {{"error", ErrnoText(path)}});
    return;
  }
  {
    const core::MutexLock lock(s.mu);
    // Checked a second time because Kill may have run while the socket was being set up. Both use
    // the same lock: either Kill finds the listener in the list, or this code sees killed and
    // removes the file itself.
    if (s.killed) {
      unlink(path.c_str());
      return;
    }
    // release hands the descriptor over to the list; from here on it is Kill that closes it.
    s.listeners.push_back({.fd = fd.release(), .path = path, .server = std::move(server)});
  }
  const std::uint64_t one = 1;
  // The reader may be sitting in poll with the old set of descriptors. The write makes it return
  // and build a new set that includes this listener.
  [[maybe_unused]] const auto n = write(s.wake.get(), &one, sizeof one);
  plugin::ConnInfo info;
  info.set_service_id(id);
  info.set_network("unix");
  info.set_address(path);
  s.broker->Send(std::move(info));
}

// The reader thread's loop, the only place that reads the pipes and accepts connections. It runs
// until stopping is set or poll fails for a reason other than an interruption.
void Client::RunReader() {
  auto& s = *s_;
  std::string handshake_line;
  bool handshake_done = false;
  std::string err_line;
  std::vector<char> buf(kMaxLine);
  bool out_open = true;
  bool err_open = true;
  while (true) {
    // Built anew each round, as pipes end and listeners are added. With everything open the slots
    // are wake, stdout, stderr, then the listeners; once stdout has ended, stderr moves up to slot
    // 1. The code below steps through at in this same order.
    std::vector<pollfd> fds = {{s.wake.get(), POLLIN, 0}};
    if (out_open) {
      fds.push_back({s.stdout_fd.get(), POLLIN, 0});
    }
    if (err_open) {
      fds.push_back({s.stderr_fd.get(), POLLIN, 0});
    }
    std::vector<Listener> listeners;
    {
      const core::MutexLock lock(s.mu);
      if (s.stopping) {
        return;
      }
      // Copied so that poll runs without the lock. The copies stay usable because Kill closes the
      // descriptors only after this thread has been joined.
      listeners = s.listeners;
    }
    for (const auto& l : listeners) {
      fds.push_back({l.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    std::size_t at = 0;
    if (fds[at++].revents != 0) {
      std::uint64_t count = 0;
      // Reading resets the eventfd to zero; left unread, it would make each following poll return
      // at once. Several wakes in between count as one.
      [[maybe_unused]] const auto n = read(s.wake.get(), &count, sizeof count);
    }
    if (out_open) {
      // Any event counts, not just POLLIN: when the plug-in closes the pipe, poll may report only
      // a hang-up, and the read is what shows the end.
      if (fds[at++].revents != 0) {
        const ssize_t n = read(s.stdout_fd.get(), buf.data(), buf.size());
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
          // Takes the pipe out of the next rounds, since an ended one would keep poll returning. A
          // first line without its newline is not passed on as a handshake.
          out_open = false;
          const core::MutexLock lock(s.mu);
          s.stdout_ended = true;
          // Once the handshake is found, output is still read but thrown away, so the plug-in
          // never blocks on a full pipe.
          s.cv.notify_all();
        } else if (n > 0 && !handshake_done) {
          // The first line, at most kMaxLine bytes; the rest is dropped.
          handshake_line.append(buf.data(), static_cast<std::size_t>(n));
          const auto nl = handshake_line.find('\n');
          if (nl != std::string::npos || handshake_line.size() >= kMaxLine) {
            // A missing newline is npos, the largest value, so the minimum falls to the length or
            // the limit. For "abc\nxyz" nl is 3 and "abc" remains.
            handshake_line.resize(std::min({nl, handshake_line.size(), kMaxLine}));
            handshake_done = true;
            const core::MutexLock lock(s.mu);
            s.handshake = std::move(handshake_line);
            s.cv.notify_all();
          }
        }
      }
    }
    if (err_open) {
      if (fds[at++].revents != 0) {
        // Asks only for what still fits within kMaxLine. That is never zero, because a full line
        // is cleared below; a read of zero bytes would look like the end of the pipe.
        const ssize_t n = read(s.stderr_fd.get(), buf.data(), kMaxLine - err_line.size());
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
          err_open = false;
          // Last words without a newline, as a crashing process may leave them, are still logged.
          if (!err_line.empty()) {
            LogStderrLine(s.stderr_log, err_line);
            err_line.clear();
          }
        } else if (n > 0) {
          err_line.append(buf.data(), static_cast<std::size_t>(n));
          std::size_t start = 0;
          // Logs each complete line and keeps the rest for the next read: "a\nb\nc" logs "a" and
          // "b" and leaves "c".
          for (auto nl = err_line.find('\n'); nl != std::string::npos; nl = err_line.find('\n', start)) {
            LogStderrLine(s.stderr_log, std::string_view(err_line).substr(start, nl - start));
            start = nl + 1;
          }
          err_line.erase(0, start);
          // A line that fills the limit without a newline is logged as raw text at debug level,
          // and what follows is treated as a new line.
          if (err_line.size() >= kMaxLine) {
            s.stderr_log.Debug(err_line);
            err_line.clear();
          }
        }
      }
    }
    for (const auto& l : listeners) {
      // Takes one connection per listener and round. Others waiting keep the socket readable, so
      // the next poll returns at once for them. A failed accept is passed over.
      if (fds[at++].revents != 0) {
        // gRPC reads and writes the descriptor it is handed without waiting
        // to be told it is ready: it must not block.
        const int conn = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) {
          grpc::AddInsecureChannelFromFd(l.server.get(), conn);
        }
      }
    }
  }
}

// Ends everything in an order that matters: no new listeners, the request to exit, the streams,
// the process, the reader, then sockets and directory. A second caller waits on kill_mu until the
// first is finished and then returns.
void Client::Kill() {
  auto& s = *s_;
  const std::lock_guard kill_lock(s.kill_mu);
  if (s.kill_done) {
    return;
  }
  s.kill_done = true;
  {
    const core::MutexLock lock(s.mu);
    // Set before anything is taken down, so that AcceptAndServe adds no listener after the list
    // has been emptied.
    s.killed = true;
  }
  // One grace period for the Shutdown call and the exit.
  const auto grace_end = std::chrono::steady_clock::now() + kGracePeriod;
  const bool connected = s.controller_stub != nullptr;
  if (s.process != nullptr && !s.process->Exited() && connected) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(kGracePeriod));
    plugin::Empty request;
    plugin::Empty reply;
    (void)s.controller_stub->Shutdown(&ctx, request, &reply);
  }
  // Both Close calls wait until gRPC has let go of the reactor, so this comes before the channel
  // is dropped.
  if (s.broker != nullptr) {
    s.broker->Close();
  }
  if (s.stdio != nullptr) {
    s.stdio->Close();
  }
  s.channel.reset();
  if (s.process != nullptr) {
    // A process the host never connected to is not asked: it is killed.
    if (!WaitExit(*s.process, connected ? grace_end : std::chrono::steady_clock::now())) {
      (void)s.process->Signal(SIGKILL);
      if (connected) {
        s.config.Logger.Warn("plugin failed to exit gracefully");
      }
      // The signal only asks the kernel to end the process; Wait then holds until it has been
      // reaped, so it is gone when Kill returns.
      s.process->Wait();
    }
    s.config.Logger.Debug("plugin process exited", {{"path", s.config.Path}, {"pid", s.process->Pid()}});
  }
  // The reader has kept running up to here, so standard error was still read and brokered
  // connections still accepted while the plug-in shut down.
  if (s.reader.joinable()) {
    {
      const core::MutexLock lock(s.mu);
      // The flag comes before the wake: the reader looks at it at the start of a round, and a wake
      // without the flag would send it back into poll.
      s.stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(s.wake.get(), &one, sizeof one);
    s.reader.join();
  }
  std::vector<Listener> listeners;
  {
    const core::MutexLock lock(s.mu);
    listeners.swap(s.listeners);
  }
  // Only after the join, because the reader polls these descriptors, and a closed number could be
  // reused for another file.
  for (auto& l : listeners) {
    close(l.fd);
    unlink(l.path.c_str());
  }
  if (!s.socket_dir.empty()) {
    // The error_code form reports failure without throwing, which matters because the destructor
    // calls Kill. What could not be deleted is left behind.
    std::error_code ec;
    std::filesystem::remove_all(s.socket_dir, ec);
  }
}

}  // namespace tarvo::pluginhost
