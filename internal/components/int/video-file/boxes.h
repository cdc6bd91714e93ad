// The part of the ISO base media file format that playing a fragmented MP4
// file needs: whole top-level boxes read one at a time, the track table of a
// "moov" box and the track id and decode time of a "moof" box. Every reader
// takes untrusted bytes; a box is allocated only for bytes the file still
// holds.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::kinds::video_file {

// The end of the file, a box cut short by it included.
extern const ErrorKind ErrEndOfFile;

struct Box {
  std::string type;  // four characters
  std::string data;  // the whole box, its 8-byte header included
};

// Reads the next box. `remaining` is what the file holds from the current
// position: a declared size larger than that is a box cut short by the end
// of the file (ErrEndOfFile), read no further. A size below 8 fails with
// "invalid box: size field is less than 8".
Result<Box> ReadNextBox(std::istream& in, std::uint64_t remaining);

Result<std::uint32_t> ParseMDHDTimescale(std::string_view box);
Result<std::uint32_t> ParseTKHDTrackID(std::string_view box);
Result<std::uint32_t> ParseTFHDTrackID(std::string_view box);
Result<std::uint64_t> ParseTFDTBaseTime(std::string_view box);

// Track id to timescale of every "trak" of a "moov" box that has both.
std::map<std::uint32_t, std::uint32_t> ParseMoovTrackTimescales(std::string_view moov);
// Of the first "traf" of a "moof" box.
Result<std::uint32_t> MoofTrackID(std::string_view moof);
Result<std::uint64_t> MoofDecodeTime(std::string_view moof);

}  // namespace tarvo::kinds::video_file
