// Fuzz target: JSON documents from the platform (control messages, service
// calls, goals), read into a few run-time types (the first byte picks one).
// Any crash, sanitizer report, deep recursion or broken invariant (a fatal
// fault) is a finding. Invariant: a message that reads and then writes
// gives a text that reads back and writes to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "roswire/ros/fuzz_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::ros;
  using fuzzing::Check;
  const fuzzing::Input input = fuzzing::Pick(data, size);
  if (input.type == nullptr) {
    return 0;
  }
  const DynamicMessageType& type = *input.type;
  const std::string_view text = input.rest;
  const auto m = type.NewDynamicMessage();
  if (!m->UnmarshalJSON(text)) {
    return 0;
  }
  // A single uint8 field given base64 text holds bytes, which the writer
  // refuses: such a message has no text.
  const auto first = m->MarshalJSON();
  if (!first) {
    return 0;
  }
  const auto back = type.NewDynamicMessage();
  Check(back->UnmarshalJSON(*first).has_value());
  const auto second = back->MarshalJSON();
  Check(second.has_value() && *second == *first);
  return 0;
}
