#pragma once
// The one implementation of the URI operations behind both generations of
// the URI types (tarvo::types and tarvo::types::v1). Not for use outside
// these two libraries.
//
// The operations are templates over the URI type; what differs between the
// generations (the "invalid uri" error kind, the glob cache) is passed in.
// Parsing is done once, into the current generation's type, and moved into
// the other generation's type where needed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/glob/glob.h"

namespace tarvo::types::internal {

// The separators of GlobStrings and GlobCanonical, and of topics.
inline constexpr std::string_view kGlobSeparators = "/.:?&";
inline constexpr std::string_view kTopicSeparators = "/";

// Process-wide compiled patterns, keyed by pattern text; never shrinks. A
// pattern that does not compile is kept as matching nothing.
class GlobCache {
 public:
  // Looks pattern up (compiling and storing it when new) under the mutex,
  // then matches outside it.
  bool Match(std::string_view pattern, std::string_view text);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  core::Mutex mu_;
  // Elements of an unordered_map keep their address across insertions, so a
  // pointer to a stored matcher stays valid after the lock is released.
  std::unordered_map<std::string, std::optional<glob::Glob>, Hash, std::equal_to<>> globs_ TARVO_GUARDED_BY(mu_);
};

// Compiles pattern on this call only; false when it does not compile.
bool MatchUncached(std::string_view pattern, std::string_view separators, std::string_view text);

// "?" and the encoded query, or nothing for an absent or empty map.
std::string QueryText(const std::optional<QueryMap>& query);
// The encoded query without "?" (empty for an absent map).
std::string EncodedQuery(const std::optional<QueryMap>& query);

// The parsers, without the fill step.
Result<TarvoURI> ParseCanonical(std::string_view text, const ErrorKind& invalid);
Result<TarvoURI> ParseLocal(std::string_view text);
Result<TarvoURI> ParseTopic(std::string_view text);

// The JSON form, written and read in the current generation's type.
void WriteJSON(nlohmann::json& j, const TarvoURI& uri);
void ReadJSON(const nlohmann::json& j, TarvoURI& uri);  // throws nlohmann's exceptions
// Invalid UTF-8 in a part is written as U+FFFD.
std::string ToJSONText(const TarvoURI& uri);
Result<TarvoURI> FromJSONText(std::string_view text);

// ---- Moving between the generations -----------------------------------------

template <class U>
U FromCurrent(TarvoURI&& uri) {
  if constexpr (std::is_same_v<U, TarvoURI>) {
    return std::move(uri);
  } else {
    U out;
    out.Scheme = std::move(uri.Scheme);
    out.Authority = std::move(uri.Authority);
    out.Path.Project = std::move(uri.Path.Project);
    out.Path.Callsign = std::move(uri.Path.Callsign);
    out.Path.Subsystem = std::move(uri.Path.Subsystem);
    out.Path.Component = std::move(uri.Path.Component);
    out.Path.Topic = std::move(uri.Path.Topic);
    out.Query = std::move(uri.Query);
    return out;
  }
}

template <class U>
TarvoURI ToCurrent(const U& uri) {
  TarvoURI out;
  out.Scheme = uri.Scheme;
  out.Authority = uri.Authority;
  out.Path.Project = uri.Path.Project;
  out.Path.Callsign = uri.Path.Callsign;
  out.Path.Subsystem = uri.Path.Subsystem;
  out.Path.Component = uri.Path.Component;
  out.Path.Topic = uri.Path.Topic;
  out.Query = uri.Query;
  return out;
}

// ---- Operations of a URI ------------------------------------------------------

template <class U>
U Copy(const U& a) {
  U out = a;
  if (!out.Query) {
    out.Query.emplace();
  }
  return out;
}

template <class U>
Result<std::string> ToLocal(const U& a) {
  if (a.Path.Component.empty()) {
    return Fail("local address requires component element");
  }
  std::string out = "/" + a.Path.Component;
  if (!a.Path.Topic.empty()) {
    std::string_view topic = a.Path.Topic;
    if (topic.starts_with('/')) {
      topic.remove_prefix(1);
    }
    out += '/';
    out += topic;
    out += QueryText(a.Query);
  }
  return out;
}

template <class U>
std::string ToCanonical(const U& a) {
  std::string out;
  if (!a.Scheme.empty()) {
    out += a.Scheme;
    out += ':';
  }
  if (!a.Authority.empty()) {
    if (!a.Scheme.empty()) {
      out += "//";
    }
    out += a.Authority;
    out += '/';
  }
  if (!a.Path.Subsystem.empty()) {
    out += a.Path.Subsystem;
    out += '.';
  }
  if (!a.Path.Callsign.empty()) {
    out += a.Path.Callsign;
    out += '.';
  }
  out += a.Path.Project;
  if (!a.Path.Component.empty()) {
    out += *ToLocal(a);
  }
  return out;
}

template <class U>
Status IsValid(const U* a) {
  if (a == nullptr) {
    return Fail("uri is a nil pointer");
  }
  if (a->Path.Project.empty()) {
    return Fail("missing project");
  }
  if (a->Path.Callsign.empty()) {
    return Fail("missing callsign");
  }
  if (a->Path.Component.empty()) {
    return Fail("missing component");
  }
  if (a->Path.Topic.empty()) {
    return Fail("missing topic");
  }
  return Ok();
}

template <class U>
bool Match(const U& a, const U& b) {
  return a.Scheme == b.Scheme && a.Authority == b.Authority && a.Path == b.Path &&
         EncodedQuery(a.Query) == EncodedQuery(b.Query);
}

template <class P>
bool PathGlobTopic(const P& a, std::string_view pattern) {
  return MatchUncached(pattern, kTopicSeparators, a.Topic);
}

template <class P>
bool PathGlob(const P& a, const P& pattern, GlobCache& cache) {
  return cache.Match(pattern.Callsign, a.Callsign) && cache.Match(pattern.Component, a.Component) &&
         cache.Match(pattern.Project, a.Project) && cache.Match(pattern.Subsystem, a.Subsystem) &&
         PathGlobTopic(a, pattern.Topic);
}

template <class U>
bool GlobQuery(const U& a, const U& pattern, GlobCache& cache) {
  if (!pattern.Query) {
    return true;
  }
  for (const auto& [key, wanted] : *pattern.Query) {
    if (!a.Query) {
      return false;
    }
    const auto it = a.Query->find(key);
    if (it == a.Query->end()) {
      return false;
    }
    for (const auto& value : it->second) {
      bool any = false;
      for (const auto& w : wanted) {
        if (cache.Match(w, value)) {
          any = true;
          break;
        }
      }
      if (!any) {
        return false;
      }
    }
  }
  return true;
}

template <class U>
bool Glob(const U& a, const U& pattern, GlobCache& cache) {
  return cache.Match(pattern.Scheme, a.Scheme) && cache.Match(pattern.Authority, a.Authority) &&
         PathGlob(a.Path, pattern.Path, cache) && GlobQuery(a, pattern, cache);
}

template <class U>
bool CouldFit(const U& a, const U& b, GlobCache& cache) {
  auto differ = [](const std::string& x, const std::string& y) { return !x.empty() && !y.empty() && x != y; };
  if (differ(a.Scheme, b.Scheme) || differ(a.Authority, b.Authority) || differ(a.Path.Project, b.Path.Project) ||
      differ(a.Path.Callsign, b.Path.Callsign) || differ(a.Path.Subsystem, b.Path.Subsystem) ||
      differ(a.Path.Component, b.Path.Component)) {
    return false;
  }
  if (differ(a.Path.Topic, b.Path.Topic)) {
    return Glob(a, b, cache);
  }
  return true;
}

template <class U>
bool GlobCanonical(const U& a, std::string_view pattern) {
  return MatchUncached(pattern, kGlobSeparators, ToCanonical(a));
}

template <class U>
bool LeafTopicCouldExist(const U& a, const U& b, GlobCache& cache) {
  const std::string_view topic = b.Path.Topic;
  std::size_t end = 0;
  while (true) {
    end = topic.find('/', end);
    if (cache.Match(topic.substr(0, end), a.Path.Topic)) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    ++end;
  }
}

// ---- Builder operations ---------------------------------------------------------

template <class U>
void FillInPlace(U& uri, const TarvoURIBuilderDefaults& d) {
  auto fill = [](std::string& part, const std::string& def) {
    if (part.empty()) {
      part = def;
    }
  };
  fill(uri.Scheme, d.Scheme);
  fill(uri.Authority, d.Authority);
  fill(uri.Path.Project, d.Project);
  fill(uri.Path.Callsign, d.Callsign);
  fill(uri.Path.Subsystem, d.Subsystem);
  fill(uri.Path.Component, d.Component);
}

template <class U>
U Fill(const U& uri, const TarvoURIBuilderDefaults& d) {
  U out = Copy(uri);
  FillInPlace(out, d);
  return out;
}

template <class U>
Result<U> Filled(Result<TarvoURI> parsed, const TarvoURIBuilderDefaults& d) {
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  U out = FromCurrent<U>(std::move(*parsed));
  FillInPlace(out, d);
  return out;
}

template <class U>
bool IsLocal(const U& uri, const TarvoURIBuilderDefaults& d) {
  auto differs = [](const std::string& part, const std::string& def) { return !part.empty() && part != def; };
  return uri.Authority.empty() && !differs(uri.Path.Project, d.Project) && !differs(uri.Path.Callsign, d.Callsign) &&
         !differs(uri.Path.Subsystem, d.Subsystem);
}

template <class U>
bool BuilderCouldFit(const U& uri, const TarvoURIBuilderDefaults& d, GlobCache& cache) {
  U made;
  made.Scheme = d.Scheme;
  made.Authority = d.Authority;
  made.Path.Subsystem = d.Subsystem;
  made.Path.Callsign = d.Callsign;
  made.Path.Project = d.Project;
  made.Path.Component = d.Component;
  return CouldFit(made, uri, cache);
}

template <class U>
void SetFromURIMask(TarvoURIBuilderDefaults& d, const U& mask) {
  auto set = [](std::string& def, const std::string& part) {
    if (!part.empty()) {
      def = part;
    }
  };
  set(d.Scheme, mask.Scheme);
  set(d.Authority, mask.Authority);
  set(d.Project, mask.Path.Project);
  set(d.Callsign, mask.Path.Callsign);
  set(d.Subsystem, mask.Path.Subsystem);
  set(d.Component, mask.Path.Component);
}

}  // namespace tarvo::types::internal
