// The settings of the TCP device server: where it listens, how each client's
// bytes are read ("type") and the options of each form.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/schema/document.h"
#include "internal/tcp/framing.h"

namespace tarvo::tcp {

inline constexpr std::uint64_t kDefaultPacketBytes = 16;
inline constexpr std::chrono::nanoseconds kNever{std::numeric_limits<std::int64_t>::max()};

enum class PayloadType { kRaw, kJson, kEnveloped, kHcbf, kPwbf };

struct Settings {
  std::string address;
  PayloadType type = PayloadType::kRaw;
  // RAW: the packet size (0: packets are cut by the timeouts only) and the
  // longest time between packets and the silence that ends one.
  std::uint64_t packet_bytes = kDefaultPacketBytes;
  std::chrono::nanoseconds tx_timeout = kNever;
  std::chrono::nanoseconds rx_timeout = kNever;
  // JSON: each client's first value is its source definition; the
  // definition of topic "json" (null when none is given).
  bool definition_required = false;
  nlohmann::json source_def;
  // HCBF and PWBF: device address -> topic.
  AddressTable hcbf_addresses;
  AddressTable pwbf_addresses;
};

// The settings of a component's "settings" object (null: none). Unknown keys
// are ignored; a value of the wrong type fails with "failed to unmarshal
// settings: " and the reason. An empty "address" or "type" and an unknown
// "type" fail with their own texts, each logged at error level. A negative
// packet size keeps 16 and a negative timeout counts as never, each with a
// warning; address keys that are no number or that repeat an address are
// logged and skipped.
Result<Settings> ParseSettings(const nlohmann::json& settings, const logging::Logger& log = logging::Nop());

// The configuration schema of the settings, as the kind publishes it.
schema::SchemaDocumentPtr SettingsSchema(std::string id);

// The JSON Schema text of a source definition: an object whose "schema" is
// a text (taken as it is) or an object (written out); nothing for any
// other value.
std::optional<std::string> SourceDefinitionSchema(const nlohmann::json& definition);

}  // namespace tarvo::tcp
