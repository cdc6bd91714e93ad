#include "internal/shared/codec/codec.h"

#include <nlohmann/json.hpp>  // PayloadValue holds the complete tree type
#include <sstream>
#include <utility>

#include "corelib/cbor/cbor.h"
#include "corelib/strings/strings.h"

namespace tarvo::codec {

const types::PayloadCodec* GetCodecFromURI(const types::TarvoURI& uri) {
  if (!uri.Query) {
    return types::JSONPayloadCodec;
  }
  const auto it = uri.Query->find("enc");
  if (it == uri.Query->end() || it->second.empty()) {
    return types::JSONPayloadCodec;
  }
  const std::string& enc = it->second.front();
  if (strings::EqualFold(enc, types::CBORPayloadCodec->Name())) {
    return types::CBORPayloadCodec;
  }
  if (strings::EqualFold(enc, types::RawPayloadCodec->Name())) {
    return types::RawPayloadCodec;
  }
  return types::JSONPayloadCodec;
}

Result<const types::PayloadCodec*> GetCodecFromCanonicalURI(std::string_view text) {
  auto uri = types::NewTarvoURIBuilder()->FromCanonical(text);
  if (!uri) {
    return Fail(std::move(uri.error()), "failed to parse canonical URI");
  }
  return GetCodecFromURI(*uri);
}

Result<types::Bytes> TranscodeBytes(std::string_view bytes, const types::PayloadCodec* codec) {
  if (codec == types::CBORPayloadCodec) {
    if (cbor::IsWellFormed(bytes)) {
      return types::Bytes(bytes);
    }
    return codec->Marshal(types::Bytes(bytes));
  }
  if (codec == types::JSONPayloadCodec) {
    if (types::IsJSON(bytes)) {
      return types::Bytes(bytes);
    }
    return codec->Marshal(types::Bytes(bytes));
  }
  if (codec == types::RawPayloadCodec) {
    return types::Bytes(bytes);
  }
  return Fail("unknown codec");
}

Result<std::unique_ptr<std::istream>> Transcode(std::istream& in, const types::PayloadCodec* codec) {
  types::Bytes content;
  char buffer[16 * 1024];
  try {
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
  } catch (const std::exception& e) {
    // A stream that throws on failbit throws at its end too; only a stream
    // that did not reach its end, or broke, failed.
    if (in.bad() || !in.eof()) {
      return Fail(Error(e.what()), "failed to read content");
    }
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || !in.eof()) {
    return Fail(Error("the stream stopped before its end"), "failed to read content");
  }
  auto out = TranscodeBytes(content, codec);
  if (!out) {
    return std::unexpected(std::move(out.error()));
  }
  return std::make_unique<std::istringstream>(std::move(*out));
}

Result<TranscodedPayload> TranscodePayload(types::Payload& payload, const types::PayloadCodec* codec) {
  if (codec != nullptr) {
    if (auto bytes = payload.Bytes(codec)) {
      return TranscodedPayload{std::move(*bytes), std::string(codec->Name())};
    }
  }
  auto bytes = payload.Bytes(types::JSONPayloadCodec);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return TranscodedPayload{std::move(*bytes), std::string(types::JSONPayloadCodec->Name())};
}

}  // namespace tarvo::codec
