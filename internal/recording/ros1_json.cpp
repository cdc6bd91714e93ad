/*
 * Turns the raw bytes of a ROS 1 message into JSON, guided by the message's text definition. Build
 * cuts the definition into sections, parses each into a Type, links message fields to other types
 * by index and checks that the nesting ends. Transcode then walks those types from entry 0 with a
 * Ros1Writer, which reads the bytes strictly in field order, as the format carries no names or
 * tags. Because Build has already refused cycles and unknown types, the writer can follow the
 * indexes without checking them. Errors travel back as Result or Status values.
 */
#include "internal/recording/ros1_json.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "corelib/strings/strings.h"
#include "corelib/utf8/utf8.h"
#include "roswire/ros/float.h"
#include "roswire/ros/wire.h"

namespace tarvo::recording {

namespace {

enum class Kind : std::uint8_t {
  kMessage,
  kBool,
  kInt8,
  kUint8,  // uint8, byte and char: 0 to 255
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kTime,  // time and duration: two unsigned 32-bit words
};

// Looks up only names written without a package; ParseSection does not call it for a qualified
// type.
std::optional<Kind> BuiltinKind(std::string_view type) {
  static const std::map<std::string_view, Kind> kinds = {
      {"bool", Kind::kBool},       {"int8", Kind::kInt8},       {"uint8", Kind::kUint8},
      {"byte", Kind::kUint8},      {"char", Kind::kUint8},      {"int16", Kind::kInt16},
      {"uint16", Kind::kUint16},   {"int32", Kind::kInt32},     {"uint32", Kind::kUint32},
      {"int64", Kind::kInt64},     {"uint64", Kind::kUint64},   {"float32", Kind::kFloat32},
      {"float64", Kind::kFloat64}, {"string", Kind::kString},   {"time", Kind::kTime},
      {"duration", Kind::kTime},
  };
  auto found = kinds.find(type);
  if (found == kinds.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Without a "#", find gives npos and substr keeps the whole line. "int32 x # count" becomes "int32
// x".
std::string_view Clean(std::string_view line) {
  return strings::Trim(line.substr(0, line.find('#')));
}

// The lines are views into the definition text, so a Section must not outlive that text.
struct Section {
  std::string full_name;  // empty for the message's own
  std::string package;
  std::vector<std::string_view> lines;
};

// The definition cut at its "===" lines; every section after the first
// names its type on its first line that is not blank.
Result<std::vector<Section>> SplitSections(std::string_view package, std::string_view text) {
  // The first section exists even for an empty definition, so there is always an entry 0 for the
  // message itself.
  std::vector<Section> sections(1);
  sections[0].package = std::string(package);
  bool expect_name = false;
  // The "<=" gives a text that ends in a newline one last empty line: "a\n" yields "a" and "".
  // After it, start is past the size and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = strings::Trim(line);
    // Three or more "=" and nothing else make a separator; "==" is kept as an ordinary line.
    if (trimmed.size() >= 3 && trimmed.find_first_not_of('=') == std::string_view::npos) {
      sections.emplace_back();
      expect_name = true;
      continue;
    }
    if (expect_name) {
      if (trimmed.empty()) {
        continue;
      }
      if (!trimmed.starts_with("MSG:")) {
        return Fail("section {} does not start with \"MSG: <type>\"", sections.size() - 1);
      }
      const std::string_view name = strings::Trim(trimmed.substr(4));
      Result<msgdefs::ResourceName> names = msgdefs::packageResourceName(name);
      // A section must name its package, since unqualified field types inside it are resolved
      // against that package.
      if (!names || names->Package.empty() || !msgdefs::isLegalResourceBaseName(names->Name)) {
        return Fail("section {} names no valid type: {:?}", sections.size() - 1, name);
      }
      sections.back().full_name = std::string(name);
      sections.back().package = names->Package;
      expect_name = false;
      continue;
    }
    // The line is kept untrimmed, blank and comment lines included, so that the line numbers in
    // ParseSection's errors count every line after the section's name.
    sections.back().lines.push_back(line);
  }
  if (expect_name) {
    return Fail("definition ends with a section without a type");
  }
  return sections;
}

std::string_view ShortName(std::string_view full) {
  const std::size_t slash = full.rfind('/');
  return slash == std::string_view::npos ? full : full.substr(slash + 1);
}

}  // namespace

// The entry in types_ has the same index as its section. Entry 0 is the message itself and has an
// empty name.
struct Ros1Transcoder::Type {
  struct Field {
    std::string name;
    Kind kind = Kind::kMessage;
    bool base64 = false;  // uint8 arrays only
    bool is_array = false;
    std::int32_t array_len = -1;  // -1 variable
    // An index stays valid while types_ grows, which a pointer into the vector would not. It is
    // filled in by Build after all sections are parsed.
    std::size_t message = 0;       // the entry of types_ for kMessage
    std::string type;              // the resolved type name, kept for errors
  };
  std::string name;
  std::vector<Field> fields;
};

namespace {

// One section parsed: constants checked and dropped, fields with their
// types resolved as names (the indexes follow once every section is known).
Result<Ros1Transcoder::Type> ParseSection(const Section& section, std::size_t index) {
  Ros1Transcoder::Type type;
  type.name = section.full_name;
  int line_no = 0;
  for (std::string_view line : section.lines) {
    // Counted from 0 and taken before blank lines are skipped.
    const int at = line_no++;
    const std::string_view cleaned = Clean(line);
    if (cleaned.empty()) {
      continue;
    }
    const auto fail = [&](std::string_view why) {
      return Fail("[{}@{}] {}", section.full_name.empty() ? "definition" : section.full_name, at, why);
    };
    const std::size_t space = cleaned.find_first_of(" \t");
    if (space == std::string_view::npos) {
      return fail(fmt::format("Invalid declaration: {}", line));
    }
    const std::string_view type_text = strings::Trim(cleaned.substr(0, space));
    const std::string_view rest = strings::Trim(cleaned.substr(space + 1));
    // An "=" outside a comment marks a constant. Constants occupy no bytes in a message, so they
    // are checked and then left out of the fields.
    if (cleaned.find('=') != std::string_view::npos) {
      const std::string_view full_rest = strings::Trim(line.substr(line.find_first_of(" \t") + 1));
      const std::size_t eq = full_rest.find('=');
      const std::string_view name = strings::Trim(full_rest.substr(0, eq));
      if (!msgdefs::IsPrimitiveType(type_text) || !msgdefs::isLegalResourceBaseName(name)) {
        return fail(fmt::format("Invalid constant declaration: {}", line));
      }
      // Any text is a valid value for a string constant, so only the other types have their value
      // converted as a check.
      if (type_text != "string") {
        if (Result<msgdefs::ConstantValue> v = msgdefs::convertConstantValue(type_text, strings::Trim(rest.substr(rest.find('=') + 1))); !v) {
          return fail(v.error().what());
        }
      }
      continue;
    }
    // Everything after the type must be the field's name, as constants were handled above.
    if (!msgdefs::isLegalResourceBaseName(rest)) {
      return fail(fmt::format("{} is not a legal message field name", rest));
    }
    if (!msgdefs::isValidMsgType(type_text)) {
      return fail(fmt::format("{} is not a legal message field type", type_text));
    }
    Result<msgdefs::ParsedType> parsed = msgdefs::parseType(type_text);
    if (!parsed) {
      return fail(parsed.error().what());
    }
    Ros1Transcoder::Type::Field field;
    field.name = std::string(rest);
    field.is_array = parsed->IsArray;
    // The 0 for a plain field is never read, because Ros1Writer tests is_array first.
    field.array_len = parsed->IsArray ? parsed->ArrayLen : 0;
    if (parsed->IsArray && parsed->ArrayLen < -1) {
      return fail("negative array length");
    }
    // A type written with a package is always taken as a message, even if its last part reads like
    // a builtin.
    std::optional<Kind> builtin = parsed->Package.empty() ? BuiltinKind(parsed->Type) : std::nullopt;
    if (builtin) {
      field.kind = *builtin;
      // The test is on the type's name and not on its Kind: byte and char share kUint8 but do not
      // match here, so their arrays are written as lists of numbers.
      field.base64 = parsed->IsArray && parsed->Type == "uint8";
      field.type = parsed->Type;
    } else if (parsed->Package.empty() && parsed->Type == "Header") {
      // A bare Header means std_msgs/Header in whichever package it is used. Other bare names
      // belong to the section's own package.
      field.type = "std_msgs/Header";
    } else if (parsed->Package.empty()) {
      field.type = fmt::format("{}/{}", section.package, parsed->Type);
    } else {
      field.type = fmt::format("{}/{}", parsed->Package, parsed->Type);
    }
    type.fields.push_back(std::move(field));
  }
  (void)index;
  return type;
}

}  // namespace

// Works in passes: parse all sections, resolve the field types, then check the nesting. The order
// matters because a field may name a section that comes later in the text. Any failure returns an
// error and no transcoder.
Result<std::shared_ptr<const Ros1Transcoder>> Ros1Transcoder::Build(std::string_view package,
                                                                     std::string_view definition) {
  Result<std::vector<Section>> sections = SplitSections(package, definition);
  if (!sections) {
    return Fail(std::move(sections.error()));
  }
  auto transcoder = std::shared_ptr<Ros1Transcoder>(new Ros1Transcoder());
  std::map<std::string, std::size_t, std::less<>> by_name;
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_short;
  for (std::size_t i = 0; i < sections->size(); ++i) {
    Result<Type> type = ParseSection((*sections)[i], i);
    if (!type) {
      return Fail(std::move(type.error()));
    }
    // Section 0 has no name of its own, so it is not entered and no field can refer to it.
    if (i > 0) {
      // When a full name occurs twice, the later section wins here. Both go into the short-name
      // list, so that short name no longer resolves by itself.
      by_name.insert_or_assign((*sections)[i].full_name, i);
      by_short[std::string(ShortName((*sections)[i].full_name))].push_back(i);
    }
    transcoder->types_.push_back(std::move(*type));
  }
  // Message fields resolved to sections: by full name, else by a short name
  // that only one section has.
  for (Type& type : transcoder->types_) {
    for (Type::Field& field : type.fields) {
      if (field.kind != Kind::kMessage) {
        continue;
      }
      if (auto found = by_name.find(field.type); found != by_name.end()) {
        field.message = found->second;
        continue;
      }
      auto shorts = by_short.find(ShortName(field.type));
      // With a/Foo asked for and only b/Foo defined, b/Foo is used. With both b/Foo and c/Foo
      // defined the choice would be a guess, so the definition is refused.
      if (shorts == by_short.end() || shorts->second.size() != 1) {
        return Fail("message type {} is not defined in the definition", field.type);
      }
      field.message = shorts->second.front();
    }
  }
  // Every chain of nested messages must end, within the nesting bound. The
  // walk goes no deeper than the bound, so it cannot exhaust the stack.
  std::vector<std::uint8_t> state(transcoder->types_.size(), 0);  // 0 new, 1 on the walk, 2 done
  // The number of message levels below a type, valid once its state is 2: 0 for a type with only
  // builtin fields, 1 for one that holds such a type.
  std::vector<std::size_t> height(transcoder->types_.size(), 0);
  // A depth-first walk that takes itself as an argument, since a lambda cannot name itself.
  // Meeting a type in state 1 means the current path has come back to it.
  const auto walk = [&](auto& self, std::size_t i, std::size_t depth) -> Status {
    if (state[i] == 1) {
      return Fail("message type {} contains itself", transcoder->types_[i].name.empty() ? std::string(package) : transcoder->types_[i].name);
    }
    if (state[i] == 2) {
      // A finished type is not walked again, which keeps definitions that share types from costing
      // exponential time. Its height still has to be added: a type of height 3 first met at depth
      // 1 and later at depth 5 reaches level 8, and only this sum notices it.
      if (depth + height[i] > msgdefs::kMaxNestingDepth) {
        return Fail("messages nest deeper than {} levels", msgdefs::kMaxNestingDepth);
      }
      return Ok();
    }
    // Tested before going down, so a long chain is cut off at the bound.
    if (depth > msgdefs::kMaxNestingDepth) {
      return Fail("messages nest deeper than {} levels", msgdefs::kMaxNestingDepth);
    }
    state[i] = 1;
    std::size_t h = 0;
    for (const Type::Field& field : transcoder->types_[i].fields) {
      if (field.kind == Kind::kMessage) {
        if (Status s = self(self, field.message, depth + 1); !s) {
          return s;
        }
        h = std::max(h, height[field.message] + 1);
      }
    }
    state[i] = 2;
    height[i] = h;
    return Ok();
  };
  // Starts at the message itself, so a section that it never reaches is not checked for cycles.
  // Transcode cannot reach such a section either.
  if (Status s = walk(walk, 0, 0); !s) {
    return Fail(std::move(s.error()));
  }
  return std::shared_ptr<const Ros1Transcoder>(std::move(transcoder));
}

namespace {

// Assembles the value byte by byte, so the host's byte order does not matter: 01 02 read as a
// 16-bit value gives 0x0201, or 513. The shifts are done on the unsigned type and the sign returns
// with the last cast.
template <class T>
Result<T> ReadLE(ros::ByteReader& r) {
  unsigned char raw[sizeof(T)];
  if (r.Read(reinterpret_cast<char*>(raw), sizeof(T)) != sizeof(T)) {
    return Fail("message bytes end too early");
  }
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(raw[i]) << (8 * i));
  }
  return static_cast<T>(u);
}

// JSON has no literals for NaN and the infinities, so they are written as strings. Finite values
// go through the ros types, with a float32 narrowed back first, which loses nothing as the value
// came from a float.
void AppendFloat(double value, bool is32, std::string& out) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else if (is32) {
    out += ros::JsonFloat32{static_cast<float>(value)}.MarshalJSON();
  } else {
    out += ros::JsonFloat64{value}.MarshalJSON();
  }
}

void AppendString(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

// Holds references only, so the types, the reader and the output must outlive it. Message, Field
// and One call one another, and each reads from where the last stopped.
class Ros1Writer {
 public:
  Ros1Writer(const std::vector<Ros1Transcoder::Type>& types, ros::ByteReader& r, std::string& out)
      : types_(types), r_(r), out_(out) {}

  Status Message(std::size_t index) {
    // A message without fields reads no bytes, so the bytes left do not limit how many there can
    // be. Charging each one to the reader's budget does.
    if (Status s = r_.Spend(1); !s) {
      return s;
    }
    out_ += '{';
    bool first = true;
    for (const Ros1Transcoder::Type::Field& field : types_[index].fields) {
      if (!first) {
        out_ += ',';
      }
      first = false;
      AppendString(field.name, out_);
      out_ += ':';
      if (Status s = Field(field); !s) {
        return s;
      }
    }
    out_ += '}';
    return Ok();
  }

 private:
  Status Field(const Ros1Transcoder::Type::Field& field) {
    if (!field.is_array) {
      return One(field);
    }
    std::uint64_t n = 0;
    // A fixed array has no count in the bytes; a variable one starts with a 32-bit count.
    if (field.array_len >= 0) {
      n = static_cast<std::uint64_t>(field.array_len);
    } else {
      Result<std::uint32_t> count = ReadLE<std::uint32_t>(r_);
      if (!count) {
        return Fail(std::move(count.error()));
      }
      n = *count;
    }
    if (field.base64) {
      // Checked before the allocation, since a damaged count could ask for up to 4 GiB. It also
      // ensures that the Read below fills the whole buffer.
      if (n > r_.Len()) {
        return Fail("field {}: {} bytes wanted, {} left", field.name, n, r_.Len());
      }
      std::string bytes(static_cast<std::size_t>(n), '\0');
      r_.Read(bytes.data(), bytes.size());
      out_ += '"';
      out_ += strings::Base64Encode(bytes);
      out_ += '"';
      return Ok();
    }
    // The whole count is charged before the first element is written, so an absurd count fails
    // early.
    if (Status s = r_.Spend(n); !s) {
      return Fail(std::move(s.error()), "field {}", field.name);
    }
    out_ += '[';
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) {
        out_ += ',';
      }
      if (Status s = One(field); !s) {
        return s;
      }
    }
    out_ += ']';
    return Ok();
  }

  Status One(const Ros1Transcoder::Type::Field& field) {
    // The type_identity argument only carries the type, which lets the switch below pick the width
    // and sign of the read.
    const auto number = [&]<class T>(std::type_identity<T>) -> Status {
      Result<T> v = ReadLE<T>(r_);
      if (!v) {
        return Fail(std::move(v.error()), "field {}", field.name);
      }
      // The 8-bit types are character types in C++, so the cast makes sure that 65 comes out as 65
      // and not as a letter.
      if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
        out_ += fmt::format("{}", static_cast<int>(*v));
      } else {
        out_ += fmt::format("{}", *v);
      }
      return Ok();
    };
    switch (field.kind) {
      case Kind::kMessage: return Message(field.message);
      case Kind::kBool: {
        Result<std::uint8_t> v = ReadLE<std::uint8_t>(r_);
        if (!v) {
          return Fail(std::move(v.error()), "field {}", field.name);
        }
        // Any byte other than 0 counts as true.
        out_ += *v != 0 ? "true" : "false";
        return Ok();
      }
      case Kind::kInt8: return number(std::type_identity<std::int8_t>{});
      case Kind::kUint8: return number(std::type_identity<std::uint8_t>{});
      case Kind::kInt16: return number(std::type_identity<std::int16_t>{});
      case Kind::kUint16: return number(std::type_identity<std::uint16_t>{});
      case Kind::kInt32: return number(std::type_identity<std::int32_t>{});
      case Kind::kUint32: return number(std::type_identity<std::uint32_t>{});
      case Kind::kInt64: return number(std::type_identity<std::int64_t>{});
      case Kind::kUint64: return number(std::type_identity<std::uint64_t>{});
      case Kind::kFloat32: {
        Result<std::uint32_t> v = ReadLE<std::uint32_t>(r_);
        if (!v) {
          return Fail(std::move(v.error()), "field {}", field.name);
        }
        AppendFloat(std::bit_cast<float>(*v), true, out_);
        return Ok();
      }
      case Kind::kFloat64: {
        Result<std::uint64_t> v = ReadLE<std::uint64_t>(r_);
        if (!v) {
          return Fail(std::move(v.error()), "field {}", field.name);
        }
        AppendFloat(std::bit_cast<double>(*v), false, out_);
        return Ok();
      }
      case Kind::kString: {
        Result<std::uint32_t> n = ReadLE<std::uint32_t>(r_);
        if (!n) {
          return Fail(std::move(n.error()), "field {}", field.name);
        }
        // The length comes from the recording, so it is compared with the bytes left before memory
        // is taken for it.
        if (*n > r_.Len()) {
          return Fail("field {}: a string of {} bytes with {} left", field.name, *n, r_.Len());
        }
        std::string s(*n, '\0');
        r_.Read(s.data(), s.size());
        AppendString(s, out_);
        return Ok();
      }
      case Kind::kTime: {
        Result<std::uint32_t> sec = ReadLE<std::uint32_t>(r_);
        // The second word is read only if the first one was; otherwise the error is made here, so
        // one test covers both reads.
        Result<std::uint32_t> nsec = sec ? ReadLE<std::uint32_t>(r_) : Fail("message bytes end too early");
        if (!nsec) {
          return Fail(std::move(nsec.error()), "field {}", field.name);
        }
        // The nanoseconds are padded to nine digits to keep their place value: 5 seconds and 20
        // nanoseconds give 5.000000020, not 5.20. The result is a bare JSON number.
        out_ += fmt::format("{}.{:09}", *sec, *nsec);
        return Ok();
      }
    }
    // Every Kind returns inside the switch, so this is reached only by a value outside the enum.
    return Fail("field {} of an unknown kind", field.name);
  }

  const std::vector<Ros1Transcoder::Type>& types_;
  ros::ByteReader& r_;
  std::string& out_;
};

// Appends to out and keeps what the caller already had there. On an error the output is cut back
// to that mark, so no half-written JSON is left behind.
Status Ros1Transcoder::Transcode(std::string_view bytes, std::string& out) const {
  ros::ByteReader reader(bytes);
  const std::size_t mark = out.size();
  Ros1Writer writer(types_, reader, out);
  if (Status s = writer.Message(0); !s) {
    out.resize(mark);
    return s;
  }
  return Ok();
}

}  // namespace tarvo::recording
