#include "internal/config/internal/backend/tree.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"

namespace tarvo::config::backend::tree {

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  if (key.empty()) {
    return parts;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

const json* Find(const json& root, std::string_view key) {
  const json* at = &root;
  for (const std::string& member : SplitKey(key)) {
    if (!at->is_object()) {
      return nullptr;
    }
    auto it = at->find(member);
    if (it == at->end()) {
      return nullptr;
    }
    at = &*it;
  }
  return at;
}

void Merge(json& dst, const json& src) {
  // Iterative, so that no depth of nesting can exhaust the stack. A member
  // pushed here stays valid while others are added: objects are maps.
  std::vector<std::pair<json*, const json*>> pending{{&dst, &src}};
  while (!pending.empty()) {
    auto [to, from] = pending.back();
    pending.pop_back();
    if (!to->is_object() || !from->is_object()) {
      *to = *from;
      continue;
    }
    for (auto it = from->begin(); it != from->end(); ++it) {
      auto existing = to->find(it.key());
      if (existing == to->end()) {
        (*to)[it.key()] = it.value();
      } else {
        pending.emplace_back(&*existing, &it.value());
      }
    }
  }
}

void Put(json& root, std::string_view key, json value, bool merge) {
  const std::vector<std::string> parts = SplitKey(key);
  if (parts.empty()) {
    if (!value.is_object()) {
      return;
    }
    if (merge && root.is_object()) {
      Merge(root, value);
    } else {
      root = std::move(value);
    }
    return;
  }
  if (!root.is_object()) {
    root = json::object();
  }
  json* at = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    json& next = (*at)[parts[i]];
    if (!next.is_object()) {
      next = json::object();
    }
    at = &next;
  }
  json& slot = (*at)[parts.back()];
  if (merge && slot.is_object() && value.is_object()) {
    Merge(slot, value);
  } else {
    slot = std::move(value);
  }
}

void Erase(json& root, std::string_view key) {
  const std::vector<std::string> parts = SplitKey(key);
  if (parts.empty()) {
    root = json::object();
    return;
  }
  json* at = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at->is_object()) {
      return;
    }
    auto it = at->find(parts[i]);
    if (it == at->end()) {
      return;
    }
    at = &*it;
  }
  if (at->is_object()) {
    at->erase(parts.back());
  }
}

std::string DefaultText(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return strings::GeneralNumberText(value.get<double>());
    case json::value_t::null:
    case json::value_t::discarded:
      return "";
    default: {
      auto text = canonical_json::Encode(value);
      return text ? *text : value.dump();
    }
  }
}

std::optional<double> ParseDecimal(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') {
    ++begin;  // from_chars takes no plus sign
    if (begin == end || *begin == '-') {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<long long> ParseInteger(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') {
      return std::nullopt;
    }
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<long long> Truncate(double value) {
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  const double t = std::trunc(value);
  // 2^63 is exactly representable; every double below it converts.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<long long>(t);
}

}  // namespace tarvo::config::backend::tree
