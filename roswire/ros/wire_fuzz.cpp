// Fuzz target: message bodies from a hostile publisher, decoded into a few
// run-time types (the first byte picks one). Any crash, sanitizer report,
// allocation beyond the body's proportion or broken invariant (a fatal
// fault) is a finding. Invariants: a decode that fails leaves no field
// map; one that succeeds writes back a body of the length it read, which,
// followed by the same unread bytes, decodes again to the same bytes. (The
// unread bytes matter: an array element of a message type without fields
// is checked for one unread byte though it takes none.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "roswire/ros/fuzz_types.h"
#include "roswire/ros/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::ros;
  using fuzzing::Check;
  const fuzzing::Input input = fuzzing::Pick(data, size);
  if (input.type == nullptr) {
    return 0;
  }
  const DynamicMessageType& type = *input.type;
  const std::string_view body = input.rest;
  DynamicMessage m(type);
  ByteReader reader(body);
  if (!m.Deserialize(reader)) {
    Check(!m.HasData());
    return 0;
  }
  Check(m.HasData() && reader.Pos() <= body.size());
  std::string written;
  Check(m.Serialize(written).has_value() && written.size() == reader.Pos());
  const std::string next = written + std::string(body.substr(reader.Pos()));
  DynamicMessage again(type);
  ByteReader second(next);
  Check(again.Deserialize(second).has_value() && second.Pos() == written.size());
  std::string rewritten;
  Check(again.Serialize(rewritten).has_value() && rewritten == written);
  return 0;
}
