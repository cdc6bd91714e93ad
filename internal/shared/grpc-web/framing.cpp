/*
 * Converts between gRPC-Web's wire text and plain values, without keeping any state between calls.
 * On the way in, a text body is first decoded from base64 and then split into messages, while
 * headers are sorted into transport and metadata. On the way out, messages and the status block
 * are wrapped in frames, and the text form encodes these again. Malformed input is reported
 * through the return value.
 */
#include "internal/shared/grpc-web/framing.h"

#include <array>
#include <charconv>

#include "corelib/strings/strings.h"

namespace tarvo::grpcweb {

std::string Frame(std::uint8_t flag, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  // The length goes out highest byte first: 300 bytes of data give the header 00 00 00 01 2c.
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
    // Without the step through unsigned char, a byte such as 0x80 would be sign-extended where
    // char is signed and spoil the length.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
    const std::uint8_t flag = static_cast<std::uint8_t>(body[0]);
    const std::size_t length = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    if (flag != kDataFlag) {
      return Fail("unexpected frame flag {:#x}", flag);
    }
    // The subtraction cannot wrap, as the body was found to hold at least a header above.
    if (length > body.size() - kFrameHeaderBytes) {
      return Fail("frame length beyond the body");
    }
    if (length > max_message) {
      return Fail("message larger than the limit");
    }
    // A length of zero is valid and adds an empty message.
    messages.emplace_back(body.substr(kFrameHeaderBytes, length));
    body.remove_prefix(kFrameHeaderBytes + length);
  }
  return messages;
}

std::string Base64Encode(std::string_view bytes) { return strings::Base64Encode(bytes); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // A piece ends after its first group of four that holds padding, or
    // with the text.
    std::size_t end = text.size();
    // Decodes "QQ==Qg==" as two pieces: padding in the first group sets end to 4, giving "A", and
    // the next round gives "B". Each round removes at least one character, so the loop ends.
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
      if (text.substr(i, 4).find('=') != std::string_view::npos) {
        end = i + 4;
        break;
      }
    }
    auto piece = strings::Base64Decode(text.substr(0, end));
    if (!piece) {
      return std::nullopt;
    }
    out += *piece;
    text.remove_prefix(end);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  // One to eight digits and a unit make 2 to 9 characters.
  if (value.size() < 2 || value.size() > 9) {
    return std::nullopt;
  }
  const char unit = value.back();
  const std::string_view digits = value.substr(0, value.size() - 1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing must use up all the digits, which refuses "1x5S". A minus sign does parse, so negative
  // values are refused separately.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // Case matters: "5M" is five minutes, "5m" five milliseconds.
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
    // Unsigned, so that bytes above 0x7f compare and shift as 128 to 255. The bytes C3 A9 become
    // "%C3%A9", a newline "%0A", and a space stays.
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

// Code 5 with "no row" gives "grpc-status:5\r\ngrpc-message:no row\r\n"; an empty message leaves
// the second line out.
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
  // An exact comparison, so the name must already be in lower case. Names not listed, such as
  // "authorization", go on to become metadata.
  for (const auto t : kTransport) {
    if (name == t) {
      return true;
    }
  }
  return name.starts_with("sec-") || name.starts_with("access-control-");
}

}  // namespace tarvo::grpcweb
