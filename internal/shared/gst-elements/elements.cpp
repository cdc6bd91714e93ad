#include "internal/shared/gst-elements/elements.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cctype>
#include <utility>

#include "corelib/strings/strings.h"

namespace tarvo::gst_elements {

namespace {

// The text as the parser would compare it: quotes and escapes removed,
// letter case folded. Hiding a name in quotes or behind backslashes does
// not hide it from the check.
std::string Bare(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '"' && c != '\'' && c != '\\') {
      out += strings::ToLower(c);
    }
  }
  return out;
}

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "video/x-raw,...": a media type, letters first, then "/".
bool IsCaps(std::string_view token) {
  if (token.empty() || !IsAlpha(token.front())) {
    return false;
  }
  for (std::size_t i = 1; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '/') {
      return true;
    }
    if (!IsAlnum(c) && c != '-' && c != '+' && c != '.' && c != '_') {
      return false;
    }
  }
  return false;
}

// "scheme:/..." or "scheme://...": an element made from a URI. Gives the
// scheme, or an empty text.
std::string URIScheme(std::string_view token) {
  const std::string bare = Bare(token);
  if (bare.empty() || !IsAlpha(bare.front())) {
    return {};
  }
  for (std::size_t i = 1; i < bare.size(); ++i) {
    const char c = bare[i];
    if (c == ':') {
      return i + 1 < bare.size() && bare[i + 1] == '/' ? bare.substr(0, i) : std::string();
    }
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return {};
}

// The host of a URI ("udp://10.0.0.2:5000", "rtp://[::1]:5004"); empty for
// none ("rtp://:5004") or a text that is no URI.
std::string URIHost(std::string_view value) {
  const std::string bare = Bare(value);
  const auto scheme = bare.find("://");
  if (scheme == std::string::npos) {
    return {};
  }
  std::string_view rest = std::string_view(bare).substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (const auto user = rest.rfind('@'); user != std::string_view::npos) {
    rest.remove_prefix(user + 1);
  }
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// "key=value": the key (child-proxy paths "a::b" included); none otherwise.
std::optional<std::pair<std::string, std::string>> Property(std::string_view token) {
  const auto eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return std::nullopt;
  }
  const std::string_view key = token.substr(0, eq);
  if (!IsAlpha(key.front()) && key.front() != '_') {
    return std::nullopt;
  }
  for (const char c : key) {
    if (!IsAlnum(c) && c != '_' && c != '-' && c != ':') {
      return std::nullopt;
    }
  }
  return std::make_pair(strings::ToLower(key), std::string(token.substr(eq + 1)));
}

// The tokens of the words joined as gst-launch-1.0 joins them, split at
// every link ("!") and bin parenthesis. Quotes are deliberately not
// honoured: a word inside a quoted value that looks like an element counts
// as one, which can only refuse more, never hide an element.
std::vector<std::string> Tokens(const std::vector<std::string>& words) {
  std::vector<std::string> tokens;
  for (std::size_t w = 1; w < words.size(); ++w) {
    std::string current;
    for (const char c : words[w]) {
      if (c == '!' || c == '(' || c == ')') {
        if (!current.empty()) {
          tokens.push_back(std::move(current));
          current.clear();
        }
        tokens.emplace_back(1, c);
      } else {
        current += c;
      }
    }
    if (!current.empty()) {
      tokens.push_back(std::move(current));
    }
  }
  return tokens;
}

constexpr std::array kRefusedNames = {
    // Files, directly or through the GIO and descriptor elements.
    "filesrc", "filesink", "multifilesrc", "multifilesink", "splitfilesrc", "splitmuxsink", "splitmuxsrc", "giosrc",
    "giosink", "giostreamsrc", "giostreamsink", "fdsrc", "fdsink", "imagesequencesrc", "hlssink", "hlssink2",
    "hlssink3", "dashsink", "rsvgoverlay", "gdkpixbufoverlay",
    // Elements that open whatever a URI names.
    "uridecodebin", "uridecodebin3", "urisourcebin", "playbin", "playbin3", "nleurisource",
    // A source that receives where its session description says, on a port
    // no property binds to this host.
    "sdpsrc",
    // Network sinks.
    "udpsink", "multiudpsink", "dynudpsink", "tcpclientsink", "tcpserversink", "multisocketsink", "socketsink",
    "souphttpclientsink", "rtspclientsink", "rtmpsink", "rtmp2sink", "srtsink", "srtclientsink", "srtserversink",
    "ristsink", "shout2send", "webrtcsink", "webrtcbin", "whipsink", "whipclientsink", "rtpsink", "rtpudpsink",
    "curlhttpsink", "curlftpsink", "curlsftpsink", "curlsmtpsink", "curlfilesink", "sftpsink"};

// Kin of the names above that a deployment's plug-ins may add.
constexpr std::array kRefusedSinkParts = {"file", "udp", "tcp", "http", "rtsp", "rtmp", "srt", "rist", "socket",
                                          "webrtc", "whip", "rtp", "ftp", "smtp", "shout", "gio"};
// Sources refused by these parts of their names: files, and servers that
// listen for whoever connects ("tcpserversrc").
constexpr std::array kRefusedSourceParts = {"file", "gio", "server"};

// Network sources that cameras need: made from these schemes, and allowed
// a "location".
constexpr std::array kSourceSchemes = {"rtsp", "rtsps", "rtspt", "rtspu", "rtsph", "http", "https", "udp"};
constexpr std::array kLocatedSources = {"rtspsrc", "souphttpsrc", "udpsrc", "rtmpsrc", "rtmp2src", "srtsrc",
                                        "srtclientsrc", "ristsrc", "tcpclientsrc"};
// Sources that receive on a local port, on every interface unless their
// properties name an address ("address", "multicast-group" or a "uri" with a
// host).
constexpr std::array kListeningSources = {"udpsrc", "ristsrc", "rtpsrc"};

template <std::size_t N>
bool OneOf(std::string_view text, const std::array<const char*, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](const char* item) { return text == item; });
}

// Property keys that name a file or a directory, the templates of the
// temporary files that buffers spill to ("temp-template") included.
bool NamesAFile(std::string_view key) {
  if (const auto colons = key.rfind("::"); colons != std::string_view::npos) {
    key.remove_prefix(colons + 2);
  }
  for (std::string_view exact :
       {"location", "file", "filename", "file-name", "path", "dir", "directory", "template"}) {
    if (key == exact) {
      return true;
    }
  }
  for (std::string_view suffix : {"-file", "-location", "-path", "-dir", "-directory", "-filename", "-template"}) {
    if (key.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

// SRT elements listen for a peer in the modes "listener" and "rendezvous",
// given as a property ("mode=listener", or its number) or in the URI's query
// ("srt://:9000?mode=listener").
bool SrtListens(std::string_view owner, std::string_view key, std::string_view value) {
  if (owner.find("srt") == std::string_view::npos) {
    return false;
  }
  const std::string bare = Bare(value);
  if (key == "mode") {
    return bare != "caller" && bare != "0";
  }
  const auto query = bare.find('?');
  if (query == std::string::npos) {
    return false;
  }
  return bare.find("mode=listener", query) != std::string::npos ||
         bare.find("mode=rendezvous", query) != std::string::npos;
}

}  // namespace

bool RefusedByDefault(std::string_view raw) {
  const std::string name = Bare(raw);
  if (OneOf(name, kRefusedNames)) {
    return true;
  }
  if (name.ends_with("sink")) {
    return std::any_of(kRefusedSinkParts.begin(), kRefusedSinkParts.end(),
                       [&](const char* part) { return name.find(part) != std::string::npos; });
  }
  if (name.ends_with("src")) {
    return std::any_of(kRefusedSourceParts.begin(), kRefusedSourceParts.end(),
                       [&](const char* part) { return name.find(part) != std::string::npos; });
  }
  return false;
}

namespace {

struct Parsed {
  std::vector<Element> elements;
  // The properties by the element they follow (its index), and the values
  // that name elements of their own.
  std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> properties;
};

Parsed Parse(const std::vector<std::string>& words) {
  Parsed out;
  bool linked = false;
  auto add = [&](std::string name, bool uri) {
    out.elements.push_back(Element{.name = std::move(name), .uri = uri, .linked_into = linked});
    linked = false;
  };
  for (const auto& token : Tokens(words)) {
    if (token == "!") {
      linked = true;
      continue;
    }
    // Parentheses, options of the program, and the rest of caps after a
    // caps feature ("(memory:NVMM),format=NV12").
    if (token == "(" || token == ")" || token.starts_with('-') || token.starts_with(',')) {
      continue;
    }
    if (auto scheme = URIScheme(token); !scheme.empty()) {
      add(Bare(token), true);
      continue;
    }
    if (auto property = Property(token)) {
      if (!out.elements.empty()) {
        out.properties.emplace_back(out.elements.size() - 1, *property);
      }
      continue;
    }
    if (IsCaps(token)) {
      continue;
    }
    if (const auto dot = token.find('.'); dot != std::string::npos) {
      // A reference to a named element ("name.", "name.pad"), or the
      // factory of a bin ("bin.("): the name counts as an element as well,
      // which can only refuse more.
      if (dot > 0) {
        const bool was_linked = linked;
        add(Bare(token.substr(0, dot)), false);
        linked = was_linked;
      }
      continue;
    }
    add(Bare(token), false);
  }
  return out;
}

bool Allowed(const std::set<std::string>& allowed, const std::string& name) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return Bare(a) == name; });
}

}  // namespace

std::vector<Element> ElementsOf(const std::vector<std::string>& words) { return Parse(words).elements; }

Status CheckPipelineElements(const std::vector<std::string>& words, const std::set<std::string>& allowed) {
  const Parsed parsed = Parse(words);
  for (const auto& element : parsed.elements) {
    if (element.uri) {
      const std::string scheme = URIScheme(element.name);
      if (Allowed(allowed, scheme + "://")) {
        continue;
      }
      if (element.linked_into) {
        return Fail("refused pipeline element {}: a URI as a sink sends or writes the stream elsewhere", element.name);
      }
      if (!OneOf(scheme, kSourceSchemes)) {
        return Fail("refused pipeline element {}: a URI source other than a network camera's", element.name);
      }
      continue;
    }
    if (RefusedByDefault(element.name) && !Allowed(allowed, element.name)) {
      return Fail("refused pipeline element {}: it reads or writes files, sends the stream elsewhere or listens for "
                  "connections",
                  element.name);
    }
  }
  for (const auto& [index, property] : parsed.properties) {
    const auto& [key, value] = property;
    const std::string& owner = parsed.elements[index].name;
    // A value can name an element of its own ("video-sink=filesink").
    const std::string bare_value = Bare(value);
    if (RefusedByDefault(bare_value) && !Allowed(allowed, bare_value)) {
      return Fail("refused pipeline element {}: it reads or writes files, sends the stream elsewhere or listens for "
                  "connections",
                  bare_value);
    }
    if (URIScheme(value) == "file" && !Allowed(allowed, "file://")) {
      return Fail("refused pipeline property {} of {}: it names a file", key, owner);
    }
    if (NamesAFile(key) && !OneOf(owner, kLocatedSources) && !Allowed(allowed, owner)) {
      return Fail("refused pipeline property {} of {}: it names a file", key, owner);
    }
    if (SrtListens(owner, key, value) && !Allowed(allowed, owner)) {
      return Fail("refused pipeline property {} of {}: it listens for connections from the network", key, owner);
    }
  }
  return Ok();
}

std::vector<std::string> ListenOnLoopback(const std::vector<std::string>& words, const std::set<std::string>& allowed) {
  std::vector<std::string> out;
  out.reserve(words.size() + 1);
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.push_back(words[i]);
    const std::string name = Bare(words[i]);
    if (i == 0 || !OneOf(name, kListeningSources) || Allowed(allowed, name)) {
      continue;
    }
    // The element's properties follow it up to the first word that is none.
    bool addressed = false;
    std::size_t j = i + 1;
    for (; j < words.size(); ++j) {
      const auto property = Property(words[j]);
      if (!property) {
        break;
      }
      const auto& [key, value] = *property;
      addressed = addressed || key == "address" || key == "multicast-group" || (key == "uri" && !URIHost(value).empty());
    }
    // After the element's own properties, so that it is the last word on
    // the address: a URI without a host ("rtp://:5004") sets the address of
    // an rtpsrc to every interface again.
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.begin() + static_cast<std::ptrdiff_t>(j));
    if (!addressed) {
      out.emplace_back("address=127.0.0.1");
    }
    i = j - 1;
  }
  return out;
}

}  // namespace tarvo::gst_elements
