// Helpers shared by the payload and telemetry message tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "corelib-shared/v2/types/payload.h"

namespace tarvo::types::testutil {

inline Bytes B(std::string_view text) { return Bytes(text); }
// Bytes given by value, for byte strings with bytes above 0x7f.
inline Bytes Octets(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A codec that counts its calls and hands them to a real codec.
class CountingCodec final : public PayloadCodec {
 public:
  explicit CountingCodec(const PayloadCodec* inner) : inner_(inner) {}
  Result<Bytes> Marshal(const PayloadValue& value) const override {
    ++marshals;
    return inner_->Marshal(value);
  }
  std::string_view Name() const override { return inner_->Name(); }
  Status Unmarshal(std::string_view bytes, UnmarshalTarget target) const override {
    ++unmarshals;
    return inner_->Unmarshal(bytes, target);
  }
  mutable std::atomic<int> marshals{0};
  mutable std::atomic<int> unmarshals{0};

 private:
  const PayloadCodec* inner_;
};

}  // namespace tarvo::types::testutil
