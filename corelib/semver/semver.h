// Semantic versions ("2.0", "3.0.3", "0.0.6-4160", "v1.2.3+build") with
// their precedence, and ranges of them (">=2 <3", ">=3").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::semver {

struct Version {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  // The dot-separated identifiers after "-"; empty for a release.
  std::string PreRelease = {};

  // The normalised three-part text: "1.2" gives "1.2.0"; a pre-release keeps
  // its "-" part. Build metadata is not kept.
  std::string Text() const;
};

// Semantic-version precedence: numbers first, a pre-release below its release.
std::strong_ordering Compare(const Version& a, const Version& b);

// Parses one, two or three decimal parts ("3", "1.2", "3.0.3"), an optional
// leading "v", an optional "-pre.release" and an optional "+build". Missing
// parts are 0.
Result<Version> Parse(std::string_view text);

// A range: comparisons that must all hold, separated by blanks or commas
// (">=2 <3"). Operators: "=", "!=", ">", ">=", "<", "<="; none means "=".
class Constraint {
 public:
  static Result<Constraint> Parse(std::string_view text);
  bool Check(const Version& v) const;

 private:
  enum class Op { kEq, kNe, kGt, kGe, kLt, kLe };
  struct Term {
    Op op;
    Version version;
  };
  std::vector<Term> terms_;
};

}  // namespace tarvo::semver
