// Opening the devices' envelopes and writing the agent's.
#include "internal/tcp/envelope.h"

#include <cmath>

#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::tcp {
namespace {

// The negated test also catches NaN, for which every ordered comparison is false. It has to come
// before truncation: -0.5 would become -0, which equals 0, and be taken as done.
ReplyStatus StatusOf(double number) {
  if (!(number >= 0)) return ReplyStatus::kIgnored;
  const double whole = std::trunc(number);
  if (whole == 0) return ReplyStatus::kDone;
  if (whole == 1) return ReplyStatus::kIntermediate;
  if (whole == 2) return ReplyStatus::kFailed;
  return ReplyStatus::kIgnored;
}

// A fixed ASCII set, independent of the locale, so bytes of multi-byte UTF-8 characters are not
// taken for blanks.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's storage, which must outlive it; an all-blank text gives an
// empty view.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ServiceReply> OpenServiceEnvelope(const nlohmann::json& value) {
  if (!value.is_object()) return Fail(Error("could not unmarshal envelope type"));
  auto txid = value.find("txid");
  if (txid == value.end() || !txid->is_string()) return Fail(Error("could not find transaction id property"));
  auto status = value.find("status");
  if (status == value.end() || !status->is_number()) return Fail(Error("could not find status property"));
  auto payload = value.find("payload");
  if (payload == value.end()) return Fail(Error("could not find payload property"));
  // Presence is what counts above: a null payload is encoded like other values and is not an
  // error.
  auto text = canonical_json::Encode(*payload);
  if (!text) return Fail(Error("failed to marshal payload", text.error()));
  ServiceReply reply{.txid = txid->get<std::string>(), .status = StatusOf(status->get<double>()),
                     .payload = std::move(*text), .msg = {}};
  // Optional, so a missing or non-text "msg" leaves the field empty and the reply still succeeds.
  if (auto msg = value.find("msg"); msg != value.end() && msg->is_string()) reply.msg = msg->get<std::string>();
  return reply;
}

Result<TelemetryEnvelope> OpenEnvelope(const nlohmann::json& value) {
  if (!value.is_object()) return Fail(Error("could not unmarshal envelope type"));
  auto source = value.find("source");
  if (source == value.end() || !source->is_string()) return Fail(Error("could not find source property"));
  const auto& text = source->get_ref<const std::string&>();
  // Trimming serves the validity check alone. The topic is cut from the untrimmed text, so " pump
  // " keeps its blanks.
  const std::string_view trimmed = Trimmed(text);
  if (trimmed.empty() || trimmed == "/") return Fail(Error("invalid source"));
  auto payload = value.find("payload");
  if (payload == value.end()) return Fail(Error("could not find payload property (got <nil>)"));
  std::string_view topic = text;
  if (topic.starts_with('/')) topic.remove_prefix(1);
  return TelemetryEnvelope{.topic = std::string(topic), .payload = *payload};
}

// Assembled as text to hold the field order; a default nlohmann::json object sorts its keys and
// would put "cancel" first.
std::string EncodeServiceRequest(std::string_view txid, const std::optional<std::string>& payload, bool cancel) {
  std::string out = "{\"txid\":";
  canonical_json::AppendQuoted(out, txid);
  out += ",\"payload\":";
  // A cancellation carries null even when the caller passes bytes, and an empty payload is written
  // like an absent one.
  if (payload && !payload->empty() && !cancel) {
    out += '"';
    out += strings::Base64Encode(*payload);
    out += '"';
  } else {
    out += "null";
  }
  out += cancel ? ",\"cancel\":true}" : ",\"cancel\":false}";
  return out;
}

}  // namespace tarvo::tcp
