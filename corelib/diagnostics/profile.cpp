/*
 * Turns the CPU profiler's raw output and the allocator's heap figures into gzip-compressed
 * profile messages, and reads such messages back. ConvertCpuProfile and WriteHeapProfile each fill
 * a ProfileMessage, which EncodeProfile serialises through Writer and Gzip compresses.
 * ParseProfile goes the other way, through Gunzip when needed and then EachField and Reader. Texts
 * live once in the message's string table and are named by index. Mapping, location and function
 * ids made here start at 1, so that 0 can mean none.
 */
#include "corelib/diagnostics/profile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <malloc.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "corelib/core/clock.h"
#include "corelib/diagnostics/symbols.h"

namespace tarvo::diagnostics {
namespace {

// The protocol-buffer wire format, as far as a profile needs it.
class Writer {
 public:
  // Seven bits go into each byte, lowest group first, with the high bit set on every byte but the
  // last: 300 becomes 0xac 0x02.
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // A varint field; zero (the default) is left out.
  void Field(int number, std::uint64_t v) {
    if (v == 0) {
      return;
    }
    // A field's key is its number shifted left by three, with the wire type in the low bits; a
    // varint's type is 0, so nothing is added. Field 9 gives the key 72.
    Varint(static_cast<std::uint64_t>(number) << 3);
    Varint(v);
  }
  // A negative value is widened to its 64-bit pattern and so takes ten bytes.
  void Int(int number, std::int64_t v) { Field(number, static_cast<std::uint64_t>(v)); }
  // Unlike Field, this writes empty content too. The string table needs that: dropping its empty
  // first text would shift every index after it.
  void Bytes(int number, std::string_view bytes) {
    Varint((static_cast<std::uint64_t>(number) << 3) | 2);
    Varint(bytes.size());
    out_.append(bytes);
  }
  template <typename T>
  void Packed(int number, const std::vector<T>& values) {
    if (values.empty()) {
      return;
    }
    // The list is built in a Writer of its own because its length in bytes has to go out before
    // its content.
    Writer inner;
    // Zeros are kept here, since a value's place in the list matters: a sample's values pair with
    // the sample types by position.
    for (const T v : values) {
      inner.Varint(static_cast<std::uint64_t>(v));
    }
    Bytes(number, inner.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// A reader of the wire format: fields of one message in order.
class Reader {
 public:
  // Only a view is held, so the data must outlive the reader and every bytes view taken from its
  // fields.
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }

  Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    // Ten bytes at most, at shifts 0 to 63; if the tenth still has its high bit set, the number
    // cannot fit 64 bits and the read fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) {
        return Fail("truncated varint");
      }
      const auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        return v;
      }
    }
    return Fail("varint too long");
  }

  // One field as read. At most one of value and bytes is filled, depending on wire; a fixed-width
  // field fills neither.
  struct Field {
    int number = 0;
    int wire = 0;
    std::uint64_t value = 0;     // wire type 0
    std::string_view bytes = {};  // wire type 2
  };

  // Callers check done() first: at the end of the data the key itself reads as a truncated varint.
  Result<Field> Next() {
    auto key = Varint();
    if (!key) {
      return Fail(key.error());
    }
    Field f;
    // Undoes the key made by Writer: 0x32 is field 6 with wire type 2.
    f.number = static_cast<int>(*key >> 3);
    f.wire = static_cast<int>(*key & 7);
    switch (f.wire) {
      case 0: {
        auto v = Varint();
        if (!v) {
          return Fail(v.error());
        }
        f.value = *v;
        return f;
      }
      // Fixed-width fields, eight bytes for type 1 and four for type 5, are stepped over without
      // keeping their value, so a message that holds them can still be read.
      case 1:
      case 5: {
        const std::size_t n = f.wire == 1 ? 8 : 4;
        if (data_.size() - pos_ < n) {
          return Fail("truncated fixed field");
        }
        pos_ += n;
        return f;
      }
      case 2: {
        auto n = Varint();
        if (!n) {
          return Fail(n.error());
        }
        // Compared with what is left rather than as pos_ + *n, which a huge length could wrap
        // round. pos_ never passes the end, so the subtraction cannot wrap.
        if (*n > data_.size() - pos_) {
          return Fail("truncated length-delimited field");
        }
        f.bytes = data_.substr(pos_, static_cast<std::size_t>(*n));
        pos_ += static_cast<std::size_t>(*n);
        return f;
      }
      // The other types carry no length to skip by, so reading cannot go on past them.
      default:
        return Fail("unsupported wire type {}", f.wire);
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A repeated integer field, packed (wire type 2) or one value per field.
template <typename T>
Status AppendInts(const Reader::Field& f, std::vector<T>& out) {
  // Values are appended, so a list spread over several fields, packed or not, is gathered in the
  // order it came.
  if (f.wire == 0) {
    out.push_back(static_cast<T>(f.value));
    return Ok();
  }
  if (f.wire != 2) {
    return Fail("field {}: unexpected wire type {}", f.number, f.wire);
  }
  Reader packed(f.bytes);
  while (!packed.done()) {
    auto v = packed.Varint();
    if (!v) {
      return Fail(v.error());
    }
    out.push_back(static_cast<T>(*v));
  }
  return Ok();
}

// Visits every field of a message; a field of a known number with the wrong
// wire type fails.
template <typename Fn>
Status EachField(std::string_view bytes, Fn&& fn) {
  // Stops at the first failure, whether of the wire format or of fn. The fields before it have
  // already been given to fn, so callers drop their half-filled result.
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.Next();
    if (!f) {
      return Fail(f.error());
    }
    if (auto ok = fn(*f); !ok) {
      return ok;
    }
  }
  return Ok();
}

// Next sets value only for wire type 0; without this check a field of another type would pass for
// a zero.
Status WantVarint(const Reader::Field& f) {
  return f.wire == 0 ? Ok() : Status(Fail("field {}: expected a varint", f.number));
}
Status WantBytes(const Reader::Field& f) {
  return f.wire == 2 ? Ok() : Status(Fail("field {}: expected length-delimited bytes", f.number));
}

Result<ProfileMessage::ValueType> ReadValueType(std::string_view bytes) {
  ProfileMessage::ValueType v;
  auto ok = EachField(bytes, [&](const Reader::Field& f) -> Status {
    if (f.number == 1 || f.number == 2) {
      if (auto w = WantVarint(f); !w) {
        return w;
      }
      (f.number == 1 ? v.type : v.unit) = static_cast<std::int64_t>(f.value);
    }
    return Ok();
  });
  if (!ok) {
    return Fail(ok.error());
  }
  return v;
}

std::string ValueTypeBytes(const ProfileMessage::ValueType& v) {
  Writer w;
  w.Int(1, v.type);
  w.Int(2, v.unit);
  return w.str();
}

// One machine word of the profiler's output at word index i.
std::uintptr_t Word(std::string_view data, std::size_t i) {
  // Copied bytewise because the text need not be aligned for a word. The caller keeps i within the
  // data, and the word is taken in this machine's own byte order.
  std::uintptr_t w = 0;
  std::memcpy(&w, data.data() + i * sizeof w, sizeof w);
  return w;
}

// One mapping: addresses from start up to but not including limit.
struct MapEntry {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::string path;
};

// The whole text has to be hex digits: "7f3a" passes, while an empty text or "0x7f" fails, the
// latter because parsing stops at the x. out may have changed even on failure.
bool ParseHex(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The executable mappings of a /proc/<pid>/maps text.
std::vector<MapEntry> ExecutableMappings(std::string_view text) {
  std::vector<MapEntry> found;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    // A line without these five leading columns is not a mapping and is passed over.
    if (!(fields >> range >> perms >> offset >> device >> inode)) {
      continue;
    }
    // The rest of the line is the path, so spaces inside it survive. A mapping without a file
    // leaves it empty.
    std::getline(fields >> std::ws, path);
    const auto dash = range.find('-');
    MapEntry entry;
    // The third permission letter marks executable memory: "400000-452000 r-xp 1000" is kept with
    // start 0x400000 and offset 0x1000, an "rw-p" line is not.
    if (dash == std::string::npos || perms.size() < 3 || perms[2] != 'x' ||
        !ParseHex(std::string_view(range).substr(0, dash), entry.start) ||
        !ParseHex(std::string_view(range).substr(dash + 1), entry.limit) || !ParseHex(offset, entry.offset)) {
      continue;
    }
    entry.path = std::move(path);
    found.push_back(std::move(entry));
  }
  return found;
}

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns a buffer from malloc, hence std::free as the deleter. A name that is not
  // a mangled one, such as "main", sets a nonzero status and is returned as it stands.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled != nullptr ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

// Gives the index of an equal text already in the table, or appends the text. Indices handed out
// earlier stay valid because nothing is moved or removed. The search is linear in the table's
// size.
std::int64_t ProfileMessage::Intern(std::string_view text) {
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (strings[i] == text) {
      return static_cast<std::int64_t>(i);
    }
  }
  strings.emplace_back(text);
  return static_cast<std::int64_t>(strings.size() - 1);
}

// The field numbers here and in ParseProfile's switch must agree. Each nested message is built in
// its own Writer and then embedded with its length.
std::string EncodeProfile(const ProfileMessage& p) {
  Writer w;
  for (const auto& t : p.sample_types) {
    w.Bytes(1, ValueTypeBytes(t));
  }
  for (const auto& s : p.samples) {
    Writer sample;
    sample.Packed(1, s.location_ids);
    sample.Packed(2, s.values);
    w.Bytes(2, sample.str());
  }
  for (const auto& m : p.mappings) {
    Writer mapping;
    mapping.Field(1, m.id);
    mapping.Field(2, m.memory_start);
    mapping.Field(3, m.memory_limit);
    mapping.Field(4, m.file_offset);
    mapping.Int(5, m.filename);
    mapping.Field(7, m.has_functions ? 1 : 0);
    w.Bytes(3, mapping.str());
  }
  for (const auto& l : p.locations) {
    Writer location;
    location.Field(1, l.id);
    location.Field(2, l.mapping_id);
    location.Field(3, l.address);
    for (const auto& line : l.lines) {
      Writer entry;
      entry.Field(1, line.function_id);
      location.Bytes(4, entry.str());
    }
    w.Bytes(4, location.str());
  }
  for (const auto& f : p.functions) {
    Writer function;
    function.Field(1, f.id);
    function.Int(2, f.name);
    function.Int(3, f.system_name);
    w.Bytes(5, function.str());
  }
  // A text's index is its position among these fields, so they go out in table order, the empty
  // ones included.
  for (const auto& s : p.strings) {
    w.Bytes(6, s);
  }
  w.Int(9, p.time_nanos);
  w.Int(10, p.duration_nanos);
  // Bytes would write an empty message for an unset type, so that case is left out here.
  if (p.period_type.type != 0 || p.period_type.unit != 0) {
    w.Bytes(11, ValueTypeBytes(p.period_type));
  }
  w.Int(12, p.period);
  return w.str();
}

Result<ProfileMessage> ParseProfile(std::string_view bytes) {
  std::string inflated;
  // These two bytes open gzip data. An uncompressed message cannot begin with them: 0x1f would be
  // field 3 with wire type 7, which does not exist.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b) {
    auto out = Gunzip(bytes);
    if (!out) {
      return Fail(out.error(), "failed to decompress the profile");
    }
    inflated = std::move(*out);
    // From here on the views point into inflated, which therefore lives until the function
    // returns; texts are copied into p.
    bytes = inflated;
  }
  ProfileMessage p;
  // The input brings its whole table, the empty first text included; an entry already present
  // would shift every index.
  p.strings.clear();
  auto ok = EachField(bytes, [&](const Reader::Field& f) -> Status {
    switch (f.number) {
      case 1:
      case 11: {
        if (auto w = WantBytes(f); !w) {
          return w;
        }
        auto v = ReadValueType(f.bytes);
        if (!v) {
          return Fail(v.error());
        }
        // Field 1 repeats and is collected, while field 11 is single, so a later one replaces an
        // earlier one.
        if (f.number == 1) {
          p.sample_types.push_back(*v);
        } else {
          p.period_type = *v;
        }
        return Ok();
      }
      case 2: {
        if (auto w = WantBytes(f); !w) {
          return w;
        }
        ProfileMessage::Sample sample;
        // No wire type check is needed in this visitor, since AppendInts takes both forms and
        // refuses the rest.
        auto read = EachField(f.bytes, [&](const Reader::Field& g) -> Status {
          if (g.number == 1) {
            return AppendInts(g, sample.location_ids);
          }
          if (g.number == 2) {
            return AppendInts(g, sample.values);
          }
          return Ok();
        });
        if (!read) {
          return read;
        }
        p.samples.push_back(std::move(sample));
        return Ok();
      }
      case 3: {
        if (auto w = WantBytes(f); !w) {
          return w;
        }
        ProfileMessage::Mapping m;
        auto read = EachField(f.bytes, [&](const Reader::Field& g) -> Status {
          if (g.number >= 1 && g.number <= 5) {
            if (auto w = WantVarint(g); !w) {
              return w;
            }
          }
          switch (g.number) {
            case 1: m.id = g.value; break;
            case 2: m.memory_start = g.value; break;
            case 3: m.memory_limit = g.value; break;
            case 4: m.file_offset = g.value; break;
            case 5: m.filename = static_cast<std::int64_t>(g.value); break;
            case 7: m.has_functions = g.value != 0; break;
            default: break;
          }
          return Ok();
        });
        if (!read) {
          return read;
        }
        p.mappings.push_back(m);
        return Ok();
      }
      case 4: {
        if (auto w = WantBytes(f); !w) {
          return w;
        }
        ProfileMessage::Location l;
        auto read = EachField(f.bytes, [&](const Reader::Field& g) -> Status {
          if (g.number == 4) {
            if (auto w = WantBytes(g); !w) {
              return w;
            }
            ProfileMessage::Line line;
            auto inner = EachField(g.bytes, [&](const Reader::Field& h) -> Status {
              if (h.number == 1) {
                if (auto w = WantVarint(h); !w) {
                  return w;
                }
                line.function_id = h.value;
              }
              return Ok();
            });
            if (!inner) {
              return inner;
            }
            l.lines.push_back(line);
            return Ok();
          }
          if (g.number >= 1 && g.number <= 3) {
            if (auto w = WantVarint(g); !w) {
              return w;
            }
            (g.number == 1 ? l.id : g.number == 2 ? l.mapping_id : l.address) = g.value;
          }
          return Ok();
        });
        if (!read) {
          return read;
        }
        p.locations.push_back(std::move(l));
        return Ok();
      }
      case 5: {
        if (auto w = WantBytes(f); !w) {
          return w;
        }
        ProfileMessage::Function fn;
        auto read = EachField(f.bytes, [&](const Reader::Field& g) -> Status {
          if (g.number >= 1 && g.number <= 3) {
            if (auto w = WantVarint(g); !w) {
              return w;
            }
            if (g.number == 1) {
              fn.id = g.value;
            } else {
              (g.number == 2 ? fn.name : fn.system_name) = static_cast<std::int64_t>(g.value);
            }
          }
          return Ok();
        });
        if (!read) {
          return read;
        }
        p.functions.push_back(fn);
        return Ok();
      }
      case 6:
        if (auto w = WantBytes(f); !w) {
          return w;
        }
        p.strings.emplace_back(f.bytes);
        return Ok();
      case 9:
      case 10:
      case 12:
        if (auto w = WantVarint(f); !w) {
          return w;
        }
        (f.number == 9 ? p.time_nanos : f.number == 10 ? p.duration_nanos : p.period) =
            static_cast<std::int64_t>(f.value);
        return Ok();
      // Unknown fields are ignored, so a message with more in it than is read here still parses.
      default:
        return Ok();
    }
  });
  if (!ok) {
    return Fail(ok.error(), "malformed profile");
  }
  // Index 0 means no text, and the encoder leaves zero fields out. An absent name therefore reads
  // as index 0, which has to be the empty text.
  if (p.strings.empty() || !p.strings.front().empty()) {
    return Fail("malformed profile: the string table does not begin with the empty text");
  }
  // Checked only after the whole message is read, because the table may follow the entries that
  // refer to it, as it does in EncodeProfile's output. An index too large for a signed number
  // turns negative, hence the lower bound.
  const auto size = static_cast<std::int64_t>(p.strings.size());
  auto in_table = [size](std::int64_t i) { return i >= 0 && i < size; };
  for (const auto& t : p.sample_types) {
    if (!in_table(t.type) || !in_table(t.unit)) {
      return Fail("malformed profile: a sample type names a text outside the string table");
    }
  }
  for (const auto& fn : p.functions) {
    if (!in_table(fn.name) || !in_table(fn.system_name)) {
      return Fail("malformed profile: a function names a text outside the string table");
    }
  }
  return p;
}

// Inflates chunk by chunk, as the final size is not known beforehand. The limit is tested after
// each chunk, so out exceeds max_size by at most one buffer before the call fails.
Result<std::string> Gunzip(std::string_view bytes, std::size_t max_size) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer. From here every way
  // out has to call inflateEnd.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return Fail("failed to start decompression");
  }
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail("invalid gzip data");
    }
    out.append(buffer, sizeof(buffer) - zs.avail_out);
    if (out.size() > max_size) {
      inflateEnd(&zs);
      return Fail("decompressed data too large");
    }
    // Input used up with room left in the buffer means nothing more can come, yet the end was not
    // reached. With a full buffer more output may be pending, so the loop goes round again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("truncated gzip data");
    }
  }
  // Decoding stops at the end of the first gzip member, so a second one appended to it counts as
  // trailing bytes too.
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) {
    return Fail("trailing bytes after the gzip data");
  }
  return out;
}

Result<std::string> WriteHeapProfile() {
  const HeapFigures figures = ReadHeapFigures();
  ProfileMessage p;
  // The order of these types fixes the order of the sample's values below; change both together.
  // The text "bytes" is stored once and shared by all four.
  for (const char* type : {"inuse_space", "heap", "free", "released"}) {
    p.sample_types.push_back({p.Intern(type), p.Intern("bytes")});
  }
  // One sample with no stack: these are totals for the process, not figures per call site.
  p.samples.push_back({{},
                       {static_cast<std::int64_t>(figures.in_use), static_cast<std::int64_t>(figures.heap),
                        static_cast<std::int64_t>(figures.free), static_cast<std::int64_t>(figures.released)}});
  p.time_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     WallClock::now().time_since_epoch())
                     .count();
  return Gzip(EncodeProfile(p));
}

Result<std::string> Gzip(std::string_view bytes) {
  z_stream zs{};
  // 16 added to the window bits: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("failed to start compression");
  }
  // deflateBound, valid only after the init call, gives the largest size the result can have, so a
  // single deflate with Z_FINISH completes and any other return code is an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case and is cut to what was written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return Fail("failed to compress the profile");
  }
  return out;
}

// The input is a five-word header, then records of a count, a depth and that many addresses, then
// a trailer record, then the text of the memory mappings. Stacks are summed first, then addresses
// are given mappings and names, and the message is encoded last.
Result<std::string> ConvertCpuProfile(std::string_view legacy, std::int64_t time_nanos, std::int64_t duration_nanos) {
  constexpr std::size_t kWord = sizeof(std::uintptr_t);
  const std::size_t words = legacy.size() / kWord;
  // Header: count 0, 3 header words, version 0, sampling period in µs, padding.
  if (words < 5 || Word(legacy, 0) != 0 || Word(legacy, 1) != 3 || Word(legacy, 2) != 0 || Word(legacy, 3) == 0) {
    return Fail("not a CPU profile: bad header");
  }
  // The header's period is in microseconds: 10000 there becomes 10,000,000 ns.
  const std::int64_t period_ns = static_cast<std::int64_t>(Word(legacy, 3)) * 1000;

  // The stacks with their counts; the profiler may write one stack more than once.
  std::map<std::vector<std::uintptr_t>, std::int64_t> stacks;
  std::size_t at = 5;
  bool ended = false;
  // words also counts the mapping text behind the records, so a well-formed profile leaves this
  // loop at the trailer, not through this condition.
  while (at + 2 <= words) {
    const std::uintptr_t count = Word(legacy, at);
    const std::uintptr_t depth = Word(legacy, at + 1);
    // The loop condition guarantees at + 2 <= words, so this subtraction cannot wrap, whereas
    // adding a damaged depth to at could. The check also bounds the reserve below.
    if (depth > words - at - 2) {
      return Fail("not a CPU profile: a record runs past the end");
    }
    // The trailer is the record 0, 1, 0. Stepping over its three words leaves at on the mapping
    // text.
    if (count == 0 && depth == 1 && Word(legacy, at + 2) == 0) {
      at += 3;
      ended = true;
      break;
    }
    std::vector<std::uintptr_t> pcs;
    pcs.reserve(depth);
    for (std::uintptr_t i = 0; i < depth; ++i) {
      // Past the innermost frame the addresses are return addresses: the
      // call itself is the byte before.
      const std::uintptr_t pc = Word(legacy, at + 2 + i);
      // A call may be the last instruction of its function, and its return address then belongs to
      // the next one; one byte back stays inside the call, as 0x401005 becomes 0x401004. A zero is
      // kept, since subtracting would wrap it.
      pcs.push_back(i == 0 || pc == 0 ? pc : pc - 1);
    }
    at += 2 + depth;
    if (count > 0 && !pcs.empty()) {
      // The same stack recorded with counts 3 and 2 becomes one entry of 5. The ordered map also
      // keeps the samples in a fixed order.
      stacks[std::move(pcs)] += static_cast<std::int64_t>(count);
    }
  }
  // Without the trailer the records were cut short, and where the mapping text begins is unknown.
  if (!ended) {
    return Fail("not a CPU profile: no trailer");
  }

  ProfileMessage p;
  p.sample_types = {{p.Intern("samples"), p.Intern("count")}, {p.Intern("cpu"), p.Intern("nanoseconds")}};
  p.period_type = {p.Intern("cpu"), p.Intern("nanoseconds")};
  p.period = period_ns;
  p.time_nanos = time_nanos;
  p.duration_nanos = duration_nanos;

  // Word index to byte offset: a header, one record three deep and the trailer are 5 + 5 + 3 = 13
  // words, so with 8-byte words the text begins at byte 104.
  const auto maps = ExecutableMappings(legacy.substr(std::min(at * kWord, legacy.size())));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    p.mappings.push_back({.id = i + 1,
                          .memory_start = maps[i].start,
                          .memory_limit = maps[i].limit,
                          .file_offset = maps[i].offset,
                          .filename = p.Intern(maps[i].path),
                          .has_functions = false});
  }
  // Returns the mapping's id, which is its index plus one, or 0 for an address outside every
  // executable mapping.
  auto mapping_of = [&](std::uintptr_t address) -> std::size_t {
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (address >= maps[i].start && address < maps[i].limit) {
        return i + 1;
      }
    }
    return 0;
  };

  const Symbolizer names;
  // Locations are shared by address and functions by their undemangled name, so many locations can
  // point at one function.
  std::unordered_map<std::uintptr_t, std::uint64_t> location_ids;
  std::unordered_map<std::string, std::uint64_t> function_ids;
  // Gives the id of an address's location, adding the location to p, and its function if new, the
  // first time the address is seen.
  auto location_of = [&](std::uintptr_t address) {
    if (auto it = location_ids.find(address); it != location_ids.end()) {
      return it->second;
    }
    ProfileMessage::Location location{.id = p.locations.size() + 1, .mapping_id = mapping_of(address),
                                      .address = address, .lines = {}};
    // An address without a name still gets a location, with no lines; its address and mapping are
    // kept.
    if (const std::string system_name = names.Function(address); !system_name.empty()) {
      // The new id is used only if the name was not there before; otherwise fn is the existing
      // entry and keeps its id.
      auto [fn, added] = function_ids.try_emplace(system_name, p.functions.size() + 1);
      if (added) {
        p.functions.push_back(
            {.id = fn->second, .name = p.Intern(Demangle(system_name.c_str())), .system_name = p.Intern(system_name)});
      }
      location.lines.push_back({fn->second});
      if (location.mapping_id != 0) {
        // Ids start at 1, so the mapping sits at the id less one.
        p.mappings[location.mapping_id - 1].has_functions = true;
      }
    }
    p.locations.push_back(std::move(location));
    // location has been moved from, so its id is read from the stored element.
    location_ids.emplace(address, p.locations.back().id);
    return p.locations.back().id;
  };

  for (const auto& [pcs, count] : stacks) {
    ProfileMessage::Sample sample;
    for (const std::uintptr_t pc : pcs) {
      sample.location_ids.push_back(location_of(pc));
    }
    // Same order as the sample types: a count of 5 at a period of 10 ms gives 5 and 50,000,000 ns.
    sample.values = {count, count * period_ns};
    p.samples.push_back(std::move(sample));
  }
  return Gzip(EncodeProfile(p));
}

HeapFigures ReadHeapFigures() {
  // tcmalloc offers its figures through its C interface. It is the allocator
  // only when it owns what malloc gives: linked beside another allocator
  // (a sanitizer's, say) its figures would describe an unused heap.
  using GetProperty = int (*)(const char*, std::size_t*);
  using GetOwnership = int (*)(const void*);
  // Looked up at run time, so the program links without tcmalloc; a missing symbol gives null and
  // leads to the C library's figures below.
  const auto get_property = reinterpret_cast<GetProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  const auto get_ownership = reinterpret_cast<GetOwnership>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetOwnership"));
  if (get_property != nullptr && get_ownership != nullptr) {
    constexpr int kOwned = 1;
    void* probe = std::malloc(64);
    // The question is about a live block, so it is asked before the block is freed.
    const bool owned = get_ownership(probe) == kOwned;
    std::free(probe);
    if (owned) {
      auto read = [&](const char* name) {
        std::size_t value = 0;
        // A property the allocator does not know counts as 0 rather than failing the whole
        // reading.
        return get_property(name, &value) != 0 ? static_cast<std::uint64_t>(value) : 0;
      };
      return {.allocator = "tcmalloc",
              .in_use = read("generic.current_allocated_bytes"),
              .heap = read("generic.heap_size"),
              .free = read("tcmalloc.pageheap_free_bytes"),
              .released = read("tcmalloc.pageheap_unmapped_bytes")};
    }
  }
  // Blocks that malloc maps separately are counted in hblkhd and not in arena or uordblks, so they
  // are added to both the used and the total figure.
  const struct mallinfo2 info = ::mallinfo2();
  return {.allocator = "malloc",
          .in_use = info.uordblks + info.hblkhd,
          .heap = info.arena + info.hblkhd,
          .free = info.fordblks,
          .released = info.keepcost};
}

}  // namespace tarvo::diagnostics
