#include "corelib-shared/types/uri.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "corelib-shared/types/uri_json.h"
#include "corelib-shared/v2/types/uri.h"

namespace tarvo::types::v1 {
namespace {

// The first generation offers no String(); the concrete builder's Copy gives
// the concrete builder.
template <class T>
concept HasString = requires(const T& u) { u.String(); };
static_assert(!HasString<TarvoURI>);
static_assert(HasString<types::TarvoURI>);
static_assert(std::is_same_v<decltype(std::declval<const tarvoURIBuilder&>().Copy()), tarvoURIBuilder>);

void ExpectSameParts(const TarvoURI& got, const types::TarvoURI& want) {
  EXPECT_EQ(got.Scheme, want.Scheme);
  EXPECT_EQ(got.Authority, want.Authority);
  EXPECT_EQ(got.Path.Project, want.Path.Project);
  EXPECT_EQ(got.Path.Callsign, want.Path.Callsign);
  EXPECT_EQ(got.Path.Subsystem, want.Path.Subsystem);
  EXPECT_EQ(got.Path.Component, want.Path.Component);
  EXPECT_EQ(got.Path.Topic, want.Path.Topic);
  EXPECT_EQ(got.Query, want.Query);
}

TEST(FirstGenerationURITest, ErrInvalidURIIsItsOwnKind) {
  auto old = URIBuilder().FromCanonical("p-beta/router");
  auto current = types::NewTarvoURIBuilder()->FromCanonical("p-beta/router");
  ASSERT_FALSE(old.has_value());
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(old.error().what(), "invalid uri");
  EXPECT_EQ(current.error().what(), "invalid uri");
  EXPECT_TRUE(old.error().is(ErrInvalidURI));
  EXPECT_FALSE(old.error().is(types::ErrInvalidURI));
  EXPECT_TRUE(current.error().is(types::ErrInvalidURI));
  EXPECT_FALSE(current.error().is(ErrInvalidURI));
}

TEST(FirstGenerationURITest, ProcessBuilderLeavesAbsentPartsEmpty) {
  auto canonical = URIBuilder().FromCanonical("ops.p-beta/router/status");
  ASSERT_TRUE(canonical.has_value());
  ExpectSameParts(*canonical, {.Path = {.Project = "p-beta", .Callsign = "ops", .Component = "router", .Topic = "status"},
                               .Query = types::QueryMap{}});

  auto local = URIBuilder().FromLocal("/router/status");
  ASSERT_TRUE(local.has_value());
  ExpectSameParts(*local, {.Path = {.Component = "router", .Topic = "status"}, .Query = types::QueryMap{}});
  auto agent = types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"})->FromLocal("/router/status");
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->Path.Project, "p-alpha") << "the agent's current builder fills the robot's own";
}

TEST(FirstGenerationURITest, SameTextsParseAlikeInBothGenerations) {
  const types::TarvoURIBuilderDefaults defaults{.Project = "p-alpha", .Callsign = "rover7", .Component = "dc"};
  tarvoURIBuilder old_builder;
  old_builder.SetDefaultProject("p-alpha");
  old_builder.SetDefaultCallsign("rover7");
  old_builder.SetDefaultComponent("dc");
  const TarvoURIBuilder& old_iface = old_builder;  // through the nine-operation interface
  auto current = types::NewTarvoURIBuilder(defaults);

  const std::vector<std::string> texts = {
      "demo://gw1/arm.rover7.p-beta/camera/front/image?enc=CBOR&int=100",
      "demo:arm.rover7.p-beta/camera/x",
      "ops.p-beta/router/status",
      "p-beta/router/",
      "w.x.y.z/router/status",
      "/camera/front?x=a+b%26c",
      "camera",
      "front/image",
      "//gw1/x",
      "p-beta/router",
      "demo:x",
      "///gw/x",
      "a%zz",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const std::vector<std::pair<Result<TarvoURI>, Result<types::TarvoURI>>> pairs = {
        {old_iface.FromCanonical(t), current->FromCanonical(t)},
        {old_iface.FromLocal(t), current->FromLocal(t)},
        {old_iface.FromTopic(t), current->FromTopic(t)},
    };
    for (const auto& [o, c] : pairs) {
      ASSERT_EQ(o.has_value(), c.has_value());
      if (o) {
        ExpectSameParts(*o, *c);
      } else {
        EXPECT_EQ(o.error().what(), c.error().what());
      }
    }
  }
}

TEST(FirstGenerationURITest, OperationsBehaveAsTheCurrentOnes) {
  const TarvoURI a{.Scheme = "demo",
                   .Authority = "gw1",
                   .Path = {.Project = "p-alpha",
                            .Callsign = "rover7",
                            .Subsystem = "arm",
                            .Component = "camera",
                            .Topic = "front/image"},
                   .Query = QueryMap{{"int", {"100"}}, {"enc", {"CBOR"}}}};
  EXPECT_EQ(a.ToCanonical(), "demo://gw1/arm.rover7.p-alpha/camera/front/image?enc=CBOR&int=100");
  EXPECT_EQ(a.ToLocal().value(), "/camera/front/image?enc=CBOR&int=100");
  EXPECT_TRUE(a.IsValid().has_value());
  EXPECT_EQ(IsValid(nullptr).error().what(), "uri is a nil pointer");
  EXPECT_TRUE(a.Match(a.Copy()));

  TarvoURI pattern = a;
  pattern.Path.Topic = "front/*";
  pattern.Query = QueryMap{{"enc", {"CBOR", "RAW"}}};
  EXPECT_TRUE(a.Glob(pattern));
  EXPECT_TRUE(a.CouldFit(pattern));
  EXPECT_TRUE(a.GlobQuery(pattern));
  EXPECT_TRUE(a.Path.Glob(pattern.Path));
  pattern.Scheme.clear();
  EXPECT_FALSE(a.CouldFit(pattern));
  EXPECT_TRUE(a.GlobTopic("front/**"));
  EXPECT_FALSE(a.GlobTopic("*"));
  EXPECT_TRUE(a.GlobCanonical("demo://gw1/**"));
  EXPECT_TRUE(a.LeafTopicCouldExist(TarvoURI{.Path = {.Topic = "front/image/raw"}}));
  EXPECT_TRUE(GlobStrings("rover*", "rover7"));
  EXPECT_FALSE(GlobStrings("*", "a.b"));
  EXPECT_FALSE(GlobStrings("[x", "[x"));

  tarvoURIBuilder b;
  b.SetFromURIMask(TarvoURI{.Path = {.Project = "p-alpha", .Callsign = "rover7"}});
  EXPECT_TRUE(b.IsLocal(TarvoURI{.Path = {.Project = "p-alpha"}}));
  EXPECT_FALSE(b.IsLocal(a)) << "an authority is never local";
  EXPECT_TRUE(b.CouldFit(a));
  TarvoURI filled = b.Fill(TarvoURI{.Path = {.Component = "c"}});
  EXPECT_EQ(filled.ToCanonical(), "rover7.p-alpha/c");
  tarvoURIBuilder copy = b.Copy();
  copy.SetDefaultProject("p-beta");
  EXPECT_EQ(b.Fill(TarvoURI{}).Path.Project, "p-alpha");
  EXPECT_EQ(copy.Fill(TarvoURI{}).Path.Project, "p-beta");
}

TEST(FirstGenerationURITest, CurrentURIsCrossThroughCanonicalText) {
  // Where a current URI becomes a first-generation one through its canonical
  // text, the limits of that form apply.
  const types::TarvoURI no_component{.Path = {.Project = "p", .Callsign = "c"}};
  auto lost = URIBuilder().FromCanonical(no_component.ToCanonical());
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().is(ErrInvalidURI));

  const types::TarvoURI authority_only{.Authority = "gw1",
                                       .Path = {.Project = "p", .Callsign = "c", .Component = "x", .Topic = "t"}};
  auto moved = URIBuilder().FromCanonical(authority_only.ToCanonical());
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->Path.Project, "gw1");
  EXPECT_TRUE(moved->Authority.empty());
}

TEST(FirstGenerationURITest, JSONFormIsTheSame) {
  const TarvoURI a{.Scheme = "s", .Path = {.Project = "p", .Topic = "t"}, .Query = QueryMap{{"k", {"1", "2"}}}};
  const types::TarvoURI b{.Scheme = "s", .Path = {.Project = "p", .Topic = "t"}, .Query = types::QueryMap{{"k", {"1", "2"}}}};
  EXPECT_EQ(ToJSON(a), types::ToJSON(b));
  auto back = FromJSON(ToJSON(a));
  ASSERT_TRUE(back.has_value());
  ExpectSameParts(*back, b);
  ExpectSameParts(nlohmann::json(a).get<TarvoURI>(), b);
  EXPECT_EQ(ToJSON(TarvoURI{}), types::ToJSON(types::TarvoURI{}));
  EXPECT_FALSE(FromJSON("[]").has_value());
}

}  // namespace
}  // namespace tarvo::types::v1
