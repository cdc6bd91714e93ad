// PipelineTemplater: a pipeline's command text made into the argument vector
// of the process to run.
//
// A text that holds "${" is evaluated as one JavaScript template literal
// (strict, no modules, no file or process access, at most 1 s) over three
// values imported as globals, never pasted into the source: $channels (the
// pipeline's channels by name), $pipeline ({"address": "127.0.0.1", "port"})
// and $params (the request's values, or null for a configured pipeline).
// The executable is put in front unless the text's first word is exactly
// the executable, and the result is split at runs of white space (Unicode
// white space included; no quoting).
//
//   PipelineTemplater t("videotestsrc ! udpsink port=${$pipeline.port}", "gst-launch-1.0", channels, cache,
//                       std::nullopt, log);
//   auto argv = t.Template(ctx, 5004);   // gst-launch-1.0 videotestsrc ! udpsink port=5004
//
// For request text (a templater with params) words that make gst-launch-1.0
// load plug-in files ("--gst-plugin...") are refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/js/js.h"
#include "internal/components/int/gstreamer/channel/channel.h"

namespace tarvo::kinds::gstreamer::templater {

using Params = std::map<std::string, nlohmann::json>;

// The words of text, split at every run of white space: the ASCII white
// space and the other Unicode white-space characters (NEL, NBSP, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::vector<std::string> SplitFields(std::string_view text);

class PipelineTemplater {
 public:
  PipelineTemplater(std::string untemplated, std::string executable, channel::Channels channels,
                    std::shared_ptr<js::JSTransformCache> cache, std::optional<Params> params, logging::Logger log);

  // The argument vector for the local UDP port. Fails with "failed to fill
  // the template: ...", "pipeline command created empty tokens: <text>" or a
  // refused word.
  Result<std::vector<std::string>> Template(const Context& ctx, int port) const;

  const std::string& Untemplated() const { return untemplatedPipeline_; }

  // Checks the elements of every command made from now on: a caller's
  // text may name no element that reads or writes files or sends the
  // stream elsewhere (unless `allowed` names it); a configured text keeps
  // its own elements, and only those that filled-in values add are
  // checked.
  void CheckElements(std::set<std::string> allowed, bool caller_text);

 private:
  Result<std::string> Evaluate(const Context& ctx, int port) const;

  std::string untemplatedPipeline_;
  std::string executable_;
  channel::Channels channels_;
  std::shared_ptr<js::JSTransformCache> jsTransformCache_;
  std::optional<Params> params_;
  logging::Logger log_;
  struct ElementCheck {
    std::set<std::string> allowed;
    bool caller_text = false;
  };
  std::optional<ElementCheck> element_check_;
};

}  // namespace tarvo::kinds::gstreamer::templater
