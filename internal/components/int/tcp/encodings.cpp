// The five encodings of a client's stream: raw packets, JSON values, JSON
// envelopes with the service "svc", and the HCBF and PWBF frames.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/devio/devio.h"
#include "corelib/strings/float_text.h"
#include "internal/components/int/tcp/component.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/tcp/envelope.h"
#include "internal/tcp/framing.h"
#include "internal/tcp/json_framer.h"
#include "internal/tcp/raw.h"

namespace tarvo::kinds::tcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What one read of a client's stream gives: bytes, or why it ended.
enum class ReadEnd { kNone, kTimeout, kStopped, kEndOfStream, kFailed };

// The context is tested first, so whatever error the socket gives after a cancel counts as a stop
// and not as a failure. ErrClosed with a live context means that this side closed the client,
// which is a stop as well.
ReadEnd Classify(const Context& ctx, const Error& err) {
  if (ctx.done()) return ReadEnd::kStopped;
  if (err.is(devio::ErrTimeout)) return ReadEnd::kTimeout;
  if (err.is(devio::ErrEndOfStream)) return ReadEnd::kEndOfStream;
  if (err.is(devio::ErrClosed)) return ReadEnd::kStopped;
  return ReadEnd::kFailed;
}

// The end of a raw or framed client's stream: the peer's close, or a failure.
void LogStreamEnd(const Tcp& c, device::Client& client, ReadEnd end, const Error& err) {
  if (end == ReadEnd::kEndOfStream) {
    c.log().info("reached EOF on incoming TCP stream", {{"remote", client.remote()}});
  } else {
    c.log().error("read from TCP failed with network error", {{"error", err}});
  }
}

// Every number of the value as a double, as the devices' JSON is read.
void NumbersAsDoubles(json& value) {
  // True for signed and unsigned integers alike, so 3 becomes 3.0. Integers beyond 2^53 are
  // rounded: 9007199254740993 becomes 9007199254740992. Object keys are left as they are.
  if (value.is_number_integer()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& member : value) NumbersAsDoubles(member);
  }
}

// ---------------------------------------------------------------------------
// RAW

class RawEncoding final : public Encoding {
 public:
  explicit RawEncoding(device::RawOptions options) : options_(options) {}

  void DefineTopics(Tcp& c) override { c.DefineTopic("raw", [&c] { return c.GenericSchema("raw"); }); }

  // Each turn of the loop publishes what is due by time, arms the read with the next deadline, and
  // publishes the packets completed by the bytes read. The packetizer is local, so bytes of
  // different clients never mix.
  void RunDecoder(const Context& ctx, Tcp& c, device::Client& client, const types::Metadata& meta) override {
    using Clock = std::chrono::steady_clock;
    device::RawPacketizer packets(options_, Clock::now(), c.log());
    const auto publish = [&](const device::RawPacketizer::Packet& packet) {
      // The packet is copied into the payload's own Bytes, so the message does not depend on the
      // packetizer's storage.
      c.Publish("raw", [&c] { return c.GenericSchema("raw"); },
                types::NewValuePayload(types::Bytes(packet.begin(), packet.end())), meta);
    };
    // ReadSize() must never exceed kMaxRawRead, since the span below is cut from this buffer
    // without a further check.
    std::vector<std::uint8_t> buffer(device::kMaxRawRead);
    while (true) {
      if (ctx.done()) {
        c.log().trace("stop received, exiting decode pump");
        return;
      }
      // Runs before Deadline() is asked, so a timeout that has already passed is dealt with first
      // and does not arm the read again.
      if (auto packet = packets.OnTime(Clock::now())) publish(*packet);
      // Read until the earliest armed deadline: no wake-up at all while
      // neither timeout can fire.
      const auto deadline = packets.Deadline();
      // Set on every turn: a deadline left from an earlier turn would otherwise still end a read
      // that now has none.
      client.stream().SetReadDeadline(deadline ? *deadline : devio::kNoDeadline);
      auto n = client.stream().Read(std::span<std::uint8_t>(buffer.data(), packets.ReadSize()));
      if (!n) {
        const ReadEnd end = Classify(ctx, n.error());
        // A timeout is no end of the stream. The loop goes round so that OnTime can give out the
        // packet that is due.
        if (end == ReadEnd::kTimeout) continue;
        if (end == ReadEnd::kStopped) {
          c.log().trace("stop received, exiting decode pump");
        } else {
          LogStreamEnd(c, client, end, n.error());
        }
        return;
      }
      // One read may complete several packets or none. The time is taken after the read, so it is
      // the arrival of the bytes and not the start of the wait.
      for (const auto& packet : packets.OnBytes(std::span<const std::uint8_t>(buffer.data(), *n), Clock::now())) {
        publish(packet);
      }
    }
  }

 private:
  const device::RawOptions options_;
};

// ---------------------------------------------------------------------------
// JSON and ENVELOPED

constexpr auto kReplyTimeout = 2s;
// Size of one read, not a limit on a value: the framer lives across reads, so a longer value is
// put together from several.
constexpr std::size_t kJsonRead = 64 * 1024;

void PublishJson(Tcp& c, const std::string& topic, json value, const types::Metadata& meta) {
  // JSON null is published as the payload's empty alternative, not as a JSON value holding null.
  types::PayloadPtr payload = value.is_null() ? types::NewValuePayload(std::monostate{})
                                              : types::NewValuePayload(types::PayloadValue(std::move(value)));
  c.Publish(topic, [&c, &topic] { return c.GenericSchema(topic); }, std::move(payload), meta);
}

class JsonEncoding final : public Encoding {
 public:
  JsonEncoding(const device::Settings& settings, bool enveloped)
      : enveloped_(enveloped), definition_required_(settings.definition_required) {
    // Worked out once for the instance. It stays empty when no definition is set or none can be
    // made from it, and the "json" topic then gets the generic schema.
    if (!settings.source_def.is_null()) source_schema_ = device::SourceDefinitionSchema(settings.source_def);
  }

  void DefineServices(const Context& ctx, Tcp& c) override {
    if (!enveloped_) return;
    // Only the enveloped mode can offer "svc", since a reply is matched to its call by the
    // transaction ID in its envelope. The handler keeps a reference to the component, not a copy.
    c.face().AddServiceDocuments(&c, "svc", schema::NewServiceRequestSchema(ctx, "svc", schema::JsonObject())->Render(),
                                 schema::NewServiceResponseSchema(ctx, "svc", schema::JsonObject())->Render(),
                                 [&c](const Context& call, std::shared_ptr<types::CallableRequest> request,
                                      types::CallableResponseQueue responses) {
                                   CallService(c, call, request, responses);
                                 });
  }

  void DefineTopics(Tcp& c) override {
    // In enveloped mode each envelope names its topic, so nothing can be advertised before a
    // client sends.
    if (enveloped_) return;
    c.DefineTopic("json", [this, &c] { return source_schema_ ? *source_schema_ : c.GenericSchema("json"); });
  }

  // Bytes go through the framer, which cuts them into whole JSON texts, and take handles each text
  // in order. The framer, the definition flag and the buffers are local because one encoding
  // object serves the readers of all clients at once.
  void RunDecoder(const Context& ctx, Tcp& c, device::Client& client, const types::Metadata& meta) override {
    device::JsonValueFramer framer;
    bool definition = definition_required_;
    std::vector<std::string> values;
    std::string buffer(kJsonRead, '\0');
    // One whole value; false when decoding ends with it.
    const auto take = [&](const std::string& text) {
      // Tested for each value, so a stop takes effect even in the middle of a read that held many
      // values.
      if (ctx.done()) {
        c.log().trace("stop received, exiting decode pump");
        return false;
      }
      auto parsed = canonical_json::Parse(text);
      // Text that does not parse ends this client's decoding; later values are not tried.
      if (!parsed) {
        c.log().warn("error reading from client connection", {{"error", parsed.error()}});
        return false;
      }
      json value = std::move(*parsed);
      NumbersAsDoubles(value);
      // With a definition required, the first value of each connection is only checked and then
      // dropped. It is not published, and the topic's schema still comes from the settings.
      if (definition) {
        definition = false;
        if (!device::SourceDefinitionSchema(value)) {
          c.log().error("error decoding initial source definition, exiting decoder loop",
                        {{"error", "not a source definition: no schema text or object"}});
          return false;
        }
        if (c.log().enabled(logging::Severity::kTrace)) {
          c.log().trace("received schema", {{"def", canonical_json::LenientDump(value)}});
        }
        return true;
      }
      if (c.log().enabled(logging::Severity::kTrace)) {
        c.log().trace("got JSON object", {{"obj", canonical_json::LenientDump(value)}, {"enveloped", enveloped_}});
      }
      if (!enveloped_) {
        PublishJson(c, "json", std::move(value), meta);
        return true;
      }
      // Service replies are looked for before ordinary envelopes. A reply goes to the hooks and is
      // never published as telemetry, even when no call waits for it any more.
      if (auto reply = device::OpenServiceEnvelope(value)) {
        c.log().trace("unpacked TCP service envelope", {{"transaction", reply->txid}, {"payload", reply->payload}});
        (void)c.hooks().Offer(*reply);
        return true;
      }
      auto envelope = device::OpenEnvelope(value);
      // A value that is no envelope is not lost: it goes out whole on the "json" topic, which in
      // this mode is advertised only when this first happens.
      if (!envelope) {
        c.log().warn("could not unpack envelope, sending as any type", {{"error", envelope.error()}});
        PublishJson(c, "json", std::move(value), meta);
        return true;
      }
      if (c.log().enabled(logging::Severity::kTrace)) {
        c.log().trace("unpacked TCP envelope",
                      {{"source", envelope->topic}, {"payload", canonical_json::LenientDump(envelope->payload)}});
      }
      PublishJson(c, envelope->topic, std::move(envelope->payload), meta);
      return true;
    };

    while (true) {
      if (ctx.done()) {
        c.log().trace("stop received, exiting decode pump");
        return;
      }
      // No deadline is set, so an idle client blocks here until bytes come or the socket is
      // closed, which ServeClient does when the context ends.
      auto n = client.stream().Read(std::span<char>(buffer.data(), buffer.size()));
      if (!n) {
        const ReadEnd end = Classify(ctx, n.error());
        if (end == ReadEnd::kStopped) {
          c.log().trace("exiting decode loop");
        } else if (end == ReadEnd::kEndOfStream) {
          // A bare number or word at the very end is whole.
          if (auto last = framer.Finish(); last && !take(*last)) return;
          c.log().info("client stream ended");
        } else {
          c.log().warn("error reading from client connection", {{"error", n.error()}});
        }
        return;
      }
      // The vector is reused between reads; emptying it keeps a text from being taken twice.
      values.clear();
      // The status is looked at only after the loop below, so values completed ahead of broken
      // text in the same read are still handled before decoding ends.
      const Status fed = framer.Feed(std::string_view(buffer.data(), *n), values);
      for (const auto& text : values) {
        if (!take(text)) return;
      }
      if (!fed) {
        c.log().warn("error reading from client connection", {{"error", fed.error()}});
        return;
      }
    }
  }

 private:
  // Serves one "svc" call: sends the request to every connected client and passes replies with its
  // transaction ID back to the caller. The first final or failed reply ends the call, whichever
  // client it came from.
  static void CallService(Tcp& c, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                          const types::CallableResponseQueue& responses) {
    const integration::ServiceCall call(ctx, request, responses);
    const std::string& txid = call.TxID();
    std::optional<std::string> payload;
    // An empty payload is encoded as absent, not as an empty string.
    if (!call.Payload().empty()) payload = call.Payload();
    const std::string envelope = device::EncodeServiceRequest(txid, payload, false);

    // Registered before the request goes out; a fast client could otherwise answer before anyone
    // listens for its transaction ID.
    auto hook = c.hooks().Add(txid);
    // Removes the hook on every way out of the function, so no return below has to do it.
    struct Unhook {
      device::ReplyHooks& hooks;
      std::shared_ptr<device::ReplyHook> hook;
      ~Unhook() { hooks.Remove(hook); }
    } const unhook{c.hooks(), hook};

    const auto table = c.clients();
    const device::SendOutcome sent = table->Broadcast(envelope);
    // A failed send ends the call at once instead of waiting out the reply timeout.
    if (!sent.ok) {
      call.Fail(sent.message);
      return;
    }
    // The limit is on the gap between replies, not on the whole call. With intermediate replies at
    // 1.5 s and 3 s, the deadline moves from 2 s to 3.5 s and then to 5 s.
    auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (true) {
      auto reply = hook->Wait(ctx, deadline);
      // Tested before the reply, so a cancel wins over a reply that arrives with it. The clients
      // are told by a request with the same transaction ID, no payload and the last argument set.
      if (ctx.done()) {
        (void)table->Broadcast(device::EncodeServiceRequest(txid, std::nullopt, true));
        call.Respond(types::CallableStatusCancelled, "context cancelled", "");
        return;
      }
      if (!reply) {
        call.Fail("timed out waiting for response");
        return;
      }
      switch (reply->status) {
        case device::ReplyStatus::kDone:
          call.Respond(types::CallableStatusSuccess, "", reply->payload);
          return;
        // Passed on with the success status like a final reply, but the call stays open for more.
        case device::ReplyStatus::kIntermediate:
          call.Respond(types::CallableStatusSuccess, "", reply->payload);
          break;
        case device::ReplyStatus::kFailed:
          call.Fail(reply->msg);
          return;
        // Nothing reaches the caller, yet the reply still renews the deadline below.
        case device::ReplyStatus::kIgnored:
          break;
      }
      deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    }
  }

  const bool enveloped_;
  const bool definition_required_;
  std::optional<std::string> source_schema_;
};

// ---------------------------------------------------------------------------
// HCBF and PWBF: parsed in the reader as the bytes are read, in order.

std::string Hex(unsigned value) { return fmt::format("{:#04x}", value); }

// Shared read loop of both frame encodings. The parser lives across reads, so a frame split
// between two of them can still be completed; on_frame runs on the client's reader, in stream
// order.
template <typename Parser, typename OnFrame>
void ReadFrames(const Context& ctx, Tcp& c, device::Client& client, OnFrame&& on_frame) {
  Parser parser;
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    auto n = client.stream().Read(std::span<std::uint8_t>(buffer));
    if (!n) {
      const ReadEnd end = Classify(ctx, n.error());
      // Covers both the end of the run and a close of this one client from our side; the context
      // tells which message fits.
      if (end == ReadEnd::kStopped) {
        c.log().info(
            ctx.done() ? "tcp stopped, closing tcp byte forwarding" : "we hung up, closing tcp byte forwarding",
            {{"remote", client.remote()}});
      } else {
        LogStreamEnd(c, client, end, n.error());
      }
      return;
    }
    // on_frame is passed as an lvalue and not forwarded, because it is needed again for the next
    // read.
    device::ParseAll(parser, std::span<const std::uint8_t>(buffer.data(), *n), on_frame);
  }
}

class HcbfEncoding final : public Encoding {
 public:
  explicit HcbfEncoding(device::AddressTable table) : table_(std::move(table)) {}

  void RunDecoder(const Context& ctx, Tcp& c, device::Client& client, const types::Metadata& meta) override {
    ReadFrames<device::HcbfParser>(ctx, c, client, [&](const device::HcbfFrame& frame) {
      // The check value is compared with one fixed constant for every frame. A mismatch drops that
      // frame only, and the stream is read on.
      if (frame.check != device::kHcbfGoodCheck) {
        // Hex pads to two digits after the prefix, so 10 is logged as 0x0a.
        c.log().debug("dropping HCBF packet with bad CRC", {{"CRC", Hex(frame.check)},
                                                            {"targetCRC", Hex(device::kHcbfGoodCheck)},
                                                            {"address", Hex(frame.address)},
                                                            {"counter", Hex(frame.counter)},
                                                            {"value", static_cast<double>(frame.value)}});
        return;
      }
      const std::string topic = device::TopicFor(table_, frame.address);
      // Plain widening of the float 0.1 would put 0.10000000149011612 into the JSON; converting by
      // the shortest text gives 0.1.
      json record = {{"address", frame.address}, {"counter", frame.counter}, {"value", strings::ShortestFloatAsDouble(frame.value)}};
      if (c.log().enabled(logging::Severity::kTrace)) {
        c.log().trace("decoding HCBF packet", {{"hcbf-msg", canonical_json::LenientDump(record)}, {"endpoint", topic}});
      }
      // The schema function holds topic by reference, which is enough because it is called, if at
      // all, before Publish returns.
      c.Publish(topic, [&c, &topic] { return Schema(c, topic); },
                types::NewValuePayload(types::PayloadValue(std::move(record))), meta);
    });
  }

  // Must list the same members as the record built in RunDecoder: further properties are not
  // allowed, so a new member there needs one here.
  static std::string Schema(const Tcp& c, const std::string& topic) {
    const auto root = schema::JsonObject()
                          .WithProperty("address", schema::JsonInt())
                          .WithProperty("counter", schema::JsonInt())
                          .WithProperty("value", schema::JsonNum())
                          .WithAdditionalPropertiesAllowed(false);
    return schema::NewTelemetrySchema(c.creation(), topic, root)->Render();
  }

 private:
  // Read by all client readers at once without a lock, so it must stay unchanged after
  // construction.
  const device::AddressTable table_;
};

class PwbfEncoding final : public Encoding {
 public:
  explicit PwbfEncoding(device::AddressTable table) : table_(std::move(table)) {}

  void RunDecoder(const Context& ctx, Tcp& c, device::Client& client, const types::Metadata& meta) override {
    ReadFrames<device::PwbfParser>(ctx, c, client, [&](const device::PwbfFrame& frame) {
      const std::string topic = device::TopicFor(table_, frame.address);
      // The time is nested under "timestamp" as two separate numbers, just as the frame gives
      // them; they are not joined into one value.
      json record = {{"timestamp", {{"hours", frame.hours}, {"microseconds", frame.microseconds}}},
                     {"value", strings::ShortestFloatAsDouble(frame.value)}};
      if (c.log().enabled(logging::Severity::kTrace)) {
        c.log().trace("decoding PWBF packet", {{"pwbf-msg", canonical_json::LenientDump(record)}, {"endpoint", topic}});
      }
      c.Publish(topic, [&c, &topic] { return Schema(c, topic); },
                types::NewValuePayload(types::PayloadValue(std::move(record))), meta);
    });
  }

  static std::string Schema(const Tcp& c, const std::string& topic) {
    const auto timestamp =
        schema::JsonObject().WithProperty("hours", schema::JsonInt()).WithProperty("microseconds", schema::JsonInt());
    // The ban on further properties is set on the root only; the nested timestamp object keeps the
    // builder's default.
    const auto root = schema::JsonObject()
                          .WithProperty("timestamp", timestamp)
                          .WithProperty("value", schema::JsonNum())
                          .WithAdditionalPropertiesAllowed(false);
    return schema::NewTelemetrySchema(c.creation(), topic, root)->Render();
  }

 private:
  const device::AddressTable table_;
};

}  // namespace

// Each payload type needs a case here, because Run uses the result without a null test. The switch
// has no default, so compilers can warn about an enumerator left out.
std::unique_ptr<Encoding> NewEncoding(const device::Settings& settings) {
  switch (settings.type) {
    case device::PayloadType::kRaw:
      return std::make_unique<RawEncoding>(device::RawOptions{
          .packet_bytes = settings.packet_bytes, .tx_timeout = settings.tx_timeout, .rx_timeout = settings.rx_timeout});
    case device::PayloadType::kJson:
      // Both JSON modes share one class; the flag decides whether values are opened as envelopes
      // and whether "svc" exists.
      return std::make_unique<JsonEncoding>(settings, false);
    case device::PayloadType::kEnveloped:
      return std::make_unique<JsonEncoding>(settings, true);
    case device::PayloadType::kHcbf:
      return std::make_unique<HcbfEncoding>(settings.hcbf_addresses);
    case device::PayloadType::kPwbf:
      return std::make_unique<PwbfEncoding>(settings.pwbf_addresses);
  }
  return nullptr;
}

}  // namespace tarvo::kinds::tcp
