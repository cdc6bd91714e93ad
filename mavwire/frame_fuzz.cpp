// Fuzz target: Read over arbitrary bytes with the common dialect, without an
// incoming key when the first byte is even and with one when it is odd. Each
// frame read is written again with WriteFrame and read back (without a
// dialect, so that a payload the writer encodes differently still reads) to
// the same header, and its payload decodes to the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corelib/core/fatal.h"
#include "mavwire/frame.h"
#include "mavwire/fuzz_util.h"
#include "mavwire/parser.h"

namespace {

using namespace tarvo::mavwire;

class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // At most 37 bytes are handed out per call, so a longer frame reaches the parser in pieces: 100
  // bytes arrive as 37, 37 and 26. Once the input is used up n is 0, and the loop below expects
  // the parser to turn that into ErrEndOfStream.
  tarvo::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size(), std::size_t{37}});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class BufferWriter final : public Writer {
 public:
  // Holds the bytes of the latest Write alone, since assign replaces what was there. The read-back
  // below therefore relies on WriteFrame passing a whole frame in one call.
  std::vector<std::uint8_t> bytes;
  tarvo::Status Write(std::span<const std::uint8_t> data) override {
    bytes.assign(data.begin(), data.end());
    return tarvo::Ok();
  }
};

// The values are compared as JSON text because there NaN equals NaN, which the wrappers' own
// comparison would deny. A message that is not dynamic gives an empty text.
std::string ValuesOf(const Message& m) {
  const auto* dm = dynamic_cast<const DynamicMessage*>(&m);
  return dm == nullptr ? std::string() : *dm->MarshalJSON();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    tarvo::core::Fatal(what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and shared by all later inputs, so the definition file is parsed once
  // per process.
  static const auto dialect = fuzzutil::CommonDialect();
  if (size < 1 || size > 65536) {
    return 0;
  }
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(0x5A);
  SpanReader reader(std::span(data + 1, size - 1));
  BufferWriter writer;
  ParserConf conf{.Reader = &reader, .Writer = &writer, .D = dialect, .OutVersion = Version::V2, .OutSystemId = 1};
  if ((data[0] & 1) != 0) {
    conf.InKey = Key(key_bytes);
  }
  // The configuration carries plain pointers to reader and writer; they are declared before the
  // parser and so are destroyed after it.
  auto parser = NewParser(std::move(conf));
  Check(parser.has_value(), "the parser was refused");
  for (;;) {
    auto frame = (*parser)->Read();
    if (!frame) {
      // A ParserError concerns bytes that gave no frame; the same parser goes on with what
      // follows. Any other error has to be the end of the input.
      if (frame.error().is(ParserError)) {
        continue;
      }
      Check(frame.error().is(ErrEndOfStream), "a memory source failed");
      break;
    }
    const Frame& f = **frame;
    Check(f.GetMessage() != nullptr, "a frame without a message");
    if (!(*parser)->WriteFrame(f)) {
      // Every frame that reads can be written: its values fit its fields.
      tarvo::core::Fatal("a frame read could not be written again");
    }
    // This reader views writer.bytes without copying, so the second parser must be done before the
    // next WriteFrame replaces them.
    SpanReader again_reader(writer.bytes);
    BufferWriter unused;
    auto again = NewParser(ParserConf{
        .Reader = &again_reader, .Writer = &unused, .OutVersion = Version::V2, .OutSystemId = 1});
    auto back = (*again)->Read();
    Check(back.has_value(), "a frame written again did not read back");
    const Frame& b = **back;
    Check(b.GetVersion() == f.GetVersion() && b.GetSequenceId() == f.GetSequenceId() &&
              b.GetSystemId() == f.GetSystemId() && b.GetComponentId() == f.GetComponentId() &&
              b.GetChecksum() == f.GetChecksum() && b.GetMessage()->GetId() == f.GetMessage()->GetId(),
          "the header changed");
    if (const auto* v2 = dynamic_cast<const FrameV2*>(&f)) {
      const auto& b2 = dynamic_cast<const FrameV2&>(b);
      // Signatures are compared by content, and two absent ones count as equal; the null checks
      // come first so that neither pointer is dereferenced when empty.
      Check(b2.IncompatibilityFlag == v2->IncompatibilityFlag && b2.CompatibilityFlag == v2->CompatibilityFlag &&
                b2.SignatureLinkId == v2->SignatureLinkId &&
                b2.SignatureTimestamp == v2->SignatureTimestamp &&
                (v2->Signature == nullptr) == (b2.Signature == nullptr) &&
                (v2->Signature == nullptr || *v2->Signature == *b2.Signature),
            "the MAVLink 2 header changed");
    }
    const auto* raw = dynamic_cast<const MessageRaw*>(b.GetMessage().get());
    Check(raw != nullptr, "a frame read without a dialect was decoded");
    // A message the first parser left raw cannot be compared by values, so its payload bytes must
    // match instead.
    if (const DialectMessageRT* def = dialect->MessageById(raw->Id);
        def != nullptr && dynamic_cast<const DynamicMessage*>(f.GetMessage().get()) != nullptr) {
      auto decoded = def->Decode(raw->Content, f.GetVersion() == 2);
      Check(decoded.has_value(), "a payload written again does not decode");
      Check(ValuesOf(**decoded) == ValuesOf(*f.GetMessage()), "the values changed");
    } else {
      const auto* first = dynamic_cast<const MessageRaw*>(f.GetMessage().get());
      Check(first != nullptr && first->Content == raw->Content, "a raw payload changed");
    }
  }
  return 0;
}
