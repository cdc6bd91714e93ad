#pragma once
// Resource addresses of the first generation, used by the local gateway
// libraries, the robot-side telemetry client and the control-message
// constructor. Same fields, text forms, parsing, fill rules, comparisons and
// glob semantics as tarvo::types::TarvoURI (corelib-shared/v2/types/uri.h),
// with these differences:
//   - TarvoURI has no String(); use ToCanonical();
//   - the TarvoURIBuilder interface has nine operations (the three parsers and
//     the six setters); the concrete tarvoURIBuilder adds SetFromURIMask,
//     IsLocal, Fill, CouldFit and Copy (which returns the concrete builder),
//     and there are no fatal parse operations;
//   - ErrInvalidURI is a kind of its own (same text "invalid uri");
//   - GlobStrings uses a process-wide cache of its own.
//
// URIBuilder() is the process-wide builder with six empty defaults: parts a
// text does not give stay empty.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/error.h"

namespace tarvo::types::v1 {

// "invalid uri"; a different kind from tarvo::types::ErrInvalidURI.
extern const ErrorKind ErrInvalidURI;

using QueryMap = std::map<std::string, std::vector<std::string>>;

struct TarvoURIPath {
  std::string Project = {};
  std::string Callsign = {};
  std::string Subsystem = {};
  std::string Component = {};
  std::string Topic = {};

  // *this is the text, the argument the pattern.
  bool Glob(const TarvoURIPath& pattern) const;
  bool GlobTopic(std::string_view pattern) const;

  bool operator==(const TarvoURIPath&) const = default;
};

struct TarvoURI {
  std::string Scheme = {};
  std::string Authority = {};
  TarvoURIPath Path = {};
  std::optional<QueryMap> Query = {};

  // Each operation behaves as the one of the same name of the current
  // generation's TarvoURI.
  TarvoURI Copy() const;
  std::string ToCanonical() const;
  Result<std::string> ToLocal() const;
  Status IsValid() const;
  bool Match(const TarvoURI& b) const;
  bool CouldFit(const TarvoURI& b) const;
  bool Glob(const TarvoURI& pattern) const;
  bool GlobTopic(std::string_view pattern) const;
  bool GlobCanonical(std::string_view pattern) const;
  bool GlobQuery(const TarvoURI& pattern) const;
  bool LeafTopicCouldExist(const TarvoURI& b) const;
};

// IsValid for a URI that may be absent: null fails with "uri is a nil pointer".
Status IsValid(const TarvoURI* uri);

// Glob matching through this generation's own process-wide cache; the five
// separators "/", ".", ":", "?", "&". Safe to call from any thread.
bool GlobStrings(std::string_view pattern, std::string_view text);

// The JSON form, the same as the current generation's (uri_json.h has the
// nlohmann to_json/from_json).
std::string ToJSON(const TarvoURI& uri);
Result<TarvoURI> FromJSON(std::string_view json);

// The builder interface of this generation, in its slot order.
class TarvoURIBuilder {
 public:
  virtual ~TarvoURIBuilder() = default;

  virtual Result<TarvoURI> FromCanonical(std::string_view text) const = 0;
  virtual Result<TarvoURI> FromLocal(std::string_view text) const = 0;
  virtual Result<TarvoURI> FromTopic(std::string_view text) const = 0;
  virtual void SetDefaultAuthority(std::string_view authority) = 0;
  virtual void SetDefaultCallsign(std::string_view callsign) = 0;
  virtual void SetDefaultComponent(std::string_view component) = 0;
  virtual void SetDefaultProject(std::string_view project) = 0;
  virtual void SetDefaultScheme(std::string_view scheme) = 0;
  virtual void SetDefaultSubsystem(std::string_view subsystem) = 0;
};

// The builder of this generation: six default texts, each empty unless set.
class tarvoURIBuilder final : public TarvoURIBuilder {
 public:
  tarvoURIBuilder() = default;
  explicit tarvoURIBuilder(tarvo::types::TarvoURIBuilderDefaults defaults) : defaults_(std::move(defaults)) {}

  Result<TarvoURI> FromCanonical(std::string_view text) const override;
  Result<TarvoURI> FromLocal(std::string_view text) const override;
  Result<TarvoURI> FromTopic(std::string_view text) const override;
  void SetDefaultAuthority(std::string_view authority) override { defaults_.Authority = authority; }
  void SetDefaultCallsign(std::string_view callsign) override { defaults_.Callsign = callsign; }
  void SetDefaultComponent(std::string_view component) override { defaults_.Component = component; }
  void SetDefaultProject(std::string_view project) override { defaults_.Project = project; }
  void SetDefaultScheme(std::string_view scheme) override { defaults_.Scheme = scheme; }
  void SetDefaultSubsystem(std::string_view subsystem) override { defaults_.Subsystem = subsystem; }

  // Outside the interface, as the current generation's operations of the same
  // names.
  void SetFromURIMask(const TarvoURI& mask);
  bool IsLocal(const TarvoURI& uri) const;
  TarvoURI Fill(const TarvoURI& uri) const;
  bool CouldFit(const TarvoURI& uri) const;
  tarvoURIBuilder Copy() const { return *this; }

 private:
  tarvo::types::TarvoURIBuilderDefaults defaults_;
};

// The process-wide builder of this generation; its defaults are all empty and
// stay so (work on a Copy for other defaults).
const tarvoURIBuilder& URIBuilder();

}  // namespace tarvo::types::v1
