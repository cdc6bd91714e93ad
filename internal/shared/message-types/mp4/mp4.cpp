#include "internal/shared/message-types/mp4/mp4.h"

#include <bit>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "corelib-shared/v2/types/control_json.h"
#include "corelib/core/float_cast.h"
#include "internal/shared/message-types/value_type_name.h"
#include "internal/shared/message-types/mp4/boxes.h"

namespace tarvo::mp4 {

namespace {

using json = nlohmann::json;
using internal::findChildBox;
using internal::findSiblingBox;
using internal::ReadU32;
using internal::ReadU64;

json BinaryOrNull(std::string_view bytes) {
  if (bytes.empty()) {
    return nullptr;
  }
  return json::binary(json::binary_t::container_type(bytes.begin(), bytes.end()));
}

using message_types::ValueTypeName;

// One field of a decoded fragment: base64 text, or empty when absent or null.
Result<types::Bytes> ReadField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return types::Bytes();
  }
  if (!it->is_string()) {
    return Fail("field \"{}\" is not a string: {}", key, it->type_name());
  }
  auto bytes = types::internal::DecodeBase64(it->get_ref<const std::string&>());
  if (!bytes) {
    return Fail(bytes.error(), "field \"{}\" base64 decode", key);
  }
  return std::move(*bytes);
}

Result<std::shared_ptr<Fragment>> FragmentFromMap(const json& obj) {
  auto fragment = std::make_shared<Fragment>();
  auto init = ReadField(obj, "init");
  if (!init) {
    return Fail(init.error(), "init");
  }
  auto media = ReadField(obj, "media");
  if (!media) {
    return Fail(media.error(), "media");
  }
  fragment->Init = std::move(*init);
  fragment->Media = std::move(*media);
  return fragment;
}

std::uint32_t Flags24(std::string_view box) { return ReadU32(box, 8) & 0x00FFFFFF; }

// The 32-bit field that follows the creation and modification times of a
// "tkhd" (the track id) or "mdhd" (the time scale) box: at offset 20 for
// version 0, at 28 (64-bit times) for any other version. Fails with
// "<box> box too short" or "<box> box too short for <field>".
Result<std::uint32_t> FieldAfterTimes(std::string_view box, std::string_view name, std::string_view field) {
  if (box.size() < 12) {
    return Fail("{} box too short", name);
  }
  const std::size_t at = box[8] == 0 ? 20 : 28;
  if (box.size() < at + 4) {
    return Fail("{} box too short for {}", name, field);
  }
  return ReadU32(box, at);
}

Result<std::uint64_t> DecodeTimeOfTfdt(std::string_view tfdt) {
  if (tfdt.size() < 12) {
    return Fail("tfdt box too short");
  }
  if (tfdt[8] == 0) {
    if (tfdt.size() < 16) {
      return Fail("tfdt v0 box too short for decode time");
    }
    return ReadU32(tfdt, 12);
  }
  if (tfdt.size() < 20) {
    return Fail("tfdt v1 box too short for decode time");
  }
  return ReadU64(tfdt, 12);
}

struct DecoderConfig {
  int length_size = 4;
  std::vector<types::Bytes> sps;
  std::vector<types::Bytes> pps;
};

// Reads count parameter sets, each after a 16-bit length, from pos on.
Status ReadParameterSets(std::string_view box, std::size_t& pos, std::size_t count,
                         std::vector<types::Bytes>& out, const char* length_error, const char* data_error) {
  for (std::size_t i = 0; i < count; ++i) {
    if (box.size() - pos < 2) {
      return Fail("{}", length_error);
    }
    const std::size_t len = (std::size_t{static_cast<std::uint8_t>(box[pos])} << 8) |
                            static_cast<std::uint8_t>(box[pos + 1]);
    pos += 2;
    if (box.size() - pos < len) {
      return Fail("{}", data_error);
    }
    out.emplace_back(box.substr(pos, len));
    pos += len;
  }
  return Ok();
}

Result<DecoderConfig> ParseAvcC(std::string_view avcc) {
  if (avcc.size() < 14) {
    return Fail("avcC box too short");
  }
  DecoderConfig config;
  config.length_size = (static_cast<std::uint8_t>(avcc[12]) & 3) + 1;
  const std::size_t num_sps = static_cast<std::uint8_t>(avcc[13]) & 0x1F;
  std::size_t pos = 14;
  if (auto s = ReadParameterSets(avcc, pos, num_sps, config.sps, "avcC truncated reading SPS length",
                                 "avcC truncated reading SPS data");
      !s) {
    return std::unexpected(s.error());
  }
  if (pos >= avcc.size()) {
    return Fail("avcC truncated before numPPS");
  }
  const std::size_t num_pps = static_cast<std::uint8_t>(avcc[pos]);
  ++pos;
  if (auto s = ReadParameterSets(avcc, pos, num_pps, config.pps, "avcC truncated reading PPS length",
                                 "avcC truncated reading PPS data");
      !s) {
    return std::unexpected(s.error());
  }
  return config;
}

// The video track info of one trak box, or none when it is not a usable
// H.264 video track.
std::optional<VideoTrackInfo> TrackInfoOfTrak(std::string_view trak) {
  auto mdia = findChildBox(trak, 8, "mdia");
  if (!mdia) {
    return std::nullopt;
  }
  auto hdlr = findChildBox(*mdia, 8, "hdlr");
  if (!hdlr || hdlr->size() < 20 || hdlr->substr(16, 4) != "vide") {
    return std::nullopt;
  }
  auto tkhd = findChildBox(trak, 8, "tkhd");
  if (!tkhd) {
    return std::nullopt;
  }
  auto track_id = FieldAfterTimes(*tkhd, "tkhd", "track_id");
  if (!track_id) {
    return std::nullopt;
  }
  auto mdhd = findChildBox(*mdia, 8, "mdhd");
  if (!mdhd) {
    return std::nullopt;
  }
  auto timescale = FieldAfterTimes(*mdhd, "mdhd", "timescale");
  if (!timescale) {
    return std::nullopt;
  }
  auto minf = findChildBox(*mdia, 8, "minf");
  auto stbl = minf ? findChildBox(*minf, 8, "stbl") : std::nullopt;
  auto stsd = stbl ? findChildBox(*stbl, 8, "stsd") : std::nullopt;
  if (!stsd) {
    return std::nullopt;
  }
  std::optional<std::string_view> entry;
  internal::walkBoxes(*stsd, 16, [&](std::string_view type, std::string_view box) {
    if (type == "avc1" || type == "avc3") {
      entry = box;
      return true;
    }
    return false;
  });
  if (!entry) {
    return std::nullopt;
  }
  VideoTrackInfo info;
  info.TrackID = *track_id;
  info.Timescale = *timescale;
  if (auto avcc = findChildBox(*entry, 86, "avcC")) {
    if (auto config = ParseAvcC(*avcc)) {
      info.LengthSize = config->length_size;
      info.SPS = std::move(config->sps);
      info.PPS = std::move(config->pps);
    }
  }
  return info;
}

struct TrafResult {
  bool found = false;
  std::vector<Sample> samples;
  std::optional<Error> error;
};

// The samples of one traf box when it is the wanted track's; found stays
// false when the next traf is to be tried.
TrafResult SamplesOfTraf(std::string_view traf, std::string_view moof, std::string_view data,
                         std::uint32_t track_id, int nal_length_size) {
  TrafResult result;
  auto tfhd = findChildBox(traf, 8, "tfhd");
  if (!tfhd || tfhd->size() < 16 || ReadU32(*tfhd, 12) != track_id) {
    return result;
  }
  const std::uint32_t tfhd_flags = Flags24(*tfhd);
  std::size_t at = 16;
  if (tfhd_flags & 0x1) {
    at += 8;
  }
  if (tfhd_flags & 0x2) {
    at += 4;
  }
  std::uint32_t default_duration = 0;
  std::uint32_t default_size = 0;
  if ((tfhd_flags & 0x8) && at + 4 <= tfhd->size()) {
    default_duration = ReadU32(*tfhd, at);
    at += 4;
  }
  if ((tfhd_flags & 0x10) && at + 4 <= tfhd->size()) {
    default_size = ReadU32(*tfhd, at);
  }

  std::uint64_t decode_time = 0;
  if (auto tfdt = findChildBox(traf, 8, "tfdt")) {
    decode_time = DecodeTimeOfTfdt(*tfdt).value_or(0);
  }

  auto trun = findChildBox(traf, 8, "trun");
  if (!trun || trun->size() < 16) {
    return result;
  }
  const std::uint32_t flags = Flags24(*trun);
  const std::uint32_t count = ReadU32(*trun, 12);
  std::uint64_t position = 0;
  std::size_t table = 16;
  if (flags & 0x1) {
    if (trun->size() < 20) {
      return result;
    }
    // A signed offset from the start of the moof; the mdat is taken to
    // follow the moof directly.
    const auto data_offset = static_cast<std::int32_t>(ReadU32(*trun, 16));
    const std::int64_t from_data = std::int64_t{data_offset} - static_cast<std::int64_t>(moof.size()) - 8;
    position = from_data < 0 ? 0 : static_cast<std::uint64_t>(from_data);
    table = 20;
  }
  if (flags & 0x4) {
    table += 4;
  }
  const std::uint64_t record_size = 4 * static_cast<std::uint64_t>(std::popcount(flags & 0xF00));
  result.found = true;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t field = table + record_size * i;
    auto inside = [&](std::uint64_t off) { return off + 4 <= trun->size(); };
    std::uint32_t duration = default_duration;
    if (flags & 0x100) {
      if (inside(field)) {
        duration = ReadU32(*trun, field);
      }
      field += 4;
    }
    std::uint32_t size = default_size;
    if ((flags & 0x200) && inside(field)) {
      size = ReadU32(*trun, field);
    }
    if (size == 0 || position > data.size() || size > data.size() - position) {
      break;
    }
    auto annexb = internal::convertAVCCToAnnexB(data.substr(position, size), nal_length_size);
    if (!annexb) {
      result.error = annexb.error();
      return result;
    }
    result.samples.push_back(Sample{decode_time, std::move(*annexb)});
    decode_time += duration;
    position += size;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------- Fragment

Result<types::Bytes> Fragment::MarshalRaw() const { return Init + Media; }

Result<nlohmann::json> Fragment::ToJSONValue() const {
  return json{{"init", BinaryOrNull(Init)}, {"media", BinaryOrNull(Media)}};
}

Result<std::shared_ptr<Fragment>> FragmentFromInterface(const types::PayloadValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    return nullptr;
  }
  if (const auto* tree = std::get_if<json>(&value)) {
    if (tree->is_null()) {
      return nullptr;
    }
    if (tree->is_object()) {
      return FragmentFromMap(*tree);
    }
  }
  auto unexpected = [&] { return Fail("expected map[string]any, got {}", ValueTypeName(value)); };
  auto text = types::JSONPayloadCodec->Marshal(value);
  if (!text) {
    return unexpected();
  }
  types::PayloadValue decoded;
  if (!types::JSONPayloadCodec->Unmarshal(*text, &decoded)) {
    return unexpected();
  }
  const auto& tree = std::get<json>(decoded);
  if (tree.is_null()) {
    return std::make_shared<Fragment>();
  }
  if (!tree.is_object()) {
    return unexpected();
  }
  auto fragment = FragmentFromMap(tree);
  if (!fragment) {
    return unexpected();
  }
  return fragment;
}

// ---------------------------------------------------------------- stream parser

FMP4StreamParser::FMP4StreamParser(logging::Logger log) : log_(std::move(log)) {}

std::unique_ptr<FMP4StreamParser> NewFMP4StreamParser(logging::Logger log) {
  return std::make_unique<FMP4StreamParser>(std::move(log));
}

Status FMP4StreamParser::ConsumeStream(const Context& ctx, std::istream& in, const FragmentHandler& handler) {
  for (;;) {
    if (ctx.done()) {
      return ctx.status();
    }
    auto box = internal::readStreamBox(in, kMaxStreamBoxSize);
    if (!box) {
      if (box.error().is(internal::ErrEOF) || box.error().is(internal::ErrUnexpectedEOF)) {
        return Ok();
      }
      if (ctx.done()) {
        return ctx.status();
      }
      return Fail(box.error(), "error reading fMP4 box from stream");
    }
    const std::string_view type = std::string_view(*box).substr(4, 4);
    if (type == "ftyp") {
      init_bytes_ = std::move(*box);
    } else if (type == "moov") {
      init_bytes_ += *box;
    } else if (type == "moof") {
      auto next = internal::readStreamBox(in, kMaxStreamBoxSize);
      if (!next) {
        if (ctx.done()) {
          return ctx.status();
        }
        return Fail(next.error(), "failed to read mdat after moof");
      }
      const std::string_view next_type = std::string_view(*next).substr(4, 4);
      if (next_type != "mdat") {
        log_.warn("fmp4: expected mdat immediately after moof; skipping fragment", {{"got", next_type}});
        continue;
      }
      auto fragment = std::make_shared<const Fragment>(init_bytes_, std::move(*box) + *next);
      if (handler) {
        if (auto handled = handler(std::move(fragment)); !handled) {
          return handled;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- track info and samples

std::chrono::nanoseconds DecodeTimeOffset(std::uint64_t tfdt, std::uint64_t base, std::uint32_t timescale) {
  if (tfdt <= base) {
    return std::chrono::nanoseconds::zero();
  }
  const double units = timescale == 0 ? 90000.0 : static_cast<double>(timescale);
  const double seconds = static_cast<double>(tfdt - base) / units;
  return std::chrono::nanoseconds(
      core::FloatToInt<std::int64_t>(seconds * 1e9).value_or(std::chrono::nanoseconds::max().count()));
}

Result<VideoTrackInfo> ParseVideoTrackInfo(std::string_view init) {
  auto moov = findSiblingBox(init, "moov");
  if (!moov) {
    return Fail("moov box not found in init bytes");
  }
  std::optional<VideoTrackInfo> info;
  internal::walkBoxes(*moov, 8, [&](std::string_view type, std::string_view box) {
    if (type == "trak") {
      info = TrackInfoOfTrak(box);
    }
    return info.has_value();
  });
  if (!info) {
    return Fail("no H264 video track found in moov");
  }
  return std::move(*info);
}

Result<std::uint32_t> MediaFragmentTrackID(std::string_view media) {
  auto moof = findSiblingBox(media, "moof");
  if (!moof) {
    return Fail("moof box not found in media bytes");
  }
  auto traf = findChildBox(*moof, 8, "traf");
  if (!traf) {
    return Fail("traf box not found in moof");
  }
  auto tfhd = findChildBox(*traf, 8, "tfhd");
  if (!tfhd || tfhd->size() < 16) {
    return Fail("tfhd box missing or too short");
  }
  return ReadU32(*tfhd, 12);
}

Result<std::vector<Sample>> ExtractSamplesFromMedia(std::string_view media, std::uint32_t track_id,
                                                    int nal_length_size) {
  auto moof = findSiblingBox(media, "moof");
  if (!moof) {
    return Fail("moof box not found in media bytes");
  }
  auto mdat = findSiblingBox(media, "mdat");
  if (!mdat) {
    return Fail("mdat box not found in media bytes");
  }
  const std::string_view data = mdat->substr(8);
  TrafResult result;
  internal::walkBoxes(*moof, 8, [&](std::string_view type, std::string_view box) {
    if (type != "traf") {
      return false;
    }
    result = SamplesOfTraf(box, *moof, data, track_id, nal_length_size);
    return result.found;
  });
  if (result.error) {
    return std::unexpected(std::move(*result.error));
  }
  if (!result.found) {
    return Fail("no traf found for track_id {} in moof", track_id);
  }
  return std::move(result.samples);
}

}  // namespace tarvo::mp4
