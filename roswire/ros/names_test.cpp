/*
 * Checks the name functions and the resolver on plain strings, with no node or master involved.
 * Each test runs a table of inputs and wanted results through one loop, so a new case is one more
 * row.
 */
#include "roswire/ros/names.h"

#include <gtest/gtest.h>

namespace tarvo::ros {
namespace {

TEST(Names, CanonicalForm) {
  // "a/b/" stays relative: canonicalizing never adds a leading slash, and a leading "~" is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"//a//b/", "/a/b"}, {"a/b/", "a/b"}, {"//", "/"}, {"/", "/"}, {"~x//y", "~x/y"}, {"a", "a"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(canonicalizeName(in), want) << in;
  }
}

TEST(Names, QualifyNodeName) {
  struct Case {
    std::string name, ns, base, error;
  } cases[] = {
      {"talker", "/", "talker", ""},
      {"/robot/talker/", "/robot", "talker", ""},
      {"a/b/c", "/a/b", "c", ""},
      {"/a/b/c", "/a/b", "c", ""},
      {"~talker", "", "", "Node name should not contain '~'"},
      {"", "", "", "Empty node name"},
      {"/", "", "", "no base name"},
      {"//", "", "", "no base name"},
  };
  // An empty error marks a row that must succeed. The ASSERT checks leave the test before a
  // missing value or error is read.
  for (const Case& c : cases) {
    auto got = qualifyNodeName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().what();
      EXPECT_EQ(got->first, c.ns) << c.name;
      EXPECT_EQ(got->second, c.base) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().what().find(c.error), std::string::npos) << got.error().what();
    }
  }
}

TEST(Names, ResolveAgainstNamespaceAndNode) {
  const NameResolver in_ns("/ns", "node", {});
  const NameResolver at_root("/", "node", {});
  const NameResolver trailing("/robot1/", "talker", {});
  struct Case {
    // Held by reference, so the three resolvers must be declared before the table.
    const NameResolver& r;
    std::string name, want;
  } cases[] = {
      {in_ns, "foo", "/ns/foo"},     {in_ns, "/foo", "/foo"},         {in_ns, "~foo", "/ns/node/foo"},
      {in_ns, "~", "/ns/node"},      {in_ns, "foo/bar/", "/ns/foo/bar"}, {in_ns, "", "/ns"},
      {at_root, "foo", "/foo"},      {at_root, "~foo", "/node/foo"},  {trailing, "chatter", "/robot1/chatter"},
      {trailing, "", "/robot1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.resolve(c.name), c.want) << c.name;
  }
}

TEST(Names, RemapTakesOneStepOverResolvedNames) {
  // The pairs a to b and b to c form a chain: "a" must stop at "/ns/b" and not go on to "/ns/c".
  // "/ns/chatter" matches since keys are resolved too, while "/chatter" is a different global
  // name.
  const NameResolver r("/ns", "node", {{"chatter", "/other"}, {"a", "b"}, {"b", "c"}, {"~p", "q"}});
  const std::pair<std::string, std::string> cases[] = {
      {"chatter", "/other"}, {"/ns/chatter", "/other"}, {"/chatter", "/chatter"},
      {"a", "/ns/b"},        {"~p", "/ns/q"},           {"/ns/node/p", "/ns/q"},
      {"unmapped", "/ns/unmapped"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(r.remap(name), want) << name;
  }
}

}  // namespace
}  // namespace tarvo::ros
