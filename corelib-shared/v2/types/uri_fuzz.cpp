// Fuzz target: the three URI parsers, rendering of what they accept, and the
// glob compiler, on arbitrary text. Any crash, sanitizer report or broken
// invariant (a fatal fault) is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/fatal.h"
#include "corelib/glob/glob.h"
#include "corelib/url/url.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto builder = tarvo::types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Exercise(*builder, builder->FromCanonical(text));
  Exercise(*builder, builder->FromLocal(text));
  Exercise(*builder, builder->FromTopic(text));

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
