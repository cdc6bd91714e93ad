/*
 * Turns a pipeline's command text into an argument vector in a fixed order: evaluate, put the
 * executable in front, split into words, then check the words. Template drives this and calls
 * Evaluate only for a text that holds "${", so plain texts never start the interpreter. Splitting
 * and the checks come after evaluation, so words that a filled-in value brings are judged like
 * words of the text itself. CheckElements has to be called before Template for the element rules
 * to apply; without it they are skipped.
 */
#include "internal/components/int/gstreamer/templater/templater.h"

#include "corelib/js/host_json.h"
#include "internal/shared/gst-elements/elements.h"

#include <chrono>

#include "nodeshim/vm/host_value.h"

namespace tarvo::kinds::gstreamer::templater {

namespace {

using namespace std::chrono_literals;

constexpr auto kEvaluationLimit = 1s;
constexpr std::string_view kAddress = "127.0.0.1";

// The length of the white-space character at text[at], or 0.
std::size_t SpaceAt(std::string_view text, std::size_t at) {
  // The cast matters where char is signed: 0xC2 would read as a negative number there and match
  // none of the tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    return 1;
  }
  // Counts the bytes from here to the end, so a sequence cut off by the end of the text is not
  // read past it and counts as no space.
  const std::size_t left = text.size() - at;
  if (c == 0xC2 && left >= 2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) {
    return 2;  // NEL, NBSP
  }
  if (left >= 3) {
    const unsigned char c1 = byte(at + 1);
    const unsigned char c2 = byte(at + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) {
      return 3;  // U+1680
    }
    // The third byte carries the low bits: 0x80 to 0x8A are U+2000 to U+200A, and 0xA8 is U+2028.
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) {
      return 3;  // U+205F
    }
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) {
      return 3;  // U+3000
    }
  }
  return 0;
}

}  // namespace

// Bytes that start no white space are copied singly, which keeps other multi-byte characters
// whole. "a", NBSP, "b" gives "a" and "b": the two bytes of the NBSP are skipped in one step.
std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  std::string word;
  bool in_word = false;
  while (at < text.size()) {
    if (const std::size_t space = SpaceAt(text, at); space > 0) {
      if (in_word) {
        words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // gathered.
        word.clear();
        in_word = false;
      }
      at += space;
      continue;
    }
    word.push_back(text[at]);
    in_word = true;
    ++at;
  }
  // The last word has no space after it to end it.
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

PipelineTemplater::PipelineTemplater(std::string untemplated, std::string executable, channel::Channels channels,
                                     std::shared_ptr<js::JSTransformCache> cache, std::optional<Params> params,
                                     logging::Logger log)
    : untemplatedPipeline_(std::move(untemplated)),
      executable_(std::move(executable)),
      channels_(std::move(channels)),
      jsTransformCache_(cache != nullptr ? std::move(cache) : std::make_shared<js::SimpleJSTransformCache>()),
      params_(std::move(params)),
      log_(std::move(log)) {}

// Makes a new helper for each evaluation, while the transform cache is shared between them. A
// failed import is logged and the evaluation goes on.
Result<std::string> PipelineTemplater::Evaluate(const Context& ctx, int port) const {
  nlohmann::json channels = nlohmann::json::object();
  for (const auto& [name, ch] : channels_) {
    channels[name] = ch->Info.ToTemplateValue();
  }
  const nlohmann::json pipeline = {{"address", kAddress}, {"port", port}};
  auto helper = js::NewPureJSHelper(jsTransformCache_);
  if (auto imported = helper->Import("$channels", js::HostValueFromJson(channels)); !imported) {
    log_.error("failed to import channels", {{"error", imported.error()}});
  }
  if (auto imported = helper->Import("$pipeline", js::HostValueFromJson(pipeline)); !imported) {
    log_.error("failed to import pipeline", {{"error", imported.error()}});
  }
  // Stays null when the templater has no params, so "${$params.x}" throws and fails the
  // evaluation; params that are present but empty give an object, where the same text yields
  // "undefined".
  nlohmann::json params = nullptr;
  if (params_) {
    params = nlohmann::json::object();
    for (const auto& [key, value] : *params_) {
      params[key] = value;
    }
  }
  if (auto imported = helper->Import("$params", js::HostValueFromJson(params)); !imported) {
    log_.error("failed to import params", {{"error", imported.error()}});
  }
  const std::string source = "`" + untemplatedPipeline_ + "`";
  // The limit starts once the interpreter exists: its making is the
  // agent's cost, not the template's.
  auto [bounded, cancel] = WithTimeout(ctx, kEvaluationLimit);
  auto result = helper->Eval(bounded, source)->AsString();
  cancel();
  if (!result) {
    log_.error("failed to template the pipeline command", {{"error", result.error()}});
    return Fail(result.error().wrap("failed to template the pipeline command"));
  }
  log_.trace("generated pipeline to run", {{"channels", logging::RawJson{channels.dump()}},
                                           {"pipeline-from-config", untemplatedPipeline_},
                                           {"pipeline-to-run", *result}});
  return result;
}

Result<std::vector<std::string>> PipelineTemplater::Template(const Context& ctx, int port) const {
  // The first word must be the executable itself: a text beginning
  // "gst-launch-1.0x" names another program and gets the executable in front.
  const auto raw = SplitFields(untemplatedPipeline_);
  // Judged on the text before evaluation, so "${'gst-launch-1.0'} a" still gets the executable in
  // front and ends up with the name twice.
  const bool starts_with_executable = !raw.empty() && raw.front() == executable_;
  const std::string prefix = starts_with_executable || executable_.empty() ? "" : executable_ + " ";
  std::string body = untemplatedPipeline_;
  // Without "${" the text is used as it stands, so backslashes and backquotes in it keep no
  // special meaning.
  if (untemplatedPipeline_.find("${") != std::string::npos) {
    auto evaluated = Evaluate(ctx, port);
    if (!evaluated) {
      return Fail(evaluated.error().wrap("failed to fill the template"));
    }
    body = std::move(*evaluated);
  }
  const std::string joined = prefix + body;
  auto tokens = SplitFields(joined);
  // Reached only with an empty executable, as otherwise at least that word is there.
  if (tokens.empty()) {
    return Fail("pipeline command created empty tokens: {}", joined);
  }
  // Catches an executable that contains white space: "my tool" is split and the first word is then
  // "my".
  if (!executable_.empty() && tokens.front() != executable_) {
    return Fail("pipeline command does not start with the executable {}", executable_);
  }
  if (params_) {
    // Starts at 1 because word 0 is the executable. The prefix test covers
    // "--gst-plugin-path=/tmp" as well as "--gst-plugin-load=x.so".
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      if (tokens[i].starts_with("--gst-plugin")) {
        return Fail("refused pipeline option {}: it loads plug-in files into the process", tokens[i]);
      }
    }
  }
  if (element_check_) {
    std::set<std::string> allowed = element_check_->allowed;
    if (!element_check_->caller_text) {
      // The configured text's own elements are the deployment's choice.
      for (const auto& element : gst_elements::ElementsOf(SplitFields(executable_ + " " + untemplatedPipeline_))) {
        allowed.insert(element.uri ? element.name.substr(0, element.name.find(':')) + "://" : element.name);
      }
    }
    if (auto checked = gst_elements::CheckPipelineElements(tokens, allowed); !checked) {
      return Fail(checked.error());
    }
    // Runs with the widened set, which is why a source named by a configured text keeps its own
    // address while a caller's gets loopback.
    tokens = gst_elements::ListenOnLoopback(tokens, allowed);
  }
  return tokens;
}

// Replaces an earlier setting as a whole; sets from two calls are not joined.
void PipelineTemplater::CheckElements(std::set<std::string> allowed, bool caller_text) {
  element_check_ = ElementCheck{.allowed = std::move(allowed), .caller_text = caller_text};
}

}  // namespace tarvo::kinds::gstreamer::templater
