// A live-media server for the camera tests: Debian's nginx with its RTMP
// module on a private configuration (no daemon, no master process, pid and
// logs in a temporary directory, one loopback port), one live application,
// and an in-process HTTP server that nginx asks before every publish and
// that records what it was asked (the stream name and the URL's query).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::dji::testing {

struct MediaServerOptions {
  // The RTMP application: the URL path before the stream name.
  std::string App = "live";
};

// One publish nginx reported: its form fields ("name", "app" and the
// fields of the URL's query).
struct Publish {
  std::map<std::string, std::string> Fields;
};

class MediaServer {
 public:
  static Result<std::unique_ptr<MediaServer>> Start(MediaServerOptions options = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  int port() const;
  // "rtmp://127.0.0.1:<port>/<app>".
  std::string endpoint() const;
  // The publishes reported so far, in order.
  std::vector<Publish> Publishes() const;
  // Waits up to the time for the n-th publish (from 1).
  bool WaitForPublishes(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(20)) const;
  // nginx's error log.
  std::string Log() const;

  struct Impl;

 private:
  MediaServer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::dji::testing
