/*
 * Converts RTP packets between wire structs and telemetry records, and lists of them to JSON or
 * CBOR and back. Going out, Payload hands its packets to PayloadTree, which takes each present one
 * through FromLibraryRTP and PacketTree; the tree type decides member order and ByteForm how bytes
 * are held. Coming in, PayloadFromInterface gives each object to PacketFromObject, which fills a
 * wire packet directly, without a Packet in between. A wrong container or byte field fails the
 * call, while a badly typed header number or flag does not. Wherever a wire packet is built,
 * extensions go in last.
 */
#include "internal/shared/message-types/rtp/rtp.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control_json.h"
#include "internal/shared/message-types/value_type_name.h"

namespace tarvo::rtp {

namespace {

using json = nlohmann::json;

using ordered_json = nlohmann::ordered_json;

// How byte fields are written: base64 text in JSON, byte strings in CBOR.
enum class ByteForm { kBase64, kBinary };

template <class Tree>
Tree BytesValue(std::string_view bytes, ByteForm form) {
  if (form == ByteForm::kBase64) {
    return Tree(types::internal::EncodeBase64(bytes));
  }
  // A string node would be written to CBOR as text, so raw bytes need an explicit binary node. For
  // "hi" this holds 0x68 0x69, where the other branch gives "aGk=".
  return Tree::binary(typename Tree::binary_t::container_type(bytes.begin(), bytes.end()));
}

// One Packet as a tree of the given type. With ordered_json the members keep
// the record's field order, which is what readers of the JSON and CBOR forms
// get; with json (sorted members) it is the generic value.
template <class Tree>
Tree PacketTree(const Packet& p, ByteForm form) {
  Tree out = Tree::object();
  if (p.Header) {
    const auto& h = *p.Header;
    // Starting from array() makes an empty list come out as [], since a default-constructed tree
    // would be null.
    Tree csrc = Tree::array();
    for (const std::uint32_t c : h.CSRC) {
      csrc.push_back(c);
    }
    Tree extensions = Tree::array();
    for (const auto& ext : h.Extensions) {
      Tree e = Tree::object();
      e["id"] = ext.ID;
      e["payload"] = BytesValue<Tree>(ext.Payload, form);
      extensions.push_back(std::move(e));
    }
    Tree header = Tree::object();
    // With ordered_json the order of these assignments is the order in the output, so moving a
    // line changes the encoded bytes.
    header["version"] = h.Version;
    header["padding"] = h.Padding;
    header["extension"] = h.Extension;
    header["marker"] = h.Marker;
    header["payloadOffset"] = 0;
    header["payloadType"] = h.PayloadType;
    header["sequenceNumber"] = h.SequenceNumber;
    header["timestamp"] = h.Timestamp;
    header["ssrc"] = h.SSRC;
    header["csrc"] = std::move(csrc);
    header["extensionProfile"] = h.ExtensionProfile;
    header["extensions"] = std::move(extensions);
    out["header"] = std::move(header);
  } else {
    out["header"] = nullptr;
  }
  out["payload"] = BytesValue<Tree>(p.Payload, form);
  return out;
}

// The packets of an access unit as an array of Packet trees; a missing
// packet is null.
template <class Tree>
Tree PayloadTree(const std::vector<WirePacketPtr>& packets, ByteForm form) {
  Tree out = Tree::array();
  for (const auto& p : packets) {
    out.push_back(p ? PacketTree<Tree>(FromLibraryRTP(*p), form) : Tree(nullptr));
  }
  return out;
}

using message_types::ValueTypeName;

// A decoded number as the unsigned type T, the fraction dropped; none when
// the value is not a number, not finite or outside T's range.
template <class T>
std::optional<T> Number(const json& v) {
  // The range test comes before the narrowing cast, so 300 read as a uint8_t gives none and does
  // not wrap to 44.
  constexpr auto kMax = std::numeric_limits<T>::max();
  // is_number_integer() is also true for unsigned values, so this test has to come first for large
  // ones to be read as unsigned.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= kMax ? std::optional<T>(static_cast<T>(u)) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 && static_cast<std::uint64_t>(i) <= kMax ? std::optional<T>(static_cast<T>(i)) : std::nullopt;
  }
  if (v.is_number_float()) {
    // Truncating before the range check lets 255.7 pass as 255 and -0.5 as 0 for a uint8_t. The
    // check must precede the cast, because converting an out-of-range double to an integer is
    // undefined.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMax)) {
      return std::nullopt;
    }
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// An absent key leaves the field alone, but a present value that Number refuses sets it to 0.
template <class T>
void ReadNumber(const json& obj, const char* key, T& field) {
  if (auto it = obj.find(key); it != obj.end()) {
    field = Number<T>(*it).value_or(0);
  }
}

// Unlike ReadNumber, a value of the wrong type leaves the field as it was; 1 or "yes" does not
// count as true.
void ReadBool(const json& obj, const char* key, bool& field) {
  if (auto it = obj.find(key); it != obj.end() && it->is_boolean()) {
    field = it->get<bool>();
  }
}

// The bytes of a "payload" entry: absent or null is empty, text is base64.
Result<std::string> PayloadBytes(const json& obj) {
  auto it = obj.find("payload");
  if (it == obj.end() || it->is_null()) {
    return std::string();
  }
  // Other types are an error here, not skipped as in the header fields. Extensions use this
  // function too, so the message is the same for a packet's payload and an extension's.
  if (!it->is_string()) {
    return Fail("payload is not a string: {}", it->type_name());
  }
  return types::internal::DecodeBase64(it->get_ref<const std::string&>());
}

// The payload is read first, so its error wins when the header is bad as well. A missing or null
// header is no error and leaves the header at its defaults.
Result<WirePacketPtr> PacketFromObject(const json& obj) {
  auto packet = std::make_shared<WirePacket>();
  auto payload = PayloadBytes(obj);
  if (!payload) {
    return std::unexpected(payload.error());
  }
  packet->payload = std::move(*payload);

  auto header = obj.find("header");
  if (header == obj.end() || header->is_null()) {
    return packet;
  }
  if (!header->is_object()) {
    return Fail("header is not an object: {}", header->type_name());
  }
  WireHeader& h = packet->header;
  ReadNumber(*header, "version", h.version);
  ReadBool(*header, "padding", h.padding);
  ReadBool(*header, "extension", h.extension);
  ReadBool(*header, "marker", h.marker);
  ReadNumber(*header, "payloadType", h.payload_type);
  ReadNumber(*header, "sequenceNumber", h.sequence_number);
  ReadNumber(*header, "timestamp", h.timestamp);
  ReadNumber(*header, "ssrc", h.ssrc);
  ReadNumber(*header, "extensionProfile", h.extension_profile);
  // Entries that are not valid numbers are dropped, so the list can get shorter: [1, "two", 3.5,
  // -4, null] becomes {1, 3}. A csrc that is not an array is ignored, whereas extensions of the
  // wrong type fail the packet.
  if (auto csrc = header->find("csrc"); csrc != header->end() && csrc->is_array()) {
    for (const auto& c : *csrc) {
      if (auto n = Number<std::uint32_t>(c)) {
        h.csrc.push_back(*n);
      }
    }
  }

  auto extensions = header->find("extensions");
  if (extensions == header->end() || extensions->is_null()) {
    return packet;
  }
  if (!extensions->is_array()) {
    return Fail("extensions is not an array: {}", extensions->type_name());
  }
  struct Pending {
    std::uint8_t id;
    std::string payload;
  };
  std::vector<Pending> pending;
  for (const auto& ext : *extensions) {
    if (!ext.is_object()) {
      continue;
    }
    auto id_entry = ext.find("id");
    if (id_entry == ext.end()) {
      continue;
    }
    // An entry without a usable id is skipped before its payload is looked at, so bad base64 there
    // does no harm.
    auto id = Number<std::uint8_t>(*id_entry);
    if (!id) {
      continue;
    }
    // Decoding happens before SetExtension judges the fit, so bad base64 fails the packet even
    // under an id that would have been left out.
    auto bytes = PayloadBytes(ext);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    pending.push_back({*id, std::move(*bytes)});
  }
  // The extension flag and profile must already be read, as they bear on what SetExtension
  // accepts. With the flag clear, the first extension that is set turns it on.
  for (const auto& ext : pending) {
    (void)h.SetExtension(ext.id, ext.payload);  // an extension that does not fit is left out
  }
  return packet;
}

}  // namespace

Packet FromLibraryRTP(const WirePacket& packet) {
  const WireHeader& w = packet.header;
  Header h;
  h.Version = w.version;
  // Only the padding flag is carried over; the wire packet's padding_size has no place in the
  // record.
  h.Padding = w.padding;
  h.Extension = w.extension;
  h.Marker = w.marker;
  h.PayloadType = w.payload_type;
  h.SequenceNumber = w.sequence_number;
  h.Timestamp = w.timestamp;
  h.SSRC = w.ssrc;
  h.CSRC = w.csrc;
  h.ExtensionProfile = w.extension_profile;
  // Copying extensions while the bit is clear would make ToLibraryRTP turn the bit on when it sets
  // them.
  if (w.extension) {
    for (const std::uint8_t id : w.GetExtensionIDs()) {
      // The dereference relies on the id having just come from GetExtensionIDs. For ids 3, 1, 3
      // this runs twice, and 3 gets the payload of its first entry.
      h.Extensions.push_back({id, std::string(*w.GetExtension(id))});
    }
  }
  return Packet{std::move(h), packet.payload};
}

std::optional<WirePacket> ToLibraryRTP(const Packet* packet) {
  if (packet == nullptr) {
    return std::nullopt;
  }
  WirePacket out;
  out.payload = packet->Payload;
  if (!packet->Header) {
    return out;
  }
  const Header& h = *packet->Header;
  WireHeader& w = out.header;
  w.version = h.Version;
  w.padding = h.Padding;
  w.extension = h.Extension;
  w.marker = h.Marker;
  w.payload_type = h.PayloadType;
  w.sequence_number = h.SequenceNumber;
  w.timestamp = h.Timestamp;
  w.ssrc = h.SSRC;
  w.csrc = h.CSRC;
  w.extension_profile = h.ExtensionProfile;
  for (const auto& ext : h.Extensions) {
    (void)w.SetExtension(ext.ID, ext.Payload);  // an extension that does not fit is left out
  }
  return out;
}

std::vector<Packet> Payload::ToPackets() const {
  std::vector<Packet> out;
  out.reserve(packets_.size());
  for (const auto& p : packets_) {
    // A missing packet becomes an empty record, so indexes still match Packets().
    out.push_back(p ? FromLibraryRTP(*p) : Packet{});
  }
  return out;
}

// The byte fields are binary nodes, which PayloadBytes refuses; PayloadFromInterface reads the
// base64 form instead.
Result<nlohmann::json> Payload::ToJSONValue() const {
  return PayloadTree<json>(packets_, ByteForm::kBinary);
}

Result<types::Bytes> Payload::MarshalJSON() const {
  // Exceptions from building or dumping the tree become an error Result, so callers have one
  // failure path.
  try {
    return PayloadTree<ordered_json>(packets_, ByteForm::kBase64).dump();
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
}

Result<types::Bytes> Payload::MarshalCBOR() const {
  try {
    const std::vector<std::uint8_t> bytes =
        ordered_json::to_cbor(PayloadTree<ordered_json>(packets_, ByteForm::kBinary));
    return types::Bytes(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
}

Result<std::vector<WirePacketPtr>> PayloadFromInterface(const types::PayloadValue& value) {
  std::vector<WirePacketPtr> out;
  if (std::holds_alternative<std::monostate>(value)) {
    return out;
  }
  const json* tree = std::get_if<json>(&value);
  if (tree == nullptr || !(tree->is_null() || tree->is_object() || tree->is_array())) {
    return Fail("payload is not a slice or object: {}", ValueTypeName(value));
  }
  if (tree->is_null()) {
    return out;
  }
  if (tree->is_object()) {
    // A lone object's error is passed on unchanged, while a list element's gets its index in
    // front, as in "payload element 1: payload is not a string: number".
    auto packet = PacketFromObject(*tree);
    if (!packet) {
      return std::unexpected(packet.error());
    }
    out.push_back(std::move(*packet));
    return out;
  }
  out.reserve(tree->size());
  std::size_t index = 0;
  for (const auto& element : *tree) {
    // Null is refused here, although a null in place of the whole list means no packets. The first
    // bad element ends the call, and no partial list is returned.
    if (!element.is_object()) {
      return Fail("payload element {} is not an object: {}", index, element.type_name());
    }
    auto packet = PacketFromObject(element);
    if (!packet) {
      return Fail(packet.error(), "payload element {}", index);
    }
    out.push_back(std::move(*packet));
    ++index;
  }
  return out;
}

}  // namespace tarvo::rtp
