#include "corelib/auth/auth.h"

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Fields {
  std::string callsign, project, subsystem, token, refresh;
  bool operator==(const Fields&) const = default;
};

Fields Read(const RobotIdentity& id) {
  return {id.Callsign(), id.ProjectID(), id.Subsystem(), id.Token(), id.RefreshToken()};
}

void PrintTo(const Fields& f, std::ostream* os) {
  *os << "{" << f.callsign << ", " << f.project << ", " << f.subsystem << ", " << f.token << ", " << f.refresh << "}";
}

TEST(RobotIdentityTest, FromMapTakesOnlyStringValues) {
  struct Case {
    const char* name;
    nlohmann::json map;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"all strings",
       {{"callsign", "c"}, {"projectId", "p"}, {"subsystem", "s"}, {"token", "t"}, {"refreshToken", "r"}},
       {"c", "p", "s", "t", "r"}},
      {"number callsign, string token", {{"callsign", 7}, {"token", "t"}}, {"", "", "", "t", ""}},
      {"other kinds", {{"callsign", nullptr}, {"projectId", true}, {"subsystem", {{"a", 1}}}, {"token", {1, 2}}},
       {}},
      {"other keys ignored", {{"name", "x"}, {"projectId", "p"}}, {"", "p", "", "", ""}},
      {"not an object", nlohmann::json::array({"c", "p"}), {}},
      {"null", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(*NewRobotIdentityFromMap(c.map)), c.want);
  }
}

TEST(RobotIdentityTest, MarshalWritesAllKeysInOrder) {
  EXPECT_EQ(NewRobotIdentity("c", "p", "", "t", "r")->MarshalJSON(),
            R"({"callsign":"c","projectId":"p","refreshToken":"r","subsystem":"","token":"t"})");
  EXPECT_EQ(DefaultRobotIdentity().MarshalJSON(),
            R"({"callsign":"","projectId":"","refreshToken":"","subsystem":"","token":""})");
  // Text that is not UTF-8 is still written, never thrown on.
  EXPECT_EQ(NewRobotIdentity("\xff", "", "", "", "")->MarshalJSON().substr(0, 17), "{\"callsign\":\"\xef\xbf\xbd\"");
}

TEST(RobotIdentityTest, UnmarshalReplacesEveryField) {
  auto id = NewRobotIdentity("c", "p", "s", "t", "r");
  ASSERT_TRUE(id->UnmarshalJSON(R"({"callsign":"new"})"));
  EXPECT_EQ(Read(*id), (Fields{"new", "", "", "", ""}));

  ASSERT_TRUE(id->UnmarshalJSON(R"({"callsign":null,"projectId":"p2","token":"t2","extra":"x"})"));
  EXPECT_EQ(Read(*id), (Fields{"", "p2", "", "t2", ""}));

  // Round trip.
  auto original = NewRobotIdentity("c", "p", "s", "t", "r");
  DefaultRobotIdentity copy;
  ASSERT_TRUE(copy.UnmarshalJSON(original->MarshalJSON()));
  EXPECT_EQ(Read(copy), Read(*original));
}

TEST(RobotIdentityTest, FailedUnmarshalLeavesRecordUnchanged) {
  const std::vector<std::string> bad = {
      R"({"callsign":"x","projectId":42})",  // a number
      R"({"callsign":"x","extra":{"a":1}})",  // every value must be a string
      R"(["callsign"])",
      R"("text")",
      R"({"callsign":)",
      "",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto id = NewRobotIdentity("c", "p", "s", "t", "r");
    EXPECT_FALSE(id->UnmarshalJSON(text));
    EXPECT_EQ(Read(*id), (Fields{"c", "p", "s", "t", "r"}));
  }
}

TEST(RobotIdentityTest, MutateChangesTheSharedRecord) {
  std::shared_ptr<RobotIdentity> held = NewRobotIdentity("c", "p", "s", "t", "r");
  std::shared_ptr<RobotIdentity> other = held;
  MutableRobotIdentity& m = held->Mutate();
  EXPECT_EQ(&m, held.get());
  m.SetToken("new-token");
  m.SetRefreshToken("new-refresh");
  m.SetCallsign("c2");
  m.SetProjectID("p2");
  m.SetSubsystem("s2");
  EXPECT_EQ(Read(*other), (Fields{"c2", "p2", "s2", "new-token", "new-refresh"}));
}

TEST(RobotIdentityTest, GettersReturnWholeStringsWhileAnotherThreadSets) {
  auto id = NewRobotIdentity("c", "p", "", "", "");
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  id->SetToken(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      id->Mutate().SetToken(i % 2 == 0 ? b : a);
    }
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string got = id->Token();
    torn += (got != a && got != b) ? 1 : 0;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(UserIdentityTest, RecordAndJson) {
  auto user = NewUserIdentity("t", "r");
  EXPECT_EQ(user->Token(), "t");
  EXPECT_EQ(user->RefreshToken(), "r");
  EXPECT_EQ(user->MarshalJSON(), R"({"refreshToken":"r","token":"t"})");
  user->SetToken("t2");
  user->SetRefreshToken("");
  EXPECT_EQ(user->MarshalJSON(), R"({"refreshToken":"","token":"t2"})");

  ASSERT_TRUE(user->UnmarshalJSON(R"({"refreshToken":"r3"})"));
  EXPECT_EQ(user->Token(), "");
  EXPECT_EQ(user->RefreshToken(), "r3");

  EXPECT_FALSE(user->UnmarshalJSON(R"({"token":1})"));
  EXPECT_EQ(user->RefreshToken(), "r3");
}

TEST(JwtCredsTest, MetadataIsTheTokenUnchanged) {
  const std::string token = std::string("eyJhbGciOiJSUzI1NiJ9.e30.sig") + std::string(1, '\0') + " Bearer";
  const JwtCreds creds(token);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  for (const Context& ctx : {Context::Background(), cancelled}) {
    for (const auto& uris : {std::vector<std::string>{}, std::vector<std::string>{"https://a/b", "x"}}) {
      auto md = creds.GetRequestMetadata(ctx, uris);
      ASSERT_TRUE(md);
      EXPECT_THAT(*md, ElementsAre(Pair("authorization", token)));
    }
  }
  EXPECT_TRUE(creds.RequireTransportSecurity());
  EXPECT_EQ(creds.Token(), token);
}

TEST(JwtCredsTest, Json) {
  JwtCreds creds("abc");
  EXPECT_EQ(creds.MarshalJSON(), R"({"token":"abc"})");
  ASSERT_TRUE(creds.UnmarshalJSON(R"({"other":"x"})"));
  EXPECT_EQ(creds.Token(), "");
  ASSERT_TRUE(creds.UnmarshalJSON(R"({"token":"def"})"));
  EXPECT_EQ(creds.Token(), "def");
  EXPECT_FALSE(creds.UnmarshalJSON(R"({"token":false})"));
  EXPECT_EQ(creds.Token(), "def");
}

}  // namespace
}  // namespace tarvo::auth
