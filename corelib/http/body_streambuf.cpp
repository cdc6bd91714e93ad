/*
 * Refills a 64 KiB buffer from an HTTP body whenever a stream reader has used it up, and keeps a
 * failed read's error.
 */
#include "corelib/http/body_streambuf.h"

#include <ios>
#include <utility>

namespace tarvo::http {

BodyStreamBuf::int_type BodyStreamBuf::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  // Only kEnd makes a kept error final; under kBad a later call reads the body again.
  if (error_ && onError_ == OnError::kEnd) {
    return traits_type::eof();
  }
  auto n = body_.Read(buffer_.data(), buffer_.size());
  if (!n) {
    error_ = std::move(n).error();
    if (onError_ == OnError::kBad) {
      throw std::ios_base::failure("read error");  // the stream turns this into its bad bit
    }
    return traits_type::eof();
  }
  if (*n == 0) {
    return traits_type::eof();
  }
  setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace tarvo::http
