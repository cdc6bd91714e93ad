#pragma once
// Resource addresses of topics, services, commands and control endpoints.
//
// Canonical form: [scheme:][//authority/][subsystem.][callsign.]project[/component[/topic[?query]]]
//                 (the "//" only when both scheme and authority are present)
// Local form:     /component[/topic[?query]]
// Topic form:     the topic path, with an optional query
//
// A TarvoURI is a plain value: every part is text and the empty text means
// "not given". Parts are not checked for characters, so a part holding "/",
// "." or ":" renders text that does not parse back into the same parts.
//
// Text is turned into a TarvoURI by a TarvoURIBuilder, which fills the parts
// the text leaves out from its defaults:
//
//   auto builder = NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
//   Result<TarvoURI> uri = builder->FromLocal("/camera/front/image?int=100");
//   uri->ToCanonical();  // "rover7.p-alpha/camera/front/image?int=100"
//
// Glob patterns ("*", "**", "?", "[a-z]", "[!a]", "{a,b}", "\" escapes) are
// matched against whole texts; "/", ".", ":", "?" and "&" are separators for
// GlobStrings and GlobCanonical, only "/" for topics.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::types {

// "invalid uri": canonical text whose path has fewer than three "/"-separated
// pieces.
extern const ErrorKind ErrInvalidURI;

// Query parameters: key to ordered values. Absent (nullopt) and empty behave
// the same everywhere except in the JSON form, which writes null for absent.
using QueryMap = std::map<std::string, std::vector<std::string>>;

struct TarvoURIPath {
  std::string Project = {};
  std::string Callsign = {};
  std::string Subsystem = {};
  std::string Component = {};
  std::string Topic = {};

  // Path-only parts of TarvoURI::Glob / GlobTopic; *this is the text, the
  // argument the pattern.
  bool Glob(const TarvoURIPath& pattern) const;
  bool GlobTopic(std::string_view pattern) const;

  bool operator==(const TarvoURIPath&) const = default;
};

struct TarvoURI {
  std::string Scheme = {};
  std::string Authority = {};
  TarvoURIPath Path = {};
  std::optional<QueryMap> Query = {};

  // Deep copy; an absent query becomes an empty map.
  TarvoURI Copy() const;
  // [scheme:][//authority/][subsystem.][callsign.]project[/component[/topic[?query]]].
  // The query is written only when the component and the topic are non-empty
  // and the map has at least one key. Never fails.
  std::string ToCanonical() const;
  std::string String() const { return ToCanonical(); }
  // /component[/topic[?query]]; fails with "local address requires component
  // element" when the component is empty.
  Result<std::string> ToLocal() const;
  // The first missing part among project, callsign, component and topic:
  // "missing project", "missing callsign", "missing component", "missing topic".
  Status IsValid() const;
  // Every part byte-equal; an absent and an empty query are equal.
  bool Match(const TarvoURI& b) const;
  // Loose compatibility used by routers: an empty part on either side is a
  // wildcard; two different non-empty topics fit only when this URI matches
  // the whole of b used as a pattern (Glob).
  bool CouldFit(const TarvoURI& b) const;
  // True when this URI matches the pattern URI: every part of the pattern as
  // a glob, and the query by GlobQuery. An empty pattern part matches only an
  // empty part.
  bool Glob(const TarvoURI& pattern) const;
  // This URI's topic against a topic pattern ("/" the only separator).
  bool GlobTopic(std::string_view pattern) const;
  // This URI's canonical text against a pattern (five separators).
  bool GlobCanonical(std::string_view pattern) const;
  // For every key of the pattern's query, this URI has the key and each of
  // its values matches at least one of the pattern's values for it; keys the
  // pattern does not name are ignored.
  bool GlobQuery(const TarvoURI& pattern) const;
  // True when a leading part of b's topic ("a", "a/b", ... split at "/"),
  // used as a pattern, matches this URI's topic.
  bool LeafTopicCouldExist(const TarvoURI& b) const;
};

using TarvoURIPtr = std::shared_ptr<TarvoURI>;

// IsValid for a URI that may be absent: a null pointer fails with "uri is a
// nil pointer".
Status IsValid(const TarvoURI* uri);

// Matches text against pattern with the five separators "/", ".", ":", "?",
// "&". Compiled patterns are kept in a process-wide cache for the life of the
// process; a pattern that does not compile matches nothing, on every use.
// Safe to call from any thread.
bool GlobStrings(std::string_view pattern, std::string_view text);

// The JSON form: {"scheme", "authority", "path": {"project", "callsign",
// "subsystem", "component", "topic"}, "query": {key: [values]} or null}. No key
// is ever left out; query keys in ascending byte order. (uri_json.h has the
// nlohmann to_json/from_json of the same form.)
std::string ToJSON(const TarvoURI& uri);
// Reads the JSON form; a missing key leaves its part empty (a missing or null
// "query" leaves the query absent). Text that is not such an object fails.
Result<TarvoURI> FromJSON(std::string_view json);

// The six defaults of a builder; each empty unless set.
struct TarvoURIBuilderDefaults {
  std::string Scheme = {};
  std::string Authority = {};
  std::string Project = {};
  std::string Callsign = {};
  std::string Subsystem = {};
  std::string Component = {};

  bool operator==(const TarvoURIBuilderDefaults&) const = default;
};

// Turns text into a TarvoURI and fills the parts the text leaves out from six
// defaults (scheme, authority, project, callsign, subsystem, component).
// Builders are not synchronised: set the defaults while preparing a builder,
// before it is shared; a component that wants other defaults works on a Copy.
class TarvoURIBuilder {
 public:
  virtual ~TarvoURIBuilder() = default;

  // A new builder with the same six defaults.
  virtual std::unique_ptr<TarvoURIBuilder> Copy() const = 0;
  // True when a URI made of the defaults (empty topic, no query) could fit uri.
  virtual bool CouldFit(const TarvoURI& uri) const = 0;
  // Deep copy of uri with its empty scheme, authority, project, callsign,
  // subsystem and component taken from the defaults; topic and query are never
  // filled. uri is unchanged.
  virtual TarvoURI Fill(const TarvoURI& uri) const = 0;
  // Parses canonical text (or local text when it has no scheme and begins
  // with "/"), then fills. Fails with the parser's error, or ErrInvalidURI
  // when the path has fewer than three "/"-separated pieces.
  virtual Result<TarvoURI> FromCanonical(std::string_view text) const = 0;
  // Parses /component[/topic][?query] (the leading "/" optional), then fills.
  // Fails with the parser's error, "absolute URI cannot be local" or "URI with
  // authority cannot be local".
  virtual Result<TarvoURI> FromLocal(std::string_view text) const = 0;
  // Parses topic[?query] (one leading "/" removed), then fills. Fails like
  // FromLocal.
  virtual Result<TarvoURI> FromTopic(std::string_view text) const = 0;
  // True when uri addresses this agent: no authority, and its project,
  // callsign and subsystem each empty or equal to the default.
  virtual bool IsLocal(const TarvoURI& uri) const = 0;
  // The parse operations for texts fixed in the code: a failure is a
  // programming error and ends the process with the error text (fatal log).
  virtual TarvoURI MustFromCanonical(std::string_view text) const = 0;
  virtual TarvoURI MustFromLocal(std::string_view text) const = 0;
  virtual TarvoURI MustFromTopic(std::string_view text) const = 0;
  virtual void SetDefaultAuthority(std::string_view authority) = 0;
  virtual void SetDefaultCallsign(std::string_view callsign) = 0;
  virtual void SetDefaultComponent(std::string_view component) = 0;
  virtual void SetDefaultProject(std::string_view project) = 0;
  virtual void SetDefaultScheme(std::string_view scheme) = 0;
  virtual void SetDefaultSubsystem(std::string_view subsystem) = 0;
  // Every non-empty part among scheme, authority, project, callsign,
  // subsystem and component of mask replaces that default; empty parts leave
  // the default alone.
  virtual void SetFromURIMask(const TarvoURI& mask) = 0;
};

// A builder with the given defaults (all empty by default).
std::unique_ptr<TarvoURIBuilder> NewTarvoURIBuilder(TarvoURIBuilderDefaults defaults = {});

}  // namespace tarvo::types
