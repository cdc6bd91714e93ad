// Fuzzes the request head parser, the body framing and the chunked decoder.
// Beyond the sanitizers, it checks that a whole head lies within its input,
// and that the chunked decoder ends the same way whether its input comes at
// once or in two pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corelib/httpserver/request.h"

namespace {

using tarvo::httpserver::ChunkedDecoder;
using tarvo::httpserver::HeadParse;
using tarvo::httpserver::HeadRules;

constexpr HeadRules kLenient = tarvo::httpserver::LenientHeadRules(4096);
constexpr HeadRules kStrict{.max_head_bytes = 4096};

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t split = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const HeadRules& rules : {kLenient, kStrict}) {
    const HeadParse parse = tarvo::httpserver::ParseHead(input, rules);
    if (parse.state == HeadParse::State::kDone) {
      Check(parse.head.size <= input.size() && parse.head.size <= rules.max_head_bytes);
      Check(tarvo::httpserver::IsToken(parse.head.method));
      for (const auto& [name, value] : parse.head.headers) {
        Check(tarvo::httpserver::IsToken(name));
      }
      (void)tarvo::httpserver::FrameOf(parse.head, rules.allow_equal_lengths);
    } else if (parse.state == HeadParse::State::kRefused) {
      Check(parse.status >= 400 && parse.status < 600);
    }
  }
  // The input as a chunked body, at once and in two pieces.
  ChunkedDecoder whole(1024);
  const auto state = whole.Feed(input);
  ChunkedDecoder pieces(1024);
  auto stepped = pieces.Feed(input.substr(0, std::min(split, input.size())));
  if (stepped == ChunkedDecoder::State::kIncomplete) {
    stepped = pieces.Feed(input);
  }
  Check(state == stepped && whole.status() == pieces.status());
  if (state == ChunkedDecoder::State::kDone) {
    Check(whole.body() == pieces.body() && whole.used() == pieces.used() && whole.used() <= input.size());
    Check(whole.body().size() <= 1024);
  }
  return 0;
}
