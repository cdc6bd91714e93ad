// NMEA 0183 sentences: a parser of the library's own (start character,
// "*hh" checksum, address field, comma-separated fields) and the record the
// platform reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::gnss {

// One parsed sentence.
struct NmeaSentence {
  // The address field: talker and type ("GPGGA"), or the whole address of a
  // proprietary sentence ("PSTMA").
  std::string prefix;
  // The sentence's type: the address without its two-letter talker (GGA);
  // the whole address of a proprietary sentence.
  std::string type;
  std::vector<std::string> fields;  // after the address
  std::string text;                 // the sentence without its line end
  // True for the standard sentences the parser knows (GGA, GLL, GSA, GSV,
  // RMC, VTG, ZDA, GST, GNS, HDT, TXT); the others are known only as their
  // generic field list.
  bool known = false;
};

// Parses one sentence, with or without its "\r\n". Fails with "nmea: ..."
// texts: no start character, no checksum separator, a checksum that is not
// two hexadecimal digits, a checksum that does not match (with both values).
Result<NmeaSentence> ParseNmea(std::string_view sentence);

// The NMEAMessage record: {"id": prefix, "data": the text for a known
// sentence, else the field list}. Texts are made valid UTF-8.
nlohmann::json NmeaRecord(const NmeaSentence& sentence);

// The name of a sentence for its raw topics: the text between "$" and the
// first ",", or "UNKNOWN".
std::string NmeaName(std::string_view sentence);

}  // namespace tarvo::gnss
