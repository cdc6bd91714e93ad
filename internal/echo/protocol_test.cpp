/*
 * Checks both directions of the line protocol: the request line built from a text, with line
 * breaks refused, and a table of answer lines decoded to a text or an error.
 */
#include "internal/echo/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::echo {
namespace {

TEST(EchoProtocol, RequestsAreOneLineAndAnswersSayOrRefuse) {
  EXPECT_EQ(*EncodeSay("hi there"), "SAY hi there\n");
  EXPECT_EQ(*EncodeSay(""), "SAY \n");
  for (const char* text : {"two\nlines", "carriage\rreturn"}) {
    EXPECT_FALSE(EncodeSay(text)) << text;
  }

  struct Case {
    std::string line;
    bool ok;
    std::string text;  // the said text, or the error's
  };
  // "OK " with nothing after the space is an empty text, while "OKAY" is rejected: the space
  // belongs to the prefix.
  const std::vector<Case> cases = {
      {"OK hi there", true, "hi there"},
      {"OK ", true, ""},
      {"ERR busy", false, "refused: busy"},
      {"OKAY", false, "unexpected answer"},
      {"", false, "unexpected answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto said = DecodeAnswer(c.line);
    ASSERT_EQ(said.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *said : said.error().what(), c.text);
  }
  EXPECT_TRUE(DecodeAnswer("ERR busy").error().is(ErrRefused));
}

}  // namespace
}  // namespace tarvo::echo
