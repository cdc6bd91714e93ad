#include "internal/shared/telemetry-cache/serialize.h"

#include <chrono>
#include <cstdint>

#include "corelib-shared/v2/types/payload.h"

namespace tarvo::telemetry_cache {
namespace {

void Head(std::string& out, std::uint8_t major, std::uint64_t value) {
  const auto m = static_cast<char>(major << 5);
  if (value < 24) {
    out += static_cast<char>(m | static_cast<char>(value));
    return;
  }
  int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffff ? 4 : 8;
  out += static_cast<char>(m | static_cast<char>(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = bytes - 1; i >= 0; --i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void Text(std::string& out, std::uint8_t major, std::string_view bytes) {
  Head(out, major, bytes.size());
  out += bytes;
}

constexpr char kNull = static_cast<char>(0xf6);

struct Reader {
  std::string_view in;
  std::size_t pos = 0;

  bool Null() {
    if (pos < in.size() && in[pos] == kNull) {
      ++pos;
      return true;
    }
    return false;
  }

  // A head of the major type with a definite argument.
  bool Head(std::uint8_t major, std::uint64_t& value) {
    if (pos >= in.size()) {
      return false;
    }
    const auto initial = static_cast<std::uint8_t>(in[pos++]);
    if ((initial >> 5) != major) {
      return false;
    }
    const std::uint8_t info = initial & 0x1f;
    if (info < 24) {
      value = info;
      return true;
    }
    if (info > 27) {
      return false;  // indefinite lengths and reserved values
    }
    const int bytes = 1 << (info - 24);
    if (in.size() - pos < static_cast<std::size_t>(bytes)) {
      return false;
    }
    value = 0;
    for (int i = 0; i < bytes; ++i) {
      value = (value << 8) | static_cast<std::uint8_t>(in[pos++]);
    }
    return true;
  }

  bool String(std::uint8_t major, std::string& out) {
    std::uint64_t length = 0;
    if (!Head(major, length) || length > in.size() - pos) {
      return false;
    }
    out.assign(in.substr(pos, static_cast<std::size_t>(length)));
    pos += static_cast<std::size_t>(length);
    return true;
  }
};

}  // namespace

Result<std::string> Serialize(const types::TelemetryMessagePtr& msg) {
  if (msg == nullptr) {
    return Fail("cannot encode nil message");
  }
  types::Bytes payload;
  if (auto p = msg->Payload(); p != nullptr) {
    auto bytes = p->Bytes(types::JSONPayloadCodec);
    if (!bytes) {
      return Fail(std::move(bytes.error()));
    }
    payload = *std::move(bytes);
  }
  const types::Metadata meta = msg->Meta();
  std::string out;
  out.reserve(payload.size() + 64);
  Head(out, 4, 3);
  if (payload.empty()) {
    out += kNull;
  } else {
    Text(out, 2, payload);
  }
  if (meta.empty()) {
    out += kNull;
  } else {
    Head(out, 5, meta.size());
    for (const auto& [key, value] : meta) {
      Text(out, 3, key);
      Text(out, 3, value);
    }
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(msg->Created().time_since_epoch()).count();
  if (ns >= 0) {
    Head(out, 0, static_cast<std::uint64_t>(ns));
  } else {
    Head(out, 1, static_cast<std::uint64_t>(-(ns + 1)));
  }
  return out;
}

Result<types::TelemetryMessagePtr> Deserialize(std::string_view value) {
  Reader r{value, 0};
  std::uint64_t count = 0;
  if (!r.Head(4, count) || count != 3) {
    return Fail("stored telemetry is not a three-element CBOR array");
  }
  std::string payload;
  if (!r.Null() && !r.String(2, payload)) {
    return Fail("stored telemetry has no byte-string payload");
  }
  types::Metadata meta;
  if (!r.Null()) {
    std::uint64_t entries = 0;
    if (!r.Head(5, entries) || entries > value.size()) {
      return Fail("stored telemetry has no text map of meta");
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
      std::string key;
      std::string text;
      if (!r.String(3, key) || !r.String(3, text)) {
        return Fail("stored telemetry has no text map of meta");
      }
      meta.insert_or_assign(std::move(key), std::move(text));
    }
  }
  std::int64_t ns = 0;
  std::uint64_t raw = 0;
  const std::size_t at = r.pos;
  if (r.Head(0, raw) && raw <= static_cast<std::uint64_t>(INT64_MAX)) {
    ns = static_cast<std::int64_t>(raw);
  } else {
    r.pos = at;
    if (!r.Head(1, raw) || raw > static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail("stored telemetry has no creation time");
    }
    ns = -static_cast<std::int64_t>(raw) - 1;
  }
  if (r.pos != value.size()) {
    return Fail("stored telemetry has bytes after its array");
  }
  const auto created =
      time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(std::chrono::nanoseconds(ns)));
  return types::NewEncodedTelemetryMessageAtTime(std::move(payload), std::move(meta), created, {},
                                                 types::JSONPayloadCodec);
}

}  // namespace tarvo::telemetry_cache
