#pragma once
// Choosing the payload codec a payload travels in, and making bytes or
// payloads fit a chosen codec.
//
// The codec is named by the first value of the URI query parameter "enc",
// compared without regard to case: "CBOR" or "RAW"; anything else, an empty
// value or no "enc" at all gives JSON.
//
// Transcoding never converts between codecs: content that already fits the
// codec is kept as it is, anything else is wrapped as one value of the codec
// (a CBOR byte string, or a JSON string of the standard base64 text).

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/error.h"

namespace tarvo::codec {

// The codec the URI's "enc" query parameter names. Never fails.
const types::PayloadCodec* GetCodecFromURI(const types::TarvoURI& uri);

// The codec named by canonical URI text; fails with "failed to parse
// canonical URI: <cause>" when the text does not parse.
Result<const types::PayloadCodec*> GetCodecFromCanonicalURI(std::string_view text);

// Bytes that fit codec:
//   CBOR: bytes that are exactly one well-formed CBOR data item are returned
//         unchanged, any others as one CBOR byte string holding them;
//   JSON: bytes that are one JSON value (white space around it allowed) are
//         returned unchanged, any others as a JSON string of their base64;
//   RAW:  unchanged.
// Any other codec fails with "unknown codec".
Result<types::Bytes> TranscodeBytes(std::string_view bytes, const types::PayloadCodec* codec);

// Reads in to its end (a read failure gives "failed to read content:
// <cause>") and returns a stream over TranscodeBytes of what was read. in is
// left open.
Result<std::unique_ptr<std::istream>> Transcode(std::istream& in, const types::PayloadCodec* codec);

struct TranscodedPayload {
  types::Bytes bytes;
  // The name of the codec the bytes are in.
  std::string codec;
};

// The payload's bytes in codec; when it cannot be encoded so, its bytes in
// JSON. Fails with the JSON encoding's error when that fails too.
Result<TranscodedPayload> TranscodePayload(types::Payload& payload, const types::PayloadCodec* codec);

}  // namespace tarvo::codec
