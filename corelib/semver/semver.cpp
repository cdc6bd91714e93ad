/*
 * Turns version texts into three numbers and a pre-release string, orders them by precedence and
 * tests them against ranges. Constraint::Parse cuts a range into comparisons and sends each
 * version through the free Parse. Check then calls Compare for one comparison after another until
 * one fails, and Compare turns to ComparePreRelease only when the numbers tie and both sides have
 * a pre-release.
 */
#include "corelib/semver/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tarvo::semver {

namespace {

// Accepts a part only if it is a number from end to end. "0" passes but "03" does not; from_chars
// reports a value beyond 64 bits as an error, and the check of ptr refuses leftovers, as in "3x".
bool ParseNumber(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return false;
  }
  const auto* end = part.data() + part.size();
  auto [ptr, ec] = std::from_chars(part.data(), end, out);
  return ec == std::errc() && ptr == end;
}

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool ValidIdentifiers(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) {
      return false;
    }
    for (char c : id) {
      if (!IsIdentifierChar(c)) {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return !s.empty();
}

// Pre-release precedence: identifiers in turn, numeric ones by value and
// below alphanumeric ones, a shorter list below a longer one it begins.
std::strong_ordering ComparePreRelease(std::string_view a, std::string_view b) {
  while (true) {
    const std::size_t da = a.find('.');
    const std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    const bool na = AllDigits(ia);
    const bool nb = AllDigits(ib);
    if (na && nb) {
      // By value: leading zeros do not count.
      ia.remove_prefix(std::min(ia.find_first_not_of('0'), ia.size()));
      // An identifier made of zeros makes find_first_not_of return npos, so min strips it to
      // empty; "0" and "00" then tie.
      ib.remove_prefix(std::min(ib.find_first_not_of('0'), ib.size()));
      // With leading zeros gone, more digits mean a larger number, and equal lengths compare as
      // text: "999" has 3 digits and is below "4160" with 4. Nothing is converted, so a long build
      // number cannot overflow.
      if (ia.size() != ib.size()) {
        return ia.size() <=> ib.size();
      }
      if (const auto c = ia <=> ib; c != 0) {
        return c;
      }
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (const auto c = ia <=> ib; c != 0) {
      return c;
    }
    // The identifiers tie so far. Two lists that end together are equal; otherwise the one that
    // ended is lower, as "alpha" is below "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) {
        return std::strong_ordering::equal;
      }
      return da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

std::string Version::Text() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!PreRelease.empty()) {
    out += '-';
    out += PreRelease;
  }
  return out;
}

std::strong_ordering Compare(const Version& a, const Version& b) {
  if (const auto c = a.Major <=> b.Major; c != 0) {
    return c;
  }
  if (const auto c = a.Minor <=> b.Minor; c != 0) {
    return c;
  }
  if (const auto c = a.Patch <=> b.Patch; c != 0) {
    return c;
  }
  // With equal numbers, the side without a pre-release is the release and ranks higher.
  // ComparePreRelease would say the opposite, since it puts an empty text below "rc".
  if (a.PreRelease.empty() || b.PreRelease.empty()) {
    if (a.PreRelease.empty() == b.PreRelease.empty()) {
      return std::strong_ordering::equal;
    }
    return a.PreRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return ComparePreRelease(a.PreRelease, b.PreRelease);
}

Result<Version> Parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) {
    rest.remove_prefix(1);
  }
  Version v;
  // Build metadata is cut off first because it may itself contain "-": in "1.0.0+a-b" the search
  // for a dash below must not find that one.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!ValidIdentifiers(rest.substr(plus + 1))) {
      return Fail("invalid semantic version '{}': malformed build metadata", text);
    }
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!ValidIdentifiers(pre)) {
      return Fail("invalid semantic version '{}': malformed pre-release", text);
    }
    v.PreRelease = std::string(pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  std::size_t n = 0;
  while (true) {
    // Tested before parts[n] is used, so a fourth part fails instead of indexing past the array. A
    // trailing dot leaves an empty rest, which ParseNumber refuses.
    if (n == 3) {
      return Fail("invalid semantic version '{}': more than three parts", text);
    }
    const std::size_t dot = rest.find('.');
    if (!ParseNumber(rest.substr(0, dot), *parts[n])) {
      return Fail("invalid semantic version '{}'", text);
    }
    ++n;
    if (dot == std::string_view::npos) {
      break;
    }
    rest = rest.substr(dot + 1);
  }
  return v;
}

Result<Constraint> Constraint::Parse(std::string_view text) {
  Constraint c;
  std::size_t i = 0;
  auto is_sep = [](char ch) { return ch == ' ' || ch == '\t' || ch == ','; };
  while (i < text.size()) {
    if (is_sep(text[i])) {
      ++i;
      continue;
    }
    Op op = Op::kEq;
    auto starts = [&](std::string_view p) { return text.substr(i, p.size()) == p; };
    // The two-character operators come first; otherwise ">=2" would match ">" and leave "=2",
    // which is no version.
    if (starts(">=")) {
      op = Op::kGe, i += 2;
    } else if (starts("<=")) {
      op = Op::kLe, i += 2;
    } else if (starts("!=")) {
      op = Op::kNe, i += 2;
    } else if (starts(">")) {
      op = Op::kGt, i += 1;
    } else if (starts("<")) {
      op = Op::kLt, i += 1;
    } else if (starts("=")) {
      op = Op::kEq, i += 1;
    }
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    // The version runs to the next separator, so ">=2<3" yields "2<3" and fails. An operator with
    // nothing after it yields an empty text, which fails too, so each pass that continues has
    // moved i forward.
    std::size_t end = i;
    while (end < text.size() && !is_sep(text[end])) {
      ++end;
    }
    auto v = semver::Parse(text.substr(i, end - i));
    if (!v) {
      return Fail(v.error(), "invalid version range '{}'", text);
    }
    c.terms_.push_back(Term{op, std::move(*v)});
    i = end;
  }
  if (c.terms_.empty()) {
    return Fail("invalid version range '{}': no comparison", text);
  }
  return c;
}

// Pre-releases follow plain precedence here, so "3.0.0-rc1" satisfies "<3". With no terms, as in a
// default-constructed Constraint, the result is true; Parse never returns such a range.
bool Constraint::Check(const Version& v) const {
  for (const Term& t : terms_) {
    const auto c = Compare(v, t.version);
    bool ok = false;
    switch (t.op) {
      case Op::kEq: ok = c == 0; break;
      case Op::kNe: ok = c != 0; break;
      case Op::kGt: ok = c > 0; break;
      case Op::kGe: ok = c >= 0; break;
      case Op::kLt: ok = c < 0; break;
      case Op::kLe: ok = c <= 0; break;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::semver
