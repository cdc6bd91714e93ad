// TCPROS frames: after the connection headers, every message travels as a
// little-endian 32-bit length and then that many bytes. Service answers put
// one ok byte before the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "corelib/devio/stream.h"

namespace tarvo::ros {

// A frame that declares this many bytes or more is refused unread.
inline constexpr std::uint32_t kTCPRosFrameLimit = 250'000'000;

// "message size is too large": a frame at or over the limit.
extern const ErrorKind ErrTCPRosMessageTooLarge;

// The transport's error codes. Code 0 (a frame over the limit) is the only
// one produced.
struct TCPRosError {
  int code = 0;

  // "message size is too large" for code 0, "unknown TCPRosError" otherwise.
  std::string_view Text() const;
  // Code 0 carries the kind ErrTCPRosMessageTooLarge.
  Error ToError() const;
};

// The 4-byte little-endian length word.
std::string EncodeFrameLength(std::uint32_t size);
// The length word and the body.
std::string EncodeFrame(std::string_view body);
// A service answer: the ok byte (1 or 0), the length word, then the response
// body, or the error text when not ok.
std::string EncodeServiceResponse(bool ok, std::string_view body);

// Takes the bytes of a connection as they come and cuts them into frames. The
// body grows with the bytes actually received, never to a declared size in
// advance, so a peer that declares a large frame and sends little costs
// little.
class FrameReader {
 public:
  // Frames declaring limit bytes or more are refused.
  explicit FrameReader(std::uint32_t limit = kTCPRosFrameLimit) : limit_(limit) {}

  // Takes bytes up to the end of the current frame and says how many it
  // took; the rest belong to the next frame (feed them after Take). Fails
  // with ErrTCPRosMessageTooLarge once the length word reaches the limit: the
  // connection is then out of step and must be dropped.
  Result<std::size_t> Feed(std::string_view bytes);

  // True when a whole frame is in.
  bool done() const { return have_size_ && body_.size() == size_; }
  // True before the first byte of a frame.
  bool idle() const { return !have_size_ && got_size_ == 0; }
  // How many more bytes the current frame needs (4 while its length is not
  // in, then what its body lacks).
  std::size_t needed() const;
  // The finished body; the reader starts on the next frame.
  std::string Take();

 private:
  std::uint32_t limit_;
  char size_bytes_[4] = {};
  std::size_t got_size_ = 0;
  bool have_size_ = false;
  std::uint32_t size_ = 0;
  std::string body_;
};

// Reads one frame from a blocking stream, never past its end.
Result<std::string> ReadFrame(devio::Stream& stream, std::uint32_t limit = kTCPRosFrameLimit);
// Writes one frame.
Status WriteFrame(devio::Stream& stream, std::string_view body);

}  // namespace tarvo::ros
