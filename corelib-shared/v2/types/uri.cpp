/*
 * Turns canonical, local and topic text, and JSON, into TarvoURI values, writes the JSON form
 * back, and wires the public calls to functions in the internal namespace. Text is handled in two
 * stages: a parser splits it and leaves missing parts empty, then the builder fills those from its
 * defaults, so a parser's result alone may be incomplete. Parse failures travel as Result values,
 * while JSON type errors are nlohmann exceptions until FromJSONText catches them. Compiled glob
 * patterns sit in one process-wide cache behind a mutex; builders hold their own defaults and take
 * no lock.
 */
#include "corelib-shared/v2/types/uri.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri_internal.h"
#include "corelib-shared/v2/types/uri_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/glob/glob.h"
#include "corelib/url/url.h"

namespace tarvo::types {

// The extern declaration in the header gives this constant external linkage; const alone would
// make it private to one translation unit.
const ErrorKind ErrInvalidURI("invalid uri");

namespace internal {

// Looks the pattern up, compiles it on first use, and matches after releasing the lock, so a long
// match does not hold up other threads. The pointer taken under the lock is still used afterwards,
// so entries of globs_ must keep their address and must not be erased or replaced once stored.
bool GlobCache::Match(std::string_view pattern, std::string_view text) {
  const std::optional<glob::Glob>* compiled = nullptr;
  {
    core::MutexLock lock(mu_);
    auto it = globs_.find(pattern);
    if (it == globs_.end()) {
      auto g = glob::Compile(pattern, kGlobSeparators);
      // A pattern that does not compile is stored as an empty optional, so the failure is
      // remembered and the compile is not tried again on the next call.
      std::optional<glob::Glob> entry;
      if (g) {
        entry.emplace(std::move(*g));
      }
      it = globs_.emplace(std::string(pattern), std::move(entry)).first;
    }
    compiled = &it->second;
  }
  return compiled->has_value() && (*compiled)->Match(text);
}

// Compiles on each call. The cache is keyed by pattern text alone and its entries are built with
// kGlobSeparators, so a match with another separator set has to come here and not go through
// GlobCache.
bool MatchUncached(std::string_view pattern, std::string_view separators, std::string_view text) {
  auto g = glob::Compile(pattern, separators);
  return g && g->Match(text);
}

std::string EncodedQuery(const std::optional<QueryMap>& query) {
  return query ? url::EncodeQuery(*query) : std::string();
}

std::string QueryText(const std::optional<QueryMap>& query) {
  // The number of keys decides whether "?" is written: an absent query and a map without keys both
  // give empty text.
  if (!query || query->empty()) {
    return "";
  }
  return "?" + url::EncodeQuery(*query);
}

namespace {

// Steps 1 to 3 shared by the local and topic parsers: one leading "/"
// removed, then a reference with neither scheme nor authority.
Result<url::URL> ParseLocalReference(std::string_view text) {
  // Only one slash goes, so "/camera/front" is parsed as the relative reference "camera/front".
  if (text.starts_with('/')) {
    text.remove_prefix(1);
  }
  auto parsed = url::Parse(text);
  if (!parsed) {
    return parsed;
  }
  if (!parsed->Scheme.empty()) {
    return Fail("absolute URI cannot be local");
  }
  if (!parsed->Host.empty()) {
    return Fail("URI with authority cannot be local");
  }
  return parsed;
}

// Splits s at every sep.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The pieces are views into s, so the text behind s must outlive them. Empty pieces are kept:
  // "a..b" gives "a", "" and "b", and empty input gives one empty piece, so the result is never
  // empty.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, end - start));
    // When the separator is the last character, start becomes s.size(), which substr accepts; the
    // final piece is then empty.
    start = end + 1;
  }
}

// Component and topic from "component[/topic...]".
void SetComponentAndTopic(std::string_view path, TarvoURIPath& out) {
  // Only the first slash splits: "camera/front/image" gives component "camera" and topic
  // "front/image". Without a slash the whole path is the component, and the topic needs its own
  // case because npos + 1 wraps to 0 and would copy the entire path into it.
  const std::size_t slash = path.find('/');
  out.Component = std::string(path.substr(0, slash));
  out.Topic = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
}

}  // namespace

Result<TarvoURI> ParseTopic(std::string_view text) {
  auto parsed = ParseLocalReference(text);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  TarvoURI uri;
  // The whole path becomes the topic, slashes included, and the component stays empty for the
  // builder's default to fill.
  uri.Path.Topic = std::move(parsed->Path);
  uri.Query = url::ParseQuery(parsed->RawQuery);
  return uri;
}

Result<TarvoURI> ParseLocal(std::string_view text) {
  auto parsed = ParseLocalReference(text);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  TarvoURI uri;
  SetComponentAndTopic(parsed->Path, uri.Path);
  uri.Query = url::ParseQuery(parsed->RawQuery);
  return uri;
}

Result<TarvoURI> ParseCanonical(std::string_view text, const ErrorKind& invalid) {
  auto parsed = url::Parse(text);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  // Local text is handed over whole and parsed again. Text that begins with "//" and has no scheme
  // also takes this branch, so an authority is read here only when a scheme precedes it.
  if (parsed->Scheme.empty() && text.starts_with('/')) {
    return ParseLocal(text);
  }
  TarvoURI uri;
  uri.Scheme = std::move(parsed->Scheme);
  uri.Authority = std::move(parsed->Host);
  // This view points into parsed, so parsed must stay alive and its Opaque and Path must not be
  // moved from while path is in use. Opaque wins when it is set; a leading slash is dropped only
  // from Path.
  std::string_view path = parsed->Opaque;
  if (path.empty()) {
    path = parsed->Path;
    if (path.starts_with('/')) {
      path.remove_prefix(1);
    }
  }
  // An empty path is not an error: scheme, authority and query are kept, and the path parts stay
  // empty.
  if (!path.empty()) {
    const std::size_t first = path.find('/');
    const std::size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
    // The second slash is required, but what follows it may be empty: "rover7.p-alpha/camera"
    // fails, while "rover7.p-alpha/camera/" passes with an empty topic.
    if (second == std::string_view::npos) {
      return Fail(Error(invalid));
    }
    const auto names = Split(path.substr(0, first), '.');
    // Names are aligned to the right, with the project last: "nav.rover7.p-alpha" gives subsystem
    // "nav", callsign "rover7" and project "p-alpha". An empty name counts as a name, so
    // ".p-alpha" has an empty callsign, which the default then fills.
    switch (names.size()) {
      case 1:
        uri.Path.Project = std::string(names[0]);
        break;
      case 2:
        uri.Path.Callsign = std::string(names[0]);
        uri.Path.Project = std::string(names[1]);
        break;
      case 3:
        uri.Path.Subsystem = std::string(names[0]);
        uri.Path.Callsign = std::string(names[1]);
        uri.Path.Project = std::string(names[2]);
        break;
      default:
        // The text is still accepted; project, callsign and subsystem then come from the builder's
        // defaults.
        break;  // four or more: none of the three
    }
    SetComponentAndTopic(path.substr(first + 1), uri.Path);
  }
  uri.Query = url::ParseQuery(parsed->RawQuery);
  return uri;
}

// ---- JSON form ----------------------------------------------------------------

void WriteJSON(nlohmann::json& j, const TarvoURI& uri) {
  nlohmann::json query = nullptr;
  if (uri.Query) {
    // Set before the loop so that a present map without keys is written as {} and stays distinct
    // from null.
    query = nlohmann::json::object();
    for (const auto& [key, values] : *uri.Query) {
      query[key] = values;
    }
  }
  // nlohmann builds an object from a brace list only while each entry is a two-element pair that
  // starts with a string; an entry of another shape would turn the result into an array.
  j = nlohmann::json{
      {"scheme", uri.Scheme},
      {"authority", uri.Authority},
      {"path",
       {{"project", uri.Path.Project},
        {"callsign", uri.Path.Callsign},
        {"subsystem", uri.Path.Subsystem},
        {"component", uri.Path.Component},
        {"topic", uri.Path.Topic}}},
      {"query", std::move(query)},
  };
}

namespace {

// A text member; missing or null leaves out unchanged. Other types throw
// nlohmann's type_error.
void ReadText(const nlohmann::json::object_t& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it != obj.end() && !it->second.is_null()) {
    out = it->second.get<std::string>();
  }
}

}  // namespace

// Clears uri first, so no old part survives where a key is missing. A value of the wrong type
// throws nlohmann's type_error, and uri then holds whatever was read up to that point.
void ReadJSON(const nlohmann::json& j, TarvoURI& uri) {
  uri = TarvoURI{};
  const auto& obj = j.get_ref<const nlohmann::json::object_t&>();
  ReadText(obj, "scheme", uri.Scheme);
  ReadText(obj, "authority", uri.Authority);
  if (const auto it = obj.find("path"); it != obj.end() && !it->second.is_null()) {
    const auto& path = it->second.get_ref<const nlohmann::json::object_t&>();
    ReadText(path, "project", uri.Path.Project);
    ReadText(path, "callsign", uri.Path.Callsign);
    ReadText(path, "subsystem", uri.Path.Subsystem);
    ReadText(path, "component", uri.Path.Component);
    ReadText(path, "topic", uri.Path.Topic);
  }
  if (const auto it = obj.find("query"); it != obj.end() && !it->second.is_null()) {
    QueryMap query;
    for (const auto& [key, values] : it->second.get_ref<const nlohmann::json::object_t&>()) {
      // The key is created before the null test, so {"int": null} yields the key "int" with no
      // values instead of dropping it.
      auto& list = query[key];
      if (!values.is_null()) {
        list = values.get<std::vector<std::string>>();
      }
    }
    uri.Query = std::move(query);
  }
}

std::string ToJSONText(const TarvoURI& uri) {
  nlohmann::json j;
  WriteJSON(j, uri);
  return canonical_json::LenientDump(j);
}

Result<TarvoURI> FromJSONText(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    return Fail("failed to read uri JSON: {}", doc.error().what());
  }
  // The parser reports failure through its Result but ReadJSON throws, so both are turned into a
  // failure with the same prefix. The half-read uri is local to the try block and is discarded.
  try {
    TarvoURI uri;
    ReadJSON(*doc, uri);
    return uri;
  } catch (const nlohmann::json::exception& e) {
    return Fail("failed to read uri JSON: {}", e.what());
  }
}

}  // namespace internal

namespace {

// Built on first use, so static initialisers can already match patterns. It is never destroyed, so
// threads and static destructors still running at exit can use it too.
internal::GlobCache& Cache() {
  static internal::GlobCache* cache = new internal::GlobCache();  // lives as long as the process
  return *cache;
}

// Relies on the fatal log call ending the process: returning from a noreturn function is
// undefined, and Must goes on to read the result's value.
[[noreturn]] void FatalParse(std::string_view text, const Error& error) {
  logging::Root().fatal("failed to parse uri", {{"uri", text}, {"err", error.what()}});
}

class tarvoURIBuilder final : public TarvoURIBuilder {
 public:
  explicit tarvoURIBuilder(TarvoURIBuilderDefaults defaults) : defaults_(std::move(defaults)) {}

  std::unique_ptr<TarvoURIBuilder> Copy() const override { return std::make_unique<tarvoURIBuilder>(defaults_); }
  bool CouldFit(const TarvoURI& uri) const override { return internal::BuilderCouldFit(uri, defaults_, Cache()); }
  TarvoURI Fill(const TarvoURI& uri) const override { return internal::Fill(uri, defaults_); }
  Result<TarvoURI> FromCanonical(std::string_view text) const override {
    return internal::Filled<TarvoURI>(internal::ParseCanonical(text, ErrInvalidURI), defaults_);
  }
  Result<TarvoURI> FromLocal(std::string_view text) const override {
    return internal::Filled<TarvoURI>(internal::ParseLocal(text), defaults_);
  }
  Result<TarvoURI> FromTopic(std::string_view text) const override {
    return internal::Filled<TarvoURI>(internal::ParseTopic(text), defaults_);
  }
  bool IsLocal(const TarvoURI& uri) const override { return internal::IsLocal(uri, defaults_); }
  TarvoURI MustFromCanonical(std::string_view text) const override { return Must(FromCanonical(text), text); }
  TarvoURI MustFromLocal(std::string_view text) const override { return Must(FromLocal(text), text); }
  TarvoURI MustFromTopic(std::string_view text) const override { return Must(FromTopic(text), text); }
  // Empty text given to a setter clears that default, whereas an empty part in SetFromURIMask
  // leaves it as it was.
  void SetDefaultAuthority(std::string_view authority) override { defaults_.Authority = authority; }
  void SetDefaultCallsign(std::string_view callsign) override { defaults_.Callsign = callsign; }
  void SetDefaultComponent(std::string_view component) override { defaults_.Component = component; }
  void SetDefaultProject(std::string_view project) override { defaults_.Project = project; }
  void SetDefaultScheme(std::string_view scheme) override { defaults_.Scheme = scheme; }
  void SetDefaultSubsystem(std::string_view subsystem) override { defaults_.Subsystem = subsystem; }
  void SetFromURIMask(const TarvoURI& mask) override { internal::SetFromURIMask(defaults_, mask); }

 private:
  static TarvoURI Must(Result<TarvoURI> result, std::string_view text) {
    if (!result) {
      FatalParse(text, result.error());
    }
    // The explicit move is needed because *result is not a plain local name, so returning it
    // directly would copy the strings and the query.
    return std::move(*result);
  }

  TarvoURIBuilderDefaults defaults_;
};

}  // namespace

bool TarvoURIPath::Glob(const TarvoURIPath& pattern) const { return internal::PathGlob(*this, pattern, Cache()); }
// No cache is passed, because topics have "/" as their only separator: the pattern "*" matches the
// topic "front.image" here, but GlobStrings treats "." as a separator and does not match it.
bool TarvoURIPath::GlobTopic(std::string_view pattern) const { return internal::PathGlobTopic(*this, pattern); }

TarvoURI TarvoURI::Copy() const { return internal::Copy(*this); }
std::string TarvoURI::ToCanonical() const { return internal::ToCanonical(*this); }
Result<std::string> TarvoURI::ToLocal() const { return internal::ToLocal(*this); }
Status TarvoURI::IsValid() const { return internal::IsValid(this); }
bool TarvoURI::Match(const TarvoURI& b) const { return internal::Match(*this, b); }
bool TarvoURI::CouldFit(const TarvoURI& b) const { return internal::CouldFit(*this, b, Cache()); }
bool TarvoURI::Glob(const TarvoURI& pattern) const { return internal::Glob(*this, pattern, Cache()); }
bool TarvoURI::GlobTopic(std::string_view pattern) const { return Path.GlobTopic(pattern); }
bool TarvoURI::GlobCanonical(std::string_view pattern) const { return internal::GlobCanonical(*this, pattern); }
bool TarvoURI::GlobQuery(const TarvoURI& pattern) const { return internal::GlobQuery(*this, pattern, Cache()); }
bool TarvoURI::LeafTopicCouldExist(const TarvoURI& b) const {
  return internal::LeafTopicCouldExist(*this, b, Cache());
}

Status IsValid(const TarvoURI* uri) { return internal::IsValid(uri); }

// Each new pattern text adds a cache entry that stays until exit, so patterns should come from a
// limited set.
bool GlobStrings(std::string_view pattern, std::string_view text) { return Cache().Match(pattern, text); }

std::string ToJSON(const TarvoURI& uri) { return internal::ToJSONText(uri); }
Result<TarvoURI> FromJSON(std::string_view json) { return internal::FromJSONText(json); }

// nlohmann finds this pair by argument-dependent lookup, so both must stay in the namespace of
// TarvoURI. Unlike FromJSON, from_json lets type errors reach the caller as exceptions.
void to_json(nlohmann::json& j, const TarvoURI& uri) { internal::WriteJSON(j, uri); }
void from_json(const nlohmann::json& j, TarvoURI& uri) { internal::ReadJSON(j, uri); }

std::unique_ptr<TarvoURIBuilder> NewTarvoURIBuilder(TarvoURIBuilderDefaults defaults) {
  return std::make_unique<tarvoURIBuilder>(std::move(defaults));
}

}  // namespace tarvo::types
