#include "roswire/ros/connection_header.h"

#include <cstdint>
#include <span>

namespace tarvo::ros {
namespace {

void PutLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

std::uint32_t GetLength(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  return v;
}

Status ReadFull(devio::Stream& stream, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t at = 0;
  while (at < n) {
    Result<std::size_t> got = stream.Read(std::span<char>(out.data() + at, n - at));
    if (!got) {
      return Fail(got.error());
    }
    at += *got;
  }
  return Ok();
}

}  // namespace

std::string EncodeConnectionHeader(const HeaderFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    PutLength(body, name.size() + 1 + value.size());
    body += name;
    body += '=';
    body += value;
  }
  std::string out;
  PutLength(out, body.size());
  return out + body;
}

Result<HeaderFields> ReadConnectionHeader(devio::Stream& stream) {
  std::string length;
  if (Status s = ReadFull(stream, length, 4); !s) {
    return Fail(s.error());
  }
  const std::uint32_t total = GetLength(length);
  if (total > kMaxConnectionHeader) {
    return Fail("connection header of {} bytes is larger than {}", total, kMaxConnectionHeader);
  }
  std::string body;
  if (Status s = ReadFull(stream, body, total); !s) {
    return Fail(s.error());
  }
  HeaderFields fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    if (rest.size() < 4) {
      return Fail("connection header field length cut short");
    }
    const std::uint32_t n = GetLength(rest);
    rest.remove_prefix(4);
    if (n > rest.size()) {
      return Fail("connection header field of {} bytes exceeds the header", n);
    }
    const std::string_view field = rest.substr(0, n);
    rest.remove_prefix(n);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(std::string(field), "");
    } else {
      fields.emplace_back(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
    }
  }
  return fields;
}

}  // namespace tarvo::ros
