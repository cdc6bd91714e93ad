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

Result<std::string> GenerateRandomID() {
  return internal::GenerateRandomIDFrom([](void* buf, std::size_t len) { return getrandom(buf, len, 0); });
}

}  // namespace tarvo::randomid
