#include "internal/shared/message-types/mp4/boxes.h"

#include <algorithm>
#include <exception>

namespace tarvo::mp4::internal {

const ErrorKind ErrEOF("EOF");
const ErrorKind ErrUnexpectedEOF("unexpected EOF");

namespace {

// The least of a box's payload read (and allocated) at a time; later steps
// double what has arrived, so a box costs at most about twice the bytes the
// stream delivered for it.
constexpr std::size_t kReadStep = 64u << 10;

std::uint8_t At(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Reads up to size bytes into out; the count actually read.
std::size_t ReadSome(std::istream& in, char* out, std::size_t size) {
  in.read(out, static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount());
}

}  // namespace

std::uint32_t ReadU32(std::string_view b, std::size_t at) {
  return (std::uint32_t{At(b, at)} << 24) | (std::uint32_t{At(b, at + 1)} << 16) |
         (std::uint32_t{At(b, at + 2)} << 8) | std::uint32_t{At(b, at + 3)};
}

std::uint64_t ReadU64(std::string_view b, std::size_t at) {
  return (std::uint64_t{ReadU32(b, at)} << 32) | ReadU32(b, at + 4);
}

void walkBoxes(std::string_view bytes, std::size_t start,
               const std::function<bool(std::string_view type, std::string_view box)>& visit) {
  std::size_t pos = start;
  while (pos <= bytes.size() && bytes.size() - pos >= 8) {
    const std::size_t size = ReadU32(bytes, pos);
    if (size < 8 || size > bytes.size() - pos) {
      return;
    }
    if (visit(bytes.substr(pos + 4, 4), bytes.substr(pos, size))) {
      return;
    }
    pos += size;
  }
}

std::optional<std::string_view> findChildBox(std::string_view box, std::size_t offset, std::string_view type) {
  std::optional<std::string_view> found;
  walkBoxes(box, offset, [&](std::string_view t, std::string_view b) {
    if (t == type) {
      found = b;
      return true;
    }
    return false;
  });
  return found;
}

std::optional<std::string_view> findSiblingBox(std::string_view bytes, std::string_view type) {
  return findChildBox(bytes, 0, type);
}

Result<std::string> convertAVCCToAnnexB(std::string_view avcc, int length_size) {
  if (length_size < 1 || length_size > 4) {
    return Fail("unsupported AVCC length size: {}", length_size);
  }
  if ((avcc.size() >= 4 && avcc.substr(0, 4) == std::string_view("\0\0\0\1", 4)) ||
      (avcc.size() >= 3 && avcc.substr(0, 3) == std::string_view("\0\0\1", 3))) {
    return std::string(avcc);
  }
  const auto width = static_cast<std::size_t>(length_size);
  std::string out;
  out.reserve(avcc.size() + avcc.size() / 4);
  std::size_t pos = 0;
  while (pos < avcc.size()) {
    if (avcc.size() - pos < width) {
      return Fail("AVCC data truncated at length field");
    }
    std::size_t nal_len = 0;
    for (std::size_t i = 0; i < width; ++i) {
      nal_len = (nal_len << 8) | At(avcc, pos + i);
    }
    pos += width;
    if (nal_len == 0) {
      continue;
    }
    if (nal_len > avcc.size() - pos) {
      return Fail("AVCC data truncated at NAL unit (pos={} nalLen={} avccLen={})", pos, nal_len, avcc.size());
    }
    out.append("\0\0\0\1", 4);
    out.append(avcc.substr(pos, nal_len));
    pos += nal_len;
  }
  return out;
}

Result<std::string> readStreamBox(std::istream& in, std::size_t max_size) {
  try {
    std::string box(8, '\0');
    const std::size_t got = ReadSome(in, box.data(), 8);
    if (got < 8) {
      if (in.bad()) {
        return Fail("failed to read from stream");
      }
      return Fail(got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF));
    }
    const std::size_t size = ReadU32(box, 0);
    if (size < 8) {
      return Fail("invalid fMP4 box: size field less than 8");
    }
    if (size > max_size) {
      return Fail("invalid fMP4 box: size {} exceeds the limit of {} bytes", size, max_size);
    }
    while (box.size() < size) {
      const std::size_t step = std::min(std::max(kReadStep, box.size()), size - box.size());
      const std::size_t old = box.size();
      box.resize(old + step);
      const std::size_t n = ReadSome(in, box.data() + old, step);
      if (n < step) {
        Error cause = in.bad() ? Error("failed to read from stream") : Error(ErrUnexpectedEOF);
        return Fail(std::move(cause), "failed to read box payload");
      }
    }
    return box;
  } catch (const std::exception& e) {
    return Fail("failed to read from stream: {}", e.what());
  }
}

}  // namespace tarvo::mp4::internal
