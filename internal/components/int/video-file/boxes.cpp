/*
 * Cuts a stream into top-level boxes held whole in memory and picks big-endian numbers out of them
 * at fixed offsets. ReadNextBox does the stream work; the parsers only look at views of a box
 * already read. Nested lookups go through FindAndParseChild, which hands a child with its header
 * to the next parser, so offsets count from the first byte of the box's size field. Each parser
 * tests the length before it calls U32 or U64, as those two check nothing.
 */
#include "internal/components/int/video-file/boxes.h"

namespace tarvo::kinds::video_file {

const ErrorKind ErrEndOfFile("EOF");

namespace {

// The cast to unsigned char comes first because a signed char holding 0xF0 would widen to
// 0xFFFFFFF0 and overwrite the higher bytes. The bytes 00 00 01 00 give 256.
std::uint32_t U32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint64_t U64(std::string_view b, std::size_t at) {
  return (static_cast<std::uint64_t>(U32(b, at)) << 32) | U32(b, at + 4);
}

// Calls fn(type, child) for each child after the parent's 8-byte header
// until it returns true; stops at a child that does not fit.
template <class Fn>
void Children(std::string_view parent, Fn fn) {
  std::size_t at = 8;
  while (parent.size() >= at + 8) {
    const std::uint32_t size = U32(parent, at);
    // The lower bound guarantees progress: a size of 0 would keep the walk at the same child for
    // ever. The subtraction can't wrap, since the loop condition keeps `at` at least 8 below the
    // parent's size. Children of 20 and 16 bytes in a 44-byte parent move `at` from 8 to 28 to 44,
    // where the walk ends.
    if (size < 8 || size > parent.size() - at) {
      return;
    }
    if (fn(parent.substr(at + 4, 4), parent.substr(at, size))) {
      return;
    }
    at += size;
  }
}

// The parse function's result for the first child of the type; "<type> box
// not found" without one.
template <class T, class Fn>
Result<T> FindAndParseChild(std::string_view parent, std::string_view type, Fn parse) {
  // Stays empty only when no child matched, which keeps "not found" apart from a child that failed
  // to parse. The first match decides: its error is returned and later children of the type are
  // not tried.
  std::optional<Result<T>> found;
  Children(parent, [&](std::string_view t, std::string_view child) {
    if (t != type) {
      return false;
    }
    found = parse(child);
    return true;
  });
  if (!found) {
    return Fail("{} box not found", type);
  }
  return *found;
}

}  // namespace

Result<Box> ReadNextBox(std::istream& in, std::uint64_t remaining) {
  char header[8];
  // Testing the length first means that a pass ending exactly after a box never touches the
  // stream, so no failure state is set.
  if (remaining < 8 || !in.read(header, 8)) {
    return Fail(ErrEndOfFile);
  }
  const std::uint32_t size = U32(std::string_view(header, 8), 0);
  if (size < 8) {
    return Fail("invalid box: size field is less than 8");
  }
  if (size > remaining) {
    // Cut short by the end of the file: nothing is allocated for it.
    return Fail(ErrEndOfFile);
  }
  Box box;
  box.type.assign(header + 4, 4);
  box.data.resize(size);
  std::copy(header, header + 8, box.data.begin());
  // A size of 8 is a box without payload and reads zero bytes here.
  if (!in.read(box.data.data() + 8, size - 8)) {
    return Fail(Error("failed to read box payload", Error("unexpected end of file")));
  }
  return box;
}

Result<std::uint32_t> ParseMDHDTimescale(std::string_view b) {
  if (b.size() < 12) {
    return Fail("mvhd box too short");
  }
  // Byte 8 is the version. After the 8-byte header and 4 bytes of version and flags come two
  // times, of 4 bytes each in version 0 (12 + 8 = 20) and 8 bytes each otherwise (12 + 16 = 28).
  const std::size_t at = b[8] == 0 ? 20 : 28;
  if (b.size() < at + 4) {
    return Fail("mvhd box too short to contain timescale");
  }
  return U32(b, at);
}

Result<std::uint32_t> ParseTKHDTrackID(std::string_view b) {
  if (b.size() < 12) {
    return Fail("tkhd box too short");
  }
  const std::size_t at = b[8] == 0 ? 20 : 28;
  if (b.size() < at + 4) {
    return Fail("tkhd box too short for track_id");
  }
  return U32(b, at);
}

Result<std::uint32_t> ParseTFHDTrackID(std::string_view b) {
  if (b.size() < 16) {
    return Fail("tfhd box too short for track_id");
  }
  return U32(b, 12);
}

Result<std::uint64_t> ParseTFDTBaseTime(std::string_view b) {
  if (b.size() < 12) {
    return Fail("tfdt box too short");
  }
  // Version 0 stores 32 bits and is widened; other versions are read as 64 bits, so they need 20
  // bytes instead of 16.
  if (b[8] == 0) {
    if (b.size() < 16) {
      return Fail("tfdt v0 box too short for decode time");
    }
    return static_cast<std::uint64_t>(U32(b, 12));
  }
  if (b.size() < 20) {
    return Fail("tfdt v1 box too short for decode time");
  }
  return U64(b, 12);
}

std::map<std::uint32_t, std::uint32_t> ParseMoovTrackTimescales(std::string_view moov) {
  std::map<std::uint32_t, std::uint32_t> out;
  Children(moov, [&](std::string_view type, std::string_view trak) {
    if (type == "trak") {
      auto id = FindAndParseChild<std::uint32_t>(trak, "tkhd", ParseTKHDTrackID);
      auto timescale = FindAndParseChild<std::uint32_t>(trak, "mdia", [](std::string_view mdia) {
        return FindAndParseChild<std::uint32_t>(mdia, "mdhd", ParseMDHDTimescale);
      });
      if (id && timescale) {
        out[*id] = *timescale;
      }
    }
    // Returning false keeps the walk going, so a track lacking either value is left out without
    // hiding the ones after it.
    return false;
  });
  return out;
}

Result<std::uint32_t> MoofTrackID(std::string_view moof) {
  return FindAndParseChild<std::uint32_t>(moof, "traf", [](std::string_view traf) {
    return FindAndParseChild<std::uint32_t>(traf, "tfhd", ParseTFHDTrackID);
  });
}

Result<std::uint64_t> MoofDecodeTime(std::string_view moof) {
  return FindAndParseChild<std::uint64_t>(moof, "traf", [](std::string_view traf) {
    return FindAndParseChild<std::uint64_t>(traf, "tfdt", ParseTFDTBaseTime);
  });
}

}  // namespace tarvo::kinds::video_file
