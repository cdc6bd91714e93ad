// Fuzz target: RTP packets from arbitrary bytes, their grouping into access
// units, and packets read back from decoded JSON.
//
// The first byte picks the mode. Even: the rest is a stream of packets, each
// after a 16-bit big-endian length (the framing of RTP over TCP), parsed,
// written again and grouped. Odd: the rest is JSON text read back into
// packets. Any crash, sanitizer report or broken invariant (a fatal fault) is a
// finding.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/fatal.h"
#include "internal/shared/message-types/rtp/publisher_internal.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/message-types/rtp/wire.h"
#include "internal/shared/message-types/rtp/wire_internal.h"

namespace {

using namespace tarvo;

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

// The packet's bytes without regard to the length of its padding, which the
// telemetry form does not carry.
std::string WireForm(rtp::WirePacket p) {
  p.padding_size = 0;
  auto bytes = rtp::MarshalRTP(p);
  Check(bytes.has_value());
  return *bytes;
}

void ExercisePacket(std::string_view bytes, rtp::internal::AccessUnitAssembler& assembler, std::size_t& markers) {
  auto parsed = rtp::ParseRTP(bytes);
  // ParseRTP reads a packet as GStreamer's parse does, with or without it.
  auto reference = rtp::internal::ParseRTPWithGStreamer(bytes);
  Check(parsed.has_value() == reference.has_value());
  if (!parsed) {
    return;
  }
  Check(parsed->payload == reference->payload && parsed->padding_size == reference->padding_size &&
        WireForm(*parsed) == WireForm(*reference));
  // A parsed packet holds one extension per id.
  Check(!parsed->header.extension || parsed->header.GetExtensionIDs().size() == parsed->header.extensions.size());
  // What parses can be written, and writing is a fixed point. Written again,
  // a packet is no longer than it came, but for the byte of a padding count
  // of 0, which is written as 1.
  auto written = rtp::MarshalRTP(*parsed);
  Check(written.has_value());
  Check(written->size() <= bytes.size() + 1);
  auto again = rtp::ParseRTP(*written);
  Check(again.has_value());
  auto rewritten = rtp::MarshalRTP(*again);
  Check(rewritten.has_value() && *rewritten == *written);

  // The telemetry form carries the packet whole.
  const rtp::Packet record = rtp::FromLibraryRTP(*parsed);
  auto back = rtp::ToLibraryRTP(&record);
  Check(back.has_value());
  Check(WireForm(*back) == WireForm(*parsed));

  markers += parsed->header.marker ? 1 : 0;
  assembler.Take(std::make_shared<const rtp::WirePacket>(std::move(*parsed)));
  Check(assembler.pending() <= rtp::internal::kMaxAccessUnitPackets);
  Check(assembler.access_units() == markers);
}

void ExerciseStream(std::string_view data) {
  std::size_t units = 0;
  std::size_t markers = 0;
  rtp::internal::AccessUnitAssembler assembler(
      "t", "H264",
      [&units](const std::string& topic, types::TelemetryMessagePtr message) {
        Check(topic == "t");
        Check(message->Meta().at("mimetype") == "rtp.v0");
        auto value = message->Payload()->Value();
        Check(value.has_value());
        const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
        Check(object != nullptr);
        const auto* unit = dynamic_cast<const rtp::Payload*>(object->get());
        Check(unit != nullptr && !unit->Packets().empty());
        Check(unit->Packets().size() <= rtp::internal::kMaxAccessUnitPackets + 1);
        Check(unit->Packets().back()->header.marker);
        // Every so often, the unit's JSON form read back gives its packets.
        if (units++ % 16 == 0) {
          auto text = unit->MarshalJSON();
          Check(text.has_value());
          Check(unit->MarshalCBOR().has_value());
          auto packets = rtp::PayloadFromInterface(types::PayloadValue(nlohmann::json::parse(*text)));
          Check(packets.has_value() && packets->size() == unit->Packets().size());
          for (std::size_t i = 0; i < packets->size(); ++i) {
            Check(WireForm(*(*packets)[i]) == WireForm(*unit->Packets()[i]));
          }
        }
      },
      logging::Nop());
  std::size_t pos = 0;
  while (pos + 2 <= data.size()) {
    const std::size_t len = (static_cast<std::uint8_t>(data[pos]) << 8) | static_cast<std::uint8_t>(data[pos + 1]);
    pos += 2;
    const std::string_view packet = data.substr(pos, len);  // the last one may be cut short
    ExercisePacket(packet, assembler, markers);
    pos += packet.size();
  }
  Check(units == markers);
}

void ExerciseJSON(std::string_view text) {
  types::PayloadValue value;
  if (!types::JSONPayloadCodec->Unmarshal(text, &value)) {
    return;
  }
  auto packets = rtp::PayloadFromInterface(value);
  if (!packets) {
    return;
  }
  for (const auto& p : *packets) {
    Check(p != nullptr);
    if (auto bytes = rtp::MarshalRTP(*p); bytes && p->header.version == 2) {
      Check(rtp::ParseRTP(*bytes).has_value());
    }
  }
  Check(rtp::Payload(*packets).MarshalJSON().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    ExerciseStream(rest);
  } else {
    ExerciseJSON(rest);
  }
  return 0;
}
