// The library against an independent MAVLink implementation (node-mavlink
// with its mavlink-mappings, run by testing/mavlink/peer.js): the message
// tables agree, its frames read to its values (signed ones under the key),
// our frames read back in it with valid checksums and signatures, and its
// recordings read to the frames it finds in them.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mavwire/parser.h"
#include "mavwire/test_util.h"
#include "testing/support/peer_cache.h"
#include "testing/support/temp_dir.h"

namespace tarvo::mavwire {
namespace {

using nlohmann::json;
using testutil::Common;
using Bytes = std::vector<std::uint8_t>;

// 64 hex digits for the 32 bytes of the key. The peer gets this text on its command line and
// TestKey turns the same text into our key, so the two sides cannot drift apart.
constexpr std::string_view kKeyHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Modules() { return tarvo::testing::PeerCacheDir() + "/mavlink-peers/node_modules"; }

// The peer's standard output; the test fails when it does not exit with 0.
std::string RunPeer(const std::string& args) {
  // The command goes through a shell, and args is put in as it stands: callers quote the paths in
  // it themselves.
  const std::string cmd = "NODE_PATH='" + Modules() + "' node '" + std::string(TARVO_MAVWIRE_PEER) + "' " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::array<char, 65536> buf{};
  std::size_t n = 0;
  // The pipe is read to its end before pclose, so the peer cannot block on a full pipe while this
  // side waits for it to exit.
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  // pclose returns a wait status, not an exit code, so it has to be taken apart with the macros. A
  // failed run is recorded, but the output read so far is still returned.
  const int st = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
  return out;
}

// Takes one JSON value per line. Blank lines are skipped, as json::parse throws on empty text.
std::vector<json> Lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      out.push_back(json::parse(line));
    }
  }
  return out;
}

Bytes ReadBytes(const std::string& path) {
  const std::string s = tarvo::testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

Key TestKey() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits make one byte: for i = 1 the text is "23", which gives 0x23. The view is copied
    // to a string because stoi does not take a string_view.
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(kKeyHex.substr(2 * i, 2)), nullptr, 16));
  }
  return Key(bytes);
}

// Gives as many bytes as the buffer holds, and 0 when none are left, which the parser takes as the
// end of the stream.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Joins all writes into one stream, so parsers that share a writer leave their frames in the order
// of the calls.
class AppendWriter final : public Writer {
 public:
  Bytes bytes;
  Status Write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Ok();
  }
};

// Frames and fault texts are kept apart, each in reading order; how the two were mixed in the
// stream is not recorded.
struct ReadResult {
  std::vector<std::unique_ptr<Frame>> frames;
  std::vector<std::string> faults;
};

// With a key, only frames signed under it are returned and the others become faults; without one,
// signatures are not checked. The writer and output settings are there because NewParser refuses a
// conf that lacks them.
ReadResult ReadAll(Bytes bytes, std::optional<Key> key = std::nullopt) {
  BytesReader reader(std::move(bytes));
  AppendWriter unused;
  auto parser = NewParser(ParserConf{.Reader = &reader, .Writer = &unused, .D = Common(), .InKey = std::move(key),
                                     .OutVersion = Version::V2, .OutSystemId = 1});
  ReadResult out;
  // Ends only on an error that is not a ParserError. That should be the end of the stream, and
  // anything else fails the test but still returns what was read.
  for (;;) {
    auto f = (*parser)->Read();
    if (f) {
      out.frames.push_back(std::move(*f));
    } else if (f.error().is(ParserError)) {
      out.faults.push_back(f.error().what());
    } else {
      EXPECT_TRUE(f.error().is(ErrEndOfStream)) << f.error().what();
      return out;
    }
  }
}

// Whether our value is the peer's (numbers of 64 bits come as decimal text).
template <class T>
bool SameNumber(T ours, const json& theirs) {
  if constexpr (std::same_as<T, JsonFloat32>) {
    // The peer prints a 32-bit float as a double, so its number is narrowed before the comparison:
    // 0.1 as a double is not equal to 0.1f, but is once cast.
    return theirs.is_number() && ours.F == static_cast<float>(theirs.get<double>());
  } else if constexpr (std::same_as<T, JsonFloat64>) {
    return theirs.is_number() && ours.F == theirs.get<double>();
  } else if constexpr (std::is_signed_v<T>) {
    // JavaScript numbers are exact only up to 2^53, so wider integers come as text and are
    // compared as text, with no rounding on the way.
    return theirs.is_string() ? std::to_string(ours) == theirs.get<std::string>()
                              : theirs.is_number_integer() && ours == theirs.get<std::int64_t>();
  } else {
    // The JSON library holds a negative number as signed, so -1 from the peer fails the type check
    // here and is not converted to a large unsigned value that might match.
    return theirs.is_string() ? std::to_string(ours) == theirs.get<std::string>()
                              : theirs.is_number_unsigned() && ours == theirs.get<std::uint64_t>();
  }
}

bool Same(const Value& ours, const json& theirs) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // The order of the branches matters: a string and a vector of strings also have size(), so
        // both have to be caught before the array branch, which compares numbers one by one.
        if constexpr (std::same_as<T, std::string>) {
          return theirs.is_string() && v == theirs.get<std::string>();
        } else if constexpr (std::same_as<T, bool> || std::same_as<T, std::vector<std::string>>) {
          return false;
        } else if constexpr (requires { v.size(); }) {
          if (!theirs.is_array() || theirs.size() != v.size()) {
            return false;
          }
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (!SameNumber(v[i], theirs[i])) {
              return false;
            }
          }
          return true;
        } else {
          return SameNumber(v, theirs);
        }
      },
      ours);
}

void ExpectValues(const Frame& frame, const json& expected) {
  const auto* m = dynamic_cast<const DynamicMessage*>(frame.GetMessage().get());
  ASSERT_NE(m, nullptr) << expected["id"];
  EXPECT_EQ(m->GetId(), expected["id"].get<std::uint32_t>());
  // Goes through the peer's fields only, so a field that just our definitions have is not an
  // error. The ASSERT checks leave this function alone and not the calling test.
  for (const auto& [name, value] : expected["fields"].items()) {
    const auto it = m->Fields.find(name);
    ASSERT_NE(it, m->Fields.end()) << m->GetName() << "." << name;
    EXPECT_TRUE(Same(it->second, value)) << m->GetName() << "." << name << ": ours " << *m->MarshalJSON()
                                          << ", theirs " << value.dump();
  }
}

class MavlinkPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing install gives this
    // one message and not a string of peer errors.
    ASSERT_EQ(::system(("test -d '" + Modules() + "/node-mavlink'").c_str()), 0)
        << "node-mavlink is not installed (scripts/install-deps)";
  }
  tarvo::testing::TempDir dir;
};

TEST_F(MavlinkPeer, MessageTablesAgree) {
  const json tables = json::parse(RunPeer("tables"));
  std::size_t compared = 0;
  for (const json& t : tables) {
    const DialectMessageRT* m = Common()->MessageById(t["id"].get<std::uint32_t>());
    // Messages are matched by id and name; one that differs in either is passed over. The minimum
    // count at the end keeps the test from passing with next to nothing compared.
    if (m == nullptr || m->Msg.OriginalName != t["name"].get<std::string>()) {
      continue;
    }
    ++compared;
    EXPECT_EQ(m->GetCRCExtra(), t["crc"].get<int>()) << m->Msg.OriginalName;
    std::vector<json> ours;
    std::size_t offset = 0;
    // Adds up the field sizes in the order held, giving each field's place in the payload. A
    // scalar has ArrayLength 0 and counts as one element. In HEARTBEAT, custom_mode is at 0 and
    // takes four bytes, so type is at 4.
    for (const auto& f : m->Msg.Fields) {
      std::string type(DialectFieldTypeString(DialectFieldTypeFromName(f.Type)));
      ours.push_back({{"name", f.OriginalName}, {"offset", offset}, {"type", type}, {"length", f.ArrayLength},
                      {"extension", f.IsExtension}});
      offset += DialectFieldTypeSizes(DialectFieldTypeFromName(f.Type)) * std::max<std::size_t>(f.ArrayLength, 1);
    }
    std::vector<json> theirs;
    for (json f : t["fields"]) {
      // The peer writes an array type as "uint8_t[]" and has a special name for the version field.
      // Both are brought to the plain type, since the length is compared separately.
      std::string type = f["type"];
      if (type.ends_with("[]")) {
        type.resize(type.size() - 2);
      }
      f["type"] = type == "uint8_t_mavlink_version" ? "uint8_t" : type;
      theirs.push_back(f);
    }
    // Its tables may predate extension fields that this revision adds: the
    // fields it holds are the first of ours, and the rest are extensions.
    ASSERT_LE(theirs.size(), ours.size()) << m->Msg.OriginalName;
    EXPECT_EQ(json(theirs), json(std::vector<json>(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(
                                                                        theirs.size()))))
        << m->Msg.OriginalName;
    for (std::size_t i = theirs.size(); i < ours.size(); ++i) {
      EXPECT_TRUE(ours[i]["extension"].get<bool>()) << m->Msg.OriginalName;
    }
    std::size_t length = 0;
    // Each pass overwrites the value, so the end of the last field remains: in HEARTBEAT that is
    // offset 8 plus one byte, or 9.
    for (const json& f : theirs) {
      length = f["offset"].get<std::size_t>() +
               DialectFieldTypeSizes(DialectFieldTypeFromName(std::string(libgen::dialectTypeToField(
                   f["type"].get<std::string>())))) *
                   std::max<std::size_t>(f["length"].get<std::size_t>(), 1);
    }
    EXPECT_EQ(length, t["length"].get<std::size_t>()) << m->Msg.OriginalName;
  }
  EXPECT_GE(compared, 200u);
}

TEST_F(MavlinkPeer, FramesBothWays) {
  const std::string frames_path = dir / "theirs.bin";
  const std::string expect_path = dir / "theirs.jsonl";
  // The peer writes both files in this one run: the frames, and a line of JSON for each with the
  // values it put in. Line i describes frame i.
  RunPeer("write '" + frames_path + "' '" + expect_path + "' " + std::string(kKeyHex));
  const std::vector<json> expected = Lines(tarvo::testing::ReadFile(expect_path));
  ASSERT_GT(expected.size(), 400u);
  const Bytes theirs = ReadBytes(frames_path);

  // Every frame, its signature unchecked.
  const ReadResult all = ReadAll(theirs);
  // The streamed text is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(all.faults.empty()) << all.faults.front();
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(all.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all.frames[i]->GetVersion(), expected[i]["v"].get<int>());
    ExpectValues(*all.frames[i], expected[i]);
  }

  // Under the key: the signed frames, and a refusal for each other one.
  const ReadResult keyed = ReadAll(theirs, TestKey());
  // The signed lines are picked out in file order, which is the order in which the keyed parser
  // returns its frames.
  std::vector<json> signed_expected;
  for (const json& e : expected) {
    if (e["signed"].get<bool>()) {
      signed_expected.push_back(e);
    }
  }
  ASSERT_EQ(keyed.frames.size(), signed_expected.size());
  EXPECT_EQ(keyed.faults.size(), expected.size() - signed_expected.size());
  for (std::size_t i = 0; i < signed_expected.size(); ++i) {
    ExpectValues(*keyed.frames[i], signed_expected[i]);
  }

  // Our frames of the same messages, MAVLink 1 where the peer sent MAVLink 1,
  // the others MAVLink 2 signed with our outgoing key.
  BytesReader none({});
  // Both parsers write here, so the V1 and V2 frames keep the order of the peer's list and can be
  // compared by index. Each parser counts its own sequence numbers.
  AppendWriter ours;
  auto v1 = NewParser(ParserConf{.Reader = &none, .Writer = &ours, .D = Common(), .OutVersion = Version::V1,
                                 .OutSystemId = 3, .OutComponentId = 4});
  auto v2 = NewParser(ParserConf{.Reader = &none, .Writer = &ours, .D = Common(), .OutVersion = Version::V2,
                                 .OutSystemId = 3, .OutComponentId = 4, .OutSignatureLinkId = 9,
                                 .OutKey = TestKey()});
  for (const auto& f : all.frames) {
    // The message object decoded from the peer's frame is encoded anew, with our header, checksum
    // and signature.
    ASSERT_TRUE((f->GetVersion() == 1 ? *v1 : *v2)->WriteMessage(f->GetMessage()));
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the peer opens the file.
  std::ofstream(dir / "ours.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(ours.bytes.data()), static_cast<std::streamsize>(ours.bytes.size()));
  // The / binds tighter than the +, so the path is joined first and the quotes then go around all
  // of it.
  const std::vector<json> read = Lines(RunPeer("read '" + dir / "ours.bin" + "' " + std::string(kKeyHex)));
  // The peer prints one line per frame and then a summary line, which holds the counts checked
  // next.
  ASSERT_EQ(read.size(), expected.size() + 1);
  EXPECT_EQ(read.back()["count"], expected.size());
  EXPECT_EQ(read.back()["invalid"], 0);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& r = read[i];
    EXPECT_EQ(r["id"], expected[i]["id"]);
    EXPECT_EQ(r["v"], expected[i]["v"]);
    EXPECT_EQ(r["sysid"], 3);
    EXPECT_EQ(r["compid"], 4);
    if (r["v"] == 2) {
      EXPECT_TRUE(r["signed"].get<bool>() && r["sigok"].get<bool>()) << r.dump();
    }
    // Both sides of this comparison are the peer's own JSON, so the values have to survive its
    // encoder, our decoder, our encoder and its decoder without any change.
    EXPECT_EQ(r["fields"], expected[i]["fields"]) << expected[i]["id"];
  }
}

// The peer's count of a recording against ours: the same frames of the ids
// it knows; the frames of the others (which it skips) are ours to read, raw
// when the common set lacks them too.
void ExpectSameFrames(const Bytes& bytes, const json& count) {
  const ReadResult ours = ReadAll(bytes);
  // The ids the peer has definitions for. Our frames are split by this set, so its count of known
  // frames and its count of skipped ones are each checked against ours.
  const auto known = count["known_ids"].get<std::set<std::uint32_t>>();
  std::size_t of_known = 0;
  std::size_t raw = 0;
  std::set<std::uint32_t> ids;
  for (const auto& f : ours.frames) {
    const std::uint32_t id = f->GetMessage()->GetId();
    if (known.contains(id)) {
      ++of_known;
      ids.insert(id);
    }
    // A raw message means it was not decoded, which is accepted only when the common set has no
    // such id.
    if (dynamic_cast<const MessageRaw*>(f->GetMessage().get()) != nullptr) {
      ++raw;
      EXPECT_EQ(Common()->MessageById(id), nullptr) << id;
    }
  }
  EXPECT_EQ(of_known, count["frames"].get<std::size_t>());
  EXPECT_EQ(ours.frames.size() - of_known, count["unknown"].get<std::size_t>());
  EXPECT_EQ(ids, count["ids"].get<std::set<std::uint32_t>>());
  // Without a fault, the matching counts cannot hide bytes that our parser had to skip to find the
  // next frame.
  EXPECT_TRUE(ours.faults.empty()) << ours.faults.size() << " faults, the first: " << ours.faults.front();
  ::testing::Test::RecordProperty("raw_frames", static_cast<int>(raw));
}

TEST_F(MavlinkPeer, Recordings) {
  const std::string examples = Modules() + "/node-mavlink/examples";
  const std::string bin = examples + "/mavlink-v2-3412-packets.bin";
  ExpectSameFrames(ReadBytes(bin), json::parse(RunPeer("count '" + bin + "'")));

  const std::string stripped = dir / "vtol.bin";
  // The second path is where the peer puts the recording's frames without the log's own data
  // between them. This call has to finish before that file is read below.
  const json tlog = json::parse(RunPeer("count '" + examples + "/vtol.tlog' '" + stripped + "'"));
  ExpectSameFrames(ReadBytes(stripped), tlog);
}

}  // namespace
}  // namespace tarvo::mavwire
