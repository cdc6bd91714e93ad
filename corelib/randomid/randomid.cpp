#include "corelib/randomid/randomid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "corelib/utility/utility.h"

namespace tarvo::randomid {
namespace {

constexpr std::size_t kIDBytes = 16;

}  // namespace

namespace internal {

Result<std::string> GenerateRandomIDFrom(const RandomSource& source) {
  std::array<std::uint8_t, kIDBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = source(bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A source that gives nothing (or claims more than asked) would otherwise
    // spin forever or overrun the buffer: both count as failures.
    if (n <= 0 || static_cast<std::size_t>(n) > bytes.size() - filled) {
      return Fail("failed to generate new id");
    }
    filled += static_cast<std::size_t>(n);
  }

  return utility::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace internal

namespace internal {

Result<std::string> NewUUIDFrom(const RandomSource& source) {
  auto hex = GenerateRandomIDFrom(source);
  if (!hex) {
    return Fail(std::move(hex).error());
  }
  std::string h = std::move(*hex);  // 32 hex digits, one random byte per two
  h[12] = '4';                      // version 4: the high half of byte 6
  static constexpr char kVariant[] = "89ab";
  const char c = h[16];
  const int nibble = c <= '9' ? c - '0' : c - 'a' + 10;
  h[16] = kVariant[nibble & 3];  // variant 10xx: the high bits of byte 8
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace internal

Result<std::string> NewUUID() {
  return internal::NewUUIDFrom([](void* buf, std::size_t len) { return getrandom(buf, len, 0); });
}

Result<std::string> GenerateRandomID() {
  return internal::GenerateRandomIDFrom([](void* buf, std::size_t len) { return getrandom(buf, len, 0); });
}

}  // namespace tarvo::randomid
