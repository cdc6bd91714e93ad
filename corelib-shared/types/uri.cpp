/*
 * Implements this generation's URI types as thin forwarders to helpers in types::internal. Calls
 * that need a glob cache share one kept here, and JSON passes through the current generation's
 * type: writing converts to it first, reading converts back afterwards. The builder's parsing
 * methods hand the parsed result to Filled together with the builder's defaults.
 */
#include "corelib-shared/types/uri.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/types/uri_json.h"
#include "corelib-shared/v2/types/uri_internal.h"

namespace tarvo::types::v1 {

const ErrorKind ErrInvalidURI("invalid uri");

namespace {

// This generation's own cache, apart from the current generation's.
types::internal::GlobCache& Cache() {
  // Created on first use, and just once even if threads race for it. It is never deleted, so code
  // that runs during process exit can still use it.
  static auto* cache = new types::internal::GlobCache();  // lives as long as the process
  return *cache;
}

}  // namespace

namespace in = types::internal;

bool TarvoURIPath::Glob(const TarvoURIPath& pattern) const { return in::PathGlob(*this, pattern, Cache()); }
bool TarvoURIPath::GlobTopic(std::string_view pattern) const { return in::PathGlobTopic(*this, pattern); }

TarvoURI TarvoURI::Copy() const { return in::Copy(*this); }
std::string TarvoURI::ToCanonical() const { return in::ToCanonical(*this); }
Result<std::string> TarvoURI::ToLocal() const { return in::ToLocal(*this); }
Status TarvoURI::IsValid() const { return in::IsValid(this); }
bool TarvoURI::Match(const TarvoURI& b) const { return in::Match(*this, b); }
bool TarvoURI::CouldFit(const TarvoURI& b) const { return in::CouldFit(*this, b, Cache()); }
bool TarvoURI::Glob(const TarvoURI& pattern) const { return in::Glob(*this, pattern, Cache()); }
// Looks at the path alone; the other parts of the URI play no role.
bool TarvoURI::GlobTopic(std::string_view pattern) const { return Path.GlobTopic(pattern); }
bool TarvoURI::GlobCanonical(std::string_view pattern) const { return in::GlobCanonical(*this, pattern); }
bool TarvoURI::GlobQuery(const TarvoURI& pattern) const { return in::GlobQuery(*this, pattern, Cache()); }
bool TarvoURI::LeafTopicCouldExist(const TarvoURI& b) const { return in::LeafTopicCouldExist(*this, b, Cache()); }

// Passes the caller's pointer straight on, null included, whereas the member function passes the
// address of an existing object.
Status IsValid(const TarvoURI* uri) { return in::IsValid(uri); }

bool GlobStrings(std::string_view pattern, std::string_view text) { return Cache().Match(pattern, text); }

std::string ToJSON(const TarvoURI& uri) { return in::ToJSONText(in::ToCurrent(uri)); }

Result<TarvoURI> FromJSON(std::string_view json) {
  auto uri = in::FromJSONText(json);
  if (!uri) {
    return Fail(std::move(uri.error()));
  }
  return in::FromCurrent<TarvoURI>(std::move(*uri));
}

void to_json(nlohmann::json& j, const TarvoURI& uri) { in::WriteJSON(j, in::ToCurrent(uri)); }

void from_json(const nlohmann::json& j, TarvoURI& uri) {
  types::TarvoURI current;
  in::ReadJSON(j, current);
  // Assigned last, so if ReadJSON throws, the caller's URI keeps its old value.
  uri = in::FromCurrent<TarvoURI>(std::move(current));
}

Result<TarvoURI> tarvoURIBuilder::FromCanonical(std::string_view text) const {
  // Of the three parsers, only this one is handed ErrInvalidURI, this generation's own error kind.
  return in::Filled<TarvoURI>(in::ParseCanonical(text, ErrInvalidURI), defaults_);
}
Result<TarvoURI> tarvoURIBuilder::FromLocal(std::string_view text) const {
  return in::Filled<TarvoURI>(in::ParseLocal(text), defaults_);
}
Result<TarvoURI> tarvoURIBuilder::FromTopic(std::string_view text) const {
  return in::Filled<TarvoURI>(in::ParseTopic(text), defaults_);
}
// Changes the defaults that later parsing, Fill, IsLocal and CouldFit calls on this builder use.
void tarvoURIBuilder::SetFromURIMask(const TarvoURI& mask) { in::SetFromURIMask(defaults_, mask); }
bool tarvoURIBuilder::IsLocal(const TarvoURI& uri) const { return in::IsLocal(uri, defaults_); }
TarvoURI tarvoURIBuilder::Fill(const TarvoURI& uri) const { return in::Fill(uri, defaults_); }
bool tarvoURIBuilder::CouldFit(const TarvoURI& uri) const { return in::BuilderCouldFit(uri, defaults_, Cache()); }

// The shared builder is const, so SetFromURIMask cannot be called on it; other defaults need a
// builder of one's own.
const tarvoURIBuilder& URIBuilder() {
  static const tarvoURIBuilder builder;
  return builder;
}

}  // namespace tarvo::types::v1
