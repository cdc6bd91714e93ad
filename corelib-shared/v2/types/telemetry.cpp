/*
 * Implements the telemetry message behind the two factory functions at the end, together with its
 * hashes, JSON form and log line. Payload pointer, metadata and creation time are fixed at
 * construction and read without a lock; lock_ guards the endpoints and the hash cache. Hash and
 * HashValue meet in HashValueLocked, which feeds the payload's canonical bytes and then the
 * metadata into FNV-1a on first use. MarshalJSON and String take their endpoints from Endpoints,
 * which locks by itself, so neither may hold lock_ when it calls it.
 */
#include "corelib-shared/v2/types/telemetry.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/mutex.h"

namespace tarvo::types {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kFNVOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFNVPrime = 1099511628211ULL;

class FNV1a64 {
 public:
  // Consecutive writes run together: no length or separator is mixed in, so callers add their own
  // where a boundary matters.
  void Write(std::string_view bytes) {
    for (const char c : bytes) {
      Add(static_cast<unsigned char>(c));
    }
  }
  // Shifting makes the byte order independent of the host. For 0x0102 the bytes added are 02, 01
  // and six zeros.
  void WriteLittleEndian(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      Add(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  // FNV-1a needs the XOR before the multiplication; swapping them gives a different hash. The
  // product wraps modulo 2^64, as unsigned arithmetic does.
  void Add(std::uint8_t b) {
    hash_ ^= b;
    hash_ *= kFNVPrime;
  }
  std::uint64_t Sum() const { return hash_; }

 private:
  std::uint64_t hash_ = kFNVOffsetBasis;
};

// The tree form of a byte string.
json BytesTree(std::string_view bytes) {
  return json::binary(json::binary_t::container_type(bytes.begin(), bytes.end()));
}

// The canonical CBOR of a value; nullopt for nothing.
Result<std::optional<Bytes>> CanonicalOf(const PayloadValue& value) {
  struct Visitor {
    Result<std::optional<Bytes>> operator()(const std::monostate&) const { return std::nullopt; }
    Result<std::optional<Bytes>> operator()(const json& j) const { return Wrap(cbor::EncodeCanonical(j)); }
    // Going through a binary node keeps bytes apart from text of the same content, so the two get
    // different hashes.
    Result<std::optional<Bytes>> operator()(const Bytes& b) const { return Wrap(cbor::EncodeCanonical(BytesTree(b))); }
    Result<std::optional<Bytes>> operator()(const std::shared_ptr<const PayloadObject>& obj) const {
      if (!obj) {
        return std::nullopt;
      }
      auto tree = obj->ToJSONValue();
      if (!tree) {
        return std::unexpected(tree.error());
      }
      return Wrap(cbor::EncodeCanonical(*tree));
    }
    static Result<std::optional<Bytes>> Wrap(Result<Bytes> bytes) {
      if (!bytes) {
        return std::unexpected(bytes.error());
      }
      return std::optional<Bytes>(std::move(*bytes));
    }
  };
  // Exceptions become an error result here, which lets CanonicalPayloadBytes go on to the held
  // encodings instead of the hash call throwing.
  try {
    return std::visit(Visitor{}, value);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
}

// The bytes the value hash covers for the payload: its value in canonical
// CBOR; when there is no value or it cannot be encoded so, the first held
// encoding that can be had; nothing for the payload without content.
std::optional<Bytes> CanonicalPayloadBytes(Payload& payload) {
  if (auto value = payload.Value()) {
    // No content ends the search at once: the hash then starts from the plain offset basis,
    // whatever Codecs would list.
    if (std::holds_alternative<std::monostate>(**value)) {
      return std::nullopt;
    }
    if (auto canonical = CanonicalOf(**value); canonical && canonical->has_value()) {
      return std::move(**canonical);
    }
  }
  // Reached when decoding or canonical encoding failed, or the value was a null object. An
  // encoding that fails is skipped for the next. Cut-off JSON such as {"a": is hashed as those
  // very bytes.
  for (const auto& name : payload.Codecs()) {
    if (auto bytes = payload.Bytes(GetCodecByName(name))) {
      return std::move(*bytes);
    }
  }
  return std::nullopt;
}

std::string CanonicalText(const json& j) {
  auto text = canonical_json::Encode(j);
  // The fallback is itself valid JSON, so the object MarshalJSON assembles from these texts stays
  // well formed.
  return text ? std::move(*text) : std::string("null");
}

// A payload value rendered for logs.
std::string RenderValue(const PayloadValue& value) {
  struct Visitor {
    std::string operator()(const std::monostate&) const { return ""; }
    std::string operator()(const json& j) const { return canonical_json::LenientDump(j); }
    // Only the size is shown; the content of a byte value does not reach the log line.
    std::string operator()(const Bytes& b) const { return fmt::format("<{} bytes>", b.size()); }
    std::string operator()(const std::shared_ptr<const PayloadObject>& obj) const {
      if (!obj) {
        return "";
      }
      auto tree = obj->ToJSONValue();
      // The tree goes back through the json overload above, so objects and plain JSON values look
      // alike in logs.
      return tree ? (*this)(*tree) : std::string("<object>");
    }
  };
  try {
    return std::visit(Visitor{}, value);
  } catch (const std::exception&) {
    return "";
  }
}

class TelemetryMessageData final : public TelemetryMessage {
 public:
  TelemetryMessageData(PayloadPtr payload, Metadata meta, time::TimePoint created, EndpointSet endpoints)
      : payload_(std::move(payload)), meta_(std::move(meta)), created_(created), endpoints_(std::move(endpoints)) {}

  // The cached hashes stay valid here, since neither covers the endpoints.
  void AddEndpoint(std::string endpoint) override {
    core::MutexLock lock(lock_);
    endpoints_.insert(std::move(endpoint));
  }

  // The hashes and their done flags are copied under one hold of the source's lock, so a flag
  // cannot arrive without its value. Whatever is not computed yet, the clone works out for itself.
  TelemetryMessagePtr CloneWithoutEndpoints() const override {
    core::MutexLock lock(lock_);
    auto clone = std::make_shared<TelemetryMessageData>(payload_, meta_, created_, EndpointSet{});
    core::MutexLock clone_lock(clone->lock_);  // not shared yet: never contended
    clone->value_hash_ = value_hash_;
    clone->value_hash_done_ = value_hash_done_;
    clone->full_hash_ = full_hash_;
    clone->full_hash_done_ = full_hash_done_;
    return clone;
  }

  time::TimePoint Created() const override { return created_; }

  std::vector<std::string> Endpoints() const override {
    core::MutexLock lock(lock_);
    return {endpoints_.begin(), endpoints_.end()};
  }

  std::uint64_t Hash() const override {
    core::MutexLock lock(lock_);
    if (!full_hash_done_) {
      FNV1a64 h;
      h.WriteLittleEndian(HashValueLocked());
      // A time before the epoch gives a negative count, which the cast below wraps modulo 2^64: -5
      // ns is hashed as 2^64 - 5.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(created_.time_since_epoch()).count();
      h.WriteLittleEndian(static_cast<std::uint64_t>(ns));
      full_hash_ = h.Sum();
      full_hash_done_ = true;
    }
    return full_hash_;
  }

  std::uint64_t HashValue() const override {
    core::MutexLock lock(lock_);
    return HashValueLocked();
  }

  // The payload is spliced in as text rather than parsed into a tree, hence the IsJSON check
  // before it. The four keys are written in ascending order by the format string itself.
  Result<std::string> MarshalJSON() const override {
    std::string payload = "{}";
    if (!IsNilPayload(*payload_)) {
      auto bytes = payload_->Bytes(JSONPayloadCodec);
      if (!bytes) {
        return std::unexpected(bytes.error());
      }
      if (!IsJSON(*bytes)) {
        return Fail("payload is not valid JSON");
      }
      payload = canonical_json::Compact(*bytes);  // a payload received indented still gives one line
    }
    json endpoints = json::array();
    for (const auto& e : Endpoints()) {
      endpoints.push_back(e);
    }
    json meta = json::object();
    for (const auto& [k, v] : meta_) {
      meta[k] = v;
    }
    return fmt::format(R"({{"created":{},"endpoints":{},"meta":{},"payload":{}}})",
                       CanonicalText(time::FormatRFC3339Nano(created_)), CanonicalText(endpoints),
                       CanonicalText(meta), payload);
  }

  Metadata Meta() const override { return meta_; }

  PayloadPtr Payload() const override { return payload_; }

  std::string String() const override {
    std::string meta;
    for (const auto& [k, v] : meta_) {
      // The separator is chosen before anything is appended, so the first entry gets none.
      fmt::format_to(std::back_inserter(meta), "{}{}: {}", meta.empty() ? "" : ", ", k, v);
    }
    std::string endpoints;
    for (const auto& e : Endpoints()) {
      fmt::format_to(std::back_inserter(endpoints), "{}{}", endpoints.empty() ? "" : ", ", e);
    }
    std::string value;
    if (auto v = payload_->Value()) {
      value = RenderValue(**v);
    }
    return fmt::format("TelemetryMessage{{created: {}, endpoints: [{}], meta: {{{}}}, payload: {}}}",
                       time::FormatRFC3339Nano(created_), endpoints, meta, value);
  }

 private:
  // Expects lock_ to be held, because Hash calls it from inside its own locked section. The
  // payload is decoded and encoded under that lock, so other users of the lock wait during the
  // first computation.
  std::uint64_t HashValueLocked() const TARVO_REQUIRES(lock_) {
    if (!value_hash_done_) {
      FNV1a64 h;
      if (auto bytes = CanonicalPayloadBytes(*payload_)) {
        h.Write(*bytes);
      }
      for (const auto& [k, v] : meta_) {  // std::map: ascending byte order
        h.Write(k);
        // The zero bytes mark where key and value end. Without them ab=c and a=bc would both feed
        // "abc".
        h.Add(0);
        h.Write(v);
        h.Add(0);
      }
      value_hash_ = h.Sum();
      value_hash_done_ = true;
    }
    return value_hash_;
  }

  // Must not be null: the methods dereference it unchecked. Both factories see to that.
  const PayloadPtr payload_;
  const Metadata meta_;
  const time::TimePoint created_;
  // The endpoints are added by the sender of a message while others may
  // read them: a message sent twice, or on two topics, is still being
  // routed from its first send when the second adds its endpoints.
  mutable core::Mutex lock_;
  EndpointSet endpoints_ TARVO_GUARDED_BY(lock_);
  // Meaningful only once its done flag is set. The flag is separate because any 64-bit number, 0
  // included, can be a real hash.
  mutable std::uint64_t value_hash_ TARVO_GUARDED_BY(lock_) = 0;
  mutable bool value_hash_done_ TARVO_GUARDED_BY(lock_) = false;
  mutable std::uint64_t full_hash_ TARVO_GUARDED_BY(lock_) = 0;
  mutable bool full_hash_done_ TARVO_GUARDED_BY(lock_) = false;
};

}  // namespace

TelemetryMessagePtr NewTelemetryMessage(PayloadPtr payload, Metadata meta) {
  // Replaces null by an empty payload, which keeps the rule that payload_ points to an object.
  if (!payload) {
    payload = NewEncodedPayload({}, nullptr);
  }
  return std::make_shared<TelemetryMessageData>(std::move(payload), std::move(meta), time::Now(), EndpointSet{});
}

TelemetryMessagePtr NewEncodedTelemetryMessageAtTime(Bytes bytes, Metadata meta, time::TimePoint created,
                                                     EndpointSet endpoints, const PayloadCodec* codec) {
  return std::make_shared<TelemetryMessageData>(NewEncodedPayload(std::move(bytes), codec), std::move(meta),
                                                created, std::move(endpoints));
}

}  // namespace tarvo::types
