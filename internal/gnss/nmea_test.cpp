/*
 * Checks the NMEA parser in two ways: against tables of hand-written sentences, and against a
 * second parser run as a separate Python process. The tables pin the parsed fields, the record
 * built from them, the exact error texts and the names for raw topics. The Python comparison
 * covers the known sentence types, plus one sentence that both parsers must refuse.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "internal/gnss/nmea.h"
#include "testing/gnss/gnss_test_util.h"

namespace tarvo::gnss {
namespace {

TEST(GnssNmea, ParsesTheSentencesAndTheirForms) {
  struct Case {
    const char* sentence;
    const char* prefix;
    bool known;
    std::vector<std::string> fields;
  };
  // The first sentence ends in ",,", which must give two empty fields at the end, and "$GPGSV*55"
  // has no comma, so its field list is empty once the address is taken out. The line ends differ
  // on purpose: "\r\n", "\n" and none must all parse alike.
  const Case cases[] = {
      {"$GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,*75\r\n", "GPGGA", true,
       {"153824.00", "4916.4500", "N", "12311.1200", "W", "1", "08", "0.9", "545.4", "M", "46.9", "M", "", ""}},
      {"$GNRMC,1,A*25", "GNRMC", true, {"1", "A"}},  
      {"$PUBX,00,153824.00*38\n", "PUBX", false, {"00", "153824.00"}},  // proprietary: its whole address
      {"$GPXYZ,a,,b*63", "GPXYZ", false, {"a", "", "b"}},                // a type the parser does not know
      {"!AIVDM,1,1,,A,13aG*1e", "AIVDM", false, {"1", "1", "", "A", "13aG"}},
      {"$GPGSV*55", "GPGSV", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto parsed = ParseNmea(c.sentence);
    ASSERT_TRUE(parsed) << parsed.error().what();
    EXPECT_EQ(parsed->prefix, c.prefix);
    EXPECT_EQ(parsed->known, c.known);
    EXPECT_EQ(parsed->fields, c.fields);
    const auto record = NmeaRecord(*parsed);
    EXPECT_EQ(record["id"], c.prefix);
    if (c.known) {
      // The sentence's text, without its line end.
      std::string text = c.sentence;
      while (text.back() == '\n' || text.back() == '\r') {
        text.pop_back();
      }
      EXPECT_EQ(record["data"], text);
    } else {
      EXPECT_EQ(record["data"], nlohmann::json(c.fields));
    }
  }
}

TEST(GnssNmea, RefusesWhatIsNoSentenceWithClearTexts) {
  struct Case {
    const char* sentence;
    const char* error;
  };
  // The rows follow the order of the parser's checks, and each sentence passes the checks before
  // the one it fails. The texts are compared whole, so a change of wording in the parser must be
  // made here too.
  const Case cases[] = {
      {"GPGGA,1*00", "nmea: sentence does not start with a '$' or '!'"},
      {"", "nmea: sentence does not start with a '$' or '!'"},
      {"$GPGGA,1,2", "nmea: sentence does not contain checksum separator"},
      {"$GPGGA,1*7", "nmea: sentence checksum is not two hexadecimal digits [7]"},
      {"$GPGGA,1*zz", "nmea: sentence checksum is not two hexadecimal digits [zz]"},
      {"$GPGGA,1*00", "nmea: sentence checksum mismatch [4B != 00]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto parsed = ParseNmea(c.sentence);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().what(), c.error);
  }
}

// No checksum is checked here: "$GPGGA,1*00" does not match its own, yet it has a name. In the
// last case each of the two invalid bytes becomes one U+FFFD, three bytes in UTF-8.
TEST(GnssNmea, NamesForTheRawTopics) {
  EXPECT_EQ(NmeaName("$GPGGA,1*00\r\n"), "GPGGA");
  EXPECT_EQ(NmeaName("$,x"), "");
  EXPECT_EQ(NmeaName("$GPGGA*00"), "UNKNOWN");
  EXPECT_EQ(NmeaName("!AIVDM,1"), "UNKNOWN");
  EXPECT_EQ(NmeaName("$\xff\xfe,"), "\xef\xbf\xbd\xef\xbf\xbd");
}

// Debian's python3-nmea2, which shares nothing with our parser, reads each
// sentence the parser knows the same way: prefix, fields and the checksum's
// verdict.
TEST(GnssNmea, AnotherParserAgreesOnTheKnownSentences) {
  const std::vector<std::string> sentences = {
      "$GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,*75",
      "$GNGLL,4916.45,N,12311.12,W,153824.00,A,A*64",
      "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",
      "$GLGSV,2,1,08,65,40,083,46,66,17,308,41,72,66,004,44,81,23,175,*62",
      "$GNRMC,153824.00,A,4916.45,N,12311.12,W,0.5,54.7,281226,,,A*6D",
      "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48",
      "$GPZDA,153824.00,28,12,2026,00,00*60",
      "$GPGST,153824.00,1.0,0.5,0.3,45.0,0.4,0.6,1.2*69",
      "$GNGNS,153824.00,4916.45,N,12311.12,W,AAN,12,0.9,545.4,46.9,,*04",
      "$HEHDT,271.5,T*2E",
      "$GPTXT,01,01,02,ANTSTATUS=OK*3B",
      "$GPGGA,1*00",  // a checksum that does not match
  };
  // Prints a JSON list with one entry for each argument, in order: the address and its fields, or
  // null for a checksum error. Other exceptions are not caught and end the script before it
  // prints.
  std::string script = "import json, sys, pynmea2\nout = []\nfor s in sys.argv[1:]:\n"
                       "    try:\n        m = pynmea2.parse(s, check=True)\n"
                       "        out.append([m.talker + m.sentence_type, m.data])\n"
                       "    except pynmea2.ChecksumError:\n        out.append(None)\n"
                       "print(json.dumps(out))\n";
  // Single quotes keep a shell from expanding the '$' and '*' of the sentences, so neither the
  // script nor a sentence may contain a single quote.
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& s : sentences) {
    command += " '" + s + "'";
  }
  const auto ran = testing::gnss::Run(command);
  ASSERT_TRUE(ran.ok) << "python3-nmea2 (scripts/install-deps) did not run";
  const auto theirs = nlohmann::json::parse(ran.out);
  // The loop below pairs results with sentences by index, so the two counts must agree first.
  ASSERT_EQ(theirs.size(), sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    SCOPED_TRACE(sentences[i]);
    auto ours = ParseNmea(sentences[i]);
    // Null means that the other parser found a wrong checksum, so ours must fail as well; there
    // are no fields to compare.
    if (theirs[i].is_null()) {
      EXPECT_FALSE(ours);
      continue;
    }
    ASSERT_TRUE(ours) << ours.error().what();
    EXPECT_TRUE(ours->known);
    EXPECT_EQ(ours->prefix, theirs[i][0].get<std::string>());
    EXPECT_EQ(nlohmann::json(ours->fields), theirs[i][1]);
  }
}

}  // namespace
}  // namespace tarvo::gnss
