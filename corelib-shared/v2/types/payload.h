#pragma once
// Telemetry payloads: one value and the encodings made of it.
//
// A payload holds a value, or bytes already encoded by a codec, or both. Each
// codec's encoding is made at most once and cached, so a value sent to
// destinations that want different encodings is encoded once per codec, and
// bytes received encoded are decoded only when someone asks for the value:
//
//   auto p = NewValuePayload(nlohmann::json{{"speed", 1.5}});
//   Result<Bytes> json = p->Bytes(JSONPayloadCodec);   // {"speed":1.5}
//   Result<Bytes> cbor = p->Bytes(CBORPayloadCodec);   // a1 65 ... f9 3e 00
//
//   auto q = NewEncodedPayload(received, JSONPayloadCodec);
//   Result<PayloadValuePtr> v = q->Value();            // decoded on first use
//
// Codecs: "JSON" (JSON text; byte strings as standard base64 text), "CBOR"
// (RFC 8949; byte strings as CBOR byte strings) and "RAW" (the bytes
// themselves, for byte-string values and values that implement Marshaler).
// Decoding JSON or CBOR gives the generic form, an nlohmann::json tree: a
// JSON number without fraction or exponent becomes an integer, any other
// number a double; CBOR tags are dropped. RAW cannot decode into the generic
// form, so a payload that holds only RAW bytes has no value, although its
// RAW bytes are always available.
//
// All operations of a payload are safe to call from several threads at once:
// each payload has one mutex, held for the whole of Bytes, Value and Codecs,
// encoding or decoding included.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/core/error.h"

namespace tarvo::types {

// A byte string. Bytes above 0x7f are negative chars: read a byte's value as
// static_cast<unsigned char>.
using Bytes = std::string;

// The kind of every payload failure. The error's message is the whole text
// ("invalid codec argument", "dynamicPayload.Bytes(): <cause>", ...).
extern const ErrorKind ErrPayload;
Error PayloadError(std::string text);

// A value that can travel as raw bytes (media packets, video fragments).
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<Bytes> MarshalRaw() const = 0;
};

// A target that can be filled from raw bytes.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Status UnmarshalRaw(std::string_view bytes) = 0;
};

// An in-process value with a structured form, such as a media payload. Its
// JSON and CBOR encodings and its value hash are made from ToJSONValue; a
// class that also implements Marshaler can travel as RAW, and one that
// implements OrderedEncoder gives its JSON and CBOR encodings itself.
class PayloadObject {
 public:
  virtual ~PayloadObject() = default;
  virtual Result<nlohmann::json> ToJSONValue() const = 0;
};

// A PayloadObject whose records have a fixed member order that their readers
// expect (the generic tree of ToJSONValue sorts members by name). The JSON
// and CBOR codecs encode such an object with these in place of its tree.
class OrderedEncoder {
 public:
  virtual ~OrderedEncoder() = default;
  virtual Result<Bytes> EncodeOrderedJSON() const = 0;
  virtual Result<Bytes> EncodeOrderedCBOR() const = 0;
};

// Any value: nothing, a generic tree, a byte string or an object. Code that
// makes or inspects values includes <nlohmann/json.hpp>; this header only
// declares the tree type. A std::string is the byte string; text goes in as a
// tree (json("text")).
using PayloadValue = std::variant<std::monostate, nlohmann::json, Bytes, std::shared_ptr<const PayloadObject>>;
// Values are shared, never copied, once a payload holds them.
using PayloadValuePtr = std::shared_ptr<const PayloadValue>;

// Where Unmarshal puts what it decodes: a slot that accepts any value, a byte
// string, or an Unmarshaler.
using UnmarshalTarget = std::variant<PayloadValue*, Bytes*, Unmarshaler*>;

// One encoding of payload values. Codecs hold no state; two codecs are the
// same codec when they are the same object.
class PayloadCodec {
 public:
  virtual ~PayloadCodec() = default;
  virtual Result<Bytes> Marshal(const PayloadValue& value) const = 0;
  virtual std::string_view Name() const = 0;
  virtual Status Unmarshal(std::string_view bytes, UnmarshalTarget target) const = 0;
};

// The three process-wide codecs: "JSON", "CBOR" and "RAW".
extern const PayloadCodec* const JSONPayloadCodec;
extern const PayloadCodec* const CBORPayloadCodec;
extern const PayloadCodec* const RawPayloadCodec;

class Payload {
 public:
  virtual ~Payload() = default;
  // The content encoded by codec, a fresh copy the caller may change. A null
  // codec fails with "invalid codec argument".
  virtual Result<types::Bytes> Bytes(const PayloadCodec* codec) = 0;
  // The names of the codecs whose encoding is held, in no fixed order.
  virtual std::vector<std::string> Codecs() = 0;
  // The decoded value, shared with the payload (never null on success; the
  // payload without content gives std::monostate).
  virtual Result<PayloadValuePtr> Value() = 0;
};

using PayloadPtr = std::shared_ptr<Payload>;

// A payload of bytes already encoded by codec (kept as they are, not
// decoded); empty bytes or a null codec give a payload without content.
PayloadPtr NewEncodedPayload(types::Bytes bytes, const PayloadCodec* codec);
// A payload holding value, encoded on demand. std::monostate holds nothing:
// such a payload has no value and no encoding.
PayloadPtr NewValuePayload(PayloadValue value);
// True for the payload without content (what a message made without a
// payload, or from empty bytes, holds): its Value is std::monostate, its
// Bytes are empty for every codec.
bool IsNilPayload(const Payload& payload);

// True when bytes are exactly one JSON value, white space around it allowed:
// what the JSON codec decodes.
bool IsJSON(std::string_view bytes);

// The codec named exactly (case-sensitive) "JSON", "CBOR" or "RAW"; any other
// name, the empty one included, gives the JSON codec.
const PayloadCodec* GetCodecByName(std::string_view name);

// The metadata form of a time: lower-case hexadecimal of its Unix time in
// nanoseconds, with a leading "-" before 1970.
std::string FromTimestamp(time::TimePoint t);

// The media codec name of a MIME type ("video/h264" gives "H264"), matched
// without regard to case; unknown types fail with "unknown mimetype: <type>".
Result<std::string> CodecFromMimeType(std::string_view mime_type);

}  // namespace tarvo::types
