/*
 * Checks the path functions on literal strings, so no file has to exist. One table runs each path
 * through three functions, and joining has its own cases.
 */
#include "corelib/files/paths.h"

#include <gtest/gtest.h>

namespace tarvo::files {
namespace {

TEST(PathsTest, CleanBaseDirJoin) {
  const struct {
    std::string path;
    std::string clean;
    std::string base;
    std::string dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"///", "/", "/", "/"},
      {"a", "a", "a", "."},
      {"a/", "a", "a", "."},
      {"/a/b.txt", "/a/b.txt", "b.txt", "/a"},
      {"/a/b/", "/a/b", "b", "/a"},
      {"/a//b//c", "/a/b/c", "c", "/a/b"},
      {"a/./b/../c", "a/c", "c", "a/b/.."},
      {"/../a", "/a", "a", "/.."},
      {"../../a", "../../a", "a", "../.."},
      {"./", ".", ".", "."},
      {"/a", "/a", "a", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    // The expected directory is cleaned too, so the table can show the raw cut: "a/b/.." stands
    // for "a".
    EXPECT_EQ(DirName(c.path), CleanPath(c.dir)) << c.path;
  }
}

TEST(PathsTest, JoinSkipsEmptyPartsAndCleans) {
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath(".", ".b"), ".b");
  // The raw join is "/a///b"; cleaning reduces the run of separators to one.
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a/b", "../c"), "a/c");
}

}  // namespace
}  // namespace tarvo::files
