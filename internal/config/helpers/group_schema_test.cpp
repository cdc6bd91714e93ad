/*
 * Pins the exact rendered text of the credentials schema, so a change in member order or spacing
 * fails too.
 */
#include "internal/config/helpers/group_schema.h"

#include <gtest/gtest.h>

namespace tarvo::config::helpers {
namespace {

TEST(GroupSchemaTest, TheCredentialsDocumentIsAnObjectWithoutMembers) {
  EXPECT_EQ(CredentialsSchema()->Render(),
            R"({"$id":"credentials","$schema":"https://json-schema.org/draft-07/schema#","type":"object"})");
}

}  // namespace
}  // namespace tarvo::config::helpers
