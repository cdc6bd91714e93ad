// The output monitor of a gst-launch-1.0 process: an IOWriter takes what the
// process writes on one of its output streams, re-logs every line through
// the structured logger (a repeated line at most once an hour), and watches
// the text for the pipeline reaching the playing state, an input resource
// that failed to open, and the local port a udpsrc element bound.
//
//   auto err = NewIOWriter(types::NewSuppression(), log.with({{"io", "stderr"}}),
//                          {WithBoundPortParsing([](int port) { ... })});
//   err->Write(chunk);   // from the copying task of standard error
//
// Each chunk is handled on its own: a line split across two chunks counts
// as two lines. A write never fails, so the monitor never stops the copying
// of the process's output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"

namespace tarvo::kinds::gstreamer::gst_logging {

class IOWriter {
 public:
  virtual ~IOWriter() = default;
  // True once a "Could not open resource for reading" line has been seen and
  // not yet cleared by SetPipelineHealthy.
  virtual bool IsResourceUnavailableDetected() const = 0;
  virtual void SetPipelineHealthy() = 0;
  // The callback run when a line announces the playing state.
  virtual void SetPipelineHealthyCB(std::function<void()> cb) = 0;
  // Takes one chunk of output; every byte counts as written.
  virtual std::size_t Write(std::string_view chunk) = 0;
};

using IOWriterPtr = std::shared_ptr<IOWriter>;

class defaultIOWriter;
using IOWriterOption = std::function<void(defaultIOWriter&)>;

// Looks for the port a udpsrc element reports it bound ("bound, on port N")
// and calls cb with it. The callback runs on the writing task and may block.
IOWriterOption WithBoundPortParsing(std::function<void(int port)> cb);

IOWriterPtr NewIOWriter(std::shared_ptr<types::Suppression> suppression, logging::Logger log,
                        std::vector<IOWriterOption> options = {});

}  // namespace tarvo::kinds::gstreamer::gst_logging
