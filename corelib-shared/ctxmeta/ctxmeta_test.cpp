#include "corelib-shared/ctxmeta/ctxmeta.h"

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "corelib-shared/ctxmeta/grpc.h"

namespace tarvo::ctxmeta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Context Incoming(Metadata md) { return NewIncomingContext(Context::Background(), std::move(md)); }

TEST(MetadataTest, KeysAreLowerCasedAndLookupsIgnoreCase) {
  Metadata::Map raw;
  raw["R-CS"] = {"a"};
  raw["r-cs"] = {"b"};
  const Metadata md(raw);
  EXPECT_EQ(md.size(), 1U);
  ASSERT_NE(md.Values("r-Cs"), nullptr);
  // std::map orders "R-CS" before "r-cs": the upper-case key's values come first.
  EXPECT_THAT(*md.Values("r-Cs"), ElementsAre("a", "b"));
  EXPECT_EQ(md.First("R-cs"), "a");
  EXPECT_EQ(md.First("missing"), std::nullopt);
}

TEST(MetadataTest, SetReplacesAndAppendAdds) {
  const Metadata md{{"x", "1"}, {"x", "2"}};
  EXPECT_THAT(*md.With("X", "3").Values("x"), ElementsAre("3"));
  EXPECT_THAT(*md.Appended("X", "3").Values("x"), ElementsAre("1", "2", "3"));
  EXPECT_THAT(*md.Values("x"), ElementsAre("1", "2"));  // unchanged
}

// The setter keeps other keys, replaces the key's values, and leaves the
// context it was given as it was.
TEST(CtxmetaTest, SetterGivesNewContextAndKeepsTheOld) {
  const Context old = NewOutgoingContext(Context::Background(), Metadata{{"r-p", "a"}, {"x", "y"}});
  const Context now = SetProjectIDInOutgoing(old, "b");

  const auto after = FromOutgoingContext(now);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (Metadata{{"r-p", "b"}, {"x", "y"}}));
  EXPECT_EQ(*FromOutgoingContext(old), (Metadata{{"r-p", "a"}, {"x", "y"}}));
}

TEST(CtxmetaTest, SettersWriteTheirKeysOnTheirSide) {
  struct Case {
    const char* name;
    std::function<Context(const Context&, std::string_view)> set;
    std::string_view key;
    bool outgoing;
  };
  const std::vector<Case> cases = {
      {"project", SetProjectIDInOutgoing, kProjectIDKey, true},
      {"callsign", SetCallsignInOutgoing, kCallsignKey, true},
      {"subsystem", SetSubsystemInOutgoing, kSubsystemKey, true},
      {"version", SetVersionInOutgoing, kVersionKey, true},
      {"trace id", SetTraceIDInIncoming, kTraceIDKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From a context without metadata, then over an earlier value.
    const Context first = c.set(Context::Background(), "v1");
    const Context second = c.set(AppendToOutgoingContext(first, {{c.key, "extra"}}), "v2");
    const auto side = [&](const Context& ctx) {
      return c.outgoing ? FromOutgoingContext(ctx) : FromIncomingContext(ctx);
    };
    const auto other = [&](const Context& ctx) {
      return c.outgoing ? FromIncomingContext(ctx) : FromOutgoingContext(ctx);
    };
    EXPECT_EQ(side(first), (Metadata{{c.key, "v1"}}));
    EXPECT_EQ(other(first), std::nullopt);
    ASSERT_TRUE(side(second));
    EXPECT_THAT(*side(second)->Values(c.key), ElementsAre("v2"));
  }
}

TEST(CtxmetaTest, AppendAddsToEarlierValuesAndSetterFoldsThem) {
  Context ctx = SetCallsignInOutgoing(Context::Background(), "a");
  ctx = AppendToOutgoingContext(ctx, {{"R-CS", "b"}, {"r-p", "p"}});
  EXPECT_THAT(*FromOutgoingContext(ctx)->Values("r-cs"), ElementsAre("a", "b"));
  ctx = SetSubsystemInOutgoing(ctx, "s");
  EXPECT_EQ(*FromOutgoingContext(ctx), (Metadata{{"r-cs", "a"}, {"r-cs", "b"}, {"r-p", "p"}, {"r-s", "s"}}));
}

TEST(CtxmetaTest, GettersOnIncomingMetadata) {
  struct Case {
    const char* name;
    Metadata md;
    std::string subsystem;
    std::string version;
    std::string trace_id;
  };
  const std::vector<Case> cases = {
      {"all present", {{"r-s", "sub"}, {"r-v", "1.2.3"}, {"r-tid", "t1"}}, "sub", "1.2.3", "t1"},
      {"all missing", {}, "", "unknown", ""},
      {"empty version", {{"r-v", ""}}, "", "unknown", ""},
      {"keys in capitals", {{"R-S", "sub"}, {"R-V", "2"}, {"R-TID", "t"}}, "sub", "2", "t"},
      {"two values: the first", {{"r-s", "one"}, {"r-s", "two"}}, "one", "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx = Incoming(c.md);
    EXPECT_EQ(GetSubsystemFromIncoming(ctx), c.subsystem);
    EXPECT_EQ(GetVersionFromIncoming(ctx), c.version);
    EXPECT_EQ(GetTraceIDFromIncoming(ctx), c.trace_id);
  }
  // Outgoing metadata is not what a server received.
  const Context out_only = SetSubsystemInOutgoing(SetVersionInOutgoing(Context::Background(), "9"), "s");
  EXPECT_EQ(GetSubsystemFromIncoming(out_only), "");
  EXPECT_EQ(GetVersionFromIncoming(out_only), "unknown");
  EXPECT_EQ(GetTraceIDFromIncoming(out_only), "");
}

TEST(CtxmetaTest, RequiredGetters) {
  using Getter = std::function<Result<std::string>(const Context&)>;
  struct Case {
    const char* name;
    Getter get;
    std::string_view key;
    std::string missing_error;  // exact text, or a prefix for the project getter
  };
  const std::vector<Case> cases = {
      {"project", GetProjectIDFromIncoming, kProjectIDKey, "no project info found in context for key 'r-p' (ctx: "},
      {"callsign", GetCallsignFromIncoming, kCallsignKey, "no callsign found in context for key 'r-cs'"},
      {"token", GetAuthTokenFromIncoming, kAuthorizationKey, "no authorization token found in context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No incoming metadata at all (outgoing does not count).
    auto r = c.get(NewOutgoingContext(Context::Background(), Metadata{{c.key, "x"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "context has no fields");
    // Present, also under capitals; the first of two values.
    EXPECT_EQ(c.get(Incoming(Metadata{{LowerKey(c.key), "v"}})), "v");
    std::string upper(c.key);
    for (auto& ch : upper) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(c.get(Incoming(Metadata{{upper, "V"}, {c.key, "second"}})), "V");
    // Missing, and present with no values.
    for (const Context& ctx :
         {Incoming(Metadata{{"other", "x"}}), Incoming(Metadata(Metadata::Map{{std::string(c.key), {}}}))}) {
      auto missing = c.get(ctx);
      ASSERT_FALSE(missing);
      EXPECT_TRUE(missing.error().what().starts_with(c.missing_error)) << missing.error().what();
    }
  }
}

TEST(CtxmetaTest, TokenIsReturnedUnparsed) {
  EXPECT_EQ(GetAuthTokenFromIncoming(Incoming(Metadata{{"authorization", "Bearer abc.def"}})), "Bearer abc.def");
}

TEST(CtxmetaTest, ProjectErrorDescribesTheContextWithoutValues) {
  auto r = GetProjectIDFromIncoming(Incoming(Metadata{{"authorization", "secret-token"}, {"r-cs", "cs"}}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().what(), HasSubstr("authorization r-cs"));
  EXPECT_THAT(r.error().what(), Not(HasSubstr("secret-token")));
}

TEST(CtxmetaTest, CallerInfo) {
  auto info = GetCallerInfoFromIncoming(Incoming(Metadata{{"r-p", "p"}, {"r-cs", "c"}, {"r-s", "s"}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ProjectID, "p");
  EXPECT_EQ(info->Callsign, "c");
  EXPECT_EQ(info->Subsystem, "s");
  EXPECT_EQ(info->Version, "unknown");

  // A callsign without a project gives the project error, not the callsign one.
  auto no_project = GetCallerInfoFromIncoming(Incoming(Metadata{{"r-cs", "c"}}));
  ASSERT_FALSE(no_project);
  EXPECT_THAT(no_project.error().what(), HasSubstr("no project info found"));

  auto no_callsign = GetCallerInfoFromIncoming(Incoming(Metadata{{"r-p", "p"}}));
  ASSERT_FALSE(no_callsign);
  EXPECT_EQ(no_callsign.error().what(), "no callsign found in context for key 'r-cs'");

  auto none = GetCallerInfoFromIncoming(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "context has no fields");
}

TEST(CtxmetaGrpcTest, ValidMetadataIsAddedAndInvalidRefused) {
  struct Case {
    const char* name;
    Metadata md;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"identity keys", {{"r-cs", "spot-1"}, {"r-p", "proj"}, {"r-s", ""}}, true},
      {"binary value", {{"trace-bin", std::string_view("\0\n\xff", 3)}}, true},
      {"newline in value", {{"r-cs", "a\nb"}}, false},
      {"non-ASCII value", {{"r-cs", "caf\xc3\xa9"}}, false},
      {"space in key", {{"r cs", "a"}}, false},
      {"pseudo-header key", {{":authority", "a"}}, false},
      {"empty key", {{"", "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext call;
    const Status s = ApplyOutgoing(NewOutgoingContext(Context::Background(), c.md), call);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().what());
  }
  grpc::ClientContext call;
  EXPECT_TRUE(ApplyOutgoing(Context::Background(), call));
}

}  // namespace
}  // namespace tarvo::ctxmeta
