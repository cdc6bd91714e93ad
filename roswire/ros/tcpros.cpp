/*
 * Turns message bodies into length-prefixed frames and cuts a byte stream back into bodies. The
 * reading side is a small state machine: Feed gathers the four length bytes, then the body, and
 * Take hands the body out and resets the reader for the next frame. ReadFrame drives it from a
 * blocking stream; WriteFrame sends the length word and the body as two writes.
 */
#include "roswire/ros/tcpros.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace tarvo::ros {

const ErrorKind ErrTCPRosMessageTooLarge("message size is too large");

std::string_view TCPRosError::Text() const {
  return code == 0 ? ErrTCPRosMessageTooLarge.name() : std::string_view("unknown TCPRosError");
}

Error TCPRosError::ToError() const {
  if (code == 0) {
    return Error(ErrTCPRosMessageTooLarge);
  }
  return Error(std::string(Text()));
}

std::string EncodeFrameLength(std::uint32_t size) {
  std::string out(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) {
    // Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
    out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string EncodeFrame(std::string_view body) {
  std::string out = EncodeFrameLength(static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::string EncodeServiceResponse(bool ok, std::string_view body) {
  // The ok byte stands outside the counted length: "hi" with ok gives 01 02 00 00 00 and then the
  // two letters.
  std::string out(1, ok ? '\1' : '\0');
  out += EncodeFrame(body);
  return out;
}

std::size_t FrameReader::needed() const {
  if (!have_size_) {
    return 4 - got_size_;
  }
  return size_ - body_.size();
}

Result<std::size_t> FrameReader::Feed(std::string_view bytes) {
  std::size_t taken = 0;
  if (!have_size_) {
    const std::size_t n = std::min(bytes.size(), 4 - got_size_);
    std::copy_n(bytes.data(), n, size_bytes_ + got_size_);
    got_size_ += n;
    taken = n;
    if (got_size_ < 4) {
      return taken;
    }
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) {
      size = (size << 8) | static_cast<unsigned char>(size_bytes_[i]);
    }
    // Refused before any body memory is taken. have_size_ stays false with four bytes held, so a
    // further Feed fails again instead of taking body bytes for a length.
    if (size >= limit_) {
      return Fail(TCPRosError{0}.ToError());
    }
    have_size_ = true;
    size_ = size;
  }
  const std::size_t n = std::min(bytes.size() - taken, static_cast<std::size_t>(size_) - body_.size());
  if (body_.size() + n > body_.capacity()) {
    // Grow at most twofold, and never beyond the declared size.
    constexpr std::size_t kFirst = 64 * 1024;
    // A 200 KiB body fed in small pieces reserves 64, 128 and then 200 KiB; a 100-byte body
    // reserves just 100 bytes.
    body_.reserve(std::min<std::size_t>(size_, std::max({kFirst, body_.size() + n, 2 * body_.capacity()})));
  }
  body_.append(bytes.data() + taken, n);
  return taken + n;
}

std::string FrameReader::Take() {
  std::string out = std::move(body_);
  body_ = std::string();
  got_size_ = 0;
  have_size_ = false;
  size_ = 0;
  return out;
}

Result<std::string> ReadFrame(devio::Stream& stream, std::uint32_t limit) {
  FrameReader reader(limit);
  std::array<char, 64 * 1024> buf{};
  while (!reader.done()) {
    // Capped by needed(), so bytes of a following frame stay in the stream.
    const std::size_t want = std::min(buf.size(), reader.needed());
    Result<std::size_t> got = stream.Read(std::span<char>(buf.data(), want));
    if (!got) {
      return Fail(got.error());
    }
    Result<std::size_t> fed = reader.Feed(std::string_view(buf.data(), *got));
    if (!fed) {
      return Fail(fed.error());
    }
  }
  return reader.Take();
}

Status WriteFrame(devio::Stream& stream, std::string_view body) {
  if (Result<std::size_t> n = stream.Write(EncodeFrameLength(static_cast<std::uint32_t>(body.size()))); !n) {
    return Fail(n.error());
  }
  // The length word alone is the whole frame here.
  if (body.empty()) {
    return Ok();
  }
  if (Result<std::size_t> n = stream.Write(body); !n) {
    return Fail(n.error());
  }
  return Ok();
}

}  // namespace tarvo::ros
