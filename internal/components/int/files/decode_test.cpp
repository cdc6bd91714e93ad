#include "internal/components/int/files/decode.h"

#include <gtest/gtest.h>

namespace tarvo::kinds::files::decode {
namespace {

struct Record {
  std::string source = "unset";
  std::uint32_t depth = 7;
  bool hidden = false;
  std::vector<std::string> paths;
  bool inner = false;
};

Status DecodeInto(std::string_view payload, Record& r) {
  return decode::Record(payload, "ListFiles",
                        {String("source", &r.source), Uint32("maxDepth", &r.depth), Bool("showHidden", &r.hidden),
                         StringList("paths", &r.paths),
                         Object("mode", "FilePermissionMode", {Bool("canRead", &r.inner)})});
}

TEST(FilesDecodeTest, MembersMatchWithoutRegardToCase) {
  struct Case {
    std::string payload;
    std::string source;
    std::uint32_t depth;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {R"({"source":"/a","maxDepth":3,"showHidden":true})", "/a", 3, true},
      {R"({"SOURCE":"/b","maxdepth":4294967295,"showhidden":false})", "/b", 4294967295U, false},
      {R"({"source":"/first","Source":"/last"})", "/last", 7, false},  // the last matching member wins
      {R"({"source":null,"maxDepth":null,"other":[1,2],"nested":{"x":1}})", "unset", 7, false},
      {"null", "unset", 7, false},
      {" {} ", "unset", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Record r;
    ASSERT_TRUE(DecodeInto(c.payload, r).has_value());
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.depth, c.depth);
    EXPECT_EQ(r.hidden, c.hidden);
  }
  Record nested;
  ASSERT_TRUE(DecodeInto(R"({"paths":["/x","/y"],"MODE":{"CanRead":true}})", nested).has_value());
  EXPECT_EQ(nested.paths, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_TRUE(nested.inner);
}

TEST(FilesDecodeTest, WrongTypesAndNonJSONFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1]", "cannot decode array into ListFiles"},
      {R"("text")", "cannot decode string into ListFiles"},
      {R"({"source":1})", "cannot decode number 1 into ListFiles.source of type string"},
      {R"({"maxDepth":-1})", "cannot decode number -1 into ListFiles.maxDepth of type uint32"},
      {R"({"maxDepth":1.5})", "cannot decode number 1.5 into ListFiles.maxDepth of type uint32"},
      {R"({"maxDepth":4294967296})", "cannot decode number 4294967296 into ListFiles.maxDepth of type uint32"},
      {R"({"maxDepth":"2"})", "cannot decode string into ListFiles.maxDepth of type uint32"},
      {R"({"showHidden":1})", "cannot decode number 1 into ListFiles.showHidden of type bool"},
      {R"({"paths":[1]})", "cannot decode number 1 into ListFiles.paths of type string"},
      {R"({"mode":true})", "cannot decode boolean into ListFiles.mode of type FilePermissionMode"},
      {R"({"mode":{"canRead":"yes"}})", "cannot decode string into FilePermissionMode.canRead of type bool"},
  };
  for (const auto& [payload, message] : cases) {
    SCOPED_TRACE(payload);
    Record r;
    auto s = DecodeInto(payload, r);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), message);
  }
  Record r;
  auto bad = DecodeInto("{", r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("invalid JSON: ")) << bad.error().what();
}

}  // namespace
}  // namespace tarvo::kinds::files::decode
