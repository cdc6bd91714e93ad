#include "internal/dji/shared/payload_log.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::dji::shared {
namespace {

constexpr std::string_view kUrlMask = "xxxxx";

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
  } else if (value.is_string()) {
    const auto& text = value.template get_ref<const std::string&>();
    if (text.find("://") != std::string::npos) {
      value = MaskStreamUrl(text);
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

std::string MaskStreamUrl(std::string_view u) {
  std::string out;
  // The user information sits between the scheme and the host.
  const auto scheme = u.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t start = scheme + 3;
    const auto end = u.find_first_of("/?#", start);
    const std::string_view authority = u.substr(start, end == std::string_view::npos ? u.npos : end - start);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append(u.substr(0, start)).append(kUrlMask);
      u.remove_prefix(start + at);
    }
  }
  const auto q = u.find('?');
  if (q == std::string_view::npos) {
    out.append(u);
    return out;
  }
  out.append(u.substr(0, q + 1));
  std::string_view rest = u.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::string_view key = pair.substr(0, pair.find('='));
    out += first ? "" : "&";
    first = false;
    if (key == "auth" || key == "user" || key == "pass") {
      out.append(key).append("=").append(kUrlMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  return out;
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
