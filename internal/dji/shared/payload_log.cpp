#include "internal/dji/shared/payload_log.h"

#include <array>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::dji::shared {
namespace {

constexpr std::array<std::string_view, 7> kSecretKeys = {
    "device_secret", "nonce", "password", "secret", "token", "access_key_secret", "security_token"};

template <class Json>
void Redact(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (IsSecretKey(it.key())) {
        it.value() = "***";
      } else {
        Redact(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) {
      Redact(item);
    }
  }
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  for (const std::string_view secret : kSecretKeys) {
    if (key == secret) {
      return true;
    }
  }
  return false;
}

bool WithinNesting(std::string_view json, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return false;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<std::string> RedactForLog(std::string_view payload) {
  if (!WithinNesting(payload)) {
    return std::nullopt;
  }
  // Member order is kept so that the record reads as the payload did.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  Redact(value);
  return canonical_json::LenientDump(value);
}

}  // namespace tarvo::dji::shared
