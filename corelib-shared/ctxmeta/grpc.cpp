#include "corelib-shared/ctxmeta/grpc.h"

#include <string>

namespace tarvo::ctxmeta {

bool IsValidKey(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  for (char c : key) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool IsValidValue(std::string_view key, std::string_view value) {
  if (key.ends_with("-bin")) {
    return true;
  }
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      return false;
    }
  }
  return true;
}

Status ApplyOutgoing(const Context& ctx, grpc::ClientContext& call) {
  auto md = FromOutgoingContext(ctx);
  if (!md) {
    return Ok();
  }
  for (const auto& [key, values] : md->entries()) {
    if (!IsValidKey(key)) {
      return Fail("invalid metadata key {:?}", key);
    }
    for (const auto& value : values) {
      if (!IsValidValue(key, value)) {
        return Fail("invalid value for metadata key {:?}", key);
      }
    }
  }
  for (const auto& [key, values] : md->entries()) {
    for (const auto& value : values) {
      call.AddMetadata(key, value);
    }
  }
  return Ok();
}

Context NewIncomingContext(const Context& ctx, const grpc::ServerContextBase& call) {
  Metadata::Map entries;
  for (const auto& [key, value] : call.client_metadata()) {
    entries[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  return NewIncomingContext(ctx, Metadata(entries));
}

}  // namespace tarvo::ctxmeta
