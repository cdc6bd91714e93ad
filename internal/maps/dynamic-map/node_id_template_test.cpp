#include "internal/maps/dynamic-map/node_id_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::maps::dynamicmap {
namespace {

// Templates that only splice the counter need no interpreter; the others
// make the one interpreter and give the same texts.
TEST(NodeIDTemplates, PlainTemplatesNeedNoInterpreter) {
  NodeIDTemplates templates;
  struct Case {
    std::string idTemplate;
    std::string want;
  };
  const std::vector<Case> plain = {
      {"waypoint-${i}", "waypoint-7"},
      {"${$i}/${i}", "7/7"},
      {"fixed", "fixed"},
  };
  for (const auto& c : plain) {
    auto text = templates.Render(c.idTemplate, 7);
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_FALSE(templates.HasInterpreter());

  const std::vector<Case> scripted = {
      {"w-${i + 1}", "w-8"},
      {"${`${$i}`.padStart(3, '0')}", "007"},
      {"a\\tb${i}", "a\tb7"},
      {"${$nodeIdTemplate.i}", "7"},  // the same text either way
  };
  for (const auto& c : scripted) {
    auto text = templates.Render(c.idTemplate, 7);
    ASSERT_TRUE(text) << c.idTemplate << ": " << text.error().what();
    EXPECT_EQ(*text, c.want) << c.idTemplate;
  }
  EXPECT_TRUE(templates.HasInterpreter());
  auto missing = templates.Render("${j}", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what().rfind("failed to execute template: ", 0), 0u) << missing.error().what();
  // A value that is no text: the literal ended early.
  auto broken = templates.Render("`; 5 //", 7);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what().rfind("bad template result: ", 0), 0u) << broken.error().what();
}

}  // namespace
}  // namespace tarvo::maps::dynamicmap
