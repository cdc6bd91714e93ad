/*
 * Turns reads, staged writes and commits of settings into calls on the ubus "uci" object. uciGet,
 * uciSet and uciCommit pass a lambda to the client's retry helpers, and each attempt runs the
 * matching doUCI method, which makes one call. A get then decodes the answer's data; a set and a
 * commit look only at whether the call succeeded.
 */
#include "internal/doodlelabs/ubus/uci.h"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::doodlelabs {

namespace {

constexpr std::string_view kParseFailure = "uci get: failed to parse result";

// The data element of a "get" as {"value": string}: an absent or null value
// reads as "".
Result<std::string> decodeValue(const std::optional<nlohmann::json>& data) {
  // No data at all is a failure, while an object without a value is an empty option: {} gives "",
  // and null data gives "uci get: failed to parse result: no data object".
  if (!data || data->is_null()) {
    return Fail(Error("no data object"), "{}", kParseFailure);
  }
  if (!data->is_object()) {
    return Fail(Errorf("cannot read JSON {} as the value object", data->type_name()), "{}", kParseFailure);
  }
  const auto it = data->find("value");
  if (it == data->end() || it->is_null()) {
    return std::string();
  }
  // Other types are refused, not converted: {"value": 20} fails although "20" would pass.
  if (!it->is_string()) {
    return Fail(Errorf("cannot read JSON {} as string \"value\"", it->type_name()), "{}", kParseFailure);
  }
  return it->get<std::string>();
}

}  // namespace

Result<std::string> uciTransport::doUCIGet(const Context& ctx, const std::string& config, const std::string& section,
                                           const std::string& option) {
  nlohmann::ordered_json args;
  args["config"] = config;
  args["section"] = section;
  args["option"] = option;
  auto data = client_.call(ctx, client_.uciHTTPClient(), "uci", "get", std::move(args), "uci get");
  if (!data) {
    return Fail(std::move(data.error()));
  }
  return decodeValue(*data);
}

Status uciTransport::doUCISet(const Context& ctx, const std::string& config, const std::string& section,
                              const std::map<std::string, std::string>& values) {
  nlohmann::ordered_json args;
  args["config"] = config;
  args["section"] = section;
  // Set before the loop so that an empty map goes out as {}; without this line the key would be
  // missing.
  args["values"] = nlohmann::ordered_json::object();
  for (const auto& [option, value] : values) {
    args["values"][option] = value;
  }
  auto data = client_.call(ctx, client_.uciHTTPClient(), "uci", "set", std::move(args), "uci set");
  // The data of a successful answer is dropped, so its form cannot fail a set.
  if (!data) {
    return Fail(std::move(data.error()));
  }
  return Ok();
}

Status uciTransport::doUCICommit(const Context& ctx, const std::string& config) {
  nlohmann::ordered_json args;
  args["config"] = config;
  auto data = client_.call(ctx, client_.uciHTTPClient(), "uci", "commit", std::move(args), "uci commit");
  if (!data) {
    return Fail(std::move(data.error()));
  }
  return Ok();
}

Result<std::string> uciTransport::uciGet(const Context& ctx, const std::string& config, const std::string& section,
                                         const std::string& option) {
  // The lambda borrows the arguments by reference, and each attempt builds its own JSON because
  // the call takes it by move.
  return client_.withRetry<std::string>(ctx, [&] { return doUCIGet(ctx, config, section, option); });
}

Status uciTransport::uciSet(const Context& ctx, const std::string& config, const std::string& section,
                            const std::map<std::string, std::string>& values) {
  return client_.retryOnTokenExpiry(ctx, [&] { return doUCISet(ctx, config, section, values); });
}

Status uciTransport::uciCommit(const Context& ctx, const std::string& config) {
  return client_.retryOnTokenExpiry(ctx, [&] { return doUCICommit(ctx, config); });
}

}  // namespace tarvo::doodlelabs
