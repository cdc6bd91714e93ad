// Fuzz target: the three URI parsers, rendering of what they accept, the
// glob compiler, and the subscription manager's reading of subscription
// sources (which come from the platform): their splitting, query text,
// depth, topic patterns, group keys and delivery settings, on arbitrary
// text. Any crash, sanitizer report or broken invariant (a fatal fault) is
// a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/fatal.h"
#include "corelib/glob/glob.h"
#include "corelib/url/url.h"
#include "internal/components/int/subscription-manager/source.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

void Exercise(const tarvo::types::TarvoURIBuilder& builder, const tarvo::Result<tarvo::types::TarvoURI>& uri) {
  if (!uri) {
    Check(!uri.error().what().empty());
    return;
  }
  // Parsed URIs are already filled, so filling again changes nothing.
  Check(builder.Fill(*uri).Match(*uri));
  (void)uri->ToCanonical();
  auto local = uri->ToLocal();
  Check(local.has_value() == !uri->Path.Component.empty());
}

namespace sm = tarvo::kinds::subscription_manager;

// A subscription source as the manager reads it.
void Source(const tarvo::types::TarvoURIBuilder& builder, std::string_view text) {
  const auto parts = sm::SplitSource(text);
  std::size_t length = parts.size() - 1;  // the "/" between them
  for (const auto part : parts) {
    length += part.size();
  }
  Check(length == text.size());
  const auto second = sm::SecondElement(text);
  Check(second.has_value() == (parts.size() >= 2));
  Check(!second || *second == parts[1]);
  const std::string query = sm::QueryText(text);
  Check(query.find('?') == std::string::npos);
  Check(query.size() <= text.size());
  (void)sm::SourceDepth(text);
  (void)sm::KeyComponent(text);
  Check(sm::SenderMatches(text, text));
  // The text as a topic pattern, against itself and fixed topics: never
  // throws, and a pattern without special characters matches itself.
  (void)sm::MatchTopicPattern(text, "front");
  (void)sm::MatchTopicPattern("cam*/[a-f]?", text);
  const bool literal = text.find_first_of("*?[\\") == std::string_view::npos;
  Check(!literal || sm::MatchTopicPattern(text, text));
  auto uri = builder.FromLocal(text);
  if (!uri) {
    return;
  }
  // The group key keeps only handled keys with a value, sorted.
  const std::string key = sm::NormalisedKey(*uri, {"mode", "res", "depth"});
  Check(key == sm::NormalisedKey(*uri, {"depth", "res", "mode"}));
  const auto mark = key.find('?');
  Check(mark == std::string::npos || !sm::HandledQuery(*uri, {"mode", "res", "depth"}).empty());
  Check(sm::NormalisedKey(*uri, {}).find('?') == std::string::npos);
  if (uri->Query) {
    const auto settings = sm::ReadDeliverySettings(*uri->Query, std::chrono::seconds(1), std::chrono::milliseconds(10));
    Check(settings.interval >= std::chrono::milliseconds(10));
    Check(settings.heartbeat >= std::chrono::nanoseconds(0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto builder = tarvo::types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Exercise(*builder, builder->FromCanonical(text));
  Exercise(*builder, builder->FromLocal(text));
  Exercise(*builder, builder->FromTopic(text));

  Source(*builder, text);

  (void)tarvo::url::SplitHostPort(text);
  (void)tarvo::url::ParseQuery(text);

  // The text as a pattern, matched against itself and a few fixed texts.
  for (std::string_view separators : {std::string_view("/.:?&"), std::string_view("/")}) {
    auto g = tarvo::glob::Compile(text, separators);
    if (g) {
      (void)g->Match(text);
      (void)g->Match("");
      (void)g->Match("demo://gw1/arm.rover7.p-alpha/camera/front/image?enc=CBOR&int=100");
    }
  }
  return 0;
}
