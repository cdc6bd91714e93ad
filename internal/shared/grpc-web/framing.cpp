#include "internal/shared/grpc-web/framing.h"

#include <array>
#include <charconv>

namespace tarvo::grpcweb {

std::string Frame(std::uint8_t flag, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(flag));
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

Result<std::vector<std::string>> ReadMessages(std::string_view body, std::size_t max_message) {
  std::vector<std::string> messages;
  while (!body.empty()) {
    if (body.size() < kFrameHeaderBytes) {
      return Fail("frame length beyond the body");
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
    const std::uint8_t flag = static_cast<std::uint8_t>(body[0]);
    const std::size_t length = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    if (flag != kDataFlag) {
      return Fail("unexpected frame flag {:#x}", flag);
    }
    if (length > body.size() - kFrameHeaderBytes) {
      return Fail("frame length beyond the body");
    }
    if (length > max_message) {
      return Fail("message larger than the limit");
    }
    messages.emplace_back(body.substr(kFrameHeaderBytes, length));
    body.remove_prefix(kFrameHeaderBytes + length);
  }
  return messages;
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned n = byte(i) << 16;
    if (rest == 2) {
      n |= byte(i + 1) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Groups of four; a group may end in padding, after which a new piece
  // may begin.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i < 4) {
      return std::nullopt;
    }
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (k < 2) {
          return std::nullopt;
        }
        ++pad;
        v[static_cast<std::size_t>(k)] = 0;
        continue;
      }
      if (pad > 0) {
        return std::nullopt;
      }
      v[static_cast<std::size_t>(k)] = Sextet(c);
      if (v[static_cast<std::size_t>(k)] < 0) {
        return std::nullopt;
      }
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) {
      out.push_back(static_cast<char>((n >> 8) & 0xff));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(n & 0xff));
    }
    i += 4;
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) {
    return std::nullopt;
  }
  const char unit = value.back();
  const std::string_view digits = value.substr(0, value.size() - 1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) {
    return std::nullopt;
  }
  using namespace std::chrono;
  switch (unit) {
    case 'H':
      return duration_cast<nanoseconds>(hours(n));
    case 'M':
      return duration_cast<nanoseconds>(minutes(n));
    case 'S':
      return duration_cast<nanoseconds>(seconds(n));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(n));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || c == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string StatusTrailer(int code, std::string_view message) {
  std::string out = "grpc-status:" + std::to_string(code) + "\r\n";
  if (!message.empty()) {
    out += "grpc-message:" + PercentEncode(message) + "\r\n";
  }
  return out;
}

bool IsTransportHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kTransport = {
      "host",           "content-type",      "content-length", "connection",     "transfer-encoding",
      "keep-alive",     "te",                "trailer",        "upgrade",        "proxy-connection",
      "accept",         "accept-encoding",   "accept-language", "origin",        "referer",
      "user-agent",     "x-grpc-web",        "x-user-agent",   "grpc-timeout",   "grpc-encoding",
      "grpc-accept-encoding", "expect"};
  for (const auto t : kTransport) {
    if (name == t) {
      return true;
    }
  }
  return name.starts_with("sec-") || name.starts_with("access-control-");
}

}  // namespace tarvo::grpcweb
