// Fuzz target: fMP4 byte streams split into fragments, and the track and
// sample readers over the fragments and over the raw input itself. Any
// crash, sanitizer report or broken invariant (a fatal fault) is a finding.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/fatal.h"
#include "internal/shared/message-types/mp4/boxes.h"
#include "internal/shared/message-types/mp4/mp4.h"

namespace {

using namespace tarvo;

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

bool StartsWithStartCode(std::string_view b) {
  return b.substr(0, 4) == std::string_view("\0\0\0\1", 4) || b.substr(0, 3) == std::string_view("\0\0\1", 3);
}

void ExerciseReaders(std::string_view init, std::string_view media) {
  int length_size = 4;
  if (auto info = mp4::ParseVideoTrackInfo(init)) {
    Check(info->LengthSize >= 1 && info->LengthSize <= 4);
    length_size = info->LengthSize;
  }
  auto id = mp4::MediaFragmentTrackID(media);
  for (const int size : {length_size, 1, 2}) {
    auto samples = mp4::ExtractSamplesFromMedia(media, id.value_or(1), size);
    if (!samples) {
      continue;
    }
    std::size_t total = 0;
    for (const auto& s : *samples) {
      Check(s.AnnexB.empty() || StartsWithStartCode(s.AnnexB));
      total += s.AnnexB.size();
    }
    // Each sample's bytes come from the mdat once; a start code replaces at
    // least one byte of length per NAL unit, so output grows by at most 3x.
    Check(total <= 4 * media.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  mp4::FMP4StreamParser parser(logging::Nop());
  std::istringstream in(input);
  auto status = parser.ConsumeStream(Context::Background(), in, [&](mp4::FragmentPtr f) {
    Check(f->Media.size() >= 16);
    Check(f->Media.substr(4, 4) == "moof");
    Check(f->Init.size() + f->Media.size() <= input.size());
    Check(f->MarshalRaw().value() == f->Init + f->Media);
    ExerciseReaders(f->Init, f->Media);
    return Ok();
  });
  if (!status) {
    const std::string text = status.error().what();
    Check(text.starts_with("error reading fMP4 box from stream") || text.starts_with("failed to read mdat after moof"));
  }

  // The readers on the raw input, as if it were both segments.
  ExerciseReaders(input, input);
  for (int length_size = 0; length_size <= 5; ++length_size) {
    auto annexb = mp4::internal::convertAVCCToAnnexB(input, length_size);
    if (annexb && !annexb->empty()) {
      Check(StartsWithStartCode(*annexb));
    }
  }
  return 0;
}
