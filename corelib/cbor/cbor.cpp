/*
 * Converts between nlohmann::json trees and CBOR bytes, and checks that bytes form one item
 * without building a tree. Encoding recurses over the tree through EncodeValue, which appends to
 * one output string; the canonical flag changes just the order of map members, so both encoders
 * write the same heads and floats. Decoding and checking share Parser: Step reads one head, Push
 * opens a container or tag on an explicit stack, and Deliver hands a finished value to the
 * innermost open frame, closing frames as they fill. On failure the public functions return the
 * error and no partial output.
 */
#include "corelib/cbor/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::cbor {
namespace {

using json = nlohmann::json;

enum Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kByteString = 2,
  kTextString = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint8_t kIndefinite = 31;

// ---------------------------------------------------------------- encoding

void Put(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }

// Writes an initial byte and the argument in the fewest bytes that hold it, which the canonical
// form depends on. Arguments below 24 sit in the low five bits; larger ones follow in 1, 2, 4 or 8
// bytes. An array of 500 items (0x1f4) has major type 4 and width 2, which gives 99 01 f4.
void WriteHead(std::string& out, std::uint8_t major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    Put(out, static_cast<std::uint8_t>(mt | arg));
    return;
  }
  int width = 8;
  std::uint8_t ai = 27;
  if (arg <= 0xff) {
    width = 1;
    ai = 24;
  } else if (arg <= 0xffff) {
    width = 2;
    ai = 25;
  } else if (arg <= 0xffffffff) {
    width = 4;
    ai = 26;
  }
  Put(out, static_cast<std::uint8_t>(mt | ai));
  for (int i = width - 1; i >= 0; --i) {
    Put(out, static_cast<std::uint8_t>(arg >> (8 * i)));
  }
}

// Keeps the full width, leading zeros included, because the width of a float decides its format:
// the half 0x0001 must go out as f9 00 01, while WriteHead would fold the argument 1 into the
// initial byte.
void WriteBigEndian(std::string& out, std::uint8_t initial, std::uint64_t bits, int width) {
  Put(out, initial);
  for (int i = width - 1; i >= 0; --i) {
    Put(out, static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

// The half-precision bits of f when f converts to half precision without
// loss; f is not NaN.
std::optional<std::uint16_t> ExactHalf(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const std::uint32_t exponent = (bits >> 23) & 0xff;
  const std::uint32_t mantissa = bits & 0x7fffff;
  if (exponent == 0xff) {  // infinity
    return static_cast<std::uint16_t>(sign | 0x7c00);
  }
  if (exponent == 0) {  // zero; single-precision subnormals are far below half range
    return mantissa == 0 ? std::optional<std::uint16_t>(sign) : std::nullopt;
  }
  // Removes the single-precision bias of 127; half precision adds its own bias of 15 below. 1.5
  // has e = 0 and mantissa 0x400000, giving 15 << 10 | 0x200 = 0x3e00.
  const int e = static_cast<int>(exponent) - 127;
  if (e > 15) {
    return std::nullopt;
  }
  if (e >= -14) {  // normal half: the 13 low mantissa bits must be zero
    if ((mantissa & 0x1fff) != 0) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 13));
  }
  if (e >= -24) {  // subnormal half: the value must be a whole multiple of 2^-24
    // The leading one is implicit in a normal single but explicit in a subnormal half, so it is
    // put back before shifting. For 2^-24 the shift is 23 and 0x800000 >> 23 leaves 1; for 1.5 *
    // 2^-24 bit 22 is set too and the mask test refuses it.
    const std::uint32_t significand = mantissa | 0x800000;  // value = significand * 2^(e-23)
    const int shift = -(e + 1);                              // 14..23
    if ((significand & ((1u << shift) - 1)) != 0) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(sign | (significand >> shift));
  }
  return std::nullopt;
}

// The shortest of half, single and double precision that holds d exactly;
// every NaN is the half-precision quiet NaN.
void WriteFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    WriteBigEndian(out, 0xf9, 0x7e00, 2);
    return;
  }
  const auto f = static_cast<float>(d);
  // The trip through float shows whether single precision is enough: 0.1 comes back changed and
  // takes eight bytes, 0.5 comes back equal and goes on to the half test.
  if (static_cast<double>(f) != d) {
    WriteBigEndian(out, 0xfb, std::bit_cast<std::uint64_t>(d), 8);
    return;
  }
  if (auto half = ExactHalf(f)) {
    WriteBigEndian(out, 0xf9, *half, 2);
    return;
  }
  WriteBigEndian(out, 0xfa, std::bit_cast<std::uint32_t>(f), 4);
}

void WriteText(std::string& out, const std::string& s) {
  WriteHead(out, kTextString, s.size());
  out.append(s);
}

// Bytewise order of the encoded keys. Every key is a text string, whose head
// grows with its length (0x60+n below 24, then 0x78, 0x79, ... with the
// length in big-endian order), so the order is: shorter first, then the
// bytes compared as unsigned.
bool EncodedKeyLess(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return a.size() < b.size();
  }
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// Appends v to out and recurses into arrays and objects. depth is the number of containers around
// v, so the outermost call passes 0. When an inner value fails, out keeps the bytes written so far
// and the caller must drop it, as EncodeCanonical and Encode do.
Status EncodeValue(const json& v, std::string& out, bool canonical, std::size_t depth) {
  switch (v.type()) {
    case json::value_t::null:
      Put(out, 0xf6);
      return Ok();
    case json::value_t::boolean:
      Put(out, v.get<bool>() ? 0xf5 : 0xf4);
      return Ok();
    case json::value_t::number_unsigned:
      WriteHead(out, kUnsigned, v.get<std::uint64_t>());
      return Ok();
    case json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        WriteHead(out, kUnsigned, static_cast<std::uint64_t>(i));
      } else {
        // The complement gives -1 - i without signed overflow: -500 becomes 499, and the smallest
        // int64 becomes 2^63 - 1.
        WriteHead(out, kNegative, ~static_cast<std::uint64_t>(i));  // -1 - i
      }
      return Ok();
    }
    case json::value_t::number_float:
      WriteFloat(out, v.get<double>());
      return Ok();
    case json::value_t::string:
      WriteText(out, v.get_ref<const std::string&>());
      return Ok();
    case json::value_t::binary: {
      const auto& bin = v.get_binary();
      // The tag head goes first, since a tag applies to the item after it. Decode drops tags, so a
      // subtype does not survive a round trip.
      if (bin.has_subtype()) {
        WriteHead(out, kTag, bin.subtype());
      }
      WriteHead(out, kByteString, bin.size());
      out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
      return Ok();
    }
    case json::value_t::array: {
      // Containers at depths 0 to 511 pass and one at 512 is refused, which bounds the recursion.
      // Scalars are not tested, as they add no level.
      if (depth >= kMaxNestingDepth) {
        return Fail("value nested deeper than {} levels", kMaxNestingDepth);
      }
      WriteHead(out, kArray, v.size());
      for (const auto& item : v) {
        if (auto st = EncodeValue(item, out, canonical, depth + 1); !st) {
          return st;
        }
      }
      return Ok();
    }
    case json::value_t::object: {
      if (depth >= kMaxNestingDepth) {
        return Fail("value nested deeper than {} levels", kMaxNestingDepth);
      }
      const auto& members = v.get_ref<const json::object_t&>();
      WriteHead(out, kMap, members.size());
      if (!canonical) {
        for (const auto& [key, item] : members) {
          WriteText(out, key);
          if (auto st = EncodeValue(item, out, canonical, depth + 1); !st) {
            return st;
          }
        }
        return Ok();
      }
      // Sorts pointers, so keys and subtrees are not copied; they stay valid because the tree is
      // not changed here. The tree's own order has aa before b, while the encoded order puts the
      // shorter b first.
      std::vector<const json::object_t::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& member : members) {
        sorted.push_back(&member);
      }
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return EncodedKeyLess(a->first, b->first); });
      for (const auto* member : sorted) {
        WriteText(out, member->first);
        if (auto st = EncodeValue(member->second, out, canonical, depth + 1); !st) {
          return st;
        }
      }
      return Ok();
    }
    case json::value_t::discarded:
      break;
  }
  return Fail("cannot encode a discarded value");
}

// ---------------------------------------------------------------- decoding

double HalfToDouble(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) != 0 ? -value : value;
}

// One pass over untrusted bytes that checks well-formedness and, when asked,
// builds the generic form. Nesting is kept on an explicit stack, bounded by
// max_depth, so the pass never recurses.
class Parser {
 public:
  // A parser serves one Run, because the position, stack and done flag are not reset. The bytes
  // are viewed, not copied, and must stay alive until Run returns.
  Parser(std::string_view bytes, std::size_t max_depth, bool build)
      : data_(bytes), max_depth_(max_depth), build_(build) {}

  Status Run(json* out) {
    while (!done_) {
      if (auto st = Step(); !st) {
        return st;
      }
    }
    if (pos_ != data_.size()) {
      return Fail("{} trailing bytes after the data item at offset {}", data_.size() - pos_, pos_);
    }
    if (out != nullptr) {
      *out = std::move(result_);
    }
    return Ok();
  }

 private:
  // One open array, map or tag. A definite map counts keys and values separately in remaining, so
  // it starts at twice the number of pairs. key holds a map key until its value arrives; value
  // stays null for tags and when nothing is built.
  struct Frame {
    Major major = kArray;     // kArray, kMap or kTag
    bool indefinite = false;
    std::uint64_t remaining = 0;  // items still expected by a definite frame
    std::uint64_t count = 0;  // items seen by an indefinite frame
    json value;
    std::string key;
  };

  std::size_t left() const { return data_.size() - pos_; }

  std::unexpected<Error> Truncated() const { return Fail("unexpected end of data at offset {}", pos_); }

  // Reads the argument that follows an initial byte with additional info ai.
  Result<std::uint64_t> ReadArgument(std::uint8_t ai, std::size_t at) {
    if (ai < 24) {
      return ai;
    }
    if (ai > 27) {
      return Fail("reserved additional information {} at offset {}", ai, at);
    }
    const std::size_t width = std::size_t{1} << (ai - 24);
    // Checks the whole width before consuming a byte, so the loop cannot run past the end and a
    // short argument is reported at the offset where it starts.
    if (left() < width) {
      return Truncated();
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<unsigned char>(data_[pos_++]);
    }
    return value;
  }

  Result<std::size_t> CheckLength(std::uint64_t length, std::size_t at) const {
    // Comparing with left() avoids the sum pos_ + length, which could wrap for a length near 2^64,
    // and it makes the cast to size_t lossless.
    if (length > left()) {
      return Fail("length {} at offset {} runs past the end of the data", length, at);
    }
    return static_cast<std::size_t>(length);
  }

  // Reads the content of a string whose initial byte (major type major,
  // additional info ai) was at offset at.
  Result<std::string> ReadString(Major major, std::uint8_t ai, std::size_t at) {
    std::string content;
    if (ai != kIndefinite) {
      auto length = ReadArgument(ai, at);
      if (!length) {
        return std::unexpected(length.error());
      }
      auto n = CheckLength(*length, at);
      if (!n) {
        return std::unexpected(n.error());
      }
      if (build_) {
        content.assign(data_.data() + pos_, *n);
      }
      pos_ += *n;
      return content;
    }
    // Indefinite length: definite-length chunks of the same major type, then a break.
    for (;;) {
      if (left() == 0) {
        return Truncated();
      }
      const std::size_t chunk_at = pos_;
      const auto ib = static_cast<std::uint8_t>(data_[pos_++]);
      if (ib == kBreak) {
        return content;
      }
      if ((ib >> 5) != major || (ib & 0x1f) == kIndefinite) {
        return Fail("invalid chunk in an indefinite-length string at offset {}", chunk_at);
      }
      auto length = ReadArgument(ib & 0x1f, chunk_at);
      if (!length) {
        return std::unexpected(length.error());
      }
      auto n = CheckLength(*length, chunk_at);
      if (!n) {
        return std::unexpected(n.error());
      }
      if (build_) {
        content.append(data_.data() + pos_, *n);
      }
      pos_ += *n;
    }
  }

  Status Push(Major major, bool indefinite, std::uint64_t remaining, std::size_t at) {
    if (stack_.size() >= max_depth_) {
      return Fail("nesting deeper than {} levels at offset {}", max_depth_, at);
    }
    Frame frame;
    frame.major = major;
    frame.indefinite = indefinite;
    frame.remaining = remaining;
    if (build_ && major != kTag) {
      frame.value = major == kMap ? json::object() : json::array();
    }
    stack_.push_back(std::move(frame));
    // An empty definite container receives no item that could close it, so it closes here. This
    // also keeps remaining above zero when Deliver decrements it.
    if (!indefinite && remaining == 0) {
      return Close();
    }
    return Ok();
  }

  // Pops the top frame, which is complete, and delivers its value.
  Status Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return Deliver(std::move(frame.value), false);
  }

  // Hands a complete item to the innermost open frame (or makes it the result).
  Status Deliver(json value, bool is_text) {
    // Each turn hands value to one frame and goes round again when that fills the frame. For 82 01
    // 81 02 the item 2 fills the inner array, [2] then fills the outer one, and the empty stack
    // makes [1,[2]] the result. A tag leaves is_text unchanged, so a tagged text can still be a
    // map key.
    for (;;) {
      if (stack_.empty()) {
        result_ = std::move(value);
        done_ = true;
        return Ok();
      }
      Frame& top = stack_.back();
      if (top.major == kTag) {  // the tag is dropped; its content goes up a level
        stack_.pop_back();
        continue;
      }
      if (top.major == kMap) {
        const std::uint64_t seen = top.indefinite ? top.count : 0;
        // A definite map of one pair has remaining 2 at the key and 1 at the value, so even means
        // key. An indefinite map counts up from 0 with the same parity.
        const bool is_key = top.indefinite ? (seen % 2 == 0) : (top.remaining % 2 == 0);
        // Key types matter just for the tree, so a pure check accepts integer keys. The is_text
        // test also guards get_ref, which throws when the value has another type.
        if (build_) {
          if (is_key) {
            if (!is_text) {
              return Fail("map key ending before offset {} is not a text string", pos_);
            }
            top.key = std::move(value.get_ref<std::string&>());
          } else {
            top.value[top.key] = std::move(value);  // a repeated key keeps the last value
          }
        }
      } else if (build_) {
        top.value.push_back(std::move(value));
      }
      if (top.indefinite) {
        ++top.count;
        return Ok();
      }
      if (--top.remaining > 0) {
        return Ok();
      }
      // top refers into stack_, so the frame is moved out before pop_back destroys it.
      Frame frame = std::move(top);
      stack_.pop_back();
      value = std::move(frame.value);
      is_text = false;
    }
  }

  Status Step() {
    if (left() == 0) {
      return Truncated();
    }
    const std::size_t at = pos_;
    const auto ib = static_cast<std::uint8_t>(data_[pos_++]);
    const auto major = static_cast<Major>(ib >> 5);
    const std::uint8_t ai = ib & 0x1f;

    // Tested before the switch, since 0xff would otherwise read as major type 7. A break applies
    // to the top frame alone: tag frames are definite, so a break right after a tag is refused
    // even inside an indefinite array.
    if (ib == kBreak) {
      if (stack_.empty() || !stack_.back().indefinite) {
        return Fail("break outside an indefinite-length item at offset {}", at);
      }
      if (stack_.back().major == kMap && stack_.back().count % 2 != 0) {
        return Fail("break after a map key without a value at offset {}", at);
      }
      return Close();
    }
    if (ai == kIndefinite && (major == kUnsigned || major == kNegative || major == kTag || major == kSimple)) {
      return Fail("indefinite length not allowed for major type {} at offset {}", static_cast<int>(major), at);
    }

    switch (major) {
      case kUnsigned:
      case kNegative: {
        auto arg = ReadArgument(ai, at);
        if (!arg) {
          return std::unexpected(arg.error());
        }
        if (!build_) {
          return Deliver(json(), false);
        }
        if (major == kUnsigned) {
          return Deliver(json(*arg), false);
        }
        // -1 - arg fits int64 up to arg = 2^63 - 1, which gives -2^63. The bytes 39 03 e7 hold 999
        // and give -1000.
        if (*arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Fail("negative integer at offset {} is below the 64-bit range", at);
        }
        return Deliver(json(-1 - static_cast<std::int64_t>(*arg)), false);
      }
      case kByteString:
      case kTextString: {
        auto content = ReadString(major, ai, at);
        if (!content) {
          return std::unexpected(content.error());
        }
        if (!build_) {
          return Deliver(json(), major == kTextString);
        }
        if (major == kTextString) {
          return Deliver(json(std::move(*content)), true);
        }
        return Deliver(json::binary(json::binary_t::container_type(content->begin(), content->end())), false);
      }
      case kArray:
      case kMap: {
        if (ai == kIndefinite) {
          return Push(major, true, 0, at);
        }
        auto arg = ReadArgument(ai, at);
        if (!arg) {
          return std::unexpected(arg.error());
        }
        // Every item takes at least one byte: a count beyond the remaining
        // bytes cannot be satisfied (and must not size anything).
        const std::uint64_t per_entry = major == kMap ? 2 : 1;
        // Dividing the bytes left, instead of doubling the count first, keeps a map count of 2^63
        // from wrapping to 0 and passing as an empty map.
        if (*arg > left() / per_entry) {
          return Fail("length {} at offset {} runs past the end of the data", *arg, at);
        }
        return Push(major, false, *arg * per_entry, at);
      }
      case kTag: {
        // The tag number is read to step over it and then ignored. The frame waits for one item
        // and counts as a nesting level.
        if (auto arg = ReadArgument(ai, at); !arg) {
          return std::unexpected(arg.error());
        }
        return Push(kTag, false, 1, at);
      }
      case kSimple:
        break;
    }

    // Major type 7: simple values and floats.
    switch (ai) {
      case 20:
      case 21:
        return Deliver(build_ ? json(ai == 21) : json(), false);
      case 22:
        return Deliver(json(), false);
      case 24: {
        auto arg = ReadArgument(ai, at);
        if (!arg) {
          return std::unexpected(arg.error());
        }
        // Values below 32 are malformed in this two-byte form, so both modes refuse them; larger
        // ones are well-formed and fail just when a tree is built.
        if (*arg < 32) {
          return Fail("simple value {} in two bytes at offset {}", *arg, at);
        }
        if (build_) {
          return Fail("simple value {} at offset {} has no generic form", *arg, at);
        }
        return Deliver(json(), false);
      }
      case 25:
      case 26:
      case 27: {
        auto arg = ReadArgument(ai, at);
        if (!arg) {
          return std::unexpected(arg.error());
        }
        if (!build_) {
          return Deliver(json(), false);
        }
        double d;
        if (ai == 25) {
          d = HalfToDouble(static_cast<std::uint16_t>(*arg));
        } else if (ai == 26) {
          d = std::bit_cast<float>(static_cast<std::uint32_t>(*arg));
        } else {
          d = std::bit_cast<double>(*arg);
        }
        return Deliver(json(d), false);
      }
      case 28:
      case 29:
      case 30:
        return Fail("reserved additional information {} at offset {}", ai, at);
      default:  // simple values 0..19 and 23 (undefined)
        if (build_) {
          return Fail("simple value {} at offset {} has no generic form", ai, at);
        }
        return Deliver(json(), false);
    }
  }

  std::string_view data_;
  std::size_t max_depth_;
  bool build_;
  // Never exceeds data_.size(), because each advance follows a test against left(); left() in turn
  // relies on this, as its unsigned subtraction would wrap.
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  json result_;
  bool done_ = false;
};

}  // namespace

Result<std::string> EncodeCanonical(const nlohmann::json& value) {
  std::string out;
  if (auto st = EncodeValue(value, out, true, 0); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

Result<std::string> Encode(const nlohmann::json& value) {
  std::string out;
  if (auto st = EncodeValue(value, out, false, 0); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

Result<nlohmann::json> Decode(std::string_view bytes) {
  json out;
  if (auto st = Parser(bytes, kMaxNestingDepth, true).Run(&out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

// With build off, the items delivered are nulls that serve to count and close frames, and the null
// out leaves the result unread.
Status CheckWellFormed(std::string_view bytes, std::size_t max_depth) {
  return Parser(bytes, max_depth, false).Run(nullptr);
}

}  // namespace tarvo::cbor
