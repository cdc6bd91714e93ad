/*
 * Reads a MAVLink definition file and its includes into plain records. XMLToFields starts a
 * depth-first walk in definitionProcess, which loads a file, has Decode parse it, checks its
 * version, walks its includes and only then appends its own record. That order puts included files
 * before the file that includes them. ReadState is shared by the whole recursion and carries the
 * search directories, the agreed version and the paths already visited. Failures are returned as
 * values, and the walk puts the failed stage in front of the text.
 */
#include "mavwire/commands/dialgen/libgen/libgen.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::libgen {

namespace {

// MAVLink array lengths travel in one byte; message ids in three.
constexpr int kMaxArrayLength = 255;
constexpr std::int64_t kMaxMessageId = 0xFFFFFF;
// Array lengths are counted no further than this (any such length is refused).
constexpr std::int64_t kLengthCap = 1000000000000;

// Nothing is put in place of a line feed, so a and b on two lines become ab.
std::string WithoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// The character data of an element (its text and CDATA children, joined).
std::string CharData(const pugi::xml_node& node) {
  std::string out;
  // Only direct children count: a<b>c</b>d gives ad. A null node, which is what a missing
  // description yields, has no children and gives an empty string.
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

// The raw markup inside an element, as written (entities kept escaped).
std::string InnerMarkup(const pugi::xml_node& node) {
  std::ostringstream out;
  for (const pugi::xml_node& child : node.children()) {
    // format_raw keeps pugixml from adding indentation and line breaks of its own between the
    // nodes.
    child.print(out, "", pugi::format_raw);
  }
  return out.str();
}

// A decimal integer with an optional sign filling the whole text.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign, so the plus is taken off here. Without the
  // second check, +-5 would then pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses leftovers such as the x in 12x. A number too
  // large for 64 bits sets ec and is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string_view TrimSpace(std::string_view s) { return strings::Trim(s, " \t\r\n"); }

// Takes ASCII capitals, digits and underscores in any order, and at least one of them: GPS2_RAW
// passes and heartbeat does not.
bool IsMessageName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// The base type and array length of a type text "base[N]"; without the
// suffix the whole text is the base and there is no length. A length too
// large to hold is reported as kLengthCap, which the caller refuses.
struct ArrayType {
  std::string base;
  std::optional<std::int64_t> length;
};

ArrayType SplitArrayType(std::string_view type) {
  // The shortest text with a suffix has four characters, such as a[1].
  if (type.size() >= 4 && type.back() == ']') {
    const auto open = type.rfind('[');
    // Asks for a base of at least one character and at least one character between the brackets.
    // For uint8_t[16] the size is 11 and open is 7, so the digits start at 8 and number 11 - 7 - 2
    // = 2.
    if (open != std::string_view::npos && open >= 1 && open + 2 < type.size()) {
      const std::string_view digits = type.substr(open + 1, type.size() - open - 2);
      const std::string_view base = type.substr(0, open);
      const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
      if (all_digits && base.find('\n') == std::string_view::npos) {
        std::int64_t length = 0;
        for (char c : digits) {
          // Capping at each digit keeps the product far below the 64-bit limit, however many
          // digits the text has.
          length = std::min<std::int64_t>(length * 10 + (c - '0'), kLengthCap);
        }
        return {std::string(base), length};
      }
    }
  }
  // A suffix that does not qualify stays in the base. uint8_t[x] therefore comes back whole, and
  // the caller's table lookup refuses it as an unknown type.
  return {std::string(type), std::nullopt};
}

// Builds one field record from its element. The position and the extension flag come from
// messageProcess, because they depend on the siblings before this element.
Result<OutField> fieldProcess(const pugi::xml_node& node, int index, bool extension,
                              std::string_view message_name) {
  OutField f;
  f.OriginalName = node.attribute("name").value();
  if (f.OriginalName.empty()) {
    return Fail("field without a name in message {}", message_name);
  }
  f.Name = dialectNameToCamel(f.OriginalName);
  f.Index = index;
  f.IsExtension = extension;
  f.Description = WithoutLineFeeds(InnerMarkup(node));
  std::string_view type = node.attribute("type").value();
  // MAVLink's special type for the protocol version byte is a plain uint8_t on the wire. The test
  // is on the whole text before the split, so an array of that type is not mapped and fails as
  // unknown.
  if (type == "uint8_t_mavlink_version") {
    type = "uint8_t";
  }
  const ArrayType split = SplitArrayType(type);
  f.Type = std::string(dialectTypeToField(split.base));
  if (f.Type.empty()) {
    return Fail("unknown type: {}", split.base);
  }
  // A written length of 0 has to be refused here, because ArrayLength 0 means "not an array" and
  // uint8_t[0] would otherwise turn into a scalar.
  if (split.length && (*split.length == 0 || *split.length > kMaxArrayLength)) {
    return Fail("invalid array length {} of field {}", *split.length, f.OriginalName);
  }
  f.ArrayLength = static_cast<int>(split.length.value_or(0));
  // pugixml returns an empty string for a missing attribute, so enum="" and no enum attribute
  // count the same.
  f.IsEnum = !std::string_view(node.attribute("enum").value()).empty();
  return f;
}

Result<OutMessage> messageProcess(const pugi::xml_node& node) {
  OutMessage m;
  m.OriginalName = node.attribute("name").value();
  if (!IsMessageName(m.OriginalName)) {
    return Fail("unsupported message name: {}", m.OriginalName);
  }
  m.Name = dialectNameToCamel(m.OriginalName);
  // A missing or unreadable id becomes 0 and is not an error: id="abc" gives message 0. A number
  // that parses still has to pass the range check below.
  m.Id = ParseDecimal(TrimSpace(node.attribute("id").value())).value_or(0);
  if (m.Id < 0 || m.Id > kMaxMessageId) {
    return Fail("message id {} out of range", m.Id);
  }
  bool extension = false;
  int index = 0;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) {
      continue;
    }
    const std::string_view tag = child.name();
    if (tag == "description") {
      m.Description = WithoutLineFeeds(CharData(child));
    } else if (tag == "extensions") {
      // The flag is never cleared, so all fields after the marker are extensions and the order of
      // the elements matters.
      extension = true;
    } else if (tag == "field") {
      // The index moves on for field elements alone and runs on across the extensions marker.
      auto field = fieldProcess(child, index++, extension, m.OriginalName);
      if (!field) {
        return std::unexpected(std::move(field.error()));
      }
      m.Fields.push_back(std::move(*field));
    }
  }
  return m;
}

Result<std::string> definitionGet(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight after the failed open, before another call can change it.
  if (!in) {
    return Fail("open {}: {}", path, std::strerror(errno));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Fail("read {}: {}", path, std::strerror(errno));
  }
  return bytes;
}

// One file's contents in the subset the reader reads.
struct Decoded {
  std::string version;
  std::vector<std::string> includes;
  OutDefinition def;
};

// Parses one file without following its includes, whose names are just collected. The parsed
// document dies on return, so whatever is kept is copied into strings.
Result<Decoded> Decode(std::string_view bytes, std::string name) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
  if (!parsed) {
    return Fail("{} at offset {}", parsed.description(), parsed.offset);
  }
  const pugi::xml_node root = doc.document_element();
  Decoded out;
  out.def.Name = std::move(name);
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) {
      continue;
    }
    const std::string_view tag = child.name();
    if (tag == "version") {
      // With several version elements in one file, the last one counts.
      out.version = CharData(child);
    } else if (tag == "dialect") {
      const std::string text = CharData(child);
      // The dialect number is checked and then discarded. Empty or blank text passes.
      if (!TrimSpace(text).empty() && !ParseDecimal(TrimSpace(text))) {
        return Fail("dialect is not an integer: {}", text);
      }
    } else if (tag == "include") {
      // Document order is kept, and so are repeats; definitionProcess skips the repeats later.
      out.includes.push_back(CharData(child));
    } else if (tag == "enums") {
      for (const pugi::xml_node& e : child.children("enum")) {
        OutEnum en;
        en.Name = e.attribute("name").value();
        en.Description = WithoutLineFeeds(CharData(e.child("description")));
        for (const pugi::xml_node& entry : e.children("entry")) {
          en.Values.push_back(OutEnumValue{entry.attribute("value").value(), entry.attribute("name").value(),
                                           WithoutLineFeeds(CharData(entry.child("description")))});
        }
        out.def.Enums.push_back(std::move(en));
      }
    } else if (tag == "messages") {
      // Several messages sections add to one list. The first message that fails ends the whole
      // file.
      for (const pugi::xml_node& m : child.children("message")) {
        auto message = messageProcess(m);
        if (!message) {
          return std::unexpected(std::move(message.error()));
        }
        out.def.Messages.push_back(std::move(*message));
      }
    }
  }
  return out;
}

// include_dirs is a reference, so the caller's vector must outlive this state. processed compares
// paths as text, in the form directory plus include name.
struct ReadState {
  const std::vector<std::string>& include_dirs;
  std::string version;
  std::set<std::string> processed;
};

Status definitionProcess(ReadState& state, const std::string& path, std::vector<OutDefinition>& out) {
  // The path is recorded before the includes are walked. That ends the recursion when files
  // include themselves or each other, and reads a shared include once.
  if (!state.processed.insert(path).second) {
    return Ok();
  }
  auto bytes = definitionGet(path);
  if (!bytes) {
    return Fail("unable to open: {}", bytes.error().what());
  }
  const auto slash = path.rfind('/');
  auto decoded = Decode(*bytes, slash == std::string::npos ? path : path.substr(slash + 1));
  if (!decoded) {
    return Fail("unable to decode: {}", decoded.error().what());
  }
  // The version is settled before the includes are read, so the including file's version comes
  // first and a later file has to repeat it or give none. The comparison is on the text, not on
  // the number.
  if (!decoded->version.empty()) {
    if (state.version.empty()) {
      state.version = decoded->version;
    } else if (state.version != decoded->version) {
      return Fail("version defined twice ({} and {})", decoded->version, state.version);
    }
  }
  if (!decoded->includes.empty() && state.include_dirs.empty()) {
    return Fail(
        "no include directories specified in command line arguments, and there are include files specified in "
        "xml file");
  }
  for (const std::string& include : decoded->includes) {
    bool found = false;
    for (const std::string& dir : state.include_dirs) {
      std::string candidate = dir;
      if (candidate.empty() || candidate.back() != '/') {
        candidate += '/';
      }
      candidate += include;
      struct stat st {};
      // Only a missing file sends the search to the next directory. Other stat failures, such as
      // denied access, go on to the open, which reports them instead of letting a later directory
      // hide them.
      if (::stat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
        continue;
      }
      // The first match is final: if it fails to read, the next directory is not tried.
      if (auto s = definitionProcess(state, candidate, out); !s) {
        return s;
      }
      found = true;
      break;
    }
    if (!found) {
      return Fail("include file {} not found in include directories specified", include);
    }
  }
  // Appending after the includes gives the order c, a, main when main includes a and a includes c.
  out.push_back(std::move(decoded->def));
  return Ok();
}

}  // namespace

Result<Definitions> XMLToFields(const std::string& path, const std::vector<std::string>& include_dirs) {
  ReadState state{include_dirs, {}, {}};
  Definitions result;
  if (auto s = definitionProcess(state, path, result.definitions); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // A version that is absent or not a plain decimal number counts as 0.
  result.version = ParseDecimal(state.version).value_or(0);
  return result;
}

std::string dialectNameToCamel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = strings::ToLower(name[i]);
    // An underscore is dropped only when a letter follows, and that letter becomes a capital. In
    // A__B the first underscore precedes another one and stays, while the second merges into B,
    // giving A_B. A trailing underscore stays as well.
    if (c == '_' && i + 1 < name.size()) {
      const char next = strings::ToLower(name[i + 1]);
      if (next >= 'a' && next <= 'z') {
        out += strings::ToUpper(next);
        // The letter has been written already, so the loop must step over it.
        ++i;
        continue;
      }
    }
    out += c;
  }
  if (!out.empty()) {
    out[0] = strings::ToUpper(out[0]);
  }
  return out;
}

// Matches the whole name exactly. The returned views point at string literals and so stay valid
// for the whole program.
std::string_view dialectTypeToField(std::string_view mavlink_type) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"double", "float64"}, {"uint64_t", "uint64"}, {"int64_t", "int64"}, {"float", "float32"},
      {"uint32_t", "uint32"}, {"int32_t", "int32"},  {"uint16_t", "uint16"}, {"int16_t", "int16"},
      {"uint8_t", "uint8"},  {"int8_t", "int8"},     {"char", "string"},
  };
  for (const auto& [from, to] : kTable) {
    if (from == mavlink_type) {
      return to;
    }
  }
  return {};
}

}  // namespace tarvo::libgen
