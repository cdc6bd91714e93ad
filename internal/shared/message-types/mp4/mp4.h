#pragma once
// Fragmented MP4 as telemetry, and just enough of the box format to feed an
// H.264 sender.
//
//   Fragment             one initialisation segment (ftyp + moov) and one media
//                        segment (moof + mdat), with JSON, CBOR and raw forms;
//   FMP4StreamParser     splits a byte stream of boxes into fragments;
//   ParseVideoTrackInfo  the H.264 video track of an initialisation segment;
//   MediaFragmentTrackID, ExtractSamplesFromMedia
//                        the samples of one track of a media segment, as Annex B
//                        byte streams with their decode times.
//
// Every reader takes untrusted bytes: offsets are checked against the box
// before they are read, and a box is never allocated for more than
// kMaxStreamBoxSize bytes, nor beyond what the stream has delivered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::mp4 {

// The metadata of telemetry messages that carry a Fragment.
inline constexpr std::string_view kMimeType = "video.fmp4.v0";

// The largest box the stream parser reads; a larger declared size is a read
// failure of the stream.
inline constexpr std::size_t kMaxStreamBoxSize = 64u << 20;

// One fragment of an fMP4 stream. JSON: {"init": base64, "media": base64};
// CBOR: the same keys with byte strings; an empty field is written as null.
// Raw: Init followed directly by Media.
struct Fragment final : public types::PayloadObject, public types::Marshaler {
  Fragment() = default;
  Fragment(types::Bytes init, types::Bytes media) : Init(std::move(init)), Media(std::move(media)) {}

  // The last "ftyp" box followed by every "moov" box seen after it.
  types::Bytes Init;
  // A "moof" box followed by the "mdat" box that came right after it.
  types::Bytes Media;

  Result<types::Bytes> MarshalRaw() const override;
  Result<nlohmann::json> ToJSONValue() const override;
};

using FragmentPtr = std::shared_ptr<const Fragment>;

// The Fragment a decoded value holds; null for no value (or null).
//   a map: "init" and "media" as base64 text, absent or null being empty;
//     failures read "init: <cause>" or "media: <cause>", the cause being
//     `field "init" base64 decode: <cause>` or `field "init" is not a string: <type>`;
//   anything else: its JSON form read as a Fragment, or
//     "expected map[string]any, got <type>".
Result<std::shared_ptr<Fragment>> FragmentFromInterface(const types::PayloadValue& value);

// Called with each fragment in stream order; an error ends ConsumeStream.
using FragmentHandler = std::function<Status(FragmentPtr fragment)>;

class FMP4StreamParser {
 public:
  explicit FMP4StreamParser(logging::Logger log);

  // Reads boxes from in until the stream ends (success), ctx ends (its
  // error), a read fails ("error reading fMP4 box from stream: <cause>") or
  // the handler fails (its error). Each moof directly followed by an mdat
  // becomes a Fragment with the initialisation segment current at that
  // moment; a moof followed by anything else is dropped with a warning.
  Status ConsumeStream(const Context& ctx, std::istream& in, const FragmentHandler& handler);

  // The current initialisation segment.
  const types::Bytes& InitBytes() const { return init_bytes_; }

 private:
  logging::Logger log_;
  types::Bytes init_bytes_;
};

// A parser with an empty initialisation segment.
std::unique_ptr<FMP4StreamParser> NewFMP4StreamParser(logging::Logger log);

struct VideoTrackInfo {
  std::uint32_t TrackID = 0;
  // Ticks per second of the track's media time.
  std::uint32_t Timescale = 0;
  // Bytes of the length prefix of each NAL unit in samples (1 to 4).
  int LengthSize = 4;
  std::vector<types::Bytes> SPS;
  std::vector<types::Bytes> PPS;
};

struct Sample {
  // Decode time in the track's time scale.
  std::uint64_t TFDT = 0;
  // The sample's NAL units, each after the start code 00 00 00 01.
  types::Bytes AnnexB;
};

// How long after a decode time base (a track's or a fragment's first) the
// decode time tfdt falls due, at timescale units a second (0 reads as
// 90000): none for a time at or before the base, and the largest duration
// for one past what a count of nanoseconds holds (a timescale of 1 and a
// large decode time).
std::chrono::nanoseconds DecodeTimeOffset(std::uint64_t tfdt, std::uint64_t base, std::uint32_t timescale);

// The first H.264 ("avc1" or "avc3") video track of the moov box in init.
Result<VideoTrackInfo> ParseVideoTrackInfo(std::string_view init);

// The track id of the first track fragment of the moof box in media.
Result<std::uint32_t> MediaFragmentTrackID(std::string_view media);

// The samples of the track's first track fragment in media, converted from
// length-prefixed NAL units (nal_length_size bytes) to Annex B.
Result<std::vector<Sample>> ExtractSamplesFromMedia(std::string_view media, std::uint32_t track_id,
                                                    int nal_length_size);

}  // namespace tarvo::mp4
