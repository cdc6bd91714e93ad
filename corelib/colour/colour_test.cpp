#include "corelib/colour/colour.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvo::colour {
namespace {

struct StyleCase {
  const char* name;
  std::string (*style)(std::string_view);
  std::string_view text;
  std::string_view want;
};

TEST(Colour, EachStyleWrapsTheTextInItsAttributesAndAReset) {
  const StyleCase cases[] = {
      {"Title", Title, "Setup", "\x1b[1;34mSetup\x1b[0m"},
      {"Action", Action, "Press enter", "\x1b[1;34mPress enter\x1b[0m"},
      {"Prompt", Prompt, "name", "\x1b[1;34m> name\x1b[0m"},
      {"Error", Error, "failed", "\x1b[1;31mfailed\x1b[0m"},
      {"Success", Success, "ok", "\x1b[1;32mok\x1b[0m"},
      {"Warning", Warning, "careful", "\x1b[1;33mcareful\x1b[0m"},
      {"Result", Result, "42", "\x1b[1;38;5;252m42\x1b[0m"},
      {"Link", Link, "https://example.com/x", "\x1b[38;5;252mhttps://example.com/x\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.style(c.text), c.want) << c.name;
    const std::string plain = Unstyled(c.style(c.text));
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << c.name;
    EXPECT_TRUE(plain.ends_with(c.text)) << c.name << ": " << plain;
  }
}

TEST(Colour, UnstyledKeepsEverythingButAttributeSequences) {
  const std::string text("a\0b\nc\xc3\xa9", 7);
  EXPECT_EQ(Unstyled(Title("x") + text + Error("y")), "x" + text + "y");
  // Other control sequences and a lone escape are not attributes: kept.
  for (const std::string kept : {"\x1b[2K", "\x1b", "\x1b[", "\x1b[1;3", "\x1b[?25l", "plain"}) {
    EXPECT_EQ(Unstyled(kept), kept);
  }
}

TEST(Colour, EmptyTextStillGetsAttributesAndReset) {
  EXPECT_EQ(Error(""), "\x1b[1;31m\x1b[0m");
  EXPECT_EQ(Prompt(""), "\x1b[1;34m> \x1b[0m");
}

TEST(Colour, TextIsCopiedByteForByte) {
  // Embedded NULs, newlines and non-ASCII bytes pass through untouched.
  const std::string text("a\0b\nc\xc3\xa9", 7);
  EXPECT_EQ(Success(text), "\x1b[1;32m" + text + "\x1b[0m");
}

}  // namespace
}  // namespace tarvo::colour
