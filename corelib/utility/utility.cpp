#include "corelib/utility/utility.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tarvo::utility {
namespace {

// An address in 16-byte form; IPv4 addresses are held in their IPv4-mapped
// IPv6 form (::ffff:a.b.c.d) so that both families compare the same way.
using Address = std::array<std::uint8_t, 16>;

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses a literal IPv4 or IPv6 address (no zone, no surrounding brackets).
std::optional<Address> ParseAddress(std::string_view text) {
  // The longest literal is "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
  // (45 characters); inet_pton wants a NUL-terminated copy, and an embedded
  // NUL must not cut the text short.
  std::array<char, 64> buf{};
  if (text.empty() || text.size() >= buf.size() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf.data(), text.data(), text.size());

  Address out{};
  in_addr v4{};
  if (inet_pton(AF_INET, buf.data(), &v4) == 1) {
    std::memcpy(out.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(out.data() + 12, &v4.s_addr, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf.data(), &v6) == 1) {
    std::memcpy(out.data(), v6.s6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// Splits "host:port" or "[host]:port" into its host. Gives nothing when the
// text is not of that form: no port separator, an unbalanced or misplaced
// bracket, or an unbracketed host with a colon of its own.
std::optional<std::string_view> SplitHost(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;  // missing port
  }
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) {
      return std::nullopt;  // missing ']'
    }
    if (end + 1 != colon) {
      return std::nullopt;  // "]" not followed directly by the port separator
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::nullopt;  // too many colons: an IPv6 host needs brackets
    }
  }
  if (addr.find('[', j) != std::string_view::npos || addr.find(']', k) != std::string_view::npos) {
    return std::nullopt;  // stray bracket
  }
  return host;
}

struct Block {
  Address base;
  int prefix_bits;  // over the 16-byte form

  bool contains(const Address& a) const {
    const int whole = prefix_bits / 8;
    if (std::memcmp(a.data(), base.data(), static_cast<std::size_t>(whole)) != 0) {
      return false;
    }
    const int rest = prefix_bits % 8;
    if (rest == 0) {
      return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[static_cast<std::size_t>(whole)] & mask) == (base[static_cast<std::size_t>(whole)] & mask);
  }
};

const std::vector<Block>& PrivateBlocks() {
  static const std::vector<Block> blocks = [] {
    struct BlockText {
      std::string_view address;
      int bits;
    };
    constexpr BlockText kBlockTexts[] = {
        {"127.0.0.0", 8}, {"10.0.0.0", 8},  {"172.16.0.0", 12}, {"192.168.0.0", 16},
        {"::1", 128},     {"fe80::", 10}, {"fc00::", 7},
    };
    std::vector<Block> out;
    for (const auto& s : kBlockTexts) {
      // The table is constant text: value() cannot throw unless it is mistyped.
      const Address base = ParseAddress(s.address).value();
      // The IPv4 blocks live inside ::ffff:0:0/96 in the 16-byte form.
      const bool v4 = s.address.find(':') == std::string_view::npos;
      out.push_back(Block{base, v4 ? 96 + s.bits : s.bits});
    }
    return out;
  }();
  return blocks;
}

}  // namespace

bool IsPrivateIP(std::string_view address) {
  const auto host = SplitHost(address);
  if (!host) {
    return false;
  }
  const auto ip = ParseAddress(*host);
  if (!ip) {
    return false;
  }
  for (const auto& block : PrivateBlocks()) {
    if (block.contains(*ip)) {
      return true;
    }
  }
  return false;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace tarvo::utility
