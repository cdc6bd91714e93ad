// HttpNetworkerClient: an HTTP client whose traffic counts towards a
// component's byte counters.
//
//   class Device : public types::Component, public embedded_types::DefaultNetworker {
//     std::unique_ptr<http::Client> client_ = networker::HttpNetworkerClient(*this);
//   };
//
// The client has the platform's transport settings (proxy from the
// environment, 30 s to connect with 30 s keep-alive, HTTP/2 attempted, at
// most 100 idle connections closed after 90 s, 1 s wait for "100 Continue").
// The HTTP client library owns its connections, so the bytes are counted as
// they pass the client: request line and headers and the request body as
// sent, response headers and body as received, each at the system clock's
// time.
#pragma once

#include <memory>

#include "internal/shared/http/client.h"
#include "internal/shared/networker/networker.h"

namespace tarvo::networker {

// The provider must outlive the client and every response body it gives.
std::unique_ptr<http::Client> HttpNetworkerClient(Provider& provider);

}  // namespace tarvo::networker
