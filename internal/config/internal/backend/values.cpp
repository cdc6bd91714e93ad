#include "internal/config/internal/backend/values.h"

#include <limits>
#include <mutex>

#include "internal/config/internal/backend/tree.h"

namespace tarvo::config::backend {

using json = nlohmann::json;

json TreeValues::Get(std::string_view key) { return Lookup(key).value_or(json()); }

std::vector<std::string> TreeValues::MapKeys(std::string_view key) {
  std::vector<std::string> keys;
  core::ReaderLock lock(mu_);
  const json* v = tree::Find(store_, key);
  if (v != nullptr && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      keys.push_back(it.key());  // an object keeps its members in ascending order
    }
  }
  return keys;
}

std::string TreeValues::String(std::string_view key) {
  auto v = Lookup(key);
  return v ? tree::DefaultText(*v) : std::string();
}

std::optional<json> TreeValues::Lookup(std::string_view key) {
  core::ReaderLock lock(mu_);
  const json* v = tree::Find(store_, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  return *v;
}

void TreeValues::Put(std::string_view key, json value, bool merge) {
  core::WriterLock lock(mu_);
  tree::Put(store_, key, std::move(value), merge);
}

std::optional<long long> WholeNumber(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

int NarrowToInt(std::optional<long long> value) {
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return 0;
  }
  return static_cast<int>(*value);
}

}  // namespace tarvo::config::backend
