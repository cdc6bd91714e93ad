// The native module "util" with util.format, registered in the process-wide
// table of native modules at program start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::util {

// The loader of the native module "util": sets exports.format.
Status Require(vm::Runtime& runtime, const vm::Object& module);

// The format text with the values formatted into it, as util.format does:
// %s text, %d number, %j JSON, %% a percent sign; values that no directive
// takes follow, each after a blank. A script exception (from JSON.stringify or
// a conversion) stays pending (ErrScriptException). Thread-only.
Result<std::string> Format(vm::Runtime& runtime, std::string_view format, const std::vector<vm::Value>& values);

// True once the module is registered; referenced by the libraries that need
// "util" so that it is linked with them.
bool Registered();

}  // namespace tarvo::util
