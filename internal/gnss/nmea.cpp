/*
 * Turns one received line of text into a checked sentence, and that sentence into a JSON record.
 * ParseNmea strips the line end, checks the start character and the checksum, and only then splits
 * the body at its commas, so no fields come from a sentence that failed a check. NmeaRecord works
 * on that result, while NmeaName reads the raw text and so also names sentences that ParseNmea
 * refuses.
 */
#include "internal/gnss/nmea.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::gnss {

namespace {

constexpr std::array<std::string_view, 11> kKnownTypes = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG",
                                                          "ZDA", "GST", "GNS", "HDT", "TXT"};

// Takes either letter case; -1 marks any other character, which ParseNmea rules out before it uses
// the digits.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') {
    return ch - '0';
  }
  if (ch >= 'a' && ch <= 'f') {
    return ch - 'a' + 10;
  }
  if (ch >= 'A' && ch <= 'F') {
    return ch - 'A' + 10;
  }
  return -1;
}

// Keeps empty pieces, so that field positions hold: "GPXYZ,a,,b" gives four. Text without a comma,
// even empty text, gives one piece, so the caller may take front() unchecked.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) {
      return out;
    }
    start = comma + 1;
  }
}

}  // namespace

Result<NmeaSentence> ParseNmea(std::string_view sentence) {
  while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r')) {
    sentence.remove_suffix(1);
  }
  if (sentence.empty() || (sentence.front() != '$' && sentence.front() != '!')) {
    return Fail("nmea: sentence does not start with a '$' or '!'");
  }
  const std::size_t star = sentence.rfind('*');
  if (star == std::string_view::npos) {
    return Fail("nmea: sentence does not contain checksum separator");
  }
  const std::string_view given = sentence.substr(star + 1);
  if (given.size() != 2 || HexDigit(given[0]) < 0 || HexDigit(given[1]) < 0) {
    return Fail("nmea: sentence checksum is not two hexadecimal digits [{}]",
                canonical_json::ToValidUtf8(given));
  }
  // The XOR of the characters between the start character and the last '*', both left out:
  // "GPGGA,1" gives 0x4B.
  std::uint8_t sum = 0;
  for (const char ch : sentence.substr(1, star - 1)) {
    sum ^= static_cast<std::uint8_t>(ch);
  }
  const int expected = HexDigit(given[0]) * 16 + HexDigit(given[1]);
  if (sum != expected) {
    return Fail("nmea: sentence checksum mismatch [{:02X} != {:02X}]", sum, expected);
  }
  NmeaSentence out;
  out.text = std::string(sentence);
  auto fields = Split(sentence.substr(1, star - 1));
  out.prefix = fields.front();
  fields.erase(fields.begin());
  out.fields = std::move(fields);
  // A leading 'P' is tested first, since such an address has no talker to cut off; known stays
  // false for it. An address of two characters or fewer is kept whole.
  if (!out.prefix.empty() && out.prefix.front() == 'P') {
    out.type = out.prefix;
  } else {
    out.type = out.prefix.size() > 2 ? out.prefix.substr(2) : out.prefix;
    for (const auto known : kKnownTypes) {
      out.known = out.known || out.type == known;
    }
  }
  return out;
}

nlohmann::json NmeaRecord(const NmeaSentence& sentence) {
  nlohmann::json record;
  record["id"] = canonical_json::ToValidUtf8(sentence.prefix);
  if (sentence.known) {
    record["data"] = canonical_json::ToValidUtf8(sentence.text);
  } else {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : sentence.fields) {
      fields.push_back(canonical_json::ToValidUtf8(f));
    }
    record["data"] = std::move(fields);
  }
  return record;
}

std::string NmeaName(std::string_view sentence) {
  const std::size_t comma = sentence.find(',');
  // A comma right after '$' passes and gives an empty name, not "UNKNOWN".
  if (sentence.empty() || sentence.front() != '$' || comma == std::string_view::npos || comma < 1) {
    return "UNKNOWN";
  }
  return canonical_json::ToValidUtf8(sentence.substr(1, comma - 1));
}

}  // namespace tarvo::gnss
