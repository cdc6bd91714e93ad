// The "cameras" section of the DJI component's settings, the live-stream
// credentials and the stream push URLs.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/url/url.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/cameras/streams.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::cameras {

namespace {

// Every leading and trailing "/" removed.
std::string Trim(std::string s) {
  // Only the ends are cut: "/a/b/" becomes "a/b" and "a//b" stays as it is. A text of nothing but
  // "/" has no first character to keep and has to leave early, since substr at npos throws.
  const auto first = s.find_first_not_of('/');
  if (first == std::string::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of('/') - first + 1);
}

// A namespace or stream name is one or more path segments: a query or
// fragment mark, white space or a control character would change what the
// rest of the URL says.
bool SafePathText(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would count as
    // less than 0x20; the cast lets them pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == ' ' || u < 0x20 || u == 0x7F) {
      return false;
    }
  }
  // The empty text gets here as well; whether it is allowed is for PathText to decide.
  return true;
}

// Null when the settings are no object, or when "cameras" is missing or no object; callers treat
// these alike, as no section. The pointer goes into the settings passed in and is valid no longer
// than they are.
const nlohmann::json* Section(const nlohmann::json& settings) {
  if (!settings.is_object()) {
    return nullptr;
  }
  auto it = settings.find("cameras");
  if (it == settings.end() || !it->is_object()) {
    return nullptr;
  }
  return &*it;
}

// Null means the key is absent. A key with the JSON value null gives a pointer to that value, so
// the type still has to be checked.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The order counts: the pointer is tested before it is used, and the type before get_ref, which
// throws for anything but a string.
bool NonEmptyText(const nlohmann::json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The path of a URL cleaned as path joining does: empty segments dropped,
// "." and ".." resolved, no trailing "/".
std::string CleanPath(std::string_view path) {
  // The segments are views into path, joined into a new string before the function returns. For
  // "/live//a/../b/" the empty segments are dropped, ".." takes back "a", and "/live/b" is left.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Equality is included so that the piece behind a final "/" is looked at too; it is empty and
  // dropped. With no further "/" j becomes the size, i one more, and the loop ends before substr
  // could throw.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing before it is ignored, so "/../a" gives "/a" and the path does not
      // climb above the root.
      if (!out.empty()) {
        out.pop_back();
      }
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string joined;
  for (const auto& seg : out) {
    joined += "/";
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

// The counterpart of StreamProtocolFromName; also the form that log lines and the JSON of Config
// show.
std::string Name(StreamProtocol p) {
  switch (p) {
    case StreamProtocol::kRtmp:
      return "rtmp";
    case StreamProtocol::kWebRtc:
      return "webrtc";
    default:
      return "unknown";
  }
}

// Goes before an endpoint that names no scheme. WebRTC gets "http" because its streams are set up
// over HTTP, at the "/whip" address that Urls builds. Whoever wants "https" has to write it in the
// endpoint.
std::string UrlPrefix(StreamProtocol p) {
  switch (p) {
    case StreamProtocol::kRtmp:
      return "rtmp";
    case StreamProtocol::kWebRtc:
      return "http";
    default:
      return "unknown";
  }
}

// The numbers do not run on from each other, so they cannot be computed from a position. An
// unknown protocol has none and gives an error.
Result<std::int64_t> Code(StreamProtocol p) {
  switch (p) {
    case StreamProtocol::kRtmp:
      return 1;
    case StreamProtocol::kWebRtc:
      return 4;
    default:
      return Fail("unknown stream protocol");
  }
}

// Exact and case-sensitive: "RTMP" is kUnknown.
StreamProtocol StreamProtocolFromName(const std::string& name) {
  if (name == "rtmp") {
    return StreamProtocol::kRtmp;
  }
  if (name == "webrtc") {
    return StreamProtocol::kWebRtc;
  }
  return StreamProtocol::kUnknown;
}

// Compares only the beginning, so "rtmps" counts as RTMP and "https" as WebRTC. The empty prefix
// of an endpoint without a scheme gives kUnknown, which leaves the choice to the caller.
StreamProtocol StreamProtocolFromUrlPrefix(const std::string& prefix) {
  if (prefix.size() < 4) {
    return StreamProtocol::kUnknown;
  }
  if (prefix.rfind("rtmp", 0) == 0) {
    return StreamProtocol::kRtmp;
  }
  if (prefix.rfind("http", 0) == 0) {
    return StreamProtocol::kWebRtc;
  }
  return StreamProtocol::kUnknown;
}

// Empty both for "host/live" and for "://host". parseStreamUrlParameters takes an empty result as
// the sign that it has to add a scheme.
std::string getPrefixFromUrl(const std::string& url) {
  const auto at = url.find("://");
  if (at == std::string::npos || at == 0) {
    return {};
  }
  return url.substr(0, at);
}

// Project "proj" and callsign "robot-1" give "proj/robot-1", two path segments ahead of the stream
// name.
std::string defaultStreamNamespace(shared::Component& cmpt) {
  return cmpt.GetProjectID() + "/" + cmpt.GetCallsign();
}

namespace {

using settings::LogText;
using logging::Severity;

// A text of the section that names path segments (without a query or
// fragment mark; the empty one only where `empty` allows it), its leading
// and trailing "/" removed; any other value keeps the one there is.
template <class C>
settings::ValueSetting<C, std::string> PathText(const char* key, std::string C::*member, bool empty) {
  // The parser answers with no value for success or with the reason for a refusal, and in that
  // case leaves out untouched. It captures `empty` by value because the specs that hold it are
  // static and outlive this call.
  return settings::Value<C, std::string>(
             key, member,
             [empty](const nlohmann::json& v, std::string& out) -> std::optional<std::string> {
               // The type is tested first, as get_ref throws for anything that is not a string.
               if (!v.is_string() || (!empty && v.get_ref<const std::string&>().empty()) ||
                   !SafePathText(v.get_ref<const std::string&>())) {
                 return "not a text of path segments";
               }
               out = Trim(v.get<std::string>());
               return std::nullopt;
             })
      .Shape(schema::JsonString());
}

// Built at the first call and kept for the rest of the run, so the reference may be handed to
// other specs, as StreamSpec does.
const settings::Spec<streamNames>& NamesSpec() {
  auto name = [](const char* key, std::string streamNames::*member) {
    const LogText line{
        Severity::kInfo,
        fmt::format("invalid/missing '{}' specified in agent settings under `streamNames`; using defaults", key), ""};
    // The fallback is read from a default-made streamNames, so each default name is written down
    // in the struct alone and a change there is followed here.
    return PathText(key, member, false).Default(streamNames{}.*member).LogRejected(line).LogKept(key);
  };
  static const settings::Spec<streamNames> spec{
      name("payload", &streamNames::payload).Describe("The payload camera's stream name."),
      name("fpv", &streamNames::fpv).Describe("The aircraft's forward camera's stream name."),
      name("dock", &streamNames::dock).Describe("The dock camera's stream name."),
  };
  return spec;
}

// Where the streams go and how; the protocol, when not given, is guessed
// from the endpoint before the rest is read.
const settings::Spec<streamUrlsParameters>& ServerSpec() {
  // There is no media server unless the settings name one: the stream's
  // credentials travel in its URL.
  static const LogText no_endpoint{Severity::kWarn, std::string(ErrNoStreamEndpoint.name()) + "; live streams are off",
                                   ""};
  // Only an info line, since a default namespace takes over; a missing endpoint warns because
  // nothing can replace it.
  static const LogText no_namespace{
      Severity::kInfo, "invalid/missing 'streamNamespace' specified in agent settings; using default", ""};
  // The parameters this is decoded onto already hold the default namespace, so a refused value
  // leaves that one in place. The namespace, unlike the stream names, may be empty: the names then
  // follow directly on the endpoint's path.
  static const settings::Spec<streamUrlsParameters> spec{
      PathText("streamNamespace", &streamUrlsParameters::namespace_, true)
          .Describe("The path before the stream names; the project and the callsign by default.")
          .LogRejected(no_namespace)
          .LogKept("streamNamespace"),
      settings::Value<streamUrlsParameters, std::string>(
          "streamEndpoint", &streamUrlsParameters::endpoint,
          [](const nlohmann::json& v, std::string& out) -> std::optional<std::string> {
            if (!NonEmptyText(&v)) {
              return "not a text";
            }
            out = Trim(v.get<std::string>());
            return std::nullopt;
          })
          .Shape(schema::JsonString())
          .Describe("The media server's URL; none turns live streams off.")
          .LogRejected(no_endpoint),
      settings::Value<streamUrlsParameters, StreamProtocol>(
          "streamProtocol", &streamUrlsParameters::protocol,
          [](const nlohmann::json& v, StreamProtocol& out) -> std::optional<std::string> {
            // A missing, empty or non-text protocol leads to the guess in
            // parseStreamUrlParameters, which logs its choice.
            if (!NonEmptyText(&v)) {
              return "not a text";
            }
            out = StreamProtocolFromName(v.get<std::string>());
            return std::nullopt;
          })
          .Shape(schema::JsonString())
          .Describe("\"rtmp\" or \"webrtc\"; guessed from the endpoint by default.")
          .OnMissing(settings::Policy::kSilent)
          .Unlogged(),  // the guess says what it took
  };
  return spec;
}

// The part of the section that the endpoint and the protocol do not depend on. An empty token does
// not pass the minimum length of 1; one that is accepted takes the place of user and password when
// Urls builds the query.
const settings::Spec<streamUrlsParameters>& StreamSpec() {
  static const LogText no_auth{Severity::kInfo, "invalid/missing 'streamAuth' specified in agent settings; using default",
                               ""};
  static const LogText no_names{Severity::kInfo,
                                "invalid/missing 'streamNames' specified in agent settings; using defaults", ""};
  static const settings::Spec<streamUrlsParameters> spec{
      settings::String("streamAuth", &streamUrlsParameters::auth)
          .MinLength(1)
          .Describe("The media server's token, in place of the credentials.")
          .LogRejected(no_auth)
          .LogKept("streamAuth"),
      settings::Object("streamNames", &streamUrlsParameters::names, NamesSpec())
          .Describe("The stream name of each camera.")
          .LogRejected(no_names),
  };
  return spec;
}

}  // namespace

// Works in stages that build on each other: the default namespace, the server's fields, the
// protocol, the endpoint's scheme, and last the token and the names. There is no error result: a
// setting that is refused leaves the value already there. An empty endpoint in the result means no
// streams. User and password are not filled in here; Configure adds them before it calls Urls.
streamUrlsParameters parseStreamUrlParameters(shared::Component& cmpt, const nlohmann::json& settings) {
  streamUrlsParameters p;
  // Set before decoding, because a refused or missing namespace keeps what is already in p.
  p.namespace_ = defaultStreamNamespace(cmpt);
  const logging::Logger log = cmpt.GetLogger("cameras");
  const nlohmann::json* section = Section(settings);
  if (section == nullptr) {
    log.warn(std::string(ErrNoStreamEndpoint.name()) + "; live streams are off");
    return p;
  }

  auto server = ServerSpec().DecodeOnto(*section, std::move(p), log);
  // p was moved into the decoder, so it has to be filled again before anything below reads it.
  p = std::move(server.value);
  if (!server.given("streamProtocol")) {
    const StreamProtocol guess = StreamProtocolFromUrlPrefix(getPrefixFromUrl(p.endpoint));
    if (guess != StreamProtocol::kUnknown) {
      p.protocol = guess;
      log.debug("invalid/missing 'streamProtocol' specified in agent settings; guessing from stream endpoint",
                {{"streamProtocol", Name(guess)}});
    } else {
      p.protocol = StreamProtocol::kRtmp;
      log.info("invalid/missing 'streamProtocol' specified in agent settings; using default",
               {{"streamProtocol", "rtmp"}});
    }
  }
  if (!p.endpoint.empty() && getPrefixFromUrl(p.endpoint).empty()) {
    std::string rest = p.endpoint;
    if (rest.rfind("://", 0) == 0) {
      rest = rest.substr(3);
    }
    p.endpoint = UrlPrefix(p.protocol) + "://" + rest;
    log.debug("stream endpoint missing protocol; prepending protocol", {{"streamEndpoint", p.endpoint}});
  }
  // Decoded onto the settled endpoint and protocol, which this spec has no keys for and therefore
  // leaves alone.
  return StreamSpec().DecodeOnto(*section, std::move(p), log).value;
}

// The three URLs share base, path and query and differ only in the stream name. An empty endpoint
// is a success with empty URLs, which is how live streams are off; an endpoint that cannot be
// parsed is an error.
Result<StreamUrls> streamUrlsParameters::Urls() const {
  if (endpoint.empty()) {
    return StreamUrls{};
  }
  auto parsed = url::Parse(endpoint);
  // The parsed form only serves as a check. The pieces are cut from the endpoint's own text below,
  // and that relies on the scheme and host found here.
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
    // When parsing succeeded there is no error to pass on, so the missing scheme or host gets a
    // text of its own.
    Error cause = parsed ? Error("endpoint has no scheme or host") : std::move(parsed.error());
    return Fail(std::move(cause), "failed to build stream URL for payload camera");
  }
  // The endpoint's path as written, up to its query or fragment.
  const std::size_t authority = endpoint.find("://") + 3;
  std::size_t path_at = endpoint.find_first_of("/?#", authority);
  std::string path;
  if (path_at != std::string::npos && endpoint[path_at] == '/') {
    // Without a query or fragment the search gives npos; the length is then far too large and
    // substr cuts it at the end of the text.
    path = endpoint.substr(path_at, endpoint.find_first_of("?#", path_at) - path_at);
  } else if (path_at == std::string::npos) {
    path_at = endpoint.size();
  }
  const std::string base = endpoint.substr(0, path_at);

  std::string query;
  // A token excludes the credentials: when there is one, user and password do not appear in the
  // URL.
  if (!auth.empty()) {
    query = "auth=" + url::QueryEscape(auth);
  } else {
    if (!user.empty()) {
      query = "user=" + url::QueryEscape(user);
    }
    if (!password.empty()) {
      // The "&" is needed only behind a user. "u" and "p" give "user=u&pass=p", a password alone
      // gives "pass=p".
      if (!query.empty()) {
        query += '&';
      }
      query += "pass=";
      query += url::QueryEscape(password);
    }
  }
  // Empty parts leave doubled slashes, which CleanPath removes, so no case needs its own joining.
  // Path "/live", namespace "proj/robot-1" and name "dock" give "/live/proj/robot-1/dock",
  // followed by "/whip" for WebRTC. The query is added after the cleaning, which would otherwise
  // treat a "/" inside it as a path separator.
  auto build = [&](const std::string& name) {
    std::string joined = path + "/" + namespace_ + "/" + name;
    if (protocol == StreamProtocol::kWebRtc) {
      joined += "/whip";
    }
    std::string out = base + CleanPath(joined);
    if (!query.empty()) {
      out += "?" + query;
    }
    return out;
  };
  return StreamUrls{.Payload = build(names.payload), .Fpv = build(names.fpv), .Dock = build(names.dock)};
}

namespace {

// An unset value becomes null, so the JSON keeps "not given" apart from false and from lens 0.
nlohmann::json OptionalJson(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

// Configure writes this form to the log, and the stream URLs carry the token or the password in
// their query. They therefore pass through MaskStreamUrl, as must any URL field added here.
void to_json(nlohmann::json& j, const Config& c) {
  j = {{"StreamProtocol", Name(c.StreamProtocol)},
       {"StreamUrls",
        {{"Payload", MaskStreamUrl(c.StreamUrls.Payload)},
         {"Fpv", MaskStreamUrl(c.StreamUrls.Fpv)},
         {"Dock", MaskStreamUrl(c.StreamUrls.Dock)}}},
       {"StreamEnabledOverrides",
        {{"Payload", OptionalJson(c.StreamEnabledOverrides.Payload)},
         {"Fpv", OptionalJson(c.StreamEnabledOverrides.Fpv)},
         {"Dock", OptionalJson(c.StreamEnabledOverrides.Dock)}}},
       {"PhotoLenses", c.PhotoLenses},
       {"VideoLenses", c.VideoLenses},
       {"StreamLenses",
        {{"Payload", OptionalJson(c.StreamLenses.Payload)},
         {"Fpv", OptionalJson(c.StreamLenses.Fpv)},
         {"Dock", OptionalJson(c.StreamLenses.Dock)}}}};
}

// Takes any JSON number and cuts the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. Whether
// the result is a lens the enum names is not checked here.
Result<Lens> parseLense(const nlohmann::json& v) {
  if (!v.is_number()) {
    return Fail("element in slice has invalid type; expected float64, got {}", v.type_name());
  }
  const double d = v.get<double>();
  // Far outside any lens: refused rather than cut into an undefined integer.
  if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) {
    return Fail("lens value {} is out of range", d);
  }
  // The limit above is less than 2^63, about 9.22e18, so the conversion to a 64-bit integer is
  // defined.
  return static_cast<Lens>(static_cast<std::int64_t>(std::trunc(d)));
}

// All or nothing: [1, "x", 3] fails at "x" and the 1 already read is not returned. An empty list
// is a success with no lenses.
Result<std::vector<Lens>> parseLensesSlice(const nlohmann::json& list) {
  std::vector<Lens> out;
  for (const auto& item : list) {
    auto lens = parseLense(item);
    if (!lens) {
      return Fail(std::move(lens.error()));
    }
    out.push_back(*lens);
  }
  return out;
}

// Reads the "rtmp" credentials and passes user and password from the settings along as defaults. A
// successful result holds a pointer that is not null, so callers need not test it again.
Result<std::shared_ptr<config::helpers::Credentials>> GetCredentials(const Context& ctx, shared::Component& cmpt,
                                                                    const nlohmann::json& settings) {
  const logging::Logger log = cmpt.GetLogger("cameras");
  std::vector<config::helpers::CredentialsOption> opts;
  if (const nlohmann::json* section = Section(settings)) {
    const nlohmann::json* user = Member(*section, "streamUser");
    const nlohmann::json* pass = Member(*section, "streamPass");
    // Both have to be non-empty texts; a user without a password, or the reverse, is not taken
    // over.
    if (NonEmptyText(user) && NonEmptyText(pass)) {
      log.warn(
          "'streamUser' and 'streamPass' fields in 'cameras' settings are deprecated and will be removed in a future "
          "release; please use the credentials config group instead");
      opts.push_back(config::helpers::WithDefaults({.ID = user->get<std::string>(), .Key = pass->get<std::string>()}));
    } else if (NonEmptyText(Member(*section, "auth"))) {
      log.warn("'auth' field in 'cameras' settings. Setting empty defaults for credentials");
      opts.push_back(config::helpers::WithDefaults({}));
    }
  }
  auto read = config::helpers::ReadCredentials(ctx, "rtmp", std::move(opts));
  if (!read.status) {
    return Fail(read.status.error(), "failed to read rtmp credentials");
  }
  // A good status alone does not prove that there are credentials, so the null pointer is turned
  // into an error here.
  if (!read.credentials) {
    return Fail(Error("no credentials"), "failed to read rtmp credentials");
  }
  return read.credentials;
}

namespace {

// Every kind of value but missing ones: the line of an unusable one with its
// reason, whatever was given.
template <class B>
B& WithReason(B& setting, const settings::LogText& line, const char* reason_field) {
  // One call per kind, because the line is registered for a single kind at a time. A kind added to
  // ValueKind has to be added here as well to be logged with its reason.
  for (const settings::ValueKind kind :
       {settings::ValueKind::kNull, settings::ValueKind::kBool, settings::ValueKind::kNumber,
        settings::ValueKind::kString, settings::ValueKind::kArray, settings::ValueKind::kObject}) {
    setting.LogInvalidWhen(kind, line, reason_field);
  }
  return setting;
}

// Each camera has three states: true, false, and unset, which leaves the platform's wish in force.
// That is why the members are optional and a missing key is passed over in silence.
const settings::Spec<StreamEnabledOverrides>& OverridesSpec() {
  auto slot = [](const char* key, std::optional<bool> StreamEnabledOverrides::*member) {
    return settings::Value<StreamEnabledOverrides, std::optional<bool>>(
               key, member,
               [](const nlohmann::json& v, std::optional<bool>& out) -> std::optional<std::string> {
                 // Nothing is converted: 1 or "true" is refused with a warning and the override
                 // stays as it was.
                 if (!v.is_boolean()) {
                   return "not a boolean";
                 }
                 out = v.get<bool>();
                 return std::nullopt;
               })
        .Shape(schema::JsonBool())
        .OnMissing(settings::Policy::kSilent)
        .NullIsAValue()
        .LogInvalid({logging::Severity::kWarn,
                     fmt::format("invalid value type for '{}' specified in agent settings under "
                                 "'streamEnabledOverrides'; expected bool; ignoring",
                                 key),
                     ""});
  };
  static const settings::Spec<StreamEnabledOverrides> spec{
      slot("payload", &StreamEnabledOverrides::Payload),
      slot("fpv", &StreamEnabledOverrides::Fpv),
      slot("dock", &StreamEnabledOverrides::Dock),
  };
  return spec;
}

const settings::Spec<StreamLenses>& StreamLensesSpec() {
  auto slot = [](const char* key, std::optional<Lens> StreamLenses::*member) {
    auto setting =
        settings::Value<StreamLenses, std::optional<Lens>>(
            key, member,
            [](const nlohmann::json& v, std::optional<Lens>& out) -> std::optional<std::string> {
              // The reason of parseLense is handed on and ends up in the log's "err" field: for a
              // lens written as text it reads "expected float64, got string".
              auto lens = parseLense(v);
              if (!lens) {
                return std::string(lens.error().what());
              }
              out = *lens;
              return std::nullopt;
            })
            .Shape(schema::JsonNum())
            .OnMissing(settings::Policy::kSilent)
            .NullIsAValue();
    // Called on a named setting, since WithReason takes a reference to one it can change. A
    // missing lens stays silent, because the helper covers only values that were given.
    WithReason(setting,
               {logging::Severity::kWarn,
                fmt::format("invalid value for '{}' specified in agent settings under 'streamLenses'; ignoring", key),
                ""},
               "err");
    return setting;
  };
  static const settings::Spec<StreamLenses> spec{
      slot("payload", &StreamLenses::Payload),
      slot("fpv", &StreamLenses::Fpv),
      slot("dock", &StreamLenses::Dock),
  };
  return spec;
}

// A list of lenses: any value but a list reads as none, a list with a value
// that is no lens is refused whole.
settings::ValueSetting<Config, std::vector<Lens>> Lenses(const char* key, std::vector<Lens> Config::*member) {
  // Two lines for two situations: a value that is no list is traced as if nothing were specified,
  // while a list with an unusable element gets a warning with the reason.
  const settings::LogText none{logging::Severity::kTrace, fmt::format("no '{}' specified in agent settings", key), ""};
  auto setting =
      settings::Value<Config, std::vector<Lens>>(
          key, member,
          [](const nlohmann::json& v, std::vector<Lens>& out) -> std::optional<std::string> {
            if (!v.is_array()) {
              return "not a list";
            }
            auto lenses = parseLensesSlice(v);
            if (!lenses) {
              return std::string(lenses.error().what());
            }
            // Assigned only after the whole list was read, so a refused list leaves the previous
            // value complete.
            out = std::move(*lenses);
            return std::nullopt;
          })
          .Shape(schema::JsonArray<std::int64_t>())
          .LogRejected(none)
          .LogInvalidWhen(settings::ValueKind::kArray,
                          {logging::Severity::kWarn, fmt::format("invalid '{}' specified in agent settings; ignoring", key),
                           ""},
                          "err");
  return setting;
}

// Covers the keys of the "cameras" section that have nothing to do with the stream URLs;
// parseStreamUrlParameters reads the others from the same section.
const settings::Spec<Config>& CamerasSpec() {
  static const settings::Spec<Config> spec{
      settings::Object("streamEnabledOverrides", &Config::StreamEnabledOverrides, OverridesSpec())
          .Describe("Whether each camera's stream is on, in place of what the platform asks.")
          .NullIsAValue()
          .LogMissing({logging::Severity::kTrace, "no 'streamEnabledOverrides' specified in agent settings", ""})
          .LogInvalid({logging::Severity::kWarn,
                       "invalid value type for 'streamEnabledOverrides' specified in agent settings; ignoring", ""}),
      Lenses("photoLenses", &Config::PhotoLenses).Describe("The lenses photos are taken with."),
      Lenses("videoLenses", &Config::VideoLenses).Describe("The lenses videos are recorded with."),
      settings::Object("streamLenses", &Config::StreamLenses, StreamLensesSpec())
          .Describe("The lens each camera's stream shows.")
          .OnMissing(settings::Policy::kSilent)
          .NullIsAValue()
          .LogInvalid({logging::Severity::kWarn,
                       "invalid value type for 'streamLenses' specified in agent settings; ignoring", ""}),
  };
  return spec;
}

}  // namespace

// Only unpacks the credentials; the overload below does the work and can also be called with plain
// texts.
Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings,
                         const config::helpers::Credentials& creds) {
  return Configure(cmpt, settings, creds.ID(), creds.Key());
}

// Fails only when the stream URLs cannot be built from the endpoint. Other settings that cannot be
// used are logged or passed over and keep their defaults.
Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings, const std::string& user,
                         const std::string& password) {
  const logging::Logger log = cmpt.GetLogger("cameras");
  Config cfg;
  streamUrlsParameters params = parseStreamUrlParameters(cmpt, settings);
  // User and password have to be in place before Urls runs, because they become part of each URL's
  // query.
  params.user = user;
  params.password = password;
  cfg.StreamProtocol = params.protocol;
  auto urls = params.Urls();
  if (!urls) {
    return Fail(std::move(urls.error()));
  }
  cfg.StreamUrls = std::move(*urls);

  const nlohmann::json* section = Section(settings);
  // Tested after the URLs on purpose: without a section the configuration still has its protocol
  // and, for want of an endpoint, empty URLs.
  if (section == nullptr) {
    log.info("no 'cameras' settings specified in agent settings; using default",
             {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
    return cfg;
  }

  // cfg goes in with protocol and URLs already set. CamerasSpec has no keys for these two, so they
  // come back unchanged with the lenses and overrides added.
  cfg = CamerasSpec().DecodeOnto(*section, std::move(cfg), log).value;

  log.trace("parsed cameras configuration", {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
  return cfg;
}

}  // namespace tarvo::dji::cameras
