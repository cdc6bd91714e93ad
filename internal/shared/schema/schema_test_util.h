// Test support of the schema tests: numbers no JSON text can hold, and the
// expected texts of documents.
#pragma once

#include <limits>
#include <string>

namespace tarvo::schema::testing {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();
inline const std::string kSchemaMember = R"("$schema":"https://json-schema.org/draft-07/schema#")";

// The expected text with "@S" standing for the "$schema" member.
inline std::string Doc(std::string text) {
  for (auto at = text.find("@S"); at != std::string::npos; at = text.find("@S", at + kSchemaMember.size())) {
    text.replace(at, 2, kSchemaMember);
  }
  return text;
}

}  // namespace tarvo::schema::testing
