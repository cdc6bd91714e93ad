#include "internal/gnss/receiver.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "corelib/core/backoff.h"
#include "corelib/core/retry.h"
#include "corelib/devio/net.h"
#include "corelib/devio/serial.h"
#include "corelib/strings/strings.h"
#include "internal/shared/integration/request.h"

namespace tarvo::gnss {

namespace {

Result<std::unique_ptr<devio::Stream>> OpenSerialLine(const Context& ctx, const LinkSettings& link) {
  if (link.baud <= 0 || link.baud > std::numeric_limits<unsigned>::max()) {
    return Fail("unsupported baud rate {}", link.baud);
  }
  return devio::OpenSerial(ctx, devio::SerialConfig{.path = link.address,
                                                    .baud = static_cast<unsigned>(link.baud),
                                                    .data_bits = link.data_bits,
                                                    .parity = link.parity,
                                                    .stop_bits = link.stop_bits});
}

Result<std::string> Base64Bytes(const nlohmann::json& text) {
  return strings::Base64Decode(text.get_ref<const std::string&>());
}

}  // namespace

const integration::Request& WriteRequest(bool objects_carry_message) {
  using integration::ParamType;
  // A text, or an object whose "message" is a text or a list of bytes: what
  // is neither carries nothing.
  static const integration::Request raw = integration::Request::OneValue(
      {.type = ParamType::kObject,
       .also = {ParamType::kString},
       .published = ParamType::kObject,
       .members = {{.name = "message",
                    .type = ParamType::kArray,
                    .also = {ParamType::kString},
                    .refusal = "'message' should be a base64 text or an array of byte values",
                    .items = {{.type = ParamType::kInteger,
                               .refusal = "'message' should be a base64 text or an array of byte values from 0 to 255",
                               .minimum = 0,
                               .maximum = 255}}}},
       .mistyped_is_absent = true},
      {.empty_is_read = true});
  static const integration::Request text = integration::Request::OneValue(
      {.type = ParamType::kString, .mistyped_is_absent = true}, {.empty_is_read = true});
  return objects_carry_message ? raw : text;
}

Result<std::unique_ptr<devio::Stream>> OpenLink(const Context& ctx, const LinkSettings& link) {
  switch (link.type) {
    case LinkType::kSerial:
      return OpenSerialLine(ctx, link);
    case LinkType::kUsb:
      return OpenSerialLine(ctx, LinkSettings{.type = LinkType::kUsb, .address = link.address, .baud = 9600});
    case LinkType::kTcp:
      return devio::DialTCP(ctx, link.address, devio::Family::kAny, std::chrono::milliseconds(0));
    case LinkType::kUdp:
      return devio::DialUDP(ctx, link.address, devio::Family::kAny);
    case LinkType::kNone:
      break;
  }
  return Fail("unable to open connection for unknown connection type");
}

Result<std::optional<std::string>> PayloadBytes(std::string_view payload, bool objects_carry_message) {
  auto value = WriteRequest(objects_carry_message).Decode(payload);
  if (!value) {
    return Fail(std::move(value.error()));
  }
  if (value->is_object()) {
    if (!value->contains("message")) {
      return std::optional<std::string>();
    }
    *value = std::move((*value)["message"]);
  }
  if (value->is_string()) {
    return Base64Bytes(*value);
  }
  if (value->is_array()) {
    std::string bytes;
    bytes.reserve(value->size());
    for (const auto& b : *value) {
      bytes.push_back(static_cast<char>(b.get<std::uint8_t>()));
    }
    return bytes;
  }
  return std::optional<std::string>();
}

ReceiverSession::ReceiverSession(ReceiverSettings settings, std::string id, logging::Logger log,
                                 ConsumerFactory make_consumer, Options options)
    : settings_(std::move(settings)),
      id_(std::move(id)),
      log_(std::move(log)),
      make_consumer_(std::move(make_consumer)),
      options_(options) {}

ReceiverSession::~ReceiverSession() { Stop(); }

Status ReceiverSession::Start(const Context& ctx) {
  Stop();
  task_ = std::make_unique<TaskGroup>(ctx, "gnss-link");
  return task_->spawn([this](const Context& run_ctx) { run(run_ctx); });
}

void ReceiverSession::Stop() {
  if (task_) {
    task_->stop();
    task_.reset();
  }
}

bool ReceiverSession::Connected() {
  const core::MutexLock lock(port_mu_);
  return port_ != nullptr;
}

Status ReceiverSession::Write(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<devio::Stream> port;
  {
    const core::MutexLock lock(port_mu_);
    port = port_;
  }
  if (port == nullptr) {
    return Fail("no open connection to the GNSS device");
  }
  // The deadline counts from the call: a write that waits for an earlier one
  // (itself bounded) still ends within its own time-out. The stream keeps its
  // descriptor open until this write returns, even when the run task closes
  // the link meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + options_.write_timeout;
  const core::MutexLock one_at_a_time(write_mu_);
  port->SetWriteDeadline(deadline);
  auto written = port->Write(bytes);
  if (!written) {
    return Fail(std::move(written.error()));
  }
  return Ok();
}

Status ReceiverSession::WritePayload(std::string_view payload, bool objects_carry_message) {
  auto bytes = PayloadBytes(payload, objects_carry_message);
  if (!bytes) {
    return Fail(std::move(bytes.error()), "failed to write data to port");
  }
  if (!bytes->has_value()) {
    return Ok();
  }
  const std::string& data = **bytes;
  if (auto written = Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !written) {
    return Fail(std::move(written.error()), "failed to write data to port");
  }
  return Ok();
}

void ReceiverSession::run(const Context& ctx) {
  core::Backoff backoff(kMinReopenWait, kMaxReopenWait);
  bool failed_before = false;
  while (!ctx.done()) {
    // Ends with the context alone: every failure to open is retried.
    auto opened = core::Retry(
        ctx, backoff,
        [&](const Context& attempt) {
          log_.debug("attempting to open connection...");
          return OpenLink(attempt, settings_.link);
        },
        [&](const Error& err, core::Backoff::Duration) {
          log_.debug("connection failed; backing off...");
          // The cause, once per distinct cause: a link that can never open (a
          // device that is not there, line settings the system cannot set)
          // would otherwise leave a running component and no word of why.
          if (failures_->Do(err.what())) {
            log_.warn("unable to open connection to GNSS device", {{"err", err}, {"address", settings_.link.address}});
          }
          failed_before = true;
        });
    if (!opened) {
      break;
    }
    if (failed_before) {
      log_.info("recovered", {{"address", settings_.link.address}});
      failures_->ResetAll();
      failed_before = false;
    }
    log_.debug("opened connection to GNSS device",
               {{"protocol", settings_.protocol}, {"address", settings_.link.address}});
    std::shared_ptr<devio::Stream> stream = std::move(*opened);
    {
      const core::MutexLock lock(port_mu_);
      port_ = stream;
    }
    readLoop(ctx, *stream);
    closeLink(stream);
  }
}

void ReceiverSession::readLoop(const Context& ctx, devio::Stream& stream) {
  const std::unique_ptr<FrameConsumer> consumer = make_consumer_();
  std::unique_ptr<Machine> machine;
  if (settings_.protocol == "sbf") {
    machine = std::make_unique<SeptentrioMachine>(log_, *consumer);
  } else {
    machine = std::make_unique<UbloxMachine>(log_, *consumer);
  }
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  while (!ctx.done()) {
    auto n = stream.Read(std::span(buffer));
    if (!n) {
      // A failure, or the end of the stream (a receiver that closed its TCP
      // port, an unplugged adaptor's hang-up): the link is opened again.
      if (!ctx.done()) {
        log_.debug("error occurred reading from connection", {{"err", n.error()}});
      }
      return;
    }
    machine->Process(std::span<const std::uint8_t>(buffer.data(), *n));
  }
}

void ReceiverSession::closeLink(const std::shared_ptr<devio::Stream>& stream) {
  {
    const core::MutexLock lock(port_mu_);
    port_.reset();
  }
  // The end of the run's context closes the stream by itself; a second
  // close then says so, which is no failure.
  if (auto closed = stream->Close(); !closed && !closed.error().is(devio::ErrClosed)) {
    log_.error("could not close connection", {{"id", id_}, {"err", closed.error()}});
  }
}

}  // namespace tarvo::gnss
