/*
 * Turns a received HTTP body into JSON or CBOR according to its media type and content.
 * NewHTTPResponse reduces the headers to a media type and stores it with the body; the marshalling
 * methods pass a body through if it is already in the wanted format and wrap it otherwise.
 * ToJSONValue builds on EncodeOrderedJSON, which builds on MarshalJSON, and each step adds a check
 * that the one before does not make.
 */
#include "internal/http-api/response/response.h"

#include <cstdint>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"
#include "corelib/utf8/utf8.h"
#include "internal/shared/http/stream.h"

namespace tarvo::http_api::response {

namespace {

// Drops invalid bytes instead of replacing them, so "a", 0xFF, "b" becomes "ab". JSONString copies
// bytes from 0x80 upwards unchanged and relies on this.
std::string ValidUtf8Only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    const std::size_t n = utf8::SequenceLength(s, i);
    if (n == 0) {
      // Skips a single byte only, so a valid character right after a broken one is still found.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// A JSON string of valid UTF-8 text, with "<", ">" and "&" escaped.
std::string JSONString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || ch == '<' || ch == '>' || ch == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// "<", ">", "&", U+2028 and U+2029 as escapes; in valid JSON text they can
// only stand inside strings.
std::string EscapeForJSONPayload(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// The head of a CBOR byte string: major type 2 with the length in the shortest form, big-endian.
// Five bytes give 0x45; 300 bytes give 0x59 0x01 0x2C.
std::string ByteStringHead(std::size_t n) {
  std::string head;
  auto be = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      head += static_cast<char>((v >> (8 * i)) & 0xff);
    }
  };
  if (n < 24) {
    head += static_cast<char>(0x40 + n);
  } else if (n <= 0xff) {
    head += '\x58';
    be(n, 1);
  } else if (n <= 0xffff) {
    head += '\x59';
    be(n, 2);
  } else if (n <= 0xffffffffULL) {
    head += '\x5a';
    be(n, 4);
  } else {
    head += '\x5b';
    be(n, 8);
  }
  return head;
}

// Gives an empty string for a missing or unusable type, which the callers treat as unlabelled. The
// part before ";" is parsed separately first, so that a type can outlive bad parameters.
std::string MediaTypeOf(const http::Header& header) {
  const auto value = header.Get("Content-Type");
  if (!value || value->empty()) {
    return "";
  }
  const std::string_view text = *value;
  auto base = http::ParseMediaType(text.substr(0, text.find(';')));
  if (!base) {
    return "";
  }
  auto full = http::ParseMediaType(text);
  if (full) {
    return full->Type;
  }
  // Malformed parameters leave the type; a parameter named twice does not.
  return full.error().message().find("duplicate") != std::string::npos ? "" : base->Type;
}

}  // namespace

// The label alone is enough to pass a body through, so the result may not be valid JSON. Content
// is tested before "text/", so JSON sent as plain text is also passed through.
Result<types::Bytes> httpResponse::MarshalJSON() const {
  if (mediatype_ == "application/json" || types::IsJSON(body_)) {
    return body_;
  }
  if (mediatype_.starts_with("text/")) {
    // The quoted text is itself made into a JSON string, so quotes and backslashes in it are
    // escaped a second time.
    return JSONString(strings::QuoteText(ValidUtf8Only(body_)));
  }
  return JSONString(strings::Base64Encode(body_));
}

// Anything not labelled or recognised as CBOR is wrapped as a byte string, text included.
Result<types::Bytes> httpResponse::MarshalCBOR() const {
  if (mediatype_ == "application/cbor" || cbor::IsWellFormed(body_)) {
    return body_;
  }
  return ByteStringHead(body_.size()) + body_;
}

Result<types::Bytes> httpResponse::EncodeOrderedJSON() const {
  auto text = MarshalJSON();
  if (!text) {
    return text;
  }
  // Only a body passed through because of its label can fail here; the wrapped forms are JSON
  // strings.
  if (!types::IsJSON(*text)) {
    return Fail("HTTP response body labelled \"{}\" is not valid JSON", mediatype_);
  }
  return EscapeForJSONPayload(canonical_json::Compact(*text));
}

Result<nlohmann::json> httpResponse::ToJSONValue() const {
  auto text = EncodeOrderedJSON();
  if (!text) {
    return Fail(text.error());
  }
  // The depth is checked on the text, before parsing, so an overly nested body ends in an error
  // and is never handed to the parser.
  if (canonical_json::NestingDepth(*text, canonical_json::kMaxDepth) > canonical_json::kMaxDepth) {
    return Fail("HTTP response body nested deeper than {} levels", canonical_json::kMaxDepth);
  }
  return canonical_json::Parse(*text);
}

// The result is shared as const, so its holders cannot change the type or body under one another.
std::shared_ptr<const httpResponse> NewHTTPResponse(const http::Header& header, std::string body) {
  return std::make_shared<const httpResponse>(MediaTypeOf(header), std::move(body));
}

// A code outside the table gives the number alone: 404 becomes "404 Not Found", but 418 just
// "418".
std::string StatusLine(int code) {
  static const std::map<int, std::string_view> kReasons = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  const auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code) : std::to_string(code) + " " + std::string(it->second);
}

}  // namespace tarvo::http_api::response
