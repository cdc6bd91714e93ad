/*
 * Pins down how TarvoURI values are rendered, parsed, compared, matched as glob patterns and
 * turned into JSON, calling only the public functions. Most tests walk a table of cases or a list
 * of small changes to one sample URI, so a new rule is usually covered by adding a row. Full
 * supplies that sample, AgentBuilder supplies a builder with two defaults, and ExpectSameParts
 * compares results field by field. Parsing tests depend on the fill step: a part missing from the
 * text comes back as the builder's default, and the expected values include it.
 */
#include "corelib-shared/v2/types/uri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/v2/types/uri_json.h"

namespace tarvo::types {
namespace {

using namespace std::string_literals;

// The parts of the design's rendering examples.
TarvoURI Full() {
  // The query names int before enc, while the expected texts have enc first, so the rendering
  // tests also show that output follows the order of keys and not the order written here. Many
  // tests below start from this value and change one part; altering a part here shifts their
  // expected strings too.
  return TarvoURI{.Scheme = "demo",
                  .Authority = "gw1",
                  .Path = {.Project = "p-alpha",
                           .Callsign = "rover7",
                           .Subsystem = "arm",
                           .Component = "camera",
                           .Topic = "front/image"},
                  .Query = QueryMap{{"int", {"100"}}, {"enc", {"CBOR"}}}};
}

// Part-for-part equality, telling an absent query from an empty one.
void ExpectSameParts(const TarvoURI& got, const TarvoURI& want) {
  // Match cannot do this job: it compares encoded queries, and an absent map and an empty one both
  // encode to an empty string. The checks are EXPECT and not ASSERT, so one run reports all
  // differing parts.
  EXPECT_EQ(got.Scheme, want.Scheme);
  EXPECT_EQ(got.Authority, want.Authority);
  EXPECT_EQ(got.Path.Project, want.Path.Project);
  EXPECT_EQ(got.Path.Callsign, want.Path.Callsign);
  EXPECT_EQ(got.Path.Subsystem, want.Path.Subsystem);
  EXPECT_EQ(got.Path.Component, want.Path.Component);
  EXPECT_EQ(got.Path.Topic, want.Path.Topic);
  EXPECT_EQ(got.Query, want.Query);
}

// Scheme, authority, subsystem and component have no default here, so when one of them is filled
// in a parsed result, it came from the text.
std::unique_ptr<TarvoURIBuilder> AgentBuilder() {
  return NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
}

TEST(TarvoURITest, RendersCanonicalAndLocalForms) {
  struct Case {
    std::string name;
    TarvoURI uri;
    std::string canonical;
    std::string local;  // empty: ToLocal fails
  };
  std::vector<Case> cases;
  cases.push_back({"all parts", Full(), "demo://gw1/arm.rover7.p-alpha/camera/front/image?enc=CBOR&int=100",
                   "/camera/front/image?enc=CBOR&int=100"});
  {
    // Without a scheme the "//" is left out too, so the authority is followed only by its own "/".
    // The parse table below shows that such text is read differently when it comes back.
    TarvoURI u = Full();
    u.Scheme.clear();
    u.Path.Subsystem.clear();
    u.Query.reset();
    cases.push_back({"authority without scheme", u, "gw1/rover7.p-alpha/camera/front/image", "/camera/front/image"});
  }
  {
    TarvoURI u = Full();
    u.Authority.clear();
    cases.push_back({"scheme without authority", u, "demo:arm.rover7.p-alpha/camera/front/image?enc=CBOR&int=100",
                     "/camera/front/image?enc=CBOR&int=100"});
  }
  {
    // Topic and query are still set in this value. ToCanonical appends the local form only when
    // there is a component, so both vanish from the text, and ToLocal itself fails.
    TarvoURI u = Full();
    u.Scheme.clear();
    u.Authority.clear();
    u.Path.Subsystem.clear();
    u.Path.Component.clear();
    cases.push_back({"no component", u, "rover7.p-alpha", ""});
  }
  {
    // ToLocal writes the query inside the branch for a non-empty topic, so int and enc are lost
    // here although the map still holds them.
    TarvoURI u = Full();
    u.Scheme.clear();
    u.Authority.clear();
    u.Path.Subsystem.clear();
    u.Path.Topic.clear();
    cases.push_back({"empty topic drops the query", u, "rover7.p-alpha/camera", "/camera"});
  }
  {
    TarvoURI u = Full();
    u.Scheme.clear();
    u.Authority.clear();
    u.Path.Subsystem.clear();
    u.Path.Topic = "/front";
    cases.push_back({"one leading slash of the topic removed", u, "rover7.p-alpha/camera/front?enc=CBOR&int=100",
                     "/camera/front?enc=CBOR&int=100"});
  }
  {
    // Removing one slash from "//front" leaves "/front", and the joining "/" gives
    // "/camera//front". The query map has an entry, so "?" is written, but k has no value to
    // encode and nothing follows it.
    TarvoURI u = Full();
    u.Scheme.clear();
    u.Authority.clear();
    u.Path.Subsystem.clear();
    u.Path.Topic = "//front";
    u.Query = QueryMap{{"k", {}}};
    cases.push_back({"only one slash removed; a key without values still writes ?", u, "rover7.p-alpha/camera//front?",
                     "/camera//front?"});
  }
  {
    TarvoURI u;
    cases.push_back({"empty", u, "", ""});
  }
  {
    // With no scheme, authority or project, nothing precedes the local form and both renderings
    // are the same. In the value a space becomes "+" and "&" becomes %26, which keeps it from
    // being read as a separator between pairs.
    TarvoURI u;
    u.Path.Component = "c";
    u.Path.Topic = "t";
    u.Query = QueryMap{{"v", {"a b&c"}}};
    cases.push_back({"escaped query value", u, "/c/t?v=a+b%26c", "/c/t?v=a+b%26c"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.uri.ToCanonical(), c.canonical);
    EXPECT_EQ(c.uri.String(), c.canonical);
    auto local = c.uri.ToLocal();
    // An empty expected text can stand for failure because a successful local form begins with "/"
    // and is never empty.
    if (c.local.empty()) {
      ASSERT_FALSE(local.has_value());
      EXPECT_EQ(local.error().what(), "local address requires component element");
    } else {
      ASSERT_TRUE(local.has_value());
      EXPECT_EQ(*local, c.local);
    }
  }
}

TEST(TarvoURIBuilderTest, ParsesDesignExamples) {
  auto b = AgentBuilder();
  struct Case {
    std::string op;
    std::string text;
    TarvoURI want;
  };
  // An empty map, not an absent one: a parsed URI has a query map even when its text has no "?".
  const QueryMap none;
  // Dotted names are read from the right: "p-beta" is a project, "ops.p-beta" a callsign and
  // project, "arm.rover7.p-beta" adds the subsystem. Four pieces, as in "w.x.y.z", set none of
  // them and the defaults step in. In "p-beta/router/" the last slash supplies an empty topic,
  // which is enough to parse; without that slash the same text is an error in the table of
  // failures.
  const std::vector<Case> cases = {
      {"local", "/camera/front/image?int=100",
       {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "camera", .Topic = "front/image"},
        .Query = QueryMap{{"int", {"100"}}}}},
      {"local", "camera", {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "camera"}, .Query = none}},
      {"canonical", "ops.p-beta/router/status",
       {.Path = {.Project = "p-beta", .Callsign = "ops", .Component = "router", .Topic = "status"}, .Query = none}},
      {"canonical", "p-beta/router/",
       {.Path = {.Project = "p-beta", .Callsign = "rover7", .Component = "router"}, .Query = none}},
      {"canonical", "w.x.y.z/router/status",
       {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "router", .Topic = "status"}, .Query = none}},
      {"canonical", "demo:arm.rover7.p-beta/camera/x",
       {.Scheme = "demo",
        .Path = {.Project = "p-beta", .Callsign = "rover7", .Subsystem = "arm", .Component = "camera", .Topic = "x"},
        .Query = none}},
      {"topic", "//gw1/x", {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Topic = "/gw1/x"}, .Query = none}},
      // More of the rules.
      {"canonical", "demo://gw1/arm.rover7.p-beta/camera/front/image?enc=CBOR&int=100",
       {.Scheme = "demo",
        .Authority = "gw1",
        .Path = {.Project = "p-beta",
                 .Callsign = "rover7",
                 .Subsystem = "arm",
                 .Component = "camera",
                 .Topic = "front/image"},
        .Query = QueryMap{{"enc", {"CBOR"}}, {"int", {"100"}}}}},
      {"canonical", "gw1/rover7.p-alpha/camera/x",  // authority without scheme does not come back
       {.Path = {.Project = "gw1", .Callsign = "rover7", .Component = "rover7.p-alpha", .Topic = "camera/x"},
        .Query = none}},
      {"canonical", "", {.Path = {.Project = "p-alpha", .Callsign = "rover7"}, .Query = none}},
      {"canonical", "demo:", {.Scheme = "demo", .Path = {.Project = "p-alpha", .Callsign = "rover7"}, .Query = none}},
      {"canonical", "p/c/a%20b/c?k=1&k=2#frag",
       {.Path = {.Project = "p", .Callsign = "rover7", .Component = "c", .Topic = "a b/c"},
        .Query = QueryMap{{"k", {"1", "2"}}}}},
      {"local", "camera/a/b/", {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "camera", .Topic = "a/b/"}, .Query = none}},
      {"local", "/c/t?v=a+b%26c",
       {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "c", .Topic = "t"},
        .Query = QueryMap{{"v", {"a b&c"}}}}},
      {"topic", "/front/image?int=100",
       {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Topic = "front/image"}, .Query = QueryMap{{"int", {"100"}}}}},
      {"topic", "front", {.Path = {.Project = "p-alpha", .Callsign = "rover7", .Topic = "front"}, .Query = none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.text);
    Result<TarvoURI> got = c.op == "local"       ? b->FromLocal(c.text)
                           : c.op == "canonical" ? b->FromCanonical(c.text)
                                                 : b->FromTopic(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    ExpectSameParts(*got, c.want);
  }
}

// A leading slash leaves no room for a project element, so "camera" becomes the component and
// project and callsign come from the defaults, just as with FromLocal.
TEST(TarvoURIBuilderTest, CanonicalTextBeginningWithSlashIsLocal) {
  auto b = AgentBuilder();
  auto canonical = b->FromCanonical("/camera/front");
  auto local = b->FromLocal("/camera/front");
  ASSERT_TRUE(canonical.has_value());
  ASSERT_TRUE(local.has_value());
  ExpectSameParts(*canonical, *local);
  EXPECT_EQ(canonical->Path.Component, "camera");
}

TEST(TarvoURIBuilderTest, ParseFailures) {
  auto b = AgentBuilder();
  struct Case {
    std::string op;
    std::string text;
    std::string error;  // empty: only that it fails
  };
  // The "invalid uri" rows have a project or a project and component, but no slash after the
  // component. For topics, "//gw1/x" parses in the earlier table as the topic "/gw1/x"; one more
  // slash makes gw1 an authority, which local and topic texts may not have. Rows with an empty
  // error concern bad escapes, schemes, hosts or control characters, where only the failure is
  // fixed and not its wording. A bad escape after "#" also fails, although a good fragment is
  // dropped.
  const std::vector<Case> cases = {
      {"canonical", "p-beta/router", "invalid uri"},
      {"canonical", "p-beta", "invalid uri"},
      {"canonical", "demo:p/c", "invalid uri"},
      {"canonical", "demo://gw1/p/c", "invalid uri"},
      {"topic", "demo:x", "absolute URI cannot be local"},
      {"local", "demo:x", "absolute URI cannot be local"},
      {"local", "///gw1/x", "URI with authority cannot be local"},
      {"topic", "///gw1/x", "URI with authority cannot be local"},
      {"canonical", "p/c/%zz", ""},
      {"canonical", "1p:x/c/t", ""},
      {"canonical", "demo://gw1:port/p/c/t", ""},
      {"canonical", "demo://[::1/p/c/t", ""},
      {"local", "/c/t\n", ""},
      {"topic", "a%", ""},
      {"topic", "t#%4", ""},
      {"local", "c/t#%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.text);
    Result<TarvoURI> got = c.op == "local"       ? b->FromLocal(c.text)
                           : c.op == "canonical" ? b->FromCanonical(c.text)
                                                 : b->FromTopic(c.text);
    ASSERT_FALSE(got.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
  auto invalid = b->FromCanonical("p-beta/router");
  ASSERT_FALSE(invalid.has_value());
  // Callers can test for the kind instead of the text. ParseCanonical is handed this kind as an
  // argument, since the two generations of the URI types each have their own.
  EXPECT_TRUE(invalid.error().is(ErrInvalidURI));
}

TEST(TarvoURIBuilderTest, RoundTripsThroughCanonicalText) {
  // With scheme and authority, or with neither, the canonical text parses back
  // into the same parts.
  auto b = NewTarvoURIBuilder();
  // The builder above has no defaults, so a part lost on the way through the text stays empty and
  // fails the comparison instead of being filled in unnoticed.
  TarvoURI with_all = Full();
  TarvoURI bare = Full();
  bare.Scheme.clear();
  bare.Authority.clear();
  for (const TarvoURI& u : {with_all, bare}) {
    SCOPED_TRACE(u.ToCanonical());
    auto back = b->FromCanonical(u.ToCanonical());
    ASSERT_TRUE(back.has_value()) << back.error().what();
    ExpectSameParts(*back, u);
    // The local form holds only component, topic and query, so only these are compared.
    // Dereferencing ToLocal without a check relies on both samples having a component.
    auto local = b->FromLocal(*u.ToLocal());
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->Path.Component, u.Path.Component);
    EXPECT_EQ(local->Path.Topic, u.Path.Topic);
    EXPECT_EQ(local->Query, u.Query);
  }
}

TEST(TarvoURIBuilderTest, MalformedTextNeverCrashes) {
  auto b = AgentBuilder();
  const std::vector<std::string> texts = {
      "%",        "%%",        "?",      "#",          "//",        "///",        ":",        "a:",
      "[",        "//[",       "//[]",   "//@",        "//:",       "//a:b:c",    "/%00/x",   "\xff\xfe",
      "a/b/c?%",  "a/b/c?=&=", "{}/[]/", "demo:?#",    "//h/\x7f",  std::string(1, '\0'), "..../a/b",
      "a.b.c.d.e/f/g",
  };
  // The texts mix broken escapes, unclosed brackets, empty hosts, control bytes and invalid UTF-8.
  // Whether a given text parses is left open; what must hold is that either outcome is usable.
  for (const auto& t : texts) {
    // Each parser gives either an error with a text or a URI with a query
    // map (parsed URIs always have one) that renders.
    for (const auto& r : {b->FromCanonical(t), b->FromLocal(t), b->FromTopic(t)}) {
      if (r) {
        EXPECT_TRUE(r->Query.has_value()) << t;
        EXPECT_EQ(r->ToLocal().has_value(), !r->Path.Component.empty()) << t;
      } else {
        EXPECT_FALSE(r.error().what().empty()) << t;
      }
    }
  }
  // Four dots make five empty pieces, so the name gives no project and the default is used, while
  // the elements after it are still read as component and topic.
  auto dots = b->FromCanonical("..../a/b");
  ASSERT_TRUE(dots.has_value());
  EXPECT_EQ(dots->Path.Project, "p-alpha");
  EXPECT_EQ(dots->Path.Component, "a");
}

TEST(TarvoURITest, IsValidReportsFirstMissingPart) {
  struct Case {
    TarvoURI uri;
    std::string error;  // empty: valid
  };
  // IsValid checks project, callsign, component and topic in that order and returns at the first
  // empty one. The first four rows each fill one part more, and the fifth removes the project
  // again to show that it is reported ahead of anything else. Scheme, authority, subsystem and
  // query are not checked, so the last row is valid without them.
  const std::vector<Case> cases = {
      {{}, "missing project"},
      {{.Path = {.Project = "p"}}, "missing callsign"},
      {{.Path = {.Project = "p", .Callsign = "c"}}, "missing component"},
      {{.Path = {.Project = "p", .Callsign = "c", .Component = "x"}}, "missing topic"},
      {{.Path = {.Callsign = "c", .Component = "x", .Topic = "t"}}, "missing project"},
      {{.Path = {.Project = "p", .Callsign = "c", .Component = "x", .Topic = "t"}}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.uri.IsValid();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.uri.ToCanonical();
    } else {
      ASSERT_FALSE(st.has_value()) << c.uri.ToCanonical();
      EXPECT_EQ(st.error().what(), c.error);
    }
    EXPECT_EQ(IsValid(&c.uri).has_value(), st.has_value());
  }
  // Only the free function can be asked about a null pointer; it tests for null before reading a
  // part.
  auto null = IsValid(nullptr);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().what(), "uri is a nil pointer");
}

TEST(TarvoURITest, MatchIsExactEquality) {
  const TarvoURI a = Full();
  TarvoURI reordered = Full();
  reordered.Query = QueryMap{{"enc", {"CBOR"}}, {"int", {"100"}}};
  EXPECT_TRUE(a.Match(reordered));

  // Both queries encode to an empty string, which is what Match compares, so absent and empty
  // count as equal here although ExpectSameParts tells them apart.
  TarvoURI no_query = Full();
  no_query.Query.reset();
  TarvoURI empty_query = Full();
  empty_query.Query = QueryMap{};
  EXPECT_TRUE(no_query.Match(empty_query));
  EXPECT_FALSE(a.Match(no_query));

  // Order matters among the values of one key: these encode as enc=A&enc=B and enc=B&enc=A. The
  // order in which keys were written does not matter, as the first check shows.
  TarvoURI value_order = Full();
  value_order.Query = QueryMap{{"enc", {"A", "B"}}};
  TarvoURI other_order = Full();
  other_order.Query = QueryMap{{"enc", {"B", "A"}}};
  EXPECT_FALSE(value_order.Match(other_order));

  // Each function changes one part, and together they cover the scheme, authority, five path parts
  // and query. The loop applies each to a fresh sample, so a mismatch can only come from that one
  // change. The index printed on failure is the position in this list.
  const std::vector<void (*)(TarvoURI&)> changes = {
      [](TarvoURI& u) { u.Scheme = "other"; },         [](TarvoURI& u) { u.Authority = "other"; },
      [](TarvoURI& u) { u.Path.Project = "other"; },   [](TarvoURI& u) { u.Path.Callsign = "other"; },
      [](TarvoURI& u) { u.Path.Subsystem = "other"; }, [](TarvoURI& u) { u.Path.Component = "other"; },
      [](TarvoURI& u) { u.Path.Topic = "other"; },     [](TarvoURI& u) { (*u.Query)["int"][0] = "other"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    TarvoURI b = Full();
    changes[i](b);
    EXPECT_FALSE(a.Match(b)) << i;
  }
}

TEST(TarvoURITest, CouldFit) {
  const TarvoURI a = Full();
  TarvoURI b = Full();
  // Component, topic and the other parts are equal, so CouldFit returns true before it ever looks
  // at the queries.
  b.Query = QueryMap{{"other", {"1"}}};
  EXPECT_TRUE(a.CouldFit(b)) << "queries alone never decide";

  TarvoURI sparse{.Path = {.Component = "camera"}};
  EXPECT_TRUE(a.CouldFit(sparse)) << "empty parts are wildcards";
  EXPECT_TRUE(sparse.CouldFit(a));

  TarvoURI other_project = Full();
  other_project.Path.Project = "p-beta";
  EXPECT_FALSE(a.CouldFit(other_project));

  // Different topics: the whole of b becomes a pattern.
  TarvoURI pattern = Full();
  pattern.Path.Topic = "front/*";
  EXPECT_TRUE(a.CouldFit(pattern));
  pattern.Path.Topic = "rear/*";
  EXPECT_FALSE(a.CouldFit(pattern));
  // The empty scheme passes the first comparison as a wildcard, but the differing topic then leads
  // to Glob, where an empty pattern matches only empty text and "demo" fails. The same empty part
  // is thus accepted or refused depending on the topics.
  TarvoURI no_scheme = Full();
  no_scheme.Scheme.clear();
  no_scheme.Path.Topic = "front/*";
  EXPECT_FALSE(a.CouldFit(no_scheme)) << "an empty pattern scheme does not match a scheme";
  TarvoURI query_pattern = Full();
  query_pattern.Path.Topic = "front/*";
  query_pattern.Query = QueryMap{{"enc", {"RAW"}}};
  EXPECT_FALSE(a.CouldFit(query_pattern)) << "the query takes part through the glob";
}

TEST(TarvoURITest, GlobMatchesEveryPartAsPattern) {
  const TarvoURI a = Full();
  // A URI matches itself only if its parts hold no pattern characters that change their meaning;
  // the sample has none.
  EXPECT_TRUE(a.Glob(a));
  TarvoURI p = Full();
  p.Scheme = "d*";
  p.Authority = "gw?";
  p.Path.Project = "p-*";
  p.Path.Callsign = "rover[0-9]";
  p.Path.Subsystem = "{arm,leg}";
  p.Path.Component = "cam*";
  p.Path.Topic = "front/**";
  p.Query = QueryMap{{"enc", {"CB*"}}};
  EXPECT_TRUE(a.Glob(p));
  EXPECT_TRUE(a.Path.Glob(p.Path));

  // Each entry spoils one part of a pattern that otherwise matches. The topic "*" fails because a
  // star does not cross "/" and the topic is "front/image"; the query entry fails because the URI
  // has no key x, whatever its pattern allows.
  const std::vector<void (*)(TarvoURI&)> misses = {
      [](TarvoURI& u) { u.Scheme = ""; },           [](TarvoURI& u) { u.Authority = "gw"; },
      [](TarvoURI& u) { u.Path.Project = "*.x"; },  [](TarvoURI& u) { u.Path.Callsign = ""; },
      [](TarvoURI& u) { u.Path.Subsystem = "leg"; }, [](TarvoURI& u) { u.Path.Component = "*x"; },
      [](TarvoURI& u) { u.Path.Topic = "*"s; },     [](TarvoURI& u) { u.Query = QueryMap{{"x", {"*"}}}; },
  };
  for (std::size_t i = 0; i < misses.size(); ++i) {
    TarvoURI q = p;
    misses[i](q);
    EXPECT_FALSE(a.Glob(q)) << i;
  }

  // Glob has a direction: the receiver is plain text and the argument is the pattern. Here the
  // star sits on the text side and is an ordinary character.
  TarvoURI starred = Full();
  starred.Path.Topic = "front/*";
  EXPECT_FALSE(starred.Glob(Full())) << "the pattern's literal topic does not match a star";
  TarvoURI braced = Full();
  braced.Path.Component = "{cam";
  EXPECT_FALSE(braced.Glob(braced)) << "a part that is not a valid pattern matches nothing, itself included";
}

TEST(TarvoURITest, GlobQuery) {
  // For each key of the pattern the URI must have that key, and each of its values must match at
  // least one wanted pattern. Keys only the URI has, such as int in raw, are ignored. In other,
  // RAW matches but JSON matches neither CBOR nor RAW, so the whole query is refused.
  TarvoURI pattern{.Query = QueryMap{{"enc", {"CBOR", "RAW"}}}};
  TarvoURI raw{.Query = QueryMap{{"enc", {"RAW"}}, {"int", {"100"}}}};
  TarvoURI both{.Query = QueryMap{{"enc", {"RAW", "CBOR"}}}};
  TarvoURI other{.Query = QueryMap{{"enc", {"RAW", "JSON"}}}};
  TarvoURI missing{.Query = QueryMap{{"int", {"100"}}}};
  TarvoURI absent;
  EXPECT_TRUE(raw.GlobQuery(pattern));
  EXPECT_TRUE(both.GlobQuery(pattern));
  EXPECT_FALSE(other.GlobQuery(pattern));
  EXPECT_FALSE(missing.GlobQuery(pattern));
  EXPECT_FALSE(absent.GlobQuery(pattern));
  EXPECT_TRUE(raw.GlobQuery(absent)) << "a pattern without a query asks nothing";

  TarvoURI empty_list{.Query = QueryMap{{"enc", {}}}};
  EXPECT_TRUE(empty_list.GlobQuery(empty_list));
  EXPECT_FALSE(raw.GlobQuery(empty_list)) << "an empty pattern list matches only an empty list";
  EXPECT_TRUE(empty_list.GlobQuery(pattern)) << "no value of a to check";
}

TEST(TarvoURITest, GlobTopicCanonicalAndStrings) {
  const TarvoURI a = Full();
  EXPECT_TRUE(a.GlobTopic("front/*"));
  EXPECT_TRUE(a.GlobTopic("*/image"));
  EXPECT_FALSE(a.GlobTopic("*"));
  EXPECT_TRUE(a.GlobTopic("front/im*"));
  EXPECT_TRUE(TarvoURI{.Path = {.Topic = "a.b:c?d&e"}}.GlobTopic("*")) << "only \"/\" separates in topics";
  EXPECT_FALSE(a.GlobTopic("[front"));

  // Canonical text is matched as one string in which "/", ".", ":", "?" and "&" all stop a single
  // star. In the second pattern the stars take gw1, arm, rover7 and p-alpha one by one, and "**"
  // takes the rest. In the third, the star could cover "arm" but not the dot after it.
  EXPECT_TRUE(a.GlobCanonical("demo://gw1/**"));
  EXPECT_TRUE(a.GlobCanonical("demo://*/*.*.*/camera/**"));
  EXPECT_FALSE(a.GlobCanonical("demo://gw1/*"));
  EXPECT_FALSE(a.GlobCanonical("{demo"));

  EXPECT_TRUE(GlobStrings("rover*", "rover7"));
  EXPECT_FALSE(GlobStrings("*", "a.b"));
  EXPECT_TRUE(GlobStrings("**", "a.b"));
  EXPECT_FALSE(GlobStrings("*", "a&b"));
  EXPECT_FALSE(GlobStrings("*", "a?b"));
  EXPECT_TRUE(GlobStrings("", ""));
  EXPECT_FALSE(GlobStrings("", "x"));
  for (int i = 0; i < 3; ++i) {  // a failed compilation is remembered, not retried into a match
    EXPECT_FALSE(GlobStrings("[abc", "[abc"));
    EXPECT_FALSE(GlobStrings("{a,b", "a"));
  }
}

TEST(TarvoURITest, GlobStringsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &hits] {
      for (int i = 0; i < 200; ++i) {
        const std::string pattern = "topic" + std::to_string(i % 20) + "/*";
        if (GlobStrings(pattern, "topic" + std::to_string(i % 20) + "/" + std::to_string(t))) {
          ++hits[t];
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (int h : hits) {
    EXPECT_EQ(h, 200);
  }
}

TEST(TarvoURITest, LeafTopicCouldExist) {
  struct Case {
    std::string topic;    // of a
    std::string pattern;  // b's topic
    bool want;
  };
  const std::vector<Case> cases = {
      {"front", "front/image/raw", true},  {"front/image", "front/image/raw", true},
      {"front/image/raw", "front/image/raw", true}, {"rear", "front/image", false},
      {"front/x", "front/image", false},   {"front/image", "*/image", true},
      {"", "", true},                      {"front", "", false},
      {"a", "{a/b}", false},  // "{a" does not compile, "{a/b}" matches only "a/b"
  };
  for (const auto& c : cases) {
    TarvoURI a{.Path = {.Topic = c.topic}};
    TarvoURI b{.Path = {.Topic = c.pattern}};
    EXPECT_EQ(a.LeafTopicCouldExist(b), c.want) << c.topic << " / " << c.pattern;
  }
}

TEST(TarvoURITest, CopyIsDeep) {
  TarvoURI a = Full();
  TarvoURI c = a.Copy();
  (*c.Query)["enc"].push_back("RAW");
  c.Path.Topic = "x";
  EXPECT_EQ((*a.Query)["enc"].size(), 1u);
  EXPECT_EQ(a.Path.Topic, "front/image");

  // A copy has a query map even when its source has none, so a copy can be written to through
  // Query without a check, but it is not identical to its source in that one respect.
  TarvoURI no_query;
  EXPECT_FALSE(no_query.Query.has_value());
  TarvoURI copied = no_query.Copy();
  ASSERT_TRUE(copied.Query.has_value());
  EXPECT_TRUE(copied.Query->empty());
}

TEST(TarvoURIBuilderTest, FillTakesOnlyEmptyParts) {
  auto b = NewTarvoURIBuilder({.Scheme = "ds",
                               .Authority = "da",
                               .Project = "dp",
                               .Callsign = "dc",
                               .Subsystem = "dsub",
                               .Component = "dcomp"});
  const TarvoURI full = Full();
  TarvoURI filled = b->Fill(full);
  ExpectSameParts(filled, full);
  (*filled.Query)["enc"][0] = "RAW";
  EXPECT_EQ((*full.Query).at("enc")[0], "CBOR") << "the argument is unchanged";

  // There is no default for the topic, so it comes only from the URI. The absent query turns into
  // an empty map, because Fill works on a Copy, and the source keeps its own absent one.
  const TarvoURI sparse{.Path = {.Topic = "t"}};
  TarvoURI f = b->Fill(sparse);
  ExpectSameParts(f, TarvoURI{.Scheme = "ds",
                              .Authority = "da",
                              .Path = {.Project = "dp",
                                       .Callsign = "dc",
                                       .Subsystem = "dsub",
                                       .Component = "dcomp",
                                       .Topic = "t"},
                              .Query = QueryMap{}});
  EXPECT_TRUE(sparse.Path.Project.empty());
  EXPECT_FALSE(sparse.Query.has_value());
}

TEST(TarvoURIBuilderTest, IsLocal) {
  auto b = AgentBuilder();
  struct Case {
    TarvoURI uri;
    bool want;
  };
  // An empty part never counts against a URI, and the scheme and component are not looked at. Any
  // authority makes it non-local. The last row fails because the builder has no subsystem, and
  // "arm" differs from that empty default.
  const std::vector<Case> cases = {
      {{.Path = {.Component = "x"}}, true},
      {{.Scheme = "demo", .Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "x", .Topic = "t"}}, true},
      {{.Authority = "gw1", .Path = {.Project = "p-alpha", .Callsign = "rover7"}}, false},
      {{.Path = {.Project = "p-beta"}}, false},
      {{.Path = {.Callsign = "ops"}}, false},
      {{.Path = {.Subsystem = "arm"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b->IsLocal(c.uri), c.want) << c.uri.ToCanonical();
  }
}

TEST(TarvoURIBuilderTest, CouldFitUsesTheDefaults) {
  auto b = AgentBuilder();
  // The builder compares a URI made from its defaults, which has no topic. An empty topic differs
  // from nothing, so the answer rests on the other parts and no pattern is matched. The scheme and
  // authority in the next check fit because those defaults are empty.
  EXPECT_TRUE(b->CouldFit(TarvoURI{.Path = {.Project = "p-alpha", .Component = "x", .Topic = "t"}}));
  EXPECT_TRUE(b->CouldFit(TarvoURI{.Scheme = "demo", .Authority = "gw1"}));
  EXPECT_FALSE(b->CouldFit(TarvoURI{.Path = {.Callsign = "ops"}}));
}

TEST(TarvoURIBuilderTest, SettersMaskAndCopy) {
  auto b = NewTarvoURIBuilder();
  b->SetDefaultScheme("s");
  b->SetDefaultAuthority("a");
  b->SetDefaultProject("p");
  b->SetDefaultCallsign("c");
  b->SetDefaultSubsystem("sub");
  b->SetDefaultComponent("comp");
  auto copy = b->Copy();
  // Only the non-empty parts of the mask replace a default: scheme, project and subsystem stay as
  // set, and the topic is ignored. The copy is made first, so it must not see these changes.
  b->SetFromURIMask(TarvoURI{.Authority = "gw9", .Path = {.Callsign = "ops", .Component = "router", .Topic = "t"}});

  auto from_b = b->FromTopic("t");
  auto from_copy = copy->FromTopic("t");
  ASSERT_TRUE(from_b.has_value());
  ASSERT_TRUE(from_copy.has_value());
  EXPECT_EQ(from_b->ToCanonical(), "s://gw9/sub.ops.p/router/t");
  EXPECT_EQ(from_copy->ToCanonical(), "s://a/sub.c.p/comp/t") << "a copy keeps its own defaults";
}

TEST(TarvoURIBuilderTest, MustFormsEndTheProcessOnFailure) {
  auto b = AgentBuilder();
  EXPECT_EQ(b->MustFromCanonical("ops.p-beta/router/status").Path.Callsign, "ops");
  EXPECT_EQ(b->MustFromLocal("/camera/x").Path.Component, "camera");
  EXPECT_EQ(b->MustFromTopic("x/y").Path.Topic, "x/y");
  // The fatal line goes to standard output; send it to standard error so
  // that the death test can read it.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        b->MustFromCanonical("p-beta/router");
      },
      testing::ExitedWithCode(1), "invalid uri");
  // Each block runs in a child process, so its redirection of descriptor 1 to descriptor 2 ends
  // with that child and has to be repeated here. The expected exit code of 1 also tells an orderly
  // exit from a crash by signal.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        b->MustFromLocal("demo:x");
      },
      testing::ExitedWithCode(1), "absolute URI cannot be local");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        b->MustFromTopic("///gw/x");
      },
      testing::ExitedWithCode(1), "URI with authority cannot be local");
}

TEST(TarvoURIJSONTest, WritesEveryKey) {
  EXPECT_EQ(ToJSON(Full()),
            R"({"authority":"gw1","path":{"callsign":"rover7","component":"camera","project":"p-alpha",)"
            R"("subsystem":"arm","topic":"front/image"},"query":{"enc":["CBOR"],"int":["100"]},"scheme":"demo"})");
  // Empty parts are written as empty strings and not left out, and an absent query is written as
  // null, which keeps it distinct from an empty map.
  EXPECT_EQ(ToJSON(TarvoURI{}),
            R"({"authority":"","path":{"callsign":"","component":"","project":"","subsystem":"","topic":""},)"
            R"("query":null,"scheme":""})");
  nlohmann::json j = Full();
  EXPECT_EQ(j.dump(), ToJSON(Full()));
}

TEST(TarvoURIJSONTest, RoundTrips) {
  TarvoURI multi = Full();
  // Covers what a careless conversion could lose: the order of values under b, a key with an empty
  // list, and characters that some JSON writers escape. The list below also has both an absent and
  // an empty query, which must come back as they were.
  multi.Query = QueryMap{{"b", {"2", "1"}}, {"a", {}}, {"c", {"x y", "<&>"}}};
  for (const TarvoURI& u : {Full(), TarvoURI{}, multi, TarvoURI{.Query = QueryMap{}}}) {
    auto back = FromJSON(ToJSON(u));
    ASSERT_TRUE(back.has_value()) << back.error().what();
    ExpectSameParts(*back, u);
    ExpectSameParts(nlohmann::json(u).get<TarvoURI>(), u);
  }
}

TEST(TarvoURIJSONTest, ReadsPartialAndRejectsWrongShapes) {
  auto partial = FromJSON(R"({"scheme":"demo","path":{"topic":"t"},"extra":1})");
  ASSERT_TRUE(partial.has_value());
  ExpectSameParts(*partial, TarvoURI{.Scheme = "demo", .Path = {.Topic = "t"}});
  // A null inside the object reads as a part that was not given, and a null list of values as an
  // empty list. A null in place of the whole object is refused in the table below.
  auto nulls = FromJSON(R"({"scheme":null,"path":null,"query":{"k":null}})");
  ASSERT_TRUE(nulls.has_value());
  ExpectSameParts(*nulls, TarvoURI{.Query = QueryMap{{"k", {}}}});
  for (std::string bad : {"", "[]", "1", "null", R"({"scheme":1})", R"({"path":"x"})", R"({"path":{"topic":[]}})",
                          R"({"query":[]})", R"({"query":{"k":"v"}})", R"({"query":{"k":[1]}})", "{"}) {
    EXPECT_FALSE(FromJSON(bad).has_value()) << bad;
  }
  // The text is well-formed, so parse succeeds and the exception comes from the conversion.
  // FromJSON reports the same wrong shape as an error result instead.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"scheme":1})").get<TarvoURI>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace tarvo::types
