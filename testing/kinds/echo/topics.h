// The topics an "echo" instance publishes.
#pragma once

namespace tarvo::kinds::echo {

// Every "interval": {"n": the count of ticks before this one, "prefix"}.
inline constexpr const char* kTicksTopic = "ticks";
inline constexpr const char* kTicksSchema =
    R"({"type":"object","properties":{"n":{"type":"integer"},"prefix":{"type":"string"}}})";

}  // namespace tarvo::kinds::echo
