// Reading the TCP device server's settings.
#include "internal/tcp/settings.h"

#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::tcp {
namespace {

using settings::Policy;

// The settings as given, before they are checked and resolved.
struct Given {
  std::string address;
  std::string type;
  // A double, so that a fraction or a negative number gets through reading and is resolved in
  // ParseSettings, not refused as a wrong type.
  double packet_bytes = 0;
  std::chrono::nanoseconds tx_timeout{0};
  std::chrono::nanoseconds rx_timeout{0};
  bool definition_required = false;
  nlohmann::json source_def;
  std::map<std::string, std::string> hcbf_addresses;
  std::map<std::string, std::string> pwbf_addresses;
};

// Gives the reason when the value is refused and nothing when out was set. A text such as "16" is
// refused, not converted.
std::optional<std::string> ReadNumber(const nlohmann::json& value, double& out) {
  if (!value.is_number()) return "expected a number, got " + std::string(value.type_name());
  out = value.get<double>();
  return std::nullopt;
}

// One description serves both the reading and the published schema, so the two name the same keys.
// It is built on the first call and shared afterwards. A missing address or type is silent here
// because ParseSettings refuses the empty text with its own error.
const settings::Spec<Given>& GivenSpec() {
  static const settings::Spec<Given> spec =
      settings::Spec<Given>(
          settings::String("address", &Given::address).OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
          settings::String("type", &Given::type).OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
          settings::Value("rawPktBytes", &Given::packet_bytes, ReadNumber)
              .Shape(schema::JsonNum().WithDefault(static_cast<double>(kDefaultPacketBytes)))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("rawPktTxTimeout", &Given::tx_timeout, settings::ReadNanosecondsOrText)
              .Shape(schema::JsonString())
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("rawPktRxTimeout", &Given::rx_timeout, settings::ReadNanosecondsOrText)
              .Shape(schema::JsonString())
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Bool("definitionRequired", &Given::definition_required)
              .Default(false)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Json("sourceDef", &Given::source_def).OnMissing(Policy::kSilent),
          settings::StringMap("hcbfAddresses", &Given::hcbf_addresses)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::StringMap("pwbfAddresses", &Given::pwbf_addresses)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith(settings::UnmarshalFailure);
  return spec;
}

void WarnDefault(const logging::Logger& log, std::string_view setting, std::string_view reason) {
  log.warn("invalid setting, using its default", {{"setting", setting}, {"reason", reason}});
}

// A configured 0 keeps never; a negative timeout is never too.
std::chrono::nanoseconds Timeout(std::chrono::nanoseconds given, std::string_view setting, const logging::Logger& log) {
  // Zero stays quiet because it also stands for a timeout that was not given; "-1s" warns and
  // still ends as kNever.
  if (given < std::chrono::nanoseconds(0)) WarnDefault(log, setting, "a negative timeout");
  return given > std::chrono::nanoseconds(0) ? given : kNever;
}

AddressTable Addresses(const std::map<std::string, std::string>& keys, unsigned bits, std::string_view name,
                       const logging::Logger& log) {
  // Bad keys do not fail the settings: they are logged below and the table keeps the rest. bits is
  // the width of an address, so with 8 the key "256" becomes address 0.
  AddressTable table = BuildAddressTable(keys, bits);
  const std::string invalid = fmt::format("invalid {} message address", name);
  for (const auto& [key, why] : table.invalid) log.error(invalid, {{"address", key}, {"error", why}});
  const std::string duplicate = fmt::format("duplicate {} message address", name);
  for (const auto& [kept, dropped] : table.duplicates) log.warn(duplicate, {{"address", kept}, {"duplicate", dropped}});
  return table;
}

// The log line and the error share one text. The fields go to the log alone, so a refused type is
// named there and not in the error.
Error Refuse(const logging::Logger& log, std::string_view text, logging::Fields fields = {}) {
  log.error(text, fields);
  return Error(std::string(text));
}

}  // namespace

// The checks stop at the first failure, and their order decides what is reported: wrong JSON types
// first, then the address, then the type. With address and type both empty, just the address is
// named.
Result<Settings> ParseSettings(const nlohmann::json& raw, const logging::Logger& log) {
  auto given = GivenSpec().ReadChecked(raw, log);
  if (!given) return Fail(given.error());
  if (given->address.empty()) {
    return Fail(Refuse(log, "provided config did not have required setting address"));
  }
  if (given->type.empty()) return Fail(Refuse(log, "provided config did not have a payload"));

  static const std::map<std::string, PayloadType, std::less<>> kTypes = {
      {"RAW", PayloadType::kRaw},   {"JSON", PayloadType::kJson}, {"ENVELOPED", PayloadType::kEnveloped},
      {"HCBF", PayloadType::kHcbf}, {"PWBF", PayloadType::kPwbf},
  };
  // The match is exact, so "raw" and "Json" are refused.
  auto type = kTypes.find(given->type);
  if (type == kTypes.end()) return Fail(Refuse(log, "invalid payload type", {{"type", given->type}}));

  Settings s;
  s.address = std::move(given->address);
  s.type = type->second;
  s.definition_required = given->definition_required;
  s.source_def = std::move(given->source_def);
  // Other payload types keep the defaults and give no warning about these settings, though a value
  // of the wrong JSON type has already failed the reading above.
  if (s.type == PayloadType::kRaw) {
    // Truncated towards zero, so 0.5 is 0; 0 itself keeps the default.
    const double bytes = given->packet_bytes;
    // Written as a negation so that a NaN, which is not less than anything, is turned away too.
    // The limit is 2 to the 64th, the first whole number a uint64 cannot hold; converting it or
    // more would be undefined. 1e30 warns and keeps 16.
    if (bytes < 0 || !(bytes < 18446744073709551616.0)) {
      WarnDefault(log, "rawPktBytes", "not a usable packet size");
    } else if (bytes != 0) {
      // 40.9 gives 40, and 0.5 gives 0, which leaves the cutting to the timeouts.
      s.packet_bytes = static_cast<std::uint64_t>(bytes);
    }
    s.tx_timeout = Timeout(given->tx_timeout, "rawPktTxTimeout", log);
    s.rx_timeout = Timeout(given->rx_timeout, "rawPktRxTimeout", log);
  }
  // A table is built for the chosen type alone, so bad keys given for the other one are neither
  // logged nor kept.
  if (s.type == PayloadType::kHcbf) s.hcbf_addresses = Addresses(given->hcbf_addresses, 8, "HCBF", log);
  if (s.type == PayloadType::kPwbf) s.pwbf_addresses = Addresses(given->pwbf_addresses, 16, "PWBF", log);
  return s;
}

schema::SchemaDocumentPtr SettingsSchema(std::string id) { return GivenSpec().Schema(std::move(id)); }

std::optional<std::string> SourceDefinitionSchema(const nlohmann::json& definition) {
  if (!definition.is_object()) return std::nullopt;
  const auto it = definition.find("schema");
  if (it == definition.end()) return std::nullopt;
  // The text is handed on without being parsed, so it may be malformed. A missing "schema" and one
  // of another kind, such as 7, both give nothing, and the caller cannot tell them apart.
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return canonical_json::LenientDump(*it);
  return std::nullopt;
}

}  // namespace tarvo::tcp
