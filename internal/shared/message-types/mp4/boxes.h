#pragma once
// Box walking and the small readers behind the fMP4 functions. Not for use
// outside this library, its tests and its fuzz target.
//
// A box is 4 bytes of size (the whole box, these 8 header bytes included),
// 4 bytes of type and the payload. Only this 32-bit size form is read: a size
// below 8 (among them 0, "to the end", and 1, "64-bit size follows") is
// invalid. All integers are big-endian.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::mp4::internal {

// The end of the stream before any byte of a box ("EOF"), and the end of the
// stream inside a box ("unexpected EOF").
extern const ErrorKind ErrEOF;
extern const ErrorKind ErrUnexpectedEOF;

std::uint32_t ReadU32(std::string_view b, std::size_t at);
std::uint64_t ReadU64(std::string_view b, std::size_t at);

// Calls visit(type, whole box) for each box from start while 8 bytes remain;
// stops at a size below 8 or beyond the bytes, or when visit returns true.
void walkBoxes(std::string_view bytes, std::size_t start,
               const std::function<bool(std::string_view type, std::string_view box)>& visit);

// The first box of the type among the boxes from offset (the first child of
// a plain container is at 8).
std::optional<std::string_view> findChildBox(std::string_view box, std::size_t offset, std::string_view type);

// The first top-level box of the type.
std::optional<std::string_view> findSiblingBox(std::string_view bytes, std::string_view type);

// Length-prefixed NAL units as an Annex B byte stream. Bytes that already
// begin with a start code are returned as they are.
Result<std::string> convertAVCCToAnnexB(std::string_view avcc, int length_size);

// One whole box from the stream. The payload is read in steps, so a box
// declaring more than the stream holds costs no more memory than the stream
// delivered; a size above max_size fails before anything is allocated.
Result<std::string> readStreamBox(std::istream& in, std::size_t max_size);

}  // namespace tarvo::mp4::internal
