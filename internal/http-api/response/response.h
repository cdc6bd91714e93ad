// The record in which the HTTP API component carries an HTTP body that it
// publishes or returns: the body and its media type, encoded on demand by the
// codec the receiver wants. A JSON body stays JSON and a CBOR body stays
// CBOR; text becomes a JSON string, anything else base64 text in JSON and a
// byte string in CBOR; RAW is always the body itself.
#pragma once

#include <memory>
#include <string>

#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/http/client.h"

namespace tarvo::http_api::response {

class httpResponse final : public types::PayloadObject, public types::OrderedEncoder, public types::Marshaler {
 public:
  httpResponse(std::string mediatype, std::string body) : mediatype_(std::move(mediatype)), body_(std::move(body)) {}

  // Lower case, without parameters; empty when the headers give none that
  // parses.
  const std::string& mediatype() const { return mediatype_; }
  const std::string& body() const { return body_; }

  // The body's JSON text by the record's rules, as it stands (not checked).
  Result<types::Bytes> MarshalJSON() const;
  Result<types::Bytes> MarshalCBOR() const;
  Result<types::Bytes> MarshalRaw() const override { return body_; }

  // What the payload codecs call: the JSON text checked, made compact and
  // with "<", ">", "&", U+2028 and U+2029 escaped, as every JSON payload is
  // written; the CBOR bytes as they are.
  Result<types::Bytes> EncodeOrderedJSON() const override;
  Result<types::Bytes> EncodeOrderedCBOR() const override { return MarshalCBOR(); }
  Result<nlohmann::json> ToJSONValue() const override;

 private:
  const std::string mediatype_;
  const std::string body_;
};

// A record of the body with the media type of the header's first
// "Content-Type" value. Never fails: a value without a usable type, or one
// that names a parameter twice, gives an empty media type.
std::shared_ptr<const httpResponse> NewHTTPResponse(const http::Header& header, std::string body);

// The status line of a response as failure texts show it: the code and its
// standard reason phrase ("404 Not Found"); the code alone for a code
// without one.
std::string StatusLine(int code);

}  // namespace tarvo::http_api::response
