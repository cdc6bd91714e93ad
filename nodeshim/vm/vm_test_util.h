// Test helpers of the JavaScript libraries: run a script on a runtime's
// thread and get its exported completion value or its error.
#pragma once

#include <string_view>

#include "nodeshim/vm/vm.h"

namespace tarvo::vm::testing {

inline Result<HostValue> EvalOn(Runtime& rt, std::string_view source, std::string_view name = "main.js",
                                bool strict = false) {
  Result<HostValue> out = HostValue();
  rt.Do([&] {
    auto program = rt.Compile(name, source, strict);
    if (!program) {
      out = Fail(program.error());
      return;
    }
    auto v = rt.Run(*program);
    out = v ? Result<HostValue>(v->Export()) : Fail(v.error());
  });
  return out;
}

}  // namespace tarvo::vm::testing
