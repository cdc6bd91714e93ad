#include "corelib-shared/v2/types/payload.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <typeinfo>
#include <utility>

#include "corelib-shared/v2/types/control_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"

namespace tarvo::types {

const ErrorKind ErrPayload("payload error");

Error PayloadError(std::string text) { return Error(ErrPayload, std::move(text)); }

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------- helpers

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The name of a value's type for the raw codec's messages; empty for the
// unnamed kinds (maps, lists, null, nothing) as for references.
std::string TypeName(const PayloadValue& value) {
  struct Visitor {
    std::string operator()(const std::monostate&) const { return ""; }
    std::string operator()(const json& j) const {
      if (j.is_object() || j.is_array() || j.is_null()) {
        return "";
      }
      return j.type_name();
    }
    std::string operator()(const Bytes&) const { return "bytes"; }
    std::string operator()(const std::shared_ptr<const PayloadObject>& obj) const {
      if (!obj) {
        return "";
      }
      const PayloadObject& object = *obj;  // the dynamic type is the name wanted
      return Demangle(typeid(object).name());
    }
  };
  return std::visit(Visitor{}, value);
}

bool ContainsBinary(const json& j) {
  switch (j.type()) {
    case json::value_t::binary:
      return true;
    case json::value_t::array:
    case json::value_t::object:
      return std::any_of(j.begin(), j.end(), [](const json& item) { return ContainsBinary(item); });
    default:
      return false;
  }
}

// The tree's byte strings hold unsigned bytes; payload byte strings are chars.
std::string_view AsChars(const json::binary_t& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

json BinaryOf(std::string_view bytes) {
  return json::binary(json::binary_t::container_type(bytes.begin(), bytes.end()));
}

// A copy of j with every byte string replaced by its standard base64 text.
json WithBinaryAsBase64(const json& j) {
  switch (j.type()) {
    case json::value_t::binary:
      return internal::EncodeBase64(AsChars(j.get_binary()));
    case json::value_t::array: {
      json out = json::array();
      for (const auto& item : j) {
        out.push_back(WithBinaryAsBase64(item));
      }
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [key, item] : j.items()) {
        out[key] = WithBinaryAsBase64(item);
      }
      return out;
    }
    default:
      return j;
  }
}

Result<Bytes> JSONOfTree(const json& j) {
  if (ContainsBinary(j)) {
    return canonical_json::Encode(WithBinaryAsBase64(j));
  }
  return canonical_json::Encode(j);
}

// The parser takes a NUL byte for the end of the input and would accept
// "{}" followed by a NUL and anything at all. JSON text never holds a raw NUL
// (it is neither white space nor allowed unescaped in a string), so text with
// one is refused before parsing.
bool HasNUL(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

std::unexpected<Error> FailFromException(const std::exception& e) { return Fail("{}", e.what()); }

// ---------------------------------------------------------------- codecs

class JSONCodec final : public PayloadCodec {
 public:
  constexpr JSONCodec() = default;

  Result<Bytes> Marshal(const PayloadValue& value) const override {
    try {
      struct Visitor {
        Result<Bytes> operator()(const std::monostate&) const { return Bytes("null"); }
        Result<Bytes> operator()(const json& j) const { return JSONOfTree(j); }
        Result<Bytes> operator()(const Bytes& b) const { return canonical_json::Encode(internal::EncodeBase64(b)); }
        Result<Bytes> operator()(const std::shared_ptr<const PayloadObject>& obj) const {
          if (!obj) {
            return Bytes("null");
          }
          if (const auto* ordered = dynamic_cast<const OrderedEncoder*>(obj.get())) {
            return ordered->EncodeOrderedJSON();
          }
          auto tree = obj->ToJSONValue();
          if (!tree) {
            return std::unexpected(tree.error());
          }
          return JSONOfTree(*tree);
        }
      };
      return std::visit(Visitor{}, value);
    } catch (const std::exception& e) {
      return FailFromException(e);
    }
  }

  std::string_view Name() const override { return "JSON"; }

  Status Unmarshal(std::string_view bytes, UnmarshalTarget target) const override {
    auto* const* slot = std::get_if<PayloadValue*>(&target);
    if (slot == nullptr || *slot == nullptr) {
      return Fail("JSON payloads decode only into a slot for any value");
    }
    if (HasNUL(bytes)) {
      return Fail("JSON text holds a NUL byte");
    }
    if (canonical_json::NestingDepth(bytes, cbor::kMaxNestingDepth) > cbor::kMaxNestingDepth) {
      return Fail("JSON nested deeper than {} levels", cbor::kMaxNestingDepth);
    }
    try {
      **slot = json::parse(bytes.begin(), bytes.end());
      return Ok();
    } catch (const std::exception& e) {
      return FailFromException(e);
    }
  }
};

Result<Bytes> CBOROfTree(const json& j) { return cbor::Encode(j); }

class CBORCodec final : public PayloadCodec {
 public:
  constexpr CBORCodec() = default;

  Result<Bytes> Marshal(const PayloadValue& value) const override {
    try {
      struct Visitor {
        Result<Bytes> operator()(const std::monostate&) const { return Bytes(1, '\xf6'); }
        Result<Bytes> operator()(const json& j) const { return CBOROfTree(j); }
        Result<Bytes> operator()(const Bytes& b) const { return CBOROfTree(BinaryOf(b)); }
        Result<Bytes> operator()(const std::shared_ptr<const PayloadObject>& obj) const {
          if (!obj) {
            return Bytes(1, '\xf6');
          }
          if (const auto* ordered = dynamic_cast<const OrderedEncoder*>(obj.get())) {
            return ordered->EncodeOrderedCBOR();
          }
          auto tree = obj->ToJSONValue();
          if (!tree) {
            return std::unexpected(tree.error());
          }
          return CBOROfTree(*tree);
        }
      };
      return std::visit(Visitor{}, value);
    } catch (const std::exception& e) {
      return FailFromException(e);
    }
  }

  std::string_view Name() const override { return "CBOR"; }

  Status Unmarshal(std::string_view bytes, UnmarshalTarget target) const override {
    auto* const* slot = std::get_if<PayloadValue*>(&target);
    if (slot == nullptr || *slot == nullptr) {
      return Fail("CBOR payloads decode only into a slot for any value");
    }
    try {
      auto tree = cbor::Decode(bytes);
      if (!tree) {
        return std::unexpected(tree.error());
      }
      **slot = std::move(*tree);
      return Ok();
    } catch (const std::exception& e) {
      return FailFromException(e);
    }
  }
};

class RawCodec final : public PayloadCodec {
 public:
  constexpr RawCodec() = default;

  Result<Bytes> Marshal(const PayloadValue& value) const override {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
      return *bytes;
    }
    if (const auto* tree = std::get_if<json>(&value); tree != nullptr && tree->is_binary()) {
      return Bytes(AsChars(tree->get_binary()));
    }
    if (const auto* obj = std::get_if<std::shared_ptr<const PayloadObject>>(&value); obj != nullptr && *obj) {
      if (const auto* marshaler = dynamic_cast<const Marshaler*>(obj->get())) {
        return marshaler->MarshalRaw();
      }
    }
    return Fail("unable to marshal raw payload value of type {}", TypeName(value));
  }

  std::string_view Name() const override { return "RAW"; }

  Status Unmarshal(std::string_view bytes, UnmarshalTarget target) const override {
    if (auto* const* out = std::get_if<Bytes*>(&target); out != nullptr && *out != nullptr) {
      (*out)->assign(bytes);
      return Ok();
    }
    if (auto* const* out = std::get_if<Unmarshaler*>(&target); out != nullptr && *out != nullptr) {
      return (*out)->UnmarshalRaw(bytes);
    }
    // The remaining targets (a slot for any value, or nothing) have no type name.
    return Fail("unable to unmarshal raw payload value of type ");
  }
};

constinit const JSONCodec kJSONCodec;
constinit const CBORCodec kCBORCodec;
constinit const RawCodec kRawCodec;

// ---------------------------------------------------------------- payloads

const PayloadValuePtr& Nothing() {
  static const PayloadValuePtr nothing = std::make_shared<const PayloadValue>();
  return nothing;
}

class DynamicPayload final : public Payload {
 public:
  explicit DynamicPayload(PayloadValuePtr value) : value_(std::move(value)) {}
  DynamicPayload(std::string name, const PayloadCodec* codec, types::Bytes bytes) {
    encoded_.emplace(std::move(name), EncodedPair{codec, std::move(bytes)});
  }

  Result<types::Bytes> Bytes(const PayloadCodec* codec) override {
    if (codec == nullptr) {
      return Fail(PayloadError("invalid codec argument"));
    }
    core::MutexLock lock(mu_);
    const std::string_view name = codec->Name();
    if (auto it = encoded_.find(name); it != encoded_.end()) {
      return it->second.bytes;
    }
    if (!value_) {
      if (auto value = ValueLocked(); !value) {
        return std::unexpected(value.error());
      }
    }
    auto bytes = codec->Marshal(*value_);
    if (!bytes) {
      return Fail(PayloadError("dynamicPayload.Bytes(): " + bytes.error().what()));
    }
    auto [it, inserted] = encoded_.emplace(std::string(name), EncodedPair{codec, std::move(*bytes)});
    return it->second.bytes;
  }

  std::vector<std::string> Codecs() override {
    core::MutexLock lock(mu_);
    std::vector<std::string> names;
    names.reserve(encoded_.size());
    for (const auto& [name, pair] : encoded_) {
      names.push_back(name);
    }
    return names;
  }

  Result<PayloadValuePtr> Value() override {
    core::MutexLock lock(mu_);
    return ValueLocked();
  }

 private:
  struct EncodedPair {
    const PayloadCodec* codec;
    types::Bytes bytes;
  };

  // Under mu_: the held value, or the first encoding decoded into it. A
  // failed decoding leaves the payload as it was, so a later call tries again.
  Result<PayloadValuePtr> ValueLocked() TARVO_REQUIRES(mu_) {
    if (value_) {
      return value_;
    }
    if (encoded_.empty()) {
      return Fail(PayloadError("empty payload has no value and no encoded data"));
    }
    const auto& [name, pair] = *encoded_.begin();
    if (pair.codec == nullptr) {
      return Fail(PayloadError("nil codec: " + name));
    }
    PayloadValue decoded;
    if (auto st = pair.codec->Unmarshal(pair.bytes, &decoded); !st) {
      return Fail(PayloadError("dynamicPayload.Value: {codec: " + name + " } " + st.error().what()));
    }
    value_ = std::make_shared<const PayloadValue>(std::move(decoded));
    return value_;
  }

  core::Mutex mu_;
  std::map<std::string, EncodedPair, std::less<>> encoded_ TARVO_GUARDED_BY(mu_);
  PayloadValuePtr value_ TARVO_GUARDED_BY(mu_);  // null until held or decoded
};

class NilPayload final : public Payload {
 public:
  Result<types::Bytes> Bytes(const PayloadCodec* codec) override {
    if (codec == nullptr) {
      return Fail(PayloadError("invalid codec argument"));
    }
    core::MutexLock lock(mu_);
    codecs_.emplace(codec->Name());
    return types::Bytes{};
  }

  std::vector<std::string> Codecs() override {
    core::MutexLock lock(mu_);
    return {codecs_.begin(), codecs_.end()};
  }

  Result<PayloadValuePtr> Value() override { return Nothing(); }

 private:
  core::Mutex mu_;
  std::set<std::string, std::less<>> codecs_ TARVO_GUARDED_BY(mu_);
};

struct MimeCodec {
  std::string_view mime;
  std::string_view codec;
};

constexpr MimeCodec kMimeToCodec[] = {
    {"video/h264", "H264"},
    {"video/vp8", "VP8"},
    {"video/vp9", "VP9"},
    {"audio/opus", "OPUS"},
};

}  // namespace

const PayloadCodec* const JSONPayloadCodec = &kJSONCodec;
const PayloadCodec* const CBORPayloadCodec = &kCBORCodec;
const PayloadCodec* const RawPayloadCodec = &kRawCodec;

PayloadPtr NewEncodedPayload(types::Bytes bytes, const PayloadCodec* codec) {
  if (bytes.empty() || codec == nullptr) {
    return std::make_shared<NilPayload>();
  }
  return std::make_shared<DynamicPayload>(std::string(codec->Name()), codec, std::move(bytes));
}

PayloadPtr NewValuePayload(PayloadValue value) {
  if (std::holds_alternative<std::monostate>(value)) {
    return std::make_shared<DynamicPayload>(nullptr);
  }
  return std::make_shared<DynamicPayload>(std::make_shared<const PayloadValue>(std::move(value)));
}

bool IsNilPayload(const Payload& payload) { return dynamic_cast<const NilPayload*>(&payload) != nullptr; }

bool IsJSON(std::string_view bytes) {
  return !HasNUL(bytes) && json::accept(bytes.begin(), bytes.end());
}

const PayloadCodec* GetCodecByName(std::string_view name) {
  if (name == kCBORCodec.Name()) {
    return CBORPayloadCodec;
  }
  if (name == kRawCodec.Name()) {
    return RawPayloadCodec;
  }
  return JSONPayloadCodec;
}

std::string FromTimestamp(time::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) {
    return fmt::format("-{:x}", 0 - static_cast<std::uint64_t>(ns));
  }
  return fmt::format("{:x}", static_cast<std::uint64_t>(ns));
}

Result<std::string> CodecFromMimeType(std::string_view mime_type) {
  const std::string lower = strings::ToLower(mime_type);
  for (const auto& entry : kMimeToCodec) {
    if (entry.mime == lower) {
      return std::string(entry.codec);
    }
  }
  return Fail("unknown mimetype: {}", mime_type);
}

}  // namespace tarvo::types
