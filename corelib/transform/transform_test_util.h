// Test support of the transform tests: closeness of vectors, quaternions and
// matrices, element by element.
#pragma once

#include <gtest/gtest.h>

#include "corelib/transform/transform.h"

namespace tarvo::transform::testing {

// An absolute tolerance, meant for values around 1, where it is roughly 4500 rounding steps of a
// double.
inline constexpr double kTol = 1e-12;

inline void ExpectNear(const Vector3& got, const Vector3& want, double tol = kTol) {
  EXPECT_NEAR(got.X, want.X, tol);
  EXPECT_NEAR(got.Y, want.Y, tol);
  EXPECT_NEAR(got.Z, want.Z, tol);
}

// Signs count here: q and −q are reported as different although they are the same rotation.
inline void ExpectNear(const Quaternion& got, const Quaternion& want, double tol = kTol) {
  EXPECT_NEAR(got.X, want.X, tol);
  EXPECT_NEAR(got.Y, want.Y, tol);
  EXPECT_NEAR(got.Z, want.Z, tol);
  EXPECT_NEAR(got.W, want.W, tol);
}

// The message names the element, since the sixteen comparisons share one source line.
inline void ExpectNear(const Matrix4& got, const Matrix4& want, double tol = kTol) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(got(r, c), want(r, c), tol) << "element (" << r << ", " << c << ")";
    }
  }
}

}  // namespace tarvo::transform::testing
