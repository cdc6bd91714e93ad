// The dock double's curl runs: the child's whole standard output once it ends.
#pragma once

#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::dji::testing {

// Starts argv (curl and its arguments), reads its standard output to the end
// and waits for it.
Result<std::string> RunCurl(const std::vector<std::string>& argv);

}  // namespace tarvo::dji::testing
