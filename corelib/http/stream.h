// Readers of long-lived responses (server-sent events, and
// "multipart/x-mixed-replace" streams such as MJPEG) and the builder of
// multipart request bodies. The readers are called from inside a response
// handler of the Helper and run within that one attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/http/client.h"
#include "corelib/logging/logging.h"

namespace tarvo::http {

// A media type and its parameters (names lower-cased), as in a Content-Type.
struct MediaType {
  std::string Type;  // lower-cased, e.g. "multipart/x-mixed-replace"
  std::map<std::string, std::string> Params;
};

// Parses "type/subtype; name=value; name="quoted value"". Fails on a missing
// or malformed type, a malformed or repeated parameter.
Result<MediaType> ParseMediaType(std::string_view text);

// True when the Content-Type contains "text/event-stream" anywhere.
bool DetectSSE(const Header& headers);

// Called per event with its id, event type and data.
using SSEEventHandler = std::function<Status(const std::string& id, const std::string& event, const std::string& data)>;

// Reads the response body as a server-sent event stream and hands each
// event to the handler, in order, until the body ends (success), the
// context ends (its error) or a read fails ("error reading SSE stream").
// Handler errors are logged and the stream goes on. A data value that is
// valid standard base64 is handed over decoded. Lines are limited to 65536
// bytes with their line end. The body is closed when the function returns.
Status HandleSSE(const Context& ctx, const logging::Logger& log, Response* response, const SSEEventHandler& handler);

// True when the Content-Type parses as a media type whose type, lower-cased,
// is "multipart/x-mixed-replace".
bool DetectMixedReplace(const Header& headers);

// Called per part with the part's header fields and a reader of its body;
// what it leaves unread is skipped.
using MultipartPartHandler = std::function<Status(const Header& headers, Reader& body)>;

// Reads the response body as a multipart stream with the boundary of its
// Content-Type and hands each part to the handler until the stream ends
// (success), the context ends (its error) or a read fails ("error reading
// multipart stream"). Handler errors are logged and the stream goes on. The
// body is closed when the function returns.
Status HandleMixedReplace(const Context& ctx, const logging::Logger& log, Response* response,
                          const MultipartPartHandler& handler);

// Writes the body of one part.
using MultipartRequestPartWriterHandler = std::function<Status(std::string& out)>;

struct multipartPartDefinition {
  MultipartRequestPartWriterHandler writeHandler;
  std::string contentDisposition;
  std::string contentType;
};

class MultipartPartDefinitions {
 public:
  // Appends a part; parts are written in the order added.
  void Add(std::string content_disposition, std::string content_type, MultipartRequestPartWriterHandler handler) {
    parts_.push_back({std::move(handler), std::move(content_disposition), std::move(content_type)});
  }
  const std::vector<multipartPartDefinition>& parts() const { return parts_; }

 private:
  std::vector<multipartPartDefinition> parts_;
};

struct MultipartRequestBody {
  std::shared_ptr<StringReader> Body;
  std::int64_t Length = 0;
  std::string Boundary;  // for the caller's Content-Type ("multipart/related; boundary=" + Boundary)
};

// Writes every part with exactly its Content-Disposition and Content-Type
// headers and a fresh random boundary, then the closing boundary line. A part
// whose header values hold a line break fails with "failed to create the part
// for the multipart writer"; a write handler's error is returned unchanged.
Result<MultipartRequestBody> CreateMultipartRequestBody(const MultipartPartDefinitions& parts);

}  // namespace tarvo::http
