/*
 * Publishes one media track to a WHIP server over WebRTC and blocks until the session ends.
 * Client::Start builds a Session, whose Setup asks the server for ICE servers and prepares the
 * peer connection, and whose Run posts the offer, applies the answer and waits for a close or a
 * cancellation. Local ICE candidates travel from the connection's callback through a channel to a
 * task that PATCHes them to the session resource, which is known only once the offer is accepted.
 * Teardown stops that task, closes the connection and DELETEs the resource. The free functions
 * handle the wire formats: Link headers, URL references and SDP fragments.
 */
#include "internal/components/int/whip-sender/client.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"
#include "internal/shared/http/helper.h"

namespace tarvo::kinds::whip_sender {

// Run returns this when the connection closes or fails while the caller's context is still live,
// so callers can tell a lost session from one they cancelled.
const ErrorKind ErrUnexpectedDisconnection("unexpected disconnection from server");

namespace {

using namespace std::chrono_literals;

constexpr logging::Level kErrorLevel = 2;
constexpr logging::Level kWarnLevel = 3;
constexpr logging::Level kDebugLevel = 5;
// Bounds each DELETE on its own: the one for a stale session, the one for the probe's session and
// the final one.
constexpr auto kDeleteTimeout = 2s;
constexpr auto kSenderReportInterval = 1s;

// Groups are the URL, the whole optional credential part, the username and the credential. The
// lazy username runs on to the text `"; credential="`, so an escaped quote inside it does not end
// it. When the credential part does not match in full, the link still matches, with those groups
// empty.
const RE2& LinkPattern() {
  static const RE2 pattern(R"re(^<(.+?)>; rel="ice-server"(; username="(.+?)"; credential="(.+?)"; credential-type="password")?)re");
  return pattern;
}

// The inside of a JSON string, decoded; nothing when it does not decode.
std::optional<std::string> UnquoteJSON(const std::string& inside) {
  // Putting the quotes back makes the text a JSON string, so the parser resolves the escapes: a\"b
  // becomes a"b.
  auto value = canonical_json::Parse("\"" + inside + "\"");
  if (value && value->is_string()) {
    return value->get<std::string>();
  }
  return std::nullopt;
}

std::string Trim(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == c) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Accepts both CRLF and bare LF line ends and drops empty lines, so the parser in
// ICEFragmentMarshal sees neither.
std::vector<std::string> Lines(std::string_view sdp) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(sdp)};
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

// The address field of a candidate attribute.
std::string CandidateAddress(const std::string& candidate) {
  std::istringstream in(candidate);
  std::string part;
  // The loop body is empty because the extraction does the work: the fifth field follows
  // foundation, component, transport and priority.
  for (int i = 0; i < 5 && in >> part; ++i) {
  }
  return part;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last output segment with its slash. With no slash left the output is emptied, so
      // surplus ".." segments cannot climb above the root.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash belongs to the segment being moved, so the search for the next one starts
      // after it; otherwise nothing would be consumed and the loop would not end.
      const std::size_t start = in.front() == '/' ? 1 : 0;
      const std::size_t next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// The five components of a URI reference, raw (RFC 3986 appendix B).
struct Parts {
  // An absent component differs from an empty one: "x?" has an empty query and "x" has none, and
  // Join writes the "?" back only for the first.
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

Parts Split(std::string_view ref) {
  Parts p;
  const auto colon = ref.find(':');
  const auto stop = ref.find_first_of("/?#");
  // A colon ends a scheme only if it comes before any "/", "?" or "#", so "/a:b" is a plain path.
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    p.scheme = std::string(ref.substr(0, colon));
    ref.remove_prefix(colon + 1);
  }
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    const auto end = ref.find_first_of("/?#");
    p.authority = std::string(ref.substr(0, end));
    ref.remove_prefix(end == std::string_view::npos ? ref.size() : end);
  }
  // The fragment is cut before the query because it may itself hold a "?": "a?b#c?d" splits into
  // path "a", query "b" and fragment "c?d".
  const auto hash = ref.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  const auto q = ref.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(ref.substr(q + 1));
    ref = ref.substr(0, q);
  }
  p.path = std::string(ref);
  return p;
}

// The inverse of Split. The text is put back raw, without percent-encoding or decoding, so what
// the server sent reaches the request unchanged apart from the resolution itself.
std::string Join(const Parts& p) {
  std::string out;
  if (p.scheme) {
    out += *p.scheme + ":";
  }
  if (p.authority) {
    out += "//" + *p.authority;
  }
  out += p.path;
  if (p.query) {
    out += "?" + *p.query;
  }
  if (p.fragment) {
    out += "#" + *p.fragment;
  }
  return out;
}

// A response handler that accepts every status.
Status AcceptAny(http::Response&) { return Ok(); }

std::shared_ptr<http::RequestBody> Body(std::string text) { return std::make_shared<http::StringReader>(std::move(text)); }

// Lists only the URLs, which keeps the servers' usernames and credentials out of the debug log.
std::string ServerURLs(const std::vector<webrtc::ICEServer>& servers) {
  std::string out;
  for (const auto& s : servers) {
    for (const auto& u : s.URLs) {
      out += (out.empty() ? "" : ",") + u;
    }
  }
  return out;
}

}  // namespace

// A code outside the table gives the bare number: 201 becomes "201 Created", 418 just "418".
std::string StatusText(int code) {
  static const std::map<int, const char*> kReasons = {
      {200, "OK"},          {201, "Created"},           {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},   {405, "Method Not Allowed"}, {409, "Conflict"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code) : fmt::format("{} {}", code, it->second);
}

ClientOption WithAuth(std::shared_ptr<auth::Auther> auther) {
  return [auther](Client& c) { c.auther_ = auther; };
}

// The configurator is stored on the client and runs in each session's Setup, just before the peer
// connection is built.
ClientOption WithSettingEngineConfigurator(SettingEngineConfigurator configurator) {
  return [configurator](Client& c) { c.configurator_ = configurator; };
}

std::shared_ptr<Client> NewClient(std::string domain, std::vector<ClientOption> options) {
  auto client = std::make_shared<Client>(std::move(domain));
  // Options run in the order given, so the later of two that set the same field wins.
  for (const auto& option : options) {
    option(*client);
  }
  return client;
}

// Leaves exactly one slash at the join: a domain ending in "/" and the output "/a/b/" give the
// domain followed by "/a/b". Slashes inside the output stay.
std::string Client::Endpoint(std::string_view output) const {
  std::string base = domain_;
  if (base.ends_with('/')) {
    base.pop_back();
  }
  return base + "/" + Trim(output, '/');
}

// Turns each value into one ICE server, in order. A single value that does not match fails the
// whole call, so callers never get a partial list.
Result<std::vector<webrtc::ICEServer>> LinkHeaderUnmarshal(const std::vector<std::string>& values) {
  std::vector<webrtc::ICEServer> out;
  for (const auto& value : values) {
    std::string url;
    std::string whole;
    std::string user;
    std::string credential;
    if (!RE2::PartialMatch(value, LinkPattern(), &url, &whole, &user, &credential)) {
      return Fail("invalid link header: '{}'", value);
    }
    webrtc::ICEServer server;
    server.URLs = {url};
    // An unset optional group arrives as an empty string, so a link without credentials keeps the
    // server's default ones. Text that does not decode as JSON becomes empty instead of failing
    // the link.
    if (!user.empty()) {
      server.Username = UnquoteJSON(user).value_or("");
      server.Credential = credential.empty() ? "" : UnquoteJSON(credential).value_or("");
    }
    out.push_back(std::move(server));
  }
  return out;
}

// Resolves a reference by the rules of RFC 3986 section 5.2.2, on the raw text. The more the
// reference names, the less comes from the base: its own scheme replaces everything, its own
// authority all but the scheme.
Result<std::string> ResolveReference(std::string_view base_text, std::string_view reference) {
  Parts r = Split(reference);
  Parts b = Split(base_text);
  if (!b.scheme) {
    return Fail("the base URL {} is not absolute", base_text);
  }
  Parts t;
  if (r.scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.query = r.query;
    } else {
      // An empty path keeps the base's path as it is, and the base's query too unless the
      // reference brings its own.
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.starts_with('/')) {
          t.path = RemoveDotSegments(r.path);
        } else {
          std::string merged;
          // A base with a host but no path has no slash to merge at, so one is supplied; without
          // it the host and the first segment would run together.
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            // The reference replaces whatever follows the base's last slash: base path "/whip/cam"
            // with "s/7" gives "/whip/s/7". A base path without any slash is replaced entirely.
            const auto slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = RemoveDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference alone; the base's is dropped in every branch.
  t.fragment = r.fragment;
  return Join(t);
}

namespace {

// Scheme, host and port of an absolute URL, the port filled in from the
// scheme when the URL names none.
std::optional<std::tuple<std::string, std::string, std::string>> Origin(const url::URL& u) {
  const std::string scheme = strings::ToLower(u.Scheme);
  std::string port = u.Port();
  if (port.empty()) {
    // Filling in the default makes an https URL with port 443 and one with no port compare equal.
    // Other schemes keep an empty port.
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }
  if (scheme.empty() || u.Hostname().empty()) {
    return std::nullopt;
  }
  return std::make_tuple(scheme, strings::ToLower(u.Hostname()), port);
}

}  // namespace

// Gives the absolute URL of the session resource from the Location header, which may be relative
// to the endpoint. Both users depend on the origin check: ViaPost for the probe's session and
// HandleWhipResponse for the real one.
Result<std::string> ParseResourceURL(std::string_view endpoint, const http::Header& headers) {
  const std::string location = headers.Get("Location").value_or("");
  if (auto parsed = url::Parse(location); !parsed) {
    return Fail(parsed.error(), "unable to get location from WHIP response");
  }
  auto base = url::Parse(endpoint);
  if (!base || base->Scheme.empty()) {
    return Fail(base ? Error("not an absolute URL") : base.error(), "unable to parse endpoint");
  }
  auto resolved = ResolveReference(endpoint, location);
  if (!resolved) {
    return resolved;
  }
  // Every request of a session carries the robot's token, so its resource
  // must be on the server the token was meant for: a Location naming
  // another origin is refused rather than sent the token.
  auto target = url::Parse(*resolved);
  // The endpoint's own origin must exist, since two missing origins would compare equal and let
  // the check pass. The comparison covers scheme, host and port, so the same host over http
  // instead of https is refused too.
  const auto want = Origin(*base);
  if (!target || !want || Origin(*target) != want) {
    return Fail("the session resource {} is not on the origin of the endpoint {}", *resolved, endpoint);
  }
  return resolved;
}

// Builds the body of a trickle ICE PATCH: the ICE credentials from the offer's first media
// section, then the candidates grouped under their media lines. An offer with no media section
// gives an empty string, and then the candidates are not looked at.
Result<std::string> ICEFragmentMarshal(std::string_view offer_sdp, const std::vector<CandidateInit>& candidates) {
  const auto lines = Lines(offer_sdp);
  if (lines.empty() || !lines.front().starts_with("v=")) {
    return Fail("failed to parse the offer: no version line");
  }
  struct Section {
    std::string media_line;
    std::string ufrag;
    std::string pwd;
  };
  std::vector<Section> sections;
  for (const auto& line : lines) {
    if (line.size() < 2 || line[1] != '=') {
      return Fail("failed to parse the offer: bad line \"{}\"", line);
    }
    if (line.starts_with("m=")) {
      // Opens a section; the credential lines that follow belong to the latest one. Those before
      // the first media line are skipped because there is no section to hold them.
      sections.push_back({line.substr(2), "", ""});
    } else if (!sections.empty() && line.starts_with("a=ice-ufrag:")) {
      sections.back().ufrag = line.substr(12);
    } else if (!sections.empty() && line.starts_with("a=ice-pwd:")) {
      sections.back().pwd = line.substr(10);
    }
  }
  if (sections.empty()) {
    return std::string();
  }
  std::map<std::uint16_t, std::vector<std::string>> by_section;
  for (const auto& c : candidates) {
    if (!c.SDPMLineIndex) {
      return Fail("sdpMLineIndex is null");
    }
    // Candidates may come as "a=candidate:...", "candidate:..." or bare. Removing the prefixes in
    // this order brings all three to the bare form, so the "a=candidate:" added below appears
    // once.
    std::string text = c.Candidate;
    if (text.starts_with("a=")) {
      text.erase(0, 2);
    }
    if (text.starts_with("candidate:")) {
      text.erase(0, 10);
    }
    by_section[*c.SDPMLineIndex].push_back(text);
  }
  std::string out = "a=ice-ufrag:" + sections.front().ufrag + "\r\n" + "a=ice-pwd:" + sections.front().pwd + "\r\n";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Sections without candidates are left out. The mid written is the section's position, so a
    // candidate with index 1 goes under the second media line and "a=mid:1". An index past the
    // last section matches nothing and its candidate is not written.
    auto it = by_section.find(static_cast<std::uint16_t>(i));
    if (it == by_section.end()) {
      continue;
    }
    out += "m=" + sections[i].media_line + "\r\n";
    out += fmt::format("a=mid:{}\r\n", i);
    for (const auto& c : it->second) {
      out += "a=candidate:" + c + "\r\n";
    }
  }
  return out;
}

// The fixed SDP that ViaPost sends to learn the ICE servers. It is built once, on first use, and
// belongs to no peer connection; the session it opens on the server is only temporary.
const std::string& ProbeOffer() {
  static const std::string offer = [] {
    std::string s;
    const auto line = [&s](std::string_view l) {
      s += l;
      s += '\n';
    };
    line("v=0");
    line("o=- 1734302196330085372 1731291750 IN IP4 0.0.0.0");
    line("s=-");
    line("t=0 0");
    line("a=msid-semantic:WMS*");
    line("a=fingerprint:sha-256 "
         "3A:9C:51:E0:7B:22:D4:18:6F:A3:0E:95:C7:4B:12:F8:60:DD:2E:81:B9:47:5C:AA:03:6E:F1:38:94:C2:7D:1B");
    line("a=extmap-allow-mixed");
    line("a=group:BUNDLE 0");
    // The payload types are those of kFormats in the same order, each codec followed by its rtx:
    // 96 97, 102 103 and so on. A change to the table needs the same change here, or the media
    // line and the attributes disagree.
    line("m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46 98 99 100 101 112 113");
    line("c=IN IP4 0.0.0.0");
    line("a=setup:actpass");
    line("a=mid:0");
    line("a=ice-ufrag:QsfVbkPzTmWdLrYa");
    line("a=ice-pwd:HcXnRtJwBgEoMkZyUpDvLqSiAfNhTeGu");
    line("a=rtcp-mux");
    line("a=rtcp-rsize");
    struct Format {
      int pt;
      const char* codec;
      const char* fmtp;
      int rtx;
    };
    static constexpr Format kFormats[] = {
        {96, "VP8", nullptr, 97},
        {102, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 103},
        {104, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 105},
        {106, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 107},
        {108, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 109},
        {127, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 125},
        {39, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f", 40},
        {45, "AV1", nullptr, 46},
        {98, "VP9", "profile-id=0", 99},
        {100, "VP9", "profile-id=2", 101},
        {112, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", 113},
    };
    // A format without fmtp, such as 96, yields seven lines and one with it eight. The last two
    // describe the retransmission stream, whose apt names the payload type it repairs: "a=fmtp:97
    // apt=96".
    for (const auto& f : kFormats) {
      line(fmt::format("a=rtpmap:{} {}/90000", f.pt, f.codec));
      if (f.fmtp != nullptr) {
        line(fmt::format("a=fmtp:{} {}", f.pt, f.fmtp));
      }
      line(fmt::format("a=rtcp-fb:{} goog-remb ", f.pt));
      line(fmt::format("a=rtcp-fb:{} ccm fir", f.pt));
      line(fmt::format("a=rtcp-fb:{} nack ", f.pt));
      line(fmt::format("a=rtcp-fb:{} nack pli", f.pt));
      line(fmt::format("a=rtpmap:{} rtx/90000", f.rtx));
      line(fmt::format("a=fmtp:{} apt={}", f.rtx, f.pt));
    }
    line("a=ssrc:2614575544 cname:test");
    line("a=ssrc:2614575544 msid:test /topic");
    line("a=ssrc:2614575544 mslabel:test");
    line("a=ssrc:2614575544 label:/topic");
    line("a=msid:test /topic");
    line("a=sendonly");
    return s;
  }();
  return offer;
}

// ---------------------------------------------------------------------------
// Sessions

namespace {

// One publishing attempt: construct, call Setup, and call Run only if Setup succeeded. It must be
// owned by a shared_ptr, because the connection's callbacks reach it through weak_from_this.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const Client& client, const StreamRef& stream, std::string endpoint, const Context& ctx,
          std::shared_ptr<auth::Auther> auther, SettingEngineConfigurator configurator)
      : client_(client),
        stream_(stream),
        log_(stream.Log),
        endpoint_(std::move(endpoint)),
        auther_(std::move(auther)),
        configurator_(std::move(configurator)),
        tasks_(ctx) {}

  // Also cleans up after a Setup that returned early, when pc_ may still be null. The tasks stop
  // first because the PATCH task uses this object through a raw pointer; the callbacks are
  // detached before Close so that closing does not call into a session being destroyed.
  ~Session() {
    tasks_.stop();
    stream_.MediaTrack->SetSenderReporter(nullptr);
    if (pc_ != nullptr) {
      pc_->OnConnectionStateChange(nullptr);
      pc_->OnICEConnectionStateChange(nullptr);
      pc_->OnICECandidate(nullptr);
      pc_->OnSendingSenderReport(nullptr);
      pc_->Close();
    }
  }

  Status Setup(const Context& ctx);
  Status Run(const Context& ctx);

 private:
  Result<std::vector<webrtc::ICEServer>> GetICEServers(const Context& ctx);
  Result<std::vector<webrtc::ICEServer>> ViaOptions(const Context& ctx);
  Result<std::vector<webrtc::ICEServer>> ViaPost(const Context& ctx, std::string& resource);
  void TryDeleteStaleSession(const Context& ctx);
  Status SendOffer(const Context& ctx);
  Status HandleWhipResponse(http::Response& response);
  void PatchICECandidates(const Context& ctx);
  Status Close();
  void OnConnectionState(webrtc::PeerConnectionState state);

  [[maybe_unused]] const Client& client_;
  StreamRef stream_;
  logging::Logger log_;
  std::string endpoint_;
  std::shared_ptr<auth::Auther> auther_;
  SettingEngineConfigurator configurator_;
  std::shared_ptr<http::Helper> helper_;
  // Holds candidates gathered before the server has answered; its reader starts only when the
  // resource URL is known.
  std::shared_ptr<Channel<webrtc::ICECandidate>> candidates_ = std::make_shared<Channel<webrtc::ICECandidate>>();
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<SenderReporter> reporter_;
  // Set once the server accepts the offer, before the PATCH task that reads it is started. While
  // it is empty, Close sends no DELETE.
  std::string resource_url_;

  core::Mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ TARVO_GUARDED_BY(mu_) = false;  // the connection closed (or failed and was closed)
  // Declared last and therefore destroyed first, while the members its task uses still exist.
  core::TaskGroup tasks_;
};

Status Session::Setup(const Context& ctx) {
  // The sender reports' numbers (the stack's own statistics, NACK and
  // receiver reports come with every connection).
  reporter_ = std::make_shared<SenderReporter>(log_, [] { return time::Now(); },
                                               std::weak_ptr<const CaptureAnchorSource>(stream_.MediaTrack));

  std::vector<http::RequestOption> defaults;
  // The token is read once here and becomes a default header of the helper, so every request of
  // this session carries that same value. Without an identity the session goes on with no
  // Authorization header, and the server decides.
  if (auther_ != nullptr) {
    auto id = auther_->GetID();
    if (id && *id != nullptr) {
      defaults.push_back(http::WithHeader("Authorization", "Bearer " + (*id)->Token()));
    } else {
      log_.warn("failed to get robot identity, will not send authorization header",
                {{"error", id ? Error("no identity") : id.error()}});
    }
  }
  // A client of its own whose only setting is TLS: the server's certificate
  // is checked against the host's trusted roots on every request.
  helper_ = http::NewHelper(log_, http::ForInternalTrafficOnly(),
                            {http::WithTLS(http::TLSSettings{}), http::WithDefaultRequestOptions(defaults)});
  candidates_->bind(tasks_.context());

  auto servers = GetICEServers(ctx);
  if (!servers) {
    return Fail(servers.error(), "failed to get ICE servers");
  }
  log_.debug("using ICE servers for new session", {{"servers", ServerURLs(*servers)}});

  webrtc::Configuration config{.ICEServers = *servers};
  config.RTCPMinInterval = std::chrono::duration_cast<std::chrono::milliseconds>(kSenderReportInterval);
  // Runs after the ICE servers and the RTCP interval are set, so the configurator can override
  // both.
  if (configurator_) {
    configurator_(config);
  }
  auto pc = webrtc::PeerConnection::New(config, log_);
  if (!pc) {
    return Fail(pc.error(), "unexpected error building the PeerConnection");
  }
  pc_ = *pc;
  // The getter stays on the track and may outlive this session. Holding the connection weakly
  // keeps it from staying alive through the track; once it is gone, the getter reports no
  // statistics.
  std::weak_ptr<webrtc::PeerConnection> weak = pc_;
  stream_.MediaTrack->SetStatsGetter([weak](std::uint32_t ssrc) -> std::optional<webrtc::OutboundRTPStats> {
    if (auto pc = weak.lock()) {
      return pc->GetOutboundRTPStats(ssrc);
    }
    return std::nullopt;
  });
  if (auto status = pc_->AddSendOnlyTransceiver(stream_.MediaTrack->Local()); !status) {
    pc_->Close();
    return Fail(status.error(), "failed to add track to peer connection");
  }
  // One SSRC ties the pieces together: the track, the reporter's bound stream and the sender
  // report callback, which passes an SSRC back to the reporter.
  const std::uint32_t ssrc = stream_.MediaTrack->Local()->SSRC();
  stream_.MediaTrack->SetSSRC(ssrc);
  reporter_->BindLocalStream(ssrc, stream_.MediaTrack->ClockRate());
  stream_.MediaTrack->SetSenderReporter(reporter_);
  pc_->OnSendingSenderReport([reporter = reporter_](std::uint32_t s) { return reporter->Report(s); });

  // The stack's handlers hold the session weakly: one may still run on the
  // stack's task while Start returns.
  std::weak_ptr<Session> weak_self = weak_from_this();
  // Installed before SendOffer sets the local description, which is what starts gathering, so no
  // early candidate is missed. An empty candidate marks the end of gathering, and candidates that
  // arrive after cancellation are dropped.
  pc_->OnICECandidate([weak_self, ctx](const std::optional<webrtc::ICECandidate>& candidate) {
    auto self = weak_self.lock();
    if (self == nullptr) {
      return;
    }
    if (!candidate) {
      self->log_.debug("candidate gathering complete");
      return;
    }
    self->log_.debug("got candidate", {{"address", CandidateAddress(candidate->Candidate)}});
    if (!ctx.done()) {
      self->candidates_->send(*candidate);
    }
  });
  return Ok();
}

Result<std::vector<webrtc::ICEServer>> Session::ViaOptions(const Context& ctx) {
  std::vector<webrtc::ICEServer> servers;
  auto status = helper_->Options(ctx, endpoint_, [&](http::Response& r) -> Status {
    if (!http::Is2xxNetworkRequestResponse(r)) {
      return Fail("WHIP OPTIONS did not return success (code {})", StatusText(r.StatusCode));
    }
    std::vector<std::string> values;
    for (auto& v : r.Headers.Values("Link")) {
      if (!v.empty()) {
        values.push_back(v);
      }
    }
    // Counts as a failure here, unlike in ViaPost, because GetICEServers can still fall back to
    // the POST.
    if (values.empty()) {
      return Fail("no ICE Link headers in OPTIONS response");
    }
    auto parsed = LinkHeaderUnmarshal(values);
    if (!parsed) {
      return Fail(parsed.error(), "could not unmarshal STUN/TURN servers from OPTIONS response");
    }
    servers = *parsed;
    return Ok();
  });
  if (!status) {
    return Fail(status.error());
  }
  return servers;
}

// Posts the probe offer and reads the Link headers of the reply. A successful reply without any
// gives an empty server list, not an error, and the session continues without STUN or TURN.
Result<std::vector<webrtc::ICEServer>> Session::ViaPost(const Context& ctx, std::string& resource) {
  std::vector<webrtc::ICEServer> servers;
  auto status = helper_->Post(
      ctx, endpoint_, Body(ProbeOffer()),
      [&](http::Response& r) -> Status {
        if (!http::Is2xxNetworkRequestResponse(r)) {
          // The body is read only for the log; if that read fails, an empty body is logged and the
          // status remains the reported error.
          auto body = r.Body != nullptr ? http::ReadAll(*r.Body) : Result<std::string>(std::string());
          stream_.Suppression->DoLogAtLevel(log_, "parse-ice-servers", kErrorLevel, kDebugLevel)
              .Msg("bad response requesting ICE servers",
                   {{"status", StatusText(r.StatusCode)}, {"body", body.value_or("")}});
          return Fail("WHIP server did not provide STUN/TURN servers (code {})", StatusText(r.StatusCode));
        }
        std::vector<std::string> values;
        for (auto& v : r.Headers.Values("Link")) {
          if (!v.empty()) {
            values.push_back(v);
          }
        }
        if (!values.empty()) {
          auto parsed = LinkHeaderUnmarshal(values);
          if (!parsed) {
            return Fail(parsed.error(), "could not unmarshal STUN/TURN servers provided by WHIP server");
          }
          servers = *parsed;
        }
        // A missing or refused Location does not fail the probe. It leaves the resource empty,
        // which tells the caller that there is nothing it can delete.
        resource = ParseResourceURL(endpoint_, r.Headers).value_or("");
        return Ok();
      },
      {http::WithHeader("Content-Type", "application/sdp")});
  if (!status) {
    return Fail(status.error());
  }
  return servers;
}

// Tries OPTIONS first, since it creates nothing on the server, and falls back to the POST on any
// failure. Either success resets both suppression keys, so a later outage starts from a fresh
// state.
Result<std::vector<webrtc::ICEServer>> Session::GetICEServers(const Context& ctx) {
  auto& suppression = *stream_.Suppression;
  if (auto servers = ViaOptions(ctx)) {
    suppression.Reset("parse-ice-servers");
    suppression.Reset("fetch-ice-servers");
    return servers;
  }
  std::string resource;
  auto servers = ViaPost(ctx, resource);
  if (!servers) {
    suppression.DoLogAtLevel(log_, "fetch-ice-servers", kWarnLevel, kDebugLevel)
        .Msg("failed to request ICE servers", {{"error", servers.error()}});
    return Fail("neither OPTIONS nor POST succeeded in getting ICE servers");
  }
  if (resource.empty()) {
    log_.warn("failed to get resourceURL, will not delete temporary session");
  } else {
    // Uses the background context, so the temporary session is deleted even if the caller has
    // cancelled meanwhile. A failed DELETE is only logged, as the ICE servers are already in hand.
    auto [dctx, cancel] = WithTimeout(Context::Background(), kDeleteTimeout);
    auto status = helper_->Delete(dctx, resource, AcceptAny);
    cancel();
    if (!status) {
      log_.warn("failed to delete temporary session", {{"error", status.error()}});
    }
  }
  suppression.Reset("parse-ice-servers");
  suppression.Reset("fetch-ice-servers");
  return servers;
}

// Clears what an earlier session may have left at the endpoint before a new offer is sent. Any
// HTTP status is accepted, so a 404 or 405 is no error. This one runs under the caller's context,
// so cancelling cuts it short.
void Session::TryDeleteStaleSession(const Context& ctx) {
  auto [dctx, cancel] = WithTimeout(ctx, kDeleteTimeout);
  auto status = helper_->Delete(dctx, endpoint_, AcceptAny);
  cancel();
  if (!status) {
    log_.debug("pre-emptive WHIP DELETE returned error (no stale session, or server does not support it)",
               {{"endpoint", endpoint_}, {"error", status.error()}});
  }
}

// Only 201 is accepted, not other 2xx codes. The body is the SDP answer and Location names the
// session resource.
Status Session::HandleWhipResponse(http::Response& response) {
  if (response.StatusCode != 201) {
    return Fail("WHIP HTTP response returned unexpected code {} at endpoint {}", response.StatusCode, endpoint_);
  }
  auto body = response.Body != nullptr ? http::ReadAll(*response.Body) : Result<std::string>(std::string());
  if (!body) {
    return Fail(body.error(), "WHIP response read error");
  }
  auto resource = ParseResourceURL(endpoint_, response.Headers);
  if (!resource) {
    return Fail(resource.error());
  }
  resource_url_ = *resource;
  log_.debug("got resource URL", {{"url", resource_url_}});
  // Started only after resource_url_ is set, because the task sends to that URL. It begins by
  // draining the candidates gathered while the offer was in flight.
  tasks_.spawn([this](const Context& task_ctx) { PatchICECandidates(task_ctx); });
  webrtc::SessionDescription answer{.Type = webrtc::SDPType::kAnswer, .SDP = *body};
  if (auto status = pc_->SetRemoteDescription(answer); !status) {
    return Fail(status.error(), "failed to set remote answer in PeerConnection");
  }
  return Ok();
}

Status Session::SendOffer(const Context& ctx) {
  auto offer = pc_->CreateOffer();
  if (!offer) {
    return Fail(offer.error(), "could not create offer from PeerConnection");
  }
  if (auto status = pc_->SetLocalDescription(*offer); !status) {
    return Fail(status.error(), "could not set local offer in PeerConnection");
  }
  // Read back after SetLocalDescription, so the posted SDP is the one the connection holds; the
  // created offer is used only if it reports none.
  const auto local = pc_->LocalDescription();
  const std::string sdp = local ? local->SDP : offer->SDP;
  auto status = helper_->Post(
      ctx, endpoint_, Body(sdp), [this](http::Response& r) { return HandleWhipResponse(r); },
      {http::WithHeader("Content-Type", "application/sdp")});
  if (!status) {
    return Fail(Error("failed to build WHIP HTTP request", status.error()), "failed to establish session");
  }
  return Ok();
}

// Sends one PATCH per candidate, in the order they were gathered, until the channel yields nothing
// more. A failed PATCH is logged and the next candidate is still tried, but a fragment that cannot
// be built ends the task.
void Session::PatchICECandidates(const Context& ctx) {
  while (auto candidate = candidates_->receive(ctx)) {
    // Read afresh for each candidate for the current ICE credentials. With no local description
    // the empty text fails in ICEFragmentMarshal for want of a version line, and the task ends.
    const auto local = pc_->LocalDescription();
    auto fragment = ICEFragmentMarshal(
        local ? local->SDP : "",
        {CandidateInit{.Candidate = candidate->Candidate,
                       .SDPMLineIndex = static_cast<std::uint16_t>(candidate->SDPMLineIndex)}});
    if (!fragment) {
      log_.warn("failed to marshal SDP", {{"error", fragment.error()}});
      return;
    }
    auto status = helper_->Patch(
        ctx, resource_url_, Body(*fragment),
        [](http::Response& r) -> Status {
          if (r.StatusCode != 200 && r.StatusCode != 204) {
            return Fail("unexpected WHIP PATCH status code {} ({})", StatusText(r.StatusCode), r.StatusCode);
          }
          return Ok();
        },
        {http::WithHeader("Content-Type", "application/trickle-ice-sdpfrag")});
    if (!status) {
      log_.warn("failed to patch ICE candidate", {{"error", Error("WHIP HTTP PATCH request failed", status.error())}});
    }
  }
}

void Session::OnConnectionState(webrtc::PeerConnectionState state) {
  switch (state) {
    case webrtc::PeerConnectionState::kConnected:
      stream_.MediaTrack->ClearError();
      break;
    case webrtc::PeerConnectionState::kFailed:
    case webrtc::PeerConnectionState::kClosed: {
      // This stack reports nothing after a close it was asked for, so a
      // failed connection is closed here and counts as closed at once.
      {
        // The flag lets only the first failed or closed report through. The lock is released
        // before Close, so a state callback made from inside it would find mu_ free instead of
        // deadlocking.
        core::MutexLock lock(mu_);
        if (closed_) {
          return;
        }
        closed_ = true;
      }
      pc_->Close();
      closed_cv_.notify_all();
      break;
    }
    default:
      break;
  }
}

Status Session::Close() {
  pc_->Close();
  if (!resource_url_.empty()) {
    // By now the caller's context is often cancelled, which would abort the request at once, so
    // the DELETE gets a background context with its own limit.
    auto [dctx, cancel] = WithTimeout(Context::Background(), kDeleteTimeout);
    auto status = helper_->Delete(dctx, resource_url_, AcceptAny);
    cancel();
    if (!status) {
      return Fail(status.error(), "HTTP DELETE request failed");
    }
  }
  return Ok();
}

// Blocks for the life of the session. The state handlers go in before the offer is sent, so that
// an early connect or failure is seen.
Status Session::Run(const Context& ctx) {
  std::weak_ptr<Session> weak = weak_from_this();
  pc_->OnConnectionStateChange([weak](webrtc::PeerConnectionState s) {
    if (auto self = weak.lock()) {
      self->OnConnectionState(s);
    }
  });
  pc_->OnICEConnectionStateChange([weak](webrtc::ICEConnectionState s) {
    if (auto self = weak.lock()) {
      self->stream_.MediaTrack->OnConnectionState(s);
      if (s == webrtc::ICEConnectionState::kConnected) {
        self->log_.debug("selected candidate pair");
      }
    }
  });
  TryDeleteStaleSession(ctx);
  if (auto status = SendOffer(ctx); !status) {
    pc_->Close();
    stream_.MediaTrack->WHIPFailed();
    return status;
  }
  {
    // The callback takes mu_ before notifying: ctx.done() can change without the lock, and a bare
    // notify could fall between the waiter's test and its sleep and be lost. It is registered
    // before this thread takes mu_, so it cannot deadlock here if it runs at once.
    auto wake = ctx.on_cancel([this] {
      core::MutexLock lock(mu_);
      closed_cv_.notify_all();
    });
    core::UniqueLock lock(mu_);
    lock.Wait(closed_cv_, [&]() TARVO_REQUIRES(mu_) { return closed_ || ctx.done(); });
  }
  bool by_connection = false;
  {
    core::MutexLock lock(mu_);
    // Cancellation wins: if the connection closed and the context is also done, the end counts as
    // requested.
    by_connection = closed_ && !ctx.done();
  }
  // The PATCH task is stopped before the resource it writes to is deleted.
  tasks_.stop();
  auto teardown = Close();
  // A lost connection is the more useful error, so it takes precedence over a failed teardown,
  // whose status is returned only after a cancellation.
  if (by_connection) {
    return Fail(ErrUnexpectedDisconnection);
  }
  return teardown;
}

}  // namespace

// Returns only when the session has ended, with its result. The client must outlive the call,
// since the session refers to it.
Status Client::Start(const Context& ctx, const StreamRef& stream) const {
  const std::string endpoint = Endpoint(stream.Output);
  stream.Log.debug("starting new session", {{"endpoint", endpoint}});
  auto [session_ctx, cancel] = WithCancel(ctx);
  Status result = Ok();
  {
    // The inner block drops this reference before the context is cancelled and Start returns, so
    // the session's destructor normally detaches the track and the connection first.
    auto session = std::make_shared<Session>(*this, stream, endpoint, session_ctx, auther_, configurator_);
    if (auto status = session->Setup(session_ctx); !status) {
      stream.MediaTrack->WHIPFailed();
      result = status;
    } else {
      result = session->Run(session_ctx);
    }
  }
  cancel();
  return result;
}

}  // namespace tarvo::kinds::whip_sender
