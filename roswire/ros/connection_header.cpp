/*
 * Writes and reads a list of name and value pairs as nested length-prefixed bytes. Encoding builds
 * the body first, since its size has to go in front of it. Reading from a stream takes the four
 * length bytes, checks the total against the limit, collects that many bytes and hands them to the
 * payload decoder, which also serves callers that already hold the body.
 */
#include "roswire/ros/connection_header.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "corelib/devio/devio.h"

namespace tarvo::ros {
namespace {

void PutLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// Undoes PutLength by folding from the highest byte down. The input must hold at least four bytes,
// which both callers ensure first; the bytes 7, 0, 0, 0 give 7.
std::uint32_t GetLength(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  return v;
}

// Grows out only as bytes come, so a peer that declares a long header and
// sends little costs little.
Status ReadFull(devio::Stream& stream, std::string& out, std::size_t n) {
  constexpr std::size_t kStep = 64 * 1024;
  out.clear();
  std::size_t at = 0;
  while (at < n) {
    out.resize(at + std::min(n - at, kStep));
    Result<std::size_t> got = stream.Read(std::span<char>(out.data() + at, out.size() - at));
    if (!got) {
      return Fail(got.error());
    }
    at += *got;
    out.resize(at);
  }
  return Ok();
}

}  // namespace

// For the single field "a=b" the body is 4 + 3 = 7 bytes, so the result is 11 bytes long and
// starts with the length 7.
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
  return DecodeConnectionHeaderPayload(body);
}

Result<HeaderFields> DecodeConnectionHeaderPayload(std::string_view payload) {
  HeaderFields fields;
  // Consumed counts each field at its declared length, so a field cut short
  // by the end of the header leaves it past the end: an overrun.
  std::uint64_t consumed = 0;
  while (consumed != payload.size()) {
    std::string_view rest = payload.substr(static_cast<std::size_t>(consumed));
    if (rest.size() < 4) {
      return Fail(devio::ErrEndOfStream);
    }
    const std::uint32_t n = GetLength(rest);
    rest.remove_prefix(4);
    // The sum is made in 64 bits, so a declared length near 4294967295 cannot wrap around and slip
    // under the check below.
    consumed += 4 + std::uint64_t{n};
    if (consumed > payload.size()) {
      return Fail("Header length overrrun");
    }
    const std::string_view field = rest.substr(0, n);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      return Fail("connection header field without \"=\"");
    }
    fields.emplace_back(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
  }
  return fields;
}

}  // namespace tarvo::ros
