/*
 * Checks how a chain of errors reads and is searched, and how Result and Status carry one. Parse
 * fails only on empty input and Load wraps that failure in its own text, so the last test follows
 * a single error through two layers.
 */
#include "corelib/core/error.h"

#include <gtest/gtest.h>

namespace tarvo::core {
namespace {

const ErrorKind ErrTestRecoverable("recoverable error");
const ErrorKind ErrOther("other");

TEST(Error, WhatJoinsTheChainOuterFirst) {
  const Error root("connection refused");
  const Error mid("failed to dial", root);
  const Error top = mid.wrap("failed to register");
  EXPECT_EQ(root.what(), "connection refused");
  EXPECT_EQ(top.what(), "failed to register: failed to dial: connection refused");
  EXPECT_EQ(top.message(), "failed to register");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->what(), "failed to dial: connection refused");
}

TEST(Error, KindsAreFoundAnywhereInTheChain) {
  const Error marked(ErrTestRecoverable, "", Error("disk full"));
  EXPECT_EQ(marked.what(), "disk full") << "an empty marker message adds no text";
  // The marker ends up in the middle of the chain, below a constructor wrap and a wrap() call, so
  // is() has to look past the outermost error.
  const Error wrapped = Error("failed to write", marked).wrap("failed to save");
  EXPECT_TRUE(wrapped.is(ErrTestRecoverable));
  EXPECT_FALSE(wrapped.is(ErrOther));
  EXPECT_FALSE(Error("plain").is(ErrTestRecoverable));

  const Error sentinel = ErrTestRecoverable;
  EXPECT_EQ(sentinel.what(), "recoverable error");
  EXPECT_TRUE(sentinel.is(ErrTestRecoverable));
}

TEST(Error, KindIdentityIsTheObjectNotTheName) {
  // Same text as ErrTestRecoverable but a separate object: a comparison by name would make the
  // check below fail.
  static const ErrorKind same_name("recoverable error");
  EXPECT_FALSE(Error(same_name).is(ErrTestRecoverable));
}

Result<int> Parse(std::string_view s) {
  if (s.empty()) {
    // {:?} prints the string quoted and escaped, so empty input still shows in the message, as "".
    return Fail("failed to parse {:?}", std::string(s));
  }
  return static_cast<int>(s.size());
}

Status Load(std::string_view s) {
  auto n = Parse(s);
  if (!n) {
    return Fail(n.error(), "failed to load {}", "settings");
  }
  return Ok();
}

TEST(Error, ResultAndStatusCarryErrors) {
  EXPECT_EQ(Parse("abc").value(), 3);
  auto bad = Load("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "failed to load settings: failed to parse \"\"");
  EXPECT_TRUE(Load("x").has_value());
  EXPECT_EQ(fmt::format("{}", bad.error()), bad.error().what());
}

}  // namespace
}  // namespace tarvo::core
