#include "testing/support/test_jwt.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvo::testing {
namespace {

// A key that lives as long as the process, as a test's function-local key
// does: made in whichever case asks first.
const TestSigningKey& Held() {
  static const auto key = TestSigningKey::Make("held");
  return key;
}

// Every key alive is different from every other, and a key that a case has
// dropped is not given to the same case again: a token it signed with the
// dropped key must not be signed by a key the case makes later.
TEST(TestSigningKeyTest, KeysAliveAtOnceAndKeysDroppedInTheCaseDiffer) {
  std::set<std::string> moduli{Held().Modulus()};
  std::vector<TestSigningKey> alive;
  for (const char* kid : {"a", "b", "c"}) {
    alive.push_back(TestSigningKey::Make(kid));
    EXPECT_TRUE(moduli.insert(alive.back().Modulus()).second) << kid;
  }
  std::optional<TestSigningKey> dropped = TestSigningKey::Make("dropped");
  const std::string token = dropped->Sign({{"sub", "x"}});
  EXPECT_TRUE(moduli.insert(dropped->Modulus()).second);
  dropped.reset();
  const TestSigningKey later = TestSigningKey::Make("dropped");
  EXPECT_TRUE(moduli.insert(later.Modulus()).second) << "the dropped key was given to its case again";
  EXPECT_NE(later.Sign({{"sub", "x"}}), token);
}

// The keys an earlier case dropped are handed out again, but never one that
// something still holds (here a key made in an earlier case and kept).
TEST(TestSigningKeyTest, AKeyStillHeldIsNeverHandedOutInALaterCase) {
  const std::string held = Held().Modulus();
  std::set<std::string> moduli;
  for (const char* kid : {"a", "b", "c", "d", "e"}) {
    const TestSigningKey key = TestSigningKey::Make(kid);
    EXPECT_NE(key.Modulus(), held) << kid;
    moduli.insert(key.Modulus());
  }
  EXPECT_EQ(moduli.size(), 5u);
}

}  // namespace
}  // namespace tarvo::testing
