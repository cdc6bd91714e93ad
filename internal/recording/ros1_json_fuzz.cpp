// Fuzz target: the transcoder over a hostile definition and body. The input
// is the definition, a NUL byte, then the body. Any crash, stack overflow,
// sanitizer report or broken invariant (a fatal fault) is a finding.
// Invariants: a build or transcode that fails says why and leaves the output
// as it was; one that succeeds writes an object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/recording/fuzz_file.h"
#include "internal/recording/ros1_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::recording;
  using fuzzing::Check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view definition = input.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto transcoder = Ros1Transcoder::Build("fuzz", definition);
  if (!transcoder) {
    Check(!transcoder.error().what().empty());
    return 0;
  }
  std::string out = "x";
  tarvo::Status s = (*transcoder)->Transcode(body, out);
  if (!s) {
    Check(out == "x" && !s.error().what().empty());
  } else {
    Check(out.size() >= 3 && out[1] == '{' && out.back() == '}');
  }
  return 0;
}
