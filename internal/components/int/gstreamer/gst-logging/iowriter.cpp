/*
 * Turns the raw output of a gst-launch process into log lines and into signals about the
 * pipeline's state. Write splits a chunk into lines and goes over them twice: first to report
 * bound ports and log what the suppression lets through, then to detect an unavailable resource or
 * a pipeline that reached PLAYING. Callbacks run on the thread that calls Write, while the flag
 * and the healthy callback may be used from other threads.
 */
#include "internal/components/int/gstreamer/gst-logging/iowriter.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <string>

#include <re2/re2.h>

#include "corelib/core/mutex.h"

namespace tarvo::kinds::gstreamer::gst_logging {

namespace {

using namespace std::chrono_literals;

// The time stamp that opens a GStreamer debug-log line.
const re2::RE2& TimestampPrefix() {
  static const re2::RE2 pattern(R"(^\d+:\d{2}:\d{2}\.\d{9}\s+)");
  return pattern;
}

// A udpsrc element's report of the port it bound.
const re2::RE2& BoundPort() {
  static const re2::RE2 pattern(R"(.*?bound, on port (\d+))");
  return pattern;
}

// The shortest stamp with one blank after it: 0:00:00.123456789 has 17 characters, plus 1. Shorter
// lines skip the regular expression.
constexpr std::size_t kMinStampedLine = 18;
constexpr auto kRepeatPeriod = 1h;

}  // namespace

class defaultIOWriter final : public IOWriter {
 public:
  defaultIOWriter(std::shared_ptr<types::Suppression> suppression, logging::Logger log)
      : log_(std::move(log)), logSuppressor_(std::move(suppression)) {}

  bool IsResourceUnavailableDetected() const override { return resourceUnavailable_.load(); }
  void SetPipelineHealthy() override { resourceUnavailable_ = false; }
  // An empty function is replaced by one that does nothing, because Write calls the callback
  // without testing it.
  void SetPipelineHealthyCB(std::function<void()> cb) override {
    core::MutexLock lock(cbLock_);
    pipelineHealthyCB_ = cb ? std::move(cb) : [] {};
  }

  std::size_t Write(std::string_view chunk) override {
    // The views point into chunk and are valid during this call only.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
      const auto end = chunk.find('\n', start);
      if (end == std::string_view::npos) {
        lines.push_back(chunk.substr(start));
        break;
      }
      lines.push_back(chunk.substr(start, end - start));
      start = end + 1;
    }
    for (const auto line : lines) {
      std::string stripped(line);
      if (line.size() >= kMinStampedLine) {
        re2::RE2::GlobalReplace(&stripped, TimestampPrefix(), "");
      }
      // Comes before the suppression, so a port reported again in an identical line still reaches
      // the callback.
      checkBoundPort(stripped);
      // The key is the line without its time stamp; with it, two reports of the same event would
      // never be equal.
      if (logSuppressor_ != nullptr && !logSuppressor_->DoWithTimeout(stripped, kRepeatPeriod)) {
        continue;
      }
      const std::string message = "gst-launch: " + std::string(line);
      // The level follows the start of the raw line, and text matching none of the prefixes goes
      // to debug.
      if (line.starts_with("ERROR:")) {
        log_.error(message);
      } else if (line.starts_with("WARNING:")) {
        log_.warn(message);
      } else if (line.starts_with("/GstPipeline:")) {
        log_.trace(stripped);
      } else {
        log_.debug(message);
      }
    }
    // A separate pass over all lines, including those the suppression kept out of the log, so a
    // repeated message still updates the state.
    for (const auto line : lines) {
      if (line.find("Could not open resource for reading") != std::string_view::npos) {
        // Stays set until SetPipelineHealthy is called; a later PLAYING line does not clear it
        // here.
        resourceUnavailable_ = true;
        continue;
      }
      if (line.find("Setting pipeline to PLAYING") != std::string_view::npos) {
        log_.debug("pipeline healthy detected");
        // Copied under the lock and called outside it, so the callback may itself call
        // SetPipelineHealthyCB without deadlocking.
        std::function<void()> cb;
        {
          core::MutexLock lock(cbLock_);
          cb = pipelineHealthyCB_;
        }
        cb();
      }
    }
    return chunk.size();
  }

  void setBoundPortCB(std::function<void(int)> cb) { boundPortCB_ = std::move(cb); }

 private:
  void checkBoundPort(const std::string& stripped) {
    if (!boundPortCB_) {
      return;
    }
    std::string digits;
    if (!re2::RE2::PartialMatch(stripped, BoundPort(), &digits)) {
      return;
    }
    int port = 0;
    // The pattern admits any number of digits: 5000 gives 5000, but 99999999999 does not fit an
    // int, so it is logged as an error and no callback runs.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      log_.error("failed to parse bound port",
                 {{"error", "port number out of range: " + digits}, {"line", stripped}});
      return;
    }
    log_.debug("bound port detected", {{"port", port}});
    boundPortCB_(port);
  }

  logging::Logger log_;
  std::shared_ptr<types::Suppression> logSuppressor_;
  std::atomic<bool> resourceUnavailable_{false};
  core::Mutex cbLock_;
  std::function<void()> pipelineHealthyCB_ TARVO_GUARDED_BY(cbLock_) = [] {};
  std::function<void(int)> boundPortCB_;  // set by the options, at construction
};

IOWriterOption WithBoundPortParsing(std::function<void(int port)> cb) {
  return [cb = std::move(cb)](defaultIOWriter& writer) { writer.setBoundPortCB(cb); };
}

IOWriterPtr NewIOWriter(std::shared_ptr<types::Suppression> suppression, logging::Logger log,
                        std::vector<IOWriterOption> options) {
  auto writer = std::make_shared<defaultIOWriter>(std::move(suppression), std::move(log));
  // Options are applied before the writer is handed out, which is why boundPortCB_ needs no lock.
  for (const auto& option : options) {
    option(*writer);
  }
  return writer;
}

}  // namespace tarvo::kinds::gstreamer::gst_logging
