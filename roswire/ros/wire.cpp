/*
 * Turns a DynamicMessage into little-endian bytes or readable text, and builds one from such
 * bytes, driven by the fields of its MsgSpec. Serialize sends each field through WriteArray or
 * WriteElement down to PutValue, and nested messages call Serialize on the same output string.
 * Deserialize runs DecodeField per field, which picks an LEByteDecoder method by type and returns
 * to Deserialize for nested messages. All levels share one ByteReader, whose position and element
 * budget limit what a body can make the decoder allocate. The bytes carry no names or types, so
 * writer and reader must follow the same spec in the same field order.
 */
#include "roswire/ros/wire.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "roswire/ros/value_kind.h"

namespace tarvo::ros {

namespace {

using msgdefs::BuiltInType;
using msgdefs::Field;

constexpr std::string_view kNotImplemented = "we haven't implemented this primitive yet";

// ---- writing ----

template <class U>
void PutLE(std::string& out, U v) {
  // Signed values must be cast by the caller, as PutValue does, so that the shift below works on
  // plain bits.
  static_assert(std::is_unsigned_v<U>);
  char bytes[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // Byte i takes bits 8i to 8i+7, which makes the order independent of the host: a 16-bit 0x1234
    // goes out as 34 12.
    bytes[i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
  }
  out.append(bytes, sizeof(U));
}

// Writes the bare wire form and cannot fail, so type and length have to be checked before the
// call, by PutAs or KindMatches.
template <class T>
void PutValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? '\1' : '\0');
  } else if constexpr (std::is_integral_v<T>) {
    // The cast keeps the two's complement bits: an int16 of -2 becomes 0xFFFE and goes out as FE
    // FF.
    PutLE(out, static_cast<std::make_unsigned_t<T>>(v));
  } else if constexpr (std::is_same_v<T, JsonFloat32>) {
    // The float's bit pattern is written, not a converted number: 1.0 is 0x3F800000 and goes out
    // as 00 00 80 3F.
    PutLE(out, std::bit_cast<std::uint32_t>(v.F));
  } else if constexpr (std::is_same_v<T, JsonFloat64>) {
    PutLE(out, std::bit_cast<std::uint64_t>(v.F));
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, Duration>) {
    // Seconds come first, then nanoseconds; ReadTemporal reads them back in this order.
    PutLE(out, v.Sec);
    PutLE(out, v.NSec);
  } else {
    static_assert(std::is_same_v<T, std::string>);
    // PutAs has already refused texts whose length does not fit 32 bits, so this cast does not cut
    // the length.
    PutLE(out, static_cast<std::uint32_t>(v.size()));
    out.append(v);
  }
}

// Want is the C++ type the field calls for, T the one the value holds. They must be identical,
// with no widening: an int32 value in an int64 field fails. The test is made at compile time
// because std::visit instantiates this for every alternative of Value, including those PutValue
// would not accept.
template <class Want, class T>
Status PutAs(const Field& f, const T& v, std::string_view expected, std::string& out) {
  if constexpr (std::is_same_v<T, Want>) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Fail("Field: {}: a text of {} bytes is longer than the wire form holds", f.Name, v.size());
      }
    }
    PutValue(out, v);
    return Ok();
  } else {
    return Fail("Field: {}: Found {}, expected {}.", f.Name, detail::KindName(v), expected);
  }
}

// One value of the field's type: a single field's value or one element.
template <class T>
Status WriteElement(const Field& f, const T& v, std::string& out) {
  if (f.IsBuiltin) {
    switch (f.BuiltInType) {
      case BuiltInType::kString: return PutAs<std::string>(f, v, "string", out);
      case BuiltInType::kTime: return PutAs<Time>(f, v, "ros.Time", out);
      case BuiltInType::kDuration: return PutAs<Duration>(f, v, "ros.Duration", out);
      case BuiltInType::kBool: return PutAs<bool>(f, v, "bool", out);
      case BuiltInType::kInt8: return PutAs<std::int8_t>(f, v, "int8", out);
      case BuiltInType::kInt16: return PutAs<std::int16_t>(f, v, "int16", out);
      case BuiltInType::kInt32: return PutAs<std::int32_t>(f, v, "int32", out);
      case BuiltInType::kInt64: return PutAs<std::int64_t>(f, v, "int64", out);
      case BuiltInType::kUint8: return PutAs<std::uint8_t>(f, v, "uint8", out);
      case BuiltInType::kUint16: return PutAs<std::uint16_t>(f, v, "uint16", out);
      case BuiltInType::kUint32: return PutAs<std::uint32_t>(f, v, "uint32", out);
      case BuiltInType::kUint64: return PutAs<std::uint64_t>(f, v, "uint64", out);
      case BuiltInType::kFloat32: return PutAs<JsonFloat32>(f, v, "JsonFloat32", out);
      case BuiltInType::kFloat64: return PutAs<JsonFloat64>(f, v, "JsonFloat64", out);
      case BuiltInType::kMessage: break;
    }
    // Reached when a field is marked built-in but its type is kMessage or has no case above.
    return Fail(Error(std::string(kNotImplemented)));
  }
  // The branch has to be constexpr: for other kinds of T the code below, which calls through v,
  // would not compile. A list given for a single message field also ends here.
  if constexpr (!std::is_same_v<T, std::shared_ptr<DynamicMessage>>) {
    return Fail("Field: {}: Found {}, expected Message.", f.Name, detail::KindName(v));
  } else {
    if (!v) {
      return Fail("Field: {}: Found {}, expected Message.", f.Name, detail::KindName(v));
    }
    const std::shared_ptr<const msgdefs::MsgSpec> spec = v->GetDynamicType().spec();
    if (!spec) {
      return Fail("Field: {}: nil pointer to MsgSpec", f.Name);
    }
    // A message of another type would be written in a layout the reader does not expect, so the
    // name is compared before any of its bytes go out.
    if (spec->ShortName != f.Type) {
      return Fail("Field: {}: Found msg {}, expected {}.", f.Name, spec->ShortName, f.Type);
    }
    // A nested message is written inline with no length or end mark; the reader finds its end only
    // by walking the same spec.
    if (Status s = v->Serialize(out); !s) {
      return Fail(std::move(s.error()), "Field: {}", f.Name);
    }
    return Ok();
  }
}

// Whether a list of E holds exactly the built-in kind of the field.
template <class E>
bool KindMatches(const Field& f) {
  // Message fields do not match, so their lists take the path where WriteElement checks each
  // message for null and type.
  if (!f.IsBuiltin) {
    return false;
  }
  switch (f.BuiltInType) {
    case BuiltInType::kBool: return std::is_same_v<E, bool>;
    case BuiltInType::kInt8: return std::is_same_v<E, std::int8_t>;
    case BuiltInType::kInt16: return std::is_same_v<E, std::int16_t>;
    case BuiltInType::kInt32: return std::is_same_v<E, std::int32_t>;
    case BuiltInType::kInt64: return std::is_same_v<E, std::int64_t>;
    case BuiltInType::kUint8: return std::is_same_v<E, std::uint8_t>;
    case BuiltInType::kUint16: return std::is_same_v<E, std::uint16_t>;
    case BuiltInType::kUint32: return std::is_same_v<E, std::uint32_t>;
    case BuiltInType::kUint64: return std::is_same_v<E, std::uint64_t>;
    case BuiltInType::kFloat32: return std::is_same_v<E, JsonFloat32>;
    case BuiltInType::kFloat64: return std::is_same_v<E, JsonFloat64>;
    case BuiltInType::kTime: return std::is_same_v<E, Time>;
    case BuiltInType::kDuration: return std::is_same_v<E, Duration>;
    default: return false;  // strings keep the per-element length check
  }
}

// Writes the first count elements and needs count <= list.size(), which WriteArray ensures by
// padding short lists. When the element type does not fit the field, both fast paths are passed
// over and the loop at the end fails on the first element, with the field's name and both types in
// the error.
template <class E>
Status WriteElements(const Field& f, const std::vector<E>& list, std::size_t count, std::string& out) {
  if constexpr (std::is_same_v<E, std::uint8_t>) {
    if (KindMatches<E>(f)) {  // byte arrays go out as they are, in one append
      out.append(reinterpret_cast<const char*>(list.data()), count);
      return Ok();
    }
  } else if constexpr (!std::is_same_v<E, std::shared_ptr<DynamicMessage>> && !std::is_same_v<E, std::string>) {
    if (KindMatches<E>(f)) {  // the kind is checked once for the whole list
      // Only a capacity request; PutValue decides how many bytes each element really takes.
      out.reserve(out.size() + count * sizeof(E));
      for (std::size_t i = 0; i < count; ++i) {
        PutValue(out, list[i]);
      }
      return Ok();
    }
  }
  // Strings, messages and mismatched kinds come here. A failure at element i leaves the elements
  // before it in out.
  for (std::size_t i = 0; i < count; ++i) {
    if (Status s = WriteElement(f, static_cast<const E&>(list[i]), out); !s) {
      return s;
    }
  }
  return Ok();
}

// Overload resolution prefers this non-template for vector<bool>, whose packed elements have no
// address to take a reference to; each is turned into a plain bool first.
Status WriteElements(const Field& f, const std::vector<bool>& list, std::size_t count, std::string& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (Status s = WriteElement(f, static_cast<bool>(list[i]), out); !s) {
      return s;
    }
  }
  return Ok();
}

// Writes a list field. With ArrayLen 3, the uint16 list 7, 8 is padded to 7, 8, 0 and goes out as
// 07 00 08 00 00 00, with no count in front. With a negative ArrayLen the length is open and the
// same list goes out as 02 00 00 00 07 00 08 00. For a fixed length, a longer list is written only
// up to ArrayLen.
Status WriteArray(const Field& f, const Value& value, std::string& out) {
  const std::size_t n = std::visit(
      [](const auto& v) -> std::size_t {
        if constexpr (detail::kIsList<std::decay_t<decltype(v)>>) {
          return v.size();
        } else {
          // The largest size_t marks a value that is no list; no vector can have that many
          // elements.
          return std::numeric_limits<std::size_t>::max();
        }
      },
      value);
  if (n == std::numeric_limits<std::size_t>::max()) {
    return Fail("Field: {}: expected an array.", f.Name);
  }
  std::size_t count = n;
  const Value* list = &value;
  // Lives to the end of the function because list may point to it during the final visit.
  Value padded;
  if (f.ArrayLen >= 0) {
    count = static_cast<std::size_t>(f.ArrayLen);
    if (n < count) {
      // Padding works on a copy, so the message being serialized stays unchanged. For the kinds
      // padArray does not cover, a short list is an error.
      Result<Value> filled = padArray(value, f, n, count);
      if (!filled) {
        return Fail(std::move(filled.error()), "unable to pad array to correct length");
      }
      padded = std::move(*filled);
      list = &padded;
    }
  } else {
    // Tested before the prefix is written, since the cast below would otherwise drop the high bits
    // of the count.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("Field: {}: an array of {} elements is longer than the wire form holds", f.Name, n);
    }
    PutLE(out, static_cast<std::uint32_t>(n));
  }
  return std::visit(
      [&](const auto& v) -> Status {
        if constexpr (detail::kIsList<std::decay_t<decltype(v)>>) {
          return WriteElements(f, v, count, out);
        } else {
          return Ok();  // not reached: the value is a list
        }
      },
      *list);
}

// Copies the list in value and lengthens it to wanted elements. E must be exactly the element type
// held, otherwise the error names the field and the expected type. The caller passes a wanted
// above the current size, as resize would cut the list otherwise.
template <class E>
Result<Value> PadAs(const Value& value, const Field& f, std::size_t wanted, std::string_view expected) {
  const auto* list = std::get_if<std::vector<E>>(&value);
  if (list == nullptr) {
    return std::visit(
        [&](const auto& v) -> Result<Value> {
          return Fail("Field: {}: Found {}, expected {}.", f.Name, detail::KindName(v), expected);
        },
        value);
  }
  std::vector<E> out = *list;
  // The added elements are value-initialized: 0 for integers, false for bool.
  out.resize(wanted);
  return Value(std::move(out));
}

// ---- String ----

void AppendText(std::string& out, const DynamicMessage& m);

// Text for one value, recursive for lists and messages. The result is for reading only: strings
// are neither quoted nor escaped, so a list of the texts "a b" and "c" prints as [a b c].
template <class T>
void AppendValueText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // Widening to 64 bits of the same signedness prints 8-bit types as numbers too: an int8 of -3
    // gives -3, a uint8 of 65 gives 65 and not a letter.
    out += fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v));
  } else if constexpr (std::is_same_v<T, JsonFloat32> || std::is_same_v<T, JsonFloat64>) {
    out += v.String();
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, Duration>) {
    // Doubled braces in the format stand for single ones, so Sec 5 and NSec 7 print as {{5 7}}.
    out += fmt::format("{{{{{} {}}}}}", v.Sec, v.NSec);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<DynamicMessage>>) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "<nil>";
    }
  } else {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) {
        out += ' ';
      }
      first = false;
      using E = typename T::value_type;
      // The cast gives the call E itself as its type, which picks the right branch above for
      // vector<bool> as well.
      AppendValueText(out, static_cast<const E&>(e));
    }
    out += ']';
  }
}

// For a spec whose FullName is N and an int32 field x holding 1 the text is N::map[x:1]. Without a
// spec it begins at ::map[ instead of failing. Entries come in the iteration order of Data(), not
// by way of the spec's field list.
void AppendText(std::string& out, const DynamicMessage& m) {
  const auto spec = m.GetDynamicType().spec();
  if (spec) {
    out += spec->FullName;
  }
  out += "::map[";
  bool first = true;
  for (const auto& [name, value] : m.Data()) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += name;
    out += ':';
    std::visit([&](const auto& v) { AppendValueText(out, v); }, value);
  }
  out += ']';
}

// ---- reading ----

template <class U>
U GetLE(const char* bytes) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // The byte passes through unsigned char so that values from 0x80 up are not sign-extended, and
    // is widened to U before the shift so that shifts up to 56 are valid for 64 bits. The bytes 34
    // 12 give 0x1234.
    v |= static_cast<U>(static_cast<U>(static_cast<unsigned char>(bytes[i])) << (8 * i));
  }
  return v;
}

template <class U>
Result<U> ReadLE(ByteReader& r) {
  char bytes[sizeof(U)];
  // A short read has still moved the reader to its end, so the caller cannot retry at the old
  // position.
  if (r.Read(bytes, sizeof(U)) != sizeof(U)) {
    if constexpr (sizeof(U) == 1) {
      return Fail("Could not read 1 byte from buffer");
    } else {
      return Fail("Could not read {} bytes from buffer", sizeof(U));
    }
  }
  return GetLE<U>(bytes);
}

// n bytes appended to out in one read, after the size check.
template <class Buffer>
Status ReadBytes(ByteReader& r, std::int32_t n, std::string_view prefix, Buffer& out) {
  // The size check comes first: it rejects a negative n, which the unsigned casts below would turn
  // into a huge number, and an n beyond the remaining bytes before anything is allocated.
  if (Status s = CheckSize(r, n); !s) {
    return Fail(std::move(s.error()), "{}", prefix);
  }
  // Each byte counts as one element of the budget, for strings as well as uint8 arrays.
  if (Status s = r.Spend(static_cast<std::uint64_t>(n)); !s) {
    return Fail(std::move(s.error()), "{}", prefix);
  }
  if (n == 0) {
    return Ok();
  }
  // Bytes already in out are kept, and a failed read cuts out back to this length.
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  if (r.Read(reinterpret_cast<char*>(out.data() + at), static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) {
    out.resize(at);
    return Fail("{}: Did not read entire uint8 buffer", prefix);
  }
  return Ok();
}

// A string: its 4-byte length, then its bytes.
Result<std::string> ReadString(ByteReader& r) {
  Result<std::uint32_t> n = ReadLE<std::uint32_t>(r);
  if (!n) {
    return Fail(std::move(n.error()));
  }
  std::string out;
  // A length of 2^31 or more turns negative in the cast and is then refused by CheckSize: FF FF FF
  // FF becomes -1. The bytes 02 00 00 00 68 69 give "hi".
  if (Status s = ReadBytes(r, static_cast<std::int32_t>(*n), "decoding u8 array", out); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// Reads 8 bytes, seconds and then nanoseconds, for both Time and Duration. The two values go to
// T's constructor as read, with no range check here.
template <class T>
Result<T> ReadTemporal(ByteReader& r) {
  Result<std::uint32_t> sec = ReadLE<std::uint32_t>(r);
  if (!sec) {
    return Fail(std::move(sec.error()));
  }
  Result<std::uint32_t> nsec = ReadLE<std::uint32_t>(r);
  if (!nsec) {
    return Fail(std::move(nsec.error()));
  }
  return T(*sec, *nsec);
}

// The checks every array makes before it allocates: the bytes that n
// elements need at the least, and the decode's element budget.
Status CheckArray(ByteReader& r, std::int32_t n, std::int64_t width, std::string_view prefix) {
  // The product is taken in 64 bits, so a large n cannot wrap to a small size: 2^30 elements of
  // width 8 need 2^33 bytes and fail against the bytes left. A negative n gives a negative product
  // and fails as well.
  if (Status s = CheckSize(r, static_cast<std::int64_t>(n) * width); !s) {
    return Fail(std::move(s.error()), "{}", prefix);
  }
  // n is known to be non-negative here, which the unsigned cast relies on.
  if (Status s = r.Spend(static_cast<std::uint64_t>(n)); !s) {
    return Fail(std::move(s.error()), "{}", prefix);
  }
  return Ok();
}

// An array of a fixed-width kind: each element read by one.
template <class T, class One>
Result<std::vector<T>> ReadArray(ByteReader& r, std::int32_t n, std::int64_t width, std::string_view prefix,
                                 bool wrap_element, One one) {
  // Must stay ahead of the vector below, which allocates all n elements at once from a count that
  // came off the wire.
  if (Status s = CheckArray(r, n, width, prefix); !s) {
    return Fail(std::move(s.error()));
  }
  std::vector<T> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i) {
    Result<T> v = one(r);
    if (!v) {
      // Number arrays pass the element's error on as it is; string, time, duration and message
      // arrays put the array's prefix before it.
      if (wrap_element) {
        return Fail(std::move(v.error()), "{}", prefix);
      }
      return Fail(std::move(v.error()));
    }
    out[i] = std::move(*v);
  }
  return out;
}

// Reads one field's value from the reader's current position, so fields have to be decoded in spec
// order. Every error of a value or count is given the field's name, and with nested messages each
// level adds its own.
Result<Value> DecodeField(const LEByteDecoder& d, ByteReader& r, const DynamicMessageType& type, const Field& f) {
  // Turns a typed decoder result into a Value, or adds the field's name to its error; the switches
  // below need only pick the decoder.
  auto wrapped = [&]<class T>(Result<T> v) -> Result<Value> {
    if (!v) {
      return Fail(std::move(v.error()), "Field: {}", f.Name);
    }
    return Value(std::move(*v));
  };
  if (f.IsArray) {
    // A fixed length comes from the spec and has no count on the wire; a negative one means that a
    // 4-byte count precedes the elements.
    std::int32_t n = f.ArrayLen;
    if (n < 0) {
      Result<std::uint32_t> count = d.DecodeUint32(r);
      if (!count) {
        return Fail(std::move(count.error()), "Field: {}", f.Name);
      }
      // Counts of 2^31 and more become negative here, and the array decoders refuse them through
      // CheckSize before allocating.
      n = static_cast<std::int32_t>(*count);
    }
    if (!f.IsBuiltin) {
      // The nested type is looked up once for the whole array, and before any element is read.
      Result<DynamicMessageType> nested = type.getNestedTypeFromField(f);
      if (!nested) {
        return Fail(std::move(nested.error()), "Field: {}", f.Name);
      }
      return wrapped(d.DecodeMessageArray(r, n, *nested));
    }
    switch (f.BuiltInType) {
      case BuiltInType::kBool: return wrapped(d.DecodeBoolArray(r, n));
      case BuiltInType::kInt8: return wrapped(d.DecodeInt8Array(r, n));
      case BuiltInType::kInt16: return wrapped(d.DecodeInt16Array(r, n));
      case BuiltInType::kInt32: return wrapped(d.DecodeInt32Array(r, n));
      case BuiltInType::kInt64: return wrapped(d.DecodeInt64Array(r, n));
      case BuiltInType::kUint8: return wrapped(d.DecodeUint8Array(r, n));
      case BuiltInType::kUint16: return wrapped(d.DecodeUint16Array(r, n));
      case BuiltInType::kUint32: return wrapped(d.DecodeUint32Array(r, n));
      case BuiltInType::kUint64: return wrapped(d.DecodeUint64Array(r, n));
      case BuiltInType::kFloat32: return wrapped(d.DecodeFloat32Array(r, n));
      case BuiltInType::kFloat64: return wrapped(d.DecodeFloat64Array(r, n));
      case BuiltInType::kString: return wrapped(d.DecodeStringArray(r, n));
      case BuiltInType::kTime: return wrapped(d.DecodeTimeArray(r, n));
      case BuiltInType::kDuration: return wrapped(d.DecodeDurationArray(r, n));
      case BuiltInType::kMessage: break;
    }
    return Fail(Error(std::string(kNotImplemented)));
  }
  if (!f.IsBuiltin) {
    Result<DynamicMessageType> nested = type.getNestedTypeFromField(f);
    if (!nested) {
      return Fail(std::move(nested.error()), "Field: {}", f.Name);
    }
    return wrapped(d.DecodeMessage(r, *nested));
  }
  switch (f.BuiltInType) {
    case BuiltInType::kBool: return wrapped(d.DecodeBool(r));
    case BuiltInType::kInt8: return wrapped(d.DecodeInt8(r));
    case BuiltInType::kInt16: return wrapped(d.DecodeInt16(r));
    case BuiltInType::kInt32: return wrapped(d.DecodeInt32(r));
    case BuiltInType::kInt64: return wrapped(d.DecodeInt64(r));
    case BuiltInType::kUint8: return wrapped(d.DecodeUint8(r));
    case BuiltInType::kUint16: return wrapped(d.DecodeUint16(r));
    case BuiltInType::kUint32: return wrapped(d.DecodeUint32(r));
    case BuiltInType::kUint64: return wrapped(d.DecodeUint64(r));
    case BuiltInType::kFloat32: return wrapped(d.DecodeFloat32(r));
    case BuiltInType::kFloat64: return wrapped(d.DecodeFloat64(r));
    case BuiltInType::kString: return wrapped(d.DecodeString(r));
    case BuiltInType::kTime: return wrapped(d.DecodeTime(r));
    case BuiltInType::kDuration: return wrapped(d.DecodeDuration(r));
    case BuiltInType::kMessage: break;
  }
  return Fail(Error(std::string(kNotImplemented)));
}

}  // namespace

// ---- ByteReader ----

std::uint64_t ElementBudget(std::size_t body_size) { return (std::uint64_t{1} << 16) + 8 * std::uint64_t{body_size}; }

// The budget is fixed from the whole body, not from what is left to read: 100 bytes allow 65536 +
// 8 * 100 = 66336 elements over all nesting levels together.
ByteReader::ByteReader(std::string_view bytes) : bytes_(bytes), budget_(ElementBudget(bytes.size())) {}

// Copies at most n bytes, moves the position by that many and returns the number. A result below n
// means the end was reached; it is no error here, so callers compare it with what they asked for.
std::size_t ByteReader::Read(char* out, std::size_t n) {
  const std::size_t k = std::min(n, Len());
  // With nothing to copy, memcpy is skipped, as the view's data pointer may be null when the body
  // is empty.
  if (k > 0) {
    std::memcpy(out, bytes_.data() + pos_, k);
  }
  pos_ += k;
  return k;
}

// Takes n from the budget or fails and leaves it untouched. Comparing before subtracting keeps the
// unsigned budget from wrapping. The error reports the full budget of the body, not the remainder.
Status ByteReader::Spend(std::uint64_t n) {
  if (n > budget_) {
    return Fail("a body of {} bytes makes more than {} elements", bytes_.size(), ElementBudget(bytes_.size()));
  }
  budget_ -= n;
  return Ok();
}

Status CheckSize(const ByteReader& reader, std::int64_t size) {
  // Tested first, so the cast to unsigned below only sees values from 0 up. A size equal to the
  // bytes left is accepted, and so is 0 at the end of the buffer.
  if (size < 0) {
    return Fail("unexpected negative size");
  }
  if (static_cast<std::uint64_t>(size) > reader.Len()) {
    return Fail("buffer size too small");
  }
  return Ok();
}

// ---- LEByteDecoder ----

Result<bool> LEByteDecoder::DecodeBool(ByteReader& r) const {
  Result<std::uint8_t> v = ReadLE<std::uint8_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  // Any nonzero byte reads as true, while PutValue writes 1, so a byte of 2 comes back out as 1
  // after a round trip.
  return *v != 0;
}

Result<std::int8_t> LEByteDecoder::DecodeInt8(ByteReader& r) const {
  Result<std::uint8_t> v = ReadLE<std::uint8_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  // The bits are reinterpreted, not range-checked: 0xFF becomes -1. The wider signed decoders
  // below do the same.
  return static_cast<std::int8_t>(*v);
}

Result<std::int16_t> LEByteDecoder::DecodeInt16(ByteReader& r) const {
  Result<std::uint16_t> v = ReadLE<std::uint16_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return static_cast<std::int16_t>(*v);
}

Result<std::int32_t> LEByteDecoder::DecodeInt32(ByteReader& r) const {
  Result<std::uint32_t> v = ReadLE<std::uint32_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return static_cast<std::int32_t>(*v);
}

Result<std::int64_t> LEByteDecoder::DecodeInt64(ByteReader& r) const {
  Result<std::uint64_t> v = ReadLE<std::uint64_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return static_cast<std::int64_t>(*v);
}

Result<std::uint8_t> LEByteDecoder::DecodeUint8(ByteReader& r) const { return ReadLE<std::uint8_t>(r); }
Result<std::uint16_t> LEByteDecoder::DecodeUint16(ByteReader& r) const { return ReadLE<std::uint16_t>(r); }
Result<std::uint32_t> LEByteDecoder::DecodeUint32(ByteReader& r) const { return ReadLE<std::uint32_t>(r); }
Result<std::uint64_t> LEByteDecoder::DecodeUint64(ByteReader& r) const { return ReadLE<std::uint64_t>(r); }

Result<JsonFloat32> LEByteDecoder::DecodeFloat32(ByteReader& r) const {
  Result<std::uint32_t> v = ReadLE<std::uint32_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  // The inverse of the bit cast in PutValue: 00 00 80 3F is read as 0x3F800000, which is 1.0.
  return JsonFloat32{std::bit_cast<float>(*v)};
}

Result<JsonFloat64> LEByteDecoder::DecodeFloat64(ByteReader& r) const {
  Result<std::uint64_t> v = ReadLE<std::uint64_t>(r);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return JsonFloat64{std::bit_cast<double>(*v)};
}

// The bytes are taken as they are, with no check of their encoding; a length of 0 gives an empty
// string.
Result<std::string> LEByteDecoder::DecodeString(ByteReader& r) const {
  Result<std::string> v = ReadString(r);
  if (!v) {
    return Fail(std::move(v.error()), "decoding string");
  }
  return v;
}

Result<Time> LEByteDecoder::DecodeTime(ByteReader& r) const {
  Result<Time> v = ReadTemporal<Time>(r);
  if (!v) {
    return Fail(std::move(v.error()), "decoding time");
  }
  return v;
}

Result<Duration> LEByteDecoder::DecodeDuration(ByteReader& r) const {
  Result<Duration> v = ReadTemporal<Duration>(r);
  if (!v) {
    return Fail(std::move(v.error()), "decoding duration");
  }
  return v;
}

Result<std::shared_ptr<DynamicMessage>> LEByteDecoder::DecodeMessage(ByteReader& r,
                                                                   const DynamicMessageType& type) const {
  // A message costs one element even if its spec has no fields and it reads no bytes. It is
  // charged before the allocation.
  if (Status s = r.Spend(1); !s) {
    return Fail(std::move(s.error()), "decoding message");
  }
  auto message = std::make_shared<DynamicMessage>(type);
  // The nested message reads from the same reader, so it continues at the current position and
  // draws on the same budget.
  if (Status s = message->Deserialize(r); !s) {
    return Fail(std::move(s.error()), "decoding message");
  }
  return message;
}

Result<std::vector<bool>> LEByteDecoder::DecodeBoolArray(ByteReader& r, std::int32_t n) const {
  // One byte per element on the wire, although vector<bool> packs them in memory.
  if (Status s = CheckArray(r, n, 1, "decoding bool array"); !s) {
    return Fail(std::move(s.error()));
  }
  std::vector<bool> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i) {
    Result<bool> v = DecodeBool(r);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    out[i] = *v;
  }
  return out;
}

Result<std::vector<std::int8_t>> LEByteDecoder::DecodeInt8Array(ByteReader& r, std::int32_t n) const {
  // The third argument, here and in the calls below, is the least number of wire bytes an element
  // takes. It has to agree with what the element decoder reads: too small and the size check
  // admits counts the body cannot fill, too large and it refuses valid arrays.
  return ReadArray<std::int8_t>(r, n, 1, "decoding i8 array", false, [this](ByteReader& r) { return DecodeInt8(r); });
}

Result<Bytes> LEByteDecoder::DecodeUint8Array(ByteReader& r, std::int32_t n) const {
  Bytes bytes;
  // Byte arrays are copied in one read instead of element by element; ReadBytes makes the size and
  // budget checks itself.
  if (Status s = ReadBytes(r, n, "decoding u8 array", bytes); !s) {
    return Fail(std::move(s.error()));
  }
  return bytes;
}

Result<std::vector<std::int16_t>> LEByteDecoder::DecodeInt16Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<std::int16_t>(r, n, 2, "decoding i16 array", false,
                                 [this](ByteReader& r) { return DecodeInt16(r); });
}

Result<std::vector<std::uint16_t>> LEByteDecoder::DecodeUint16Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<std::uint16_t>(r, n, 2, "decoding u16 array", false,
                                  [this](ByteReader& r) { return DecodeUint16(r); });
}

Result<std::vector<std::int32_t>> LEByteDecoder::DecodeInt32Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<std::int32_t>(r, n, 4, "decoding i32 array", false,
                                 [this](ByteReader& r) { return DecodeInt32(r); });
}

Result<std::vector<std::uint32_t>> LEByteDecoder::DecodeUint32Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<std::uint32_t>(r, n, 4, "decoding u32 array", false,
                                  [this](ByteReader& r) { return DecodeUint32(r); });
}

Result<std::vector<JsonFloat32>> LEByteDecoder::DecodeFloat32Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<JsonFloat32>(r, n, 4, "decoding f32 array", false,
                                [this](ByteReader& r) { return DecodeFloat32(r); });
}

Result<std::vector<std::int64_t>> LEByteDecoder::DecodeInt64Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<std::int64_t>(r, n, 8, "decoding i64 array", false,
                                 [this](ByteReader& r) { return DecodeInt64(r); });
}

Result<std::vector<std::uint64_t>> LEByteDecoder::DecodeUint64Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<std::uint64_t>(r, n, 8, "decoding u64 array", false,
                                  [this](ByteReader& r) { return DecodeUint64(r); });
}

Result<std::vector<JsonFloat64>> LEByteDecoder::DecodeFloat64Array(ByteReader& r, std::int32_t n) const {
  return ReadArray<JsonFloat64>(r, n, 8, "decoding f64 array", false,
                                [this](ByteReader& r) { return DecodeFloat64(r); });
}

Result<std::vector<std::string>> LEByteDecoder::DecodeStringArray(ByteReader& r, std::int32_t n) const {
  // 4 is the length prefix alone, the least a string can take: 10 strings need 40 bytes to pass
  // the first check. ReadString then checks each text's own length and charges its bytes on top of
  // the one element per string.
  return ReadArray<std::string>(r, n, 4, "decoding string array", true, ReadString);
}

Result<std::vector<Time>> LEByteDecoder::DecodeTimeArray(ByteReader& r, std::int32_t n) const {
  // 8 covers the two 32-bit words that ReadTemporal reads.
  return ReadArray<Time>(r, n, 8, "decoding time array", true, ReadTemporal<Time>);
}

Result<std::vector<Duration>> LEByteDecoder::DecodeDurationArray(ByteReader& r, std::int32_t n) const {
  return ReadArray<Duration>(r, n, 8, "decoding duration array", true, ReadTemporal<Duration>);
}

Result<MessageList> LEByteDecoder::DecodeMessageArray(ByteReader& r, std::int32_t n,
                                                      const DynamicMessageType& type) const {
  // ReadArray has already charged one budget element per message, so the lambda calls Deserialize
  // directly; going through DecodeMessage would charge each message twice.
  return ReadArray<std::shared_ptr<DynamicMessage>>(
      r, n, 1, "decoding message array", true,
      [&type](ByteReader& r) -> Result<std::shared_ptr<DynamicMessage>> {
        auto message = std::make_shared<DynamicMessage>(type);
        if (Status s = message->Deserialize(r); !s) {
          return Fail(std::move(s.error()));
        }
        return message;
      });
}

// ---- padArray ----

Result<Value> padArray(const Value& value, const Field& f, std::size_t /*current*/, std::size_t wanted) {
  // Chooses the element type by the field, not by the value, so that PadAs can refuse a list of
  // another type. Strings, times, durations and messages have no padding and end in the error
  // below.
  if (f.IsBuiltin) {
    switch (f.BuiltInType) {
      case BuiltInType::kBool: return PadAs<bool>(value, f, wanted, "[]bool");
      case BuiltInType::kInt8: return PadAs<std::int8_t>(value, f, wanted, "[]int8");
      case BuiltInType::kInt16: return PadAs<std::int16_t>(value, f, wanted, "[]int16");
      case BuiltInType::kInt32: return PadAs<std::int32_t>(value, f, wanted, "[]int32");
      case BuiltInType::kInt64: return PadAs<std::int64_t>(value, f, wanted, "[]int64");
      case BuiltInType::kUint8: return PadAs<std::uint8_t>(value, f, wanted, "[]uint8");
      case BuiltInType::kUint16: return PadAs<std::uint16_t>(value, f, wanted, "[]uint16");
      case BuiltInType::kUint32: return PadAs<std::uint32_t>(value, f, wanted, "[]uint32");
      case BuiltInType::kUint64: return PadAs<std::uint64_t>(value, f, wanted, "[]uint64");
      case BuiltInType::kFloat32: return PadAs<JsonFloat32>(value, f, wanted, "[]JsonFloat32");
      case BuiltInType::kFloat64: return PadAs<JsonFloat64>(value, f, wanted, "[]JsonFloat64");
      default: break;
    }
  }
  return Fail(Error(std::string(kNotImplemented)));
}

// ---- DynamicMessage ----

Status DynamicMessage::Serialize(std::string& out) const {
  const std::shared_ptr<const msgdefs::MsgSpec> spec = type_.spec();
  if (!spec) {
    return Fail("dynamic message type spec is nil");
  }
  // Spec order is the wire order. Entries of data_ that the spec does not name are not written.
  for (const Field& f : spec->Fields) {
    const auto it = data_.find(f.Name);
    if (it == data_.end()) {
      // A missing field is an error rather than a default value. As with the other failures, out
      // keeps the bytes appended so far, so a caller must discard it when the result is not Ok.
      return Fail("Field: {}: No data found.", f.Name);
    }
    if (f.IsArray) {
      if (Status s = WriteArray(f, it->second, out); !s) {
        return s;
      }
      continue;
    }
    // visit hands WriteElement the concrete type held, which it compares with the field's. A list
    // in a field that is not an array fails there.
    if (Status s = std::visit([&](const auto& v) { return WriteElement(f, v, out); }, it->second); !s) {
      return s;
    }
  }
  return Ok();
}

Status DynamicMessage::Deserialize(ByteReader& reader) {
  const std::shared_ptr<const msgdefs::MsgSpec> spec = type_.spec();
  if (!spec) {
    return Fail("dynamic message type spec is nil");
  }
  // Old data goes before the first read, so after a failure the message is empty with hasData_
  // false, not a mix of old and new fields. A missing spec returns earlier and leaves the old data
  // in place.
  data_.clear();
  hasData_ = false;
  FieldMap fresh;
  const LEByteDecoder decoder;
  for (const Field& f : spec->Fields) {
    // On failure the reader stays where decoding stopped. Bytes left after the last field are not
    // looked at here, since an enclosing message may still need them.
    Result<Value> value = DecodeField(decoder, reader, type_, f);
    if (!value) {
      return Fail(std::move(value.error()));
    }
    fresh.insert_or_assign(f.Name, std::move(*value));
  }
  // The fields become visible only once all of them have been decoded.
  data_ = std::move(fresh);
  hasData_ = true;
  return Ok();
}

std::string DynamicMessage::String() const {
  std::string out;
  AppendText(out, *this);
  return out;
}

}  // namespace tarvo::ros
