/*
 * Checks the MD5 sums of message, service and action definitions, from definition text or package
 * files through to the registered specs. The fixture writes a few standard packages into a
 * temporary directory and opens a context on it, so that a field such as Header resolves to a real
 * file. Expected sums are built with Md5Hex from the expected text, and a few literal digests
 * anchor them. Tests that need further packages write those first and then open a context of their
 * own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "corelib/strings/strings.h"
#include "roswire/msgdefs/context.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::msgdefs {
namespace {

using testutil::WritePackage;

class MD5 : public ::testing::Test {
 protected:
  MD5() {
    testutil::WriteStandardPackages(dir_.path());
    ctx_ = NewPkgContext({dir_.path()});
  }

  // The MD5 text of a definition parsed under the name.
  std::string Text(const std::string& definition, const std::string& full_name = "pkg/Msg") {
    auto spec = ctx_->LoadMsgFromString(definition, full_name);
    if (!spec) {
      ADD_FAILURE() << spec.error().what();
      // An empty definition also has an empty text, so the recorded failure is what tells this
      // return from a real result.
      return "";
    }
    auto text = ctx_->ComputeMD5Text(**spec);
    EXPECT_TRUE(text.has_value());
    // The sum stored during the load must equal the hash of the text computed afresh here.
    EXPECT_EQ((*spec)->MD5Sum, strings::Md5Hex(text.value_or("")));
    return text.value_or("");
  }

  // Declared before ctx_, so the context is destroyed while the directory object still exists.
  testing::TempDir dir_;
  std::shared_ptr<PkgContext> ctx_;
};

TEST_F(MD5, TextOfConstantsAndFields) {
  const std::string header = strings::Md5Hex("uint32 seq\ntime stamp\nstring frame_id");
  const std::string point = strings::Md5Hex("float64 x\nfloat64 y\nfloat64 z");
  // A literal digest, so that a mistake shared by Md5Hex and the loader cannot cancel out in the
  // cases below.
  ASSERT_EQ(header, "2176decaecbce78abc3b96ef049fabed");  // the sum every ROS node knows
  struct Case {
    std::string definition, full_name, want;
  };
  // Constants come before fields whatever their order in the source, and a nested message is
  // replaced by its own sum. Header resolves to std_msgs even when the full name has no package.
  const std::vector<Case> cases = {
      {"int32 X = 1 # a comment", "pkg/Msg", "int32 X=1"},
      {"string NAME=  hello", "pkg/Msg", "string NAME=hello"},
      {"byte flags\nchar c", "pkg/Msg", "byte flags\nchar c"},
      {"float64[9] covariance\nint8[] v", "pkg/Msg", "float64[9] covariance\nint8[] v"},
      {"time stamp\nduration d", "pkg/Msg", "time stamp\nduration d"},
      {"Header header", "pkg/Msg", header + " header"},
      {"geometry_msgs/Point[] points\nPoint[3] three", "geometry_msgs/Path", point + " points\n" + point + " three"},
      {"int32 a\nint32 K=3\n\n# tail\n", "pkg/Msg", "int32 K=3\nint32 a"},
      {"Point p\nHeader h", "Bare", "Point p\n" + header + " h"},  // no package: no load for Point
      {"", "pkg/Msg", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.definition, c.full_name), c.want) << c.definition;
  }
}

TEST_F(MD5, WhatChangesTheSum) {
  auto sum = [&](const std::string& definition) {
    auto spec = ctx_->LoadMsgFromString(definition, "pkg/Msg");
    return spec ? (*spec)->MD5Sum : spec.error().what();
  };
  const std::string base = sum("int32 K = 7\nint32 a\nstring S=x");
  EXPECT_EQ(sum("# comment\n\nint32   K=7   # seven\n  int32 a\nstring S=x\n"), base);
  EXPECT_NE(sum("int32 K = 7\nint32 a\nstring S=x  "), base) << "a string value keeps trailing blanks";
  EXPECT_NE(sum("int32 K = 0x7\nint32 a\nstring S=x"), base) << "the literal counts, not the value";
  EXPECT_EQ(sum(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(MD5, ServicesAndActions) {
  // Both halves hold just a newline, so the service hashes no text at all.
  auto empty = ctx_->LoadSrvFromString("\n---\n", "std_srvs/Empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->MD5Sum, "d41d8cd98f00b204e9800998ecf8427e");
  auto add = ctx_->LoadSrvFromString("int64 a\nint64 b\n---\nint64 sum\n", "demo/AddTwoInts");
  ASSERT_TRUE(add.has_value());
  // The request and response texts are joined with nothing between them, hence "bint64".
  EXPECT_EQ((*add)->MD5Sum, strings::Md5Hex("int64 a\nint64 bint64 sum"));

  auto action = ctx_->LoadActionFromString("int32 order\n---\nint32 total\n---\nint32 done\n", "demo/Count");
  ASSERT_TRUE(action.has_value()) << action.error().what();
  auto text = [&](const std::string& name) { return ctx_->ComputeMD5Text(*ctx_->GetMsgs()->at(name)).value(); };
  // The sum takes goal, feedback, result, while the definition lists goal, result, feedback.
  EXPECT_EQ((*action)->MD5Sum, strings::Md5Hex(text("demo/CountActionGoal") + text("demo/CountActionFeedback") +
                                               text("demo/CountActionResult")));
  const std::string goal_id = testutil::kGoalID.substr(0, testutil::kGoalID.size() - 1);  // without its "\n"
  EXPECT_EQ(text("demo/CountActionGoal"),
            fmt::format("{} header\n{} goal_id\n{} goal", strings::Md5Hex(text("std_msgs/Header")),
                        strings::Md5Hex(goal_id), strings::Md5Hex("int32 order")));
}

TEST_F(MD5, MessagesThatContainThemselvesFail) {
  WritePackage(dir_ / "loops", "loops",
               {{"msg/Self.msg", "int32 x\nSelf next\n"},
                {"msg/A.msg", "B b\n"},
                {"msg/B.msg", "C c\n"},
                {"msg/C.msg", "A a\n"},
                {"msg/User.msg", "loops/A a\n"}});
  // The fixture's context was opened before this package was written, so the test opens another.
  auto ctx = NewPkgContext({dir_.path()});
  for (const char* name : {"loops/Self", "loops/A", "loops/User"}) {
    auto spec = ctx->LoadMsg(name);
    ASSERT_FALSE(spec.has_value()) << name;
    EXPECT_NE(spec.error().what().find("contains itself"), std::string::npos) << spec.error().what();
  }
  EXPECT_EQ(ctx->LoadMsg("loops/A").error().what(),
            "message loops/A contains itself: loops/A -> loops/B -> loops/C -> loops/A");
  // A message is registered only after its sum is computed, so a failed cycle leaves none of its
  // members behind.
  EXPECT_TRUE(ctx->GetMsgs()->empty());
}

TEST_F(MD5, NestingStopsAtTheDepthBound) {
  // Level i holds level i + 1; the last level holds nothing.
  auto write_chain = [&](const std::string& package, std::size_t levels) {
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < levels; ++i) {
      files[fmt::format("msg/L{}.msg", i)] = i + 1 < levels ? fmt::format("L{} next\n", i + 1) : "int32 end\n";
    }
    WritePackage(dir_ / package, package, files);
  };
  // A chain of exactly the bound loads, and one level more fails, which pins both sides of the
  // limit.
  write_chain("fits", kMaxNestingDepth);
  write_chain("deep", kMaxNestingDepth + 1);
  auto ctx = NewPkgContext({dir_.path()});
  EXPECT_TRUE(ctx->LoadMsg("fits/L0").has_value());
  auto deep = ctx->LoadMsg("deep/L0");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().what().starts_with(
      fmt::format("message nesting deeper than {} levels: deep/L0 -> deep/L1 -> ", kMaxNestingDepth)))
      << deep.error().what();
  // Levels count from 0, so the first one past the bound carries the bound itself as its number.
  EXPECT_TRUE(deep.error().what().ends_with(fmt::format("deep/L{}", kMaxNestingDepth)));
}

TEST_F(MD5, SharedNestedMessagesAreHashedOncePerSum) {
  // Each level holds the next twice: 2^40 paths through 40 messages.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    files[fmt::format("msg/W{}.msg", i)] = i < 39 ? fmt::format("W{0} a\nW{0} b\n", i + 1) : "int32 end\n";
  }
  WritePackage(dir_ / "wide", "wide", files);
  auto ctx = NewPkgContext({dir_.path()});
  auto spec = ctx->LoadMsg("wide/W0");
  // Hashing every path separately would not finish in practical time, so reaching this line is
  // itself part of the test.
  ASSERT_TRUE(spec.has_value()) << spec.error().what();
  // W39 is the leaf, and W38 names its sum twice, once for each field.
  const std::string w39 = strings::Md5Hex("int32 end");
  const std::string w38 = strings::Md5Hex(w39 + " a\n" + w39 + " b");
  EXPECT_EQ(ctx->GetMsgs()->at("wide/W38")->MD5Sum, w38);
}

}  // namespace
}  // namespace tarvo::msgdefs
