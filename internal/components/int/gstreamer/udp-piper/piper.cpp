/*
 * Runs a GStreamer pipeline and forwards the RTP packets of a topic to it over a local UDP socket.
 * PipeRTPPackets checks the parameters, pipe builds the arguments and an optional timer, and run
 * starts the process. The port is not chosen here: it is read from the process's log output, and
 * only then does the routing step dial it and subscribe. One cancellable context ties the parts
 * together, so a cancel by the timer or the caller ends the process, the waits and the socket. The
 * first packet sent starts the timer's duration.
 */
#include "internal/components/int/gstreamer/udp-piper/piper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "corelib/js/js.h"
#include "internal/components/int/gstreamer/executor/executor.h"
#include "internal/components/int/gstreamer/gst-logging/iowriter.h"
#include "internal/components/int/gstreamer/templater/templater.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::gstreamer::udp_piper {

namespace {

// Used when the piper was made with an empty executable name.
constexpr std::string_view kDefaultExecutable = "gst-launch-1.0";

// A UDP socket connected to 127.0.0.1:port, closed with its last holder.
class Conn {
 public:
  // Connecting a UDP socket only fixes the destination and sends nothing, so success does not show
  // that anyone is listening on the port.
  static Result<std::shared_ptr<Conn>> Dial(int port) {
    process::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      return Fail("socket: {}", std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail("dial udp 127.0.0.1:{}: {}", port, std::strerror(errno));
    }
    auto conn = std::make_shared<Conn>();
    // The descriptor moves into the object only after connect has succeeded, so a Conn handed out
    // by Dial is always connected.
    conn->fd_ = std::move(fd);
    return conn;
  }
  Status Send(std::string_view bytes) {
    if (closed_) {
      return Fail("use of closed network connection");
    }
    // On a connected UDP socket an earlier datagram that met a closed port can make this call fail
    // with ECONNREFUSED. The caller logs that and drops the packet, and later packets are still
    // tried.
    if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
      return Fail("write udp: {}", std::strerror(errno));
    }
    return Ok();
  }
  // Further sends fail; the descriptor goes with the last holder, so a
  // send in progress never writes to a reused descriptor.
  void Close() { closed_ = true; }

 private:
  process::Fd fd_;
  std::atomic<bool> closed_{false};
};

// The first-packet signal: closed once.
class FirstPacket {
 public:
  // Called after every packet that was sent; the exchange lets exactly one call close the channel,
  // even when handlers run at the same time.
  void Close() {
    if (!closed_.exchange(true)) {
      signal_.close();
    }
  }
  // True when the signal closed before ctx ended.
  bool Wait(const Context& ctx) {
    (void)signal_.receive(ctx);
    // The flag decides, not the result of the receive: a packet that arrives just as ctx ends
    // still counts.
    return closed_.load();
  }

 private:
  std::atomic<bool> closed_{false};
  // Carries no values; closing it is the whole message.
  core::Channel<bool> signal_{0};
};

class defaultUDPPiper final : public UDPPiper {
 public:
  defaultUDPPiper(std::shared_ptr<types::Subscriber> subscriber, logging::Logger log, std::string executable,
                  std::chrono::nanoseconds await_first, std::shared_ptr<core::Channel<int>> port_queue)
      : subscriber_(std::move(subscriber)),
        log_(std::move(log)),
        executable_(std::move(executable)),
        awaitFirstRTPTimeout_(await_first),
        portCh_(std::move(port_queue)) {}

  // A duration of zero or less means no timer: the pipe then runs until the pipeline ends or the
  // caller cancels. The caller's context is kept apart from the child, which the timer may cancel.
  Status PipeRTPPackets(const Context& ctx, const Params& params) override {
    if (auto valid = params.Validate(); !valid) {
      return Fail(valid.error().wrap("invalid parameters"));
    }
    log_.info("piping RTP packets...", {{"params", logging::RawJson{params.ToJSON().dump()}}});
    auto [child, cancel] = WithCancel(ctx);
    auto piped = pipe(child, cancel, params);
    // Runs on success and failure alike, so nothing tied to the child context goes on after the
    // call.
    cancel();
    if (!piped) {
      return Fail(piped.error().wrap("failed to pipe RTP packets"));
    }
    // Asks the caller's context, not the child, because the timer's own cancel is the normal end.
    // With a duration set, a caller's cancel cut the recording short and is returned as its
    // status; without one it is the usual way to stop and counts as success.
    if (ctx.done() && params.Duration > std::chrono::nanoseconds::zero()) {
      return ctx.status();
    }
    log_.info("successfully piped RTP packets");
    return Ok();
  }

 private:
  // Everything that can fail on the input alone, the topic and the template, is done before the
  // timer or the process starts.
  Status pipe(const Context& ctx, const CancelFunc& cancel, const Params& params) {
    auto builder = types::NewTarvoURIBuilder();
    auto uri = builder->FromCanonical(params.Topic);
    if (!uri) {
      return Fail(uri.error().wrap("failed to build uri"));
    }
    // The params are always passed, even when empty, so $params is an object here for configured
    // pipelines too, and plug-in options are refused for them as well.
    templater::PipelineTemplater templater(params.Pipeline,
                                           executable_.empty() ? std::string(kDefaultExecutable) : executable_, {},
                                           std::make_shared<js::SimpleJSTransformCache>(), params.Params, log_);
    templater.CheckElements(params.AllowedElements, params.CallerPipeline);
    // Port 0 makes "udpsrc port=${$pipeline.port}" ask the system for a free port; run learns the
    // real number from the log.
    auto tokens = templater.Template(ctx, 0);
    if (!tokens) {
      return Fail(tokens.error().wrap("failed to template pipeline").wrap("failed to build tokens"));
    }
    // Shared because the timer and the subscription's handler both use it, and a handler may still
    // hold it after this function has returned.
    auto first = std::make_shared<FirstPacket>();
    const bool timed = params.Duration > std::chrono::nanoseconds::zero();
    std::optional<Status> timer_result;
    std::optional<Task> timer;
    if (timed) {
      // The task captures this function's locals by reference, so it must have finished before
      // they go; the wait below sees to that. It runs on the background context but watches ctx
      // inside stopTimer, and so still ends with a cancel.
      timer.emplace(Context::Background(), "udp-pipe-timer", [&, first](const Context&) {
        timer_result = stopTimer(ctx, *first, params.Duration);
        // Cancels whether the duration ran out or no packet came, as either way the pipeline has
        // to stop.
        cancel();
      });
      if (const Status& started = timer->status(); !started) {
        return Fail(started.error(), "failed to start the pipe's timer");
      }
    }
    auto ran = run(ctx, *tokens, *uri, first);
    if (timed) {
      // Must come before timer_result is read, since the task writes it without a lock.
      timer->wait();
      // The timer's failure is returned ahead of the run's result, because the cancel that
      // followed it is what ended the run.
      if (timer_result && !*timer_result) {
        log_.debug("error stopping piping at specified duration", {{"error", timer_result->error()}});
        return *timer_result;
      }
    }
    if (!ran) {
      return Fail(ran.error().wrap("failed to execute pipeline"));
    }
    return Ok();
  }

  // Two waits in a row: for the first packet, limited by awaitFirstRTPTimeout_, then for the
  // duration. With a limit of 10 s and a duration of 5 s, a first packet after 3 s ends the pipe
  // after 8 s.
  Status stopTimer(const Context& ctx, FirstPacket& first, std::chrono::nanoseconds d) {
    auto [await, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(awaitFirstRTPTimeout_));
    const bool got = first.Wait(await);
    cancel();
    if (!got) {
      // Wait gives false both for the time limit and for an ended ctx; this test tells them apart,
      // so a cancel is not reported as a missing packet.
      if (ctx.done()) {
        return ctx.status();
      }
      return Fail("timed out waiting for first RTP packet");
    }
    log_.debug("first RTP packet received; starting pipe timer");
    if (!ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(d))) {
      return ctx.status();
    }
    log_.debug("timer expired; stopping pipe");
    return Ok();
  }

  Status run(const Context& ctx, const std::vector<std::string>& tokens, const types::TarvoURI& uri,
             const std::shared_ptr<FirstPacket>& first) {
    // A queue given at construction is used as it is; otherwise each run makes its own, so ports
    // of parallel runs cannot mix.
    auto ports = portCh_ != nullptr ? portCh_ : std::make_shared<core::Channel<int>>(0);
    auto handed = std::make_shared<std::atomic<bool>>(false);
    auto out = gst_logging::NewIOWriter(types::NewSuppression(), log_.with({{"io", "stdout"}}));
    // Only stderr is searched for the port, as GStreamer writes its debug log there. The GST_DEBUG
    // value passed to Execute raises udpsrc's level so that it logs the port.
    auto err = gst_logging::NewIOWriter(
        types::NewSuppression(), log_.with({{"io", "stderr"}}),
        {gst_logging::WithBoundPortParsing([this, ctx, ports, handed](int port) {
          log_.debug("bound port detected", {{"port", port}});
          if (handed->exchange(true)) {
            return;  // only the first udpsrc's port is used
          }
          // Sending with ctx keeps the log writer from waiting for a receiver after the run has
          // been cancelled.
          if (!ports->send(ctx, port)) {
            log_.warn("context cancelled before bound port could be sent");
          }
        })});
    CancelCallback closer;  // closes the socket when ctx ends
    // The order is fixed: the port must be known before dialling, and the socket must exist before
    // the subscription, whose handler writes to it.
    auto route = [&](const std::string&) -> Status {
      log_.debug("routing RTP packets...");
      auto port = ports->receive(ctx);
      if (!port) {
        // The receive can also fail while ctx is still good; an ok status would then pass for
        // success, so an error is made instead.
        auto status = ctx.status();
        return status ? Fail("context canceled") : status;
      }
      log_.info("routing RTP packets to udp connection", {{"port", *port}});
      auto conn = Conn::Dial(*port);
      if (!conn) {
        log_.error("failed to get UDP connection", {{"error", conn.error()}});
        return Fail(conn.error().wrap("failed to dial udp"));
      }
      auto socket = *conn;
      // Assigned to the variable outside the lambda, so the registration lasts until run returns.
      // It is made before subscribing, so a cancel during the subscription closes the socket too.
      closer = ctx.on_cancel([socket] { socket->Close(); });
      auto log = log_;
      // The handler holds the socket, the signal and the logger by value and calls a static
      // function, so a late message touches neither this object nor run's locals.
      auto subscribed = subscriber_->Subscribe(
          ctx, fmt::format("rtpRouter-{}", *port), uri,
          [socket, first, log](const types::TelemetryMessagePtr& message) { handle(*socket, *first, log, message); });
      if (!subscribed) {
        return Fail(subscribed.error().wrap("failed to subscribe to topic"));
      }
      return Ok();
    };
    return executor::Execute(ctx, tokens, {{"GST_DEBUG", "udpsrc:6"}}, route, nullptr, out, err);
  }

  static void write(Conn& socket, FirstPacket& first, const logging::Logger& log, const rtp::WirePacket& packet) {
    // Marshalling gets its own copy, as the packet belongs to a message that is const here.
    rtp::WirePacket wire = packet;
    auto bytes = rtp::MarshalRTP(wire);
    if (!bytes) {
      log.warn("failed to marshal packet", {{"error", bytes.error()}});
      return;
    }
    if (auto sent = socket.Send(*bytes); !sent) {
      log.warn("failed to write packet to udp connection", {{"error", sent.error()}});
      return;
    }
    // Reached only after a successful send, so packets that could not be marshalled or written do
    // not start the duration.
    first.Close();
  }

  // Accepts a payload in two forms: an object of the RTP type, whose packets are used directly, or
  // a JSON tree, which is parsed into packets first. A missing payload is logged; content of
  // another kind is dropped silently.
  static void handle(Conn& socket, FirstPacket& first, const logging::Logger& log,
                     const types::TelemetryMessagePtr& message) {
    auto payload = message == nullptr ? nullptr : message->Payload();
    if (payload == nullptr) {
      log.warn("track unable to handle telemetry without payload", {{"error", "no payload"}});
      return;
    }
    auto value = payload->Value();
    if (!value || *value == nullptr) {
      log.warn("track unable to handle telemetry without payload",
               {{"error", value ? std::string("no payload") : value.error().what()}});
      return;
    }
    if (const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get())) {
      if (const auto* unit = dynamic_cast<const rtp::Payload*>(object->get())) {
        // One message may carry several packets; they are sent in order, and a failed one does not
        // hold back the next.
        for (const auto& packet : unit->Packets()) {
          if (packet != nullptr) {
            write(socket, first, log, *packet);
          }
        }
      }
      return;
    }
    if (const auto* tree = std::get_if<nlohmann::json>(value->get())) {
      // A bare string, number or null cannot hold packets, so it is dropped before the parser sees
      // it.
      if (!tree->is_object() && !tree->is_array()) {
        return;
      }
      auto packets = rtp::PayloadFromInterface(**value);
      if (!packets) {
        return;
      }
      for (const auto& packet : *packets) {
        write(socket, first, log, *packet);
      }
    }
  }

  std::shared_ptr<types::Subscriber> subscriber_;
  logging::Logger log_;
  std::string executable_;
  // Limits only the wait for the first packet, and only for calls with a duration.
  std::chrono::nanoseconds awaitFirstRTPTimeout_;
  std::shared_ptr<core::Channel<int>> portCh_;
};

}  // namespace

// Checks again what toUDPPipeParams requires, as a caller may fill in Params directly. The
// duration is not checked, since zero is a valid value.
Status Params::Validate() const {
  if (Topic.empty()) {
    return Fail("topic is required");
  }
  if (Pipeline.empty()) {
    return Fail("pipeline is required");
  }
  return Ok();
}

// Serves the log line at the start of a pipe. The duration is a count of nanoseconds, so 5 s
// appears as 5000000000; the allowed elements and the caller flag are left out.
nlohmann::json Params::ToJSON() const {
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [key, value] : Params) {
    params[key] = value;
  }
  return {{"topic", Topic},
          {"pipeline", Pipeline},
          {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(Duration).count()},
          {"Params", params}};
}

// The port queue may be null. One that is given is shared by all calls on this piper, so a port
// sent by one run could be received by another running at the same time.
std::unique_ptr<UDPPiper> NewUDPPiper(std::shared_ptr<types::Subscriber> subscriber, logging::Logger log,
                                      std::string executable, std::chrono::nanoseconds await_first_rtp_timeout,
                                      std::shared_ptr<core::Channel<int>> port_queue) {
  return std::make_unique<defaultUDPPiper>(std::move(subscriber), std::move(log), std::move(executable),
                                           await_first_rtp_timeout, std::move(port_queue));
}

}  // namespace tarvo::kinds::gstreamer::udp_piper
