// An input stream buffer over an HTTP body, for readers that take a
// std::istream (a tar archive's, a media parser's):
//
//   http::BodyStreamBuf buf(body, http::BodyStreamBuf::OnError::kEnd);
//   std::istream in(&buf);
//   ... read in ...
//   if (buf.error()) { ... the body failed ... }
//
// The error of a failed read is kept. With kEnd it ends the stream: the
// reader sees the end of the data and reads no more. With kBad the read
// fails instead, which the stream turns into its bad bit.
#pragma once

#include <array>
#include <optional>
#include <streambuf>

#include "corelib/core/error.h"
#include "corelib/http/client.h"

namespace tarvo::http {

class BodyStreamBuf final : public std::streambuf {
 public:
  enum class OnError { kEnd, kBad };

  BodyStreamBuf(Reader& body, OnError on_error) : body_(body), onError_(on_error) {}
  // The error of the failed read, if one failed.
  const std::optional<Error>& error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  Reader& body_;
  const OnError onError_;
  std::array<char, 65536> buffer_{};
  std::optional<Error> error_;
};

}  // namespace tarvo::http
